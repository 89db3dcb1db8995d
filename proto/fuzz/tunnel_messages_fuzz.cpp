// Fuzzes decoding of the messages a PoP (or the host, for experience
// telemetry) hands the tunnel library, in both generated forms. The first
// input byte picks the message; the rest is its encoding. Whatever decodes
// must re-encode to bytes that decode again and re-encode identically.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dem_endpoint_telemetry.pb-c.h"
#include "dem_endpoint_telemetry.pb.h"
#include "dtls_cmd_v2.pb-c.h"
#include "dtls_cmd_v2.pb.h"

namespace {

struct Target {
  const ProtobufCMessageDescriptor* c;
  const google::protobuf::Message* cpp;
};

const Target kTargets[] = {
    {&proto__dtls_cmd_v2__command__descriptor, &proto::dtls_cmd_v2::Command::default_instance()},
    {&proto__dtls_cmd_v2__echo_req__descriptor, &proto::dtls_cmd_v2::EchoReq::default_instance()},
    {&proto__dtls_cmd_v2__pmtud_test_req__descriptor,
     &proto::dtls_cmd_v2::PmtudTestReq::default_instance()},
    {&proto__dtls_cmd_v2__reconnect_req__descriptor,
     &proto::dtls_cmd_v2::ReconnectReq::default_instance()},
    {&proto__dtls_cmd_v2__get_info_resp__descriptor,
     &proto::dtls_cmd_v2::GetInfoResp::default_instance()},
    {&proto__dtls_cmd_v2__register_vpn_client_resp__descriptor,
     &proto::dtls_cmd_v2::RegisterVpnClientResp::default_instance()},
    {&proto__dtls_cmd_v2__certificate_vpn_client_resp__descriptor,
     &proto::dtls_cmd_v2::CertificateVpnClientResp::default_instance()},
    {&proto__dtls_cmd_v2__device_posture_report_resp__descriptor,
     &proto::dtls_cmd_v2::DevicePostureReportResp::default_instance()},
    {&proto__dtls_cmd_v2__disconnect_req__descriptor,
     &proto::dtls_cmd_v2::DisconnectReq::default_instance()},
    {&proto__dtls_cmd_v2__configuration_update_req__descriptor,
     &proto::dtls_cmd_v2::ConfigurationUpdateReq::default_instance()},
    {&proto__dtls_cmd_v2__vpn_stats__descriptor,
     &proto::dtls_cmd_v2::VpnStats::default_instance()},
    {&proto__dtls_cmd_v2__user_notification__descriptor,
     &proto::dtls_cmd_v2::UserNotification::default_instance()},
    {&proto__dem_endpoint_telemetry__dem_endpoint_telemetry__descriptor,
     &proto::dem_endpoint_telemetry::DemEndpointTelemetry::default_instance()},
};

void check(bool ok) {
  if (!ok) std::abort();
}

std::string packC(const ProtobufCMessage* m) {
  std::string out(protobuf_c_message_get_packed_size(m), '\0');
  check(protobuf_c_message_pack(m, reinterpret_cast<uint8_t*>(out.data())) == out.size());
  return out;
}

std::string unpackAndPackC(const ProtobufCMessageDescriptor* d, const uint8_t* data, size_t size,
                           bool* decoded) {
  ProtobufCMessage* m = protobuf_c_message_unpack(d, nullptr, size, data);
  *decoded = m != nullptr;
  if (m == nullptr) return {};
  std::string out = packC(m);
  protobuf_c_message_free_unpacked(m, nullptr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Target& target = kTargets[data[0] % (sizeof kTargets / sizeof kTargets[0])];
  ++data;
  --size;

  // The C++ parser is the reference: protobuf-c 1.4 accepts some inputs it
  // rejects (a field number 0 written as a multi-byte varint, for one) and
  // then writes bytes it cannot read back, so the C round trip is checked
  // only for inputs the reference accepts.
  std::unique_ptr<google::protobuf::Message> message(target.cpp->New());
  const bool valid = message->ParsePartialFromArray(data, static_cast<int>(size));
  if (valid) {
    const std::string first = message->SerializePartialAsString();
    std::unique_ptr<google::protobuf::Message> back(target.cpp->New());
    check(back->ParsePartialFromString(first));
    check(back->SerializePartialAsString() == first);
  }

  bool decoded = false;
  const std::string once = unpackAndPackC(target.c, data, size, &decoded);
  if (decoded && valid) {
    bool again = false;
    const std::string twice = unpackAndPackC(
        target.c, reinterpret_cast<const uint8_t*>(once.data()), once.size(), &again);
    check(again && twice == once);
  }
  return 0;
}
