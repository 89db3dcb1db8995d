// Decode and re-encode rules that peers rely on: values outside a closed
// enumeration and fields this schema does not know survive a round trip in
// both generated forms; required fields gate parsing; repeated scalars are
// written unpacked and read either way; JSON keeps the schema's names.
#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <string>

#include "client_notifications.pb-c.h"
#include "client_notifications.pb.h"
#include "client_time.pb-c.h"
#include "client_time.pb.h"
#include "dembus.pb.h"
#include "dns_relay_telemetry.pb-c.h"
#include "dns_relay_telemetry.pb.h"
#include "dtls_cmd_v2.pb-c.h"
#include "dtls_cmd_v2.pb.h"
#include "proto.pb-c.h"
#include "proto.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::UnknownField;

namespace cmd = proto::dtls_cmd_v2;
namespace cn = proto::client_notifications;

struct CFree {
  void operator()(ProtobufCMessage* m) const { protobuf_c_message_free_unpacked(m, nullptr); }
};
using CPtr = std::unique_ptr<ProtobufCMessage, CFree>;

CPtr unpackC(const ProtobufCMessageDescriptor& descriptor, const std::string& bytes) {
  return CPtr(protobuf_c_message_unpack(&descriptor, nullptr, bytes.size(),
                                        reinterpret_cast<const uint8_t*>(bytes.data())));
}

std::string packC(const ProtobufCMessage* message) {
  std::string out(protobuf_c_message_get_packed_size(message), '\0');
  protobuf_c_message_pack(message, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct OutOfRangeCase {
  const char* name;
  const Message* prototype;
  const ProtobufCMessageDescriptor* cDescriptor;
  std::string wire;
  int fieldNumber;
  uint64_t value;
};

TEST(WireSemantics, OutOfRangeClosedEnumValuesStayInUnknownFields) {
  const OutOfRangeCase cases[] = {
      {"set_password_response.result 6", &proto::set_password_response::default_instance(),
       &proto__set_password_response__descriptor, bytes({0x08, 0x06}), 1, 6},
      {"device_password_status.configuration 4",
       &proto::device_password_status::default_instance(),
       &proto__device_password_status__descriptor, bytes({0x08, 0x04}), 1, 4},
      {"RegisterReq.platfrom 22", &cmd::RegisterReq::default_instance(),
       &proto__dtls_cmd_v2__register_req__descriptor, bytes({0x58, 0x16}), 11, 22},
      {"RegisterVpnClientResp.result 49", &cmd::RegisterVpnClientResp::default_instance(),
       &proto__dtls_cmd_v2__register_vpn_client_resp__descriptor, bytes({0x28, 0x31}), 5, 49},
      {"RegisterVpnClientResp.result 38 (gap)", &cmd::RegisterVpnClientResp::default_instance(),
       &proto__dtls_cmd_v2__register_vpn_client_resp__descriptor, bytes({0x28, 0x26}), 5, 38},
      {"DisconnectReq.reason 14", &cmd::DisconnectReq::default_instance(),
       &proto__dtls_cmd_v2__disconnect_req__descriptor, bytes({0x08, 0x0e}), 1, 14},
      {"DisconnectReq.sdp_host_access_level -1", &cmd::DisconnectReq::default_instance(),
       &proto__dtls_cmd_v2__disconnect_req__descriptor,
       bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), 4,
       ~uint64_t{0}},
      {"CertificateVpnClientReq.status 7", &cmd::CertificateVpnClientReq::default_instance(),
       &proto__dtls_cmd_v2__certificate_vpn_client_req__descriptor, bytes({0x20, 0x07}), 4, 7},
      {"DevicePosturePolicyResp.product_type 17 (repeated)",
       &cmd::DevicePosturePolicyResp::default_instance(),
       &proto__dtls_cmd_v2__device_posture_policy_resp__descriptor, bytes({0x28, 0x11}), 5, 17},
      {"ClientErrors.legacy_errors 101", &cn::ClientErrors::default_instance(),
       &proto__client_notifications__client_errors__descriptor, bytes({0x10, 0x65}), 2, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> message(c.prototype->New());
    ASSERT_TRUE(message->ParseFromString(c.wire));
    const auto* field = message->GetDescriptor()->FindFieldByNumber(c.fieldNumber);
    ASSERT_NE(field, nullptr);
    if (field->is_repeated()) {
      EXPECT_EQ(message->GetReflection()->FieldSize(*message, field), 0);
    } else {
      EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
    }
    const auto& unknown = message->GetReflection()->GetUnknownFields(*message);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.fieldNumber);
    ASSERT_EQ(unknown.field(0).type(), UnknownField::TYPE_VARINT);
    EXPECT_EQ(unknown.field(0).varint(), c.value);
    EXPECT_EQ(message->SerializeAsString(), c.wire);

    // The plain records store the number without a range check and write it
    // back unchanged.
    CPtr record = unpackC(*c.cDescriptor, c.wire);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->n_unknown_fields, 0u);
    EXPECT_EQ(packC(record.get()), c.wire);
  }

  // The value itself reaches a C reader, which must treat it as unknown.
  CPtr resp = unpackC(proto__dtls_cmd_v2__register_vpn_client_resp__descriptor,
                      bytes({0x28, 0x31}));
  ASSERT_TRUE(resp);
  const auto* r = reinterpret_cast<const Proto__DtlsCmdV2__RegisterVpnClientResp*>(resp.get());
  EXPECT_TRUE(r->has_result);
  EXPECT_EQ(static_cast<int>(r->result), 49);
}

TEST(WireSemantics, CommandWithUnknownIdParsesOnlyPartiallyInCxx) {
  // command_id 30 has no name: C++ keeps it in the unknown fields, so the
  // required field counts as missing; the plain record keeps the number.
  const std::string wire =
      bytes({0x08, 0x1e, 0x10, 0x00, 0x1d, 0x01, 0x00, 0x00, 0x00});
  google::protobuf::LogSilencer quiet;  // the failed full parse logs an error
  cmd::Command command;
  EXPECT_FALSE(command.ParseFromString(wire));
  ASSERT_TRUE(command.ParsePartialFromString(wire));
  EXPECT_FALSE(command.has_command_id());
  EXPECT_EQ(command.unknown_fields().field(0).varint(), 30u);
  // Re-encoded, the unknown value follows the known fields.
  EXPECT_EQ(command.SerializePartialAsString(),
            bytes({0x10, 0x00, 0x1d, 0x01, 0x00, 0x00, 0x00, 0x08, 0x1e}));

  CPtr record = unpackC(proto__dtls_cmd_v2__command__descriptor, wire);
  ASSERT_TRUE(record);
  const auto* c = reinterpret_cast<const Proto__DtlsCmdV2__Command*>(record.get());
  EXPECT_EQ(static_cast<int>(c->command_id), 30);
  EXPECT_EQ(c->correlation_id, 1u);
  EXPECT_EQ(packC(record.get()), wire);
}

TEST(WireSemantics, UnknownFieldNumbersSurviveBothForms) {
  // A Command from a newer peer: known fields, then field 5 (varint) and
  // field 99 (bytes) that this schema does not define.
  const std::string wire = bytes({0x08, 0x00, 0x10, 0x01, 0x1d, 0x2a, 0x00, 0x00, 0x00,
                                  0x28, 0x07, 0x9a, 0x06, 0x02, 'h', 'i'});
  cmd::Command command;
  ASSERT_TRUE(command.ParseFromString(wire));
  EXPECT_EQ(command.correlation_id(), 42u);
  EXPECT_EQ(command.unknown_fields().field_count(), 2);
  EXPECT_EQ(command.SerializeAsString(), wire);
  CPtr record = unpackC(proto__dtls_cmd_v2__command__descriptor, wire);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->n_unknown_fields, 2u);
  EXPECT_EQ(packC(record.get()), wire);

  // Records whose content is opaque here pass a producer's fields on, also
  // when nested in an event's extra data.
  const std::string relay = bytes({0x08, 0x03, 0x12, 0x03, 'd', 'n', 's'});
  proto::dns_relay_telemetry::DnsRelayTelemetry telemetry;
  ASSERT_TRUE(telemetry.ParseFromString(relay));
  EXPECT_EQ(telemetry.SerializeAsString(), relay);
  cn::ClientEventExtraData extra;
  *extra.mutable_dns_relay_telemetry() = telemetry;
  extra.mutable_crash_dump_data()->mutable_unknown_fields()->AddVarint(1, 9);
  const std::string extraWire = extra.SerializeAsString();
  CPtr cExtra = unpackC(proto__client_notifications__client_event_extra_data__descriptor, extraWire);
  ASSERT_TRUE(cExtra);
  const auto* e = reinterpret_cast<const Proto__ClientNotifications__ClientEventExtraData*>(cExtra.get());
  ASSERT_NE(e->dns_relay_telemetry, nullptr);
  EXPECT_EQ(e->dns_relay_telemetry->base.n_unknown_fields, 2u);
  EXPECT_EQ(packC(cExtra.get()), extraWire);
  cn::ClientEventExtraData back;
  ASSERT_TRUE(back.ParseFromString(packC(cExtra.get())));
  EXPECT_EQ(back.dns_relay_telemetry().SerializeAsString(), relay);
  EXPECT_EQ(back.crash_dump_data().unknown_fields().field(0).varint(), 9u);
}

TEST(WireSemantics, Proto3EnumsAreOpen) {
  // Bus and connect-time records are proto3: an unnamed value stays in the
  // field itself.
  dembus::SdpUpdate update;
  ASSERT_TRUE(update.ParseFromString(bytes({0x08, 0x09})));
  EXPECT_TRUE(update.has_tunnel_state());
  EXPECT_EQ(static_cast<int>(update.tunnel_state()), 9);
  EXPECT_EQ(update.SerializeAsString(), bytes({0x08, 0x09}));

  proto::client_time::ClientTimeInformation info;
  ASSERT_TRUE(info.ParseFromString(bytes({0x08, 0x07})));
  EXPECT_EQ(static_cast<int>(info.type()), 7);
  EXPECT_EQ(info.GetReflection()->GetUnknownFields(info).field_count(), 0);
  CPtr record = unpackC(proto__client_time__client_time_information__descriptor,
                        bytes({0x08, 0x07}));
  ASSERT_TRUE(record);
  EXPECT_EQ(static_cast<int>(
                reinterpret_cast<const Proto__ClientTime__ClientTimeInformation*>(record.get())->type),
            7);
}

TEST(WireSemantics, RequiredFieldsGateParsing) {
  struct Case {
    const char* name;
    const Message* prototype;
    const ProtobufCMessageDescriptor* cDescriptor;
    std::string wire;
    bool initialized;
  };
  // A posture report whose product has a property without its value.
  cmd::DevicePostureReportReq incomplete;
  incomplete.add_products()->add_properties()->set_id(cmd::version);
  EXPECT_FALSE(incomplete.IsInitialized());
  const Case cases[] = {
      {"Command without correlation_id", &cmd::Command::default_instance(),
       &proto__dtls_cmd_v2__command__descriptor, bytes({0x08, 0x00, 0x10, 0x00}), false},
      {"Command without command_type", &cmd::Command::default_instance(),
       &proto__dtls_cmd_v2__command__descriptor, bytes({0x08, 0x00, 0x1d, 1, 0, 0, 0}), false},
      {"ChangeZavoSrvRange with only account_srv_from",
       &cmd::ChangeZavoSrvRange::default_instance(),
       &proto__dtls_cmd_v2__change_zavo_srv_range__descriptor, bytes({0x08, 0x01}), false},
      {"ChangeZavoSrvRange with both ends", &cmd::ChangeZavoSrvRange::default_instance(),
       &proto__dtls_cmd_v2__change_zavo_srv_range__descriptor, bytes({0x08, 0x01, 0x10, 0x02}),
       true},
      {"RegisterReq with an empty link_revision", &cmd::RegisterReq::default_instance(),
       &proto__dtls_cmd_v2__register_req__descriptor, bytes({0xba, 0x01, 0x00}), false},
      {"RegisterReq without link_revision", &cmd::RegisterReq::default_instance(),
       &proto__dtls_cmd_v2__register_req__descriptor, bytes({0x08, 0x01}), true},
      {"posture report with a property lacking its value",
       &cmd::DevicePostureReportReq::default_instance(),
       &proto__dtls_cmd_v2__device_posture_report_req__descriptor,
       incomplete.SerializePartialAsString(), false},
      {"tunnel_last_mile_info without site_key", &proto::tunnel_last_mile_info::default_instance(),
       &proto__tunnel_last_mile_info__descriptor, bytes({0x10, 0x01}), false},
  };
  google::protobuf::LogSilencer quiet;  // failed full parses log errors
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> message(c.prototype->New());
    EXPECT_EQ(message->ParseFromString(c.wire), c.initialized);
    EXPECT_TRUE(message->ParsePartialFromString(c.wire));
    EXPECT_EQ(message->IsInitialized(), c.initialized);
    CPtr record = unpackC(*c.cDescriptor, c.wire);
    EXPECT_EQ(record != nullptr, c.initialized);
  }
}

TEST(WireSemantics, RepeatedScalarsAreWrittenUnpackedAndReadEitherWay) {
  cmd::RegisterResp resp;
  resp.add_site_ids_obsolete(1);
  resp.add_site_ids_obsolete(300);
  const std::string unpacked = bytes({0x18, 0x01, 0x18, 0xac, 0x02});
  EXPECT_EQ(resp.SerializeAsString(), unpacked);
  const std::string packed = bytes({0x1a, 0x03, 0x01, 0xac, 0x02});
  cmd::RegisterResp fromPacked;
  ASSERT_TRUE(fromPacked.ParseFromString(packed));
  ASSERT_EQ(fromPacked.site_ids_obsolete_size(), 2);
  EXPECT_EQ(fromPacked.site_ids_obsolete(1), 300u);

  for (const std::string& wire : {unpacked, packed}) {
    CPtr record = unpackC(proto__dtls_cmd_v2__register_resp__descriptor, wire);
    ASSERT_TRUE(record);
    const auto* r = reinterpret_cast<const Proto__DtlsCmdV2__RegisterResp*>(record.get());
    ASSERT_EQ(r->n_site_ids_obsolete, 2u);
    EXPECT_EQ(r->site_ids_obsolete[1], 300u);
    EXPECT_EQ(packC(record.get()), unpacked);
  }

  cmd::DetectedNetworksReport report;
  report.set_revision(7);
  EXPECT_EQ(report.SerializeAsString(), bytes({0x08, 0x07}));  // empty list: no bytes
  report.add_detectednetworkids(5);
  report.add_detectednetworkids(6);
  EXPECT_EQ(report.SerializeAsString(), bytes({0x08, 0x07, 0x10, 0x05, 0x10, 0x06}));
}

TEST(WireSemantics, JsonKeepsTheSchemaNames) {
  using google::protobuf::util::JsonParseOptions;
  using google::protobuf::util::JsonPrintOptions;
  cmd::DevicePostureReportReq report;
  report.set_oesis_version("4.3");
  report.set_os_type(proto::OS_MAC);
  report.set_capabilities(1ull << 40);
  auto* product = report.add_products();
  product->set_type(proto::antimalware);
  product->add_attributes(cmd::enabled);
  auto* property = product->add_properties();
  property->set_id(cmd::version);
  property->set_value("1.0");
  report.mutable_device_joined_domain()->mutable_on_prem_ad()->set_guid("g");

  JsonPrintOptions print;
  print.preserve_proto_field_names = true;
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(report, &json, print).ok());
  EXPECT_NE(json.find("\"oesis_version\":\"4.3\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"os_type\":\"OS_MAC\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"capabilities\":\"1099511627776\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"type\":\"antimalware\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"id\":\"version\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"on_prem_AD\""), std::string::npos) << json;

  cmd::DevicePostureReportReq parsed;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &parsed).ok());
  EXPECT_EQ(parsed.SerializeAsString(), report.SerializeAsString());
  EXPECT_TRUE(
      google::protobuf::util::JsonStringToMessage(R"({"osType":"OS_MAC"})", &parsed).ok());
  EXPECT_FALSE(
      google::protobuf::util::JsonStringToMessage(R"({"os_kind":"OS_MAC"})", &parsed).ok());

  // Default JSON names of the registration request and the detected-networks
  // report.
  cmd::RegisterVpnClientReq req;
  req.set_device_id(1);
  req.set_capabilities_higher(2);
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(req, &json).ok());
  EXPECT_EQ(json, R"({"deviceId":"1","capabilitiesHigher":"2"})");
  cmd::DetectedNetworksReport networks;
  networks.add_detectednetworkids(3);
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(networks, &json, print).ok());
  EXPECT_EQ(json, R"({"detectedNetworkIds":["3"]})");
}

}  // namespace
