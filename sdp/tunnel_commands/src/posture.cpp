#include <tunnel_commands/envelope.hpp>
#include <tunnel_commands/posture.hpp>
#include <tunnel_commands/wire.hpp>

#include "log.hpp"

#include <google/protobuf/util/json_util.h>

#include <charconv>

namespace zavo::zavolib::commands::posture {

namespace pb = proto::dtls_cmd_v2;

namespace {

std::optional<uint32_t> decimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

pb::DevicePostureProduct* newProduct(Report& r, uint32_t type, std::optional<uint32_t> vendorId,
                                     std::optional<uint32_t> productId, const std::string& vendorName,
                                     const std::string& productName, const std::string& version) {
  auto* p = r.add_products();
  p->set_type(static_cast<proto::device_posture_product_type>(type));
  if (vendorId) p->set_vendor_id(*vendorId);
  if (productId) p->set_product_id(*productId);
  if (!vendorName.empty()) p->set_vendor_name(vendorName);
  if (!productName.empty()) p->set_product_name(productName);
  if (!version.empty()) {
    auto* prop = p->add_properties();
    prop->set_id(pb::version);
    prop->set_value(version);
  }
  return p;
}

uint32_t locationState(const std::optional<std::string>& s) {
  if (s == "encrypted") return pb::state_encrypted;
  if (s == "unencrypted") return pb::state_unencrypted;
  if (s == "suspended") return pb::state_suspended;
  if (s == "partial") return pb::state_partial;
  return pb::state_unknown;
}

}  // namespace

void fillOsInfo(const DeviceOsInfo& in, pb::OsInfo& out) {
  auto text = [](const std::string& v, auto setter) {
    if (!v.empty()) setter(v);
  };
  text(in.os_full_version, [&](const std::string& v) { out.set_full_version(v); });
  text(in.os_name, [&](const std::string& v) { out.set_name(v); });
  text(in.computer_type, [&](const std::string& v) { out.set_computer_type(v); });
  text(in.os_architecture, [&](const std::string& v) { out.set_os_architecture(v); });
  text(in.host_name, [&](const std::string& v) { out.set_host_name(v); });
  text(in.os_build_version, [&](const std::string& v) { out.set_build_version(v); });
  text(in.os_build, [&](const std::string& v) { out.set_build(v); });
  if (auto v = decimal(in.major)) out.set_major(*v);
  if (auto v = decimal(in.minor)) out.set_minor(*v);
  if (auto v = decimal(in.patch)) out.set_patch(*v);
  if (auto v = decimal(in.build_num)) out.set_build_num(*v);
}

void setDevice(Report& report, const DeviceInfo& device) {
  report.set_os_type(static_cast<proto::ClientOsType>(device.os_type <= 8 ? device.os_type : 0));
  fillOsInfo(device.os_info, *report.mutable_posture_os_info());
}

void addKitProduct(Report& r, const KitProduct& k) {
  switch (k.type) {
    case proto::antimalware: {
      auto* p = newProduct(r, k.type, k.vendor_id, k.product_id, k.vendor_name, k.product_name, k.version);
      if (k.realTimeCheckSkipped ? k.running : k.enabled) p->add_attributes(pb::enabled);
      break;
    }
    case proto::disk_encryption: {
      auto addFlags = [&](pb::DevicePostureProduct* p) {
        if (k.fully_encrypted) p->add_attributes(pb::fully_encrypted);
        if (k.encryption_active) p->add_attributes(pb::encryption_active);
      };
      if (k.locations.empty()) {
        addFlags(newProduct(r, k.type, k.vendor_id, k.product_id, k.vendor_name, k.product_name, k.version));
        break;
      }
      if (k.locations.size() > kMaxEncryptionLocations)
        POSTURE_LOG(spdlog::level::warn, "disk encryption: {} locations, reporting the first {}",
                    k.locations.size(), kMaxEncryptionLocations);
      const std::size_t n = std::min(k.locations.size(), kMaxEncryptionLocations);
      for (std::size_t i = 0; i < n; ++i) {
        auto* p = newProduct(r, k.type, k.vendor_id, k.product_id, k.vendor_name, k.product_name, k.version);
        auto* prop = p->add_properties();
        prop->set_id(pb::encrypted_partition);
        prop->set_value(k.locations[i].path);
        addFlags(p);
        p->add_attributes(locationState(k.locations[i].state));
      }
      break;
    }
    case proto::firewall: {
      auto* p = newProduct(r, k.type, k.vendor_id, k.product_id, k.vendor_name, k.product_name, k.version);
      if (k.enabled) p->add_attributes(pb::fw_enabled);
      break;
    }
    case proto::dlp: {
      auto* p = newProduct(r, k.type, k.vendor_id, k.product_id, k.vendor_name, k.product_name, k.version);
      if (k.running) p->add_attributes(pb::dlp_enabled);
      break;
    }
    case proto::patch_management:
      newProduct(r, k.type, k.vendor_id, k.product_id, k.vendor_name, k.product_name, k.version);
      break;
    default:
      POSTURE_LOG(spdlog::level::warn, "posture kit product of type {} is not reported", k.type);
  }
}

void addCustomCheck(Report& r, const CustomCheck& c) {
  if (c.type != proto::process && c.type != proto::plist) {
    POSTURE_LOG(spdlog::level::warn, "custom check of type {} is not reported", c.type);
    return;
  }
  auto* p = newProduct(r, c.type, c.vendor_id, c.product_id, c.vendor_name, c.product_name, c.version);
  if (c.type == proto::process) {
    if (c.signature_validated) p->add_attributes(pb::process_signature_validated);
  } else {
    if (c.value_found) p->add_attributes(pb::plist_value_found);
    if (c.data_matched) p->add_attributes(pb::plist_data_matched);
  }
}

void addClientProducts(Report& r, const DeviceInfo& d) {
  newProduct(r, proto::client_sdp, std::nullopt, d.os_type, "Zavo Networks", "Zavo Client", d.client_version_name);
  newProduct(r, proto::client_os, std::nullopt, std::nullopt, "OS", d.os_info.os_name, d.os_version);
}

std::string toJson(const Report& report, bool pretty) {
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  o.add_whitespace = pretty;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(report, &out, o).ok()) {
    POSTURE_LOG(spdlog::level::err, "Failed to serialize posture report to JSON");
    out.clear();
  }
  return out;
}

std::optional<Report> fromJson(std::string_view text) {
  if (text.size() > kMaxReportJsonSize) {
    POSTURE_LOG(spdlog::level::err, "Failed parsing ComplianceWorker JSON output");
    return std::nullopt;
  }
  Report r;
  google::protobuf::util::JsonParseOptions o;
  o.ignore_unknown_fields = false;
  if (!google::protobuf::util::JsonStringToMessage(std::string(text), &r, o).ok() || !r.IsInitialized()) {
    POSTURE_LOG(spdlog::level::err, "Failed parsing ComplianceWorker JSON output");
    return std::nullopt;
  }
  return r;
}

std::vector<uint8_t> packReport(const Report& report) {
  std::string s;
  if (!report.IsInitialized() || !report.SerializeToString(&s)) {
    POSTURE_LOG(spdlog::level::err, "Failed to serialize posture report request protobuf");
    return {};
  }
  return {s.begin(), s.end()};
}

Result packReportToBuffer(const Report& report, std::span<uint8_t> out, std::size_t& length) {
  const auto packed = packReport(report);
  if (packed.empty()) {
    POSTURE_LOG(spdlog::level::err, "Device posture payload is zero size");
    return Result::ERR_ARG;
  }
  if (packed.size() > out.size()) {
    POSTURE_LOG(spdlog::level::err, "Device posture payload does not fit ({} > {})", packed.size(), out.size());
    return Result::ERR_BUFFER_SPACE;
  }
  std::copy(packed.begin(), packed.end(), out.begin());
  length = packed.size();
  return Result::ERR_OK;
}

Verdict readVerdict(std::span<const uint8_t> body, bool tunnelConnected, bool alwaysOn, std::string_view caller) {
  Verdict v;
  Unpacked<Proto__DtlsCmdV2__DevicePostureReportResp> resp;
  if (body.size() <= kMaxTunnelMessage)
    resp = unpackAs<Proto__DtlsCmdV2__DevicePostureReportResp>(
        proto__dtls_cmd_v2__device_posture_report_resp__descriptor, body);
  if (!resp) {
    POSTURE_LOG(spdlog::level::err, "cannot allocate memory for protobuf register with posture report response");
    v.postureState = Result::ERR_TDT_NETWORK_FAILED;
    return v;
  }
  if (!resp->has_result) {
    POSTURE_LOG(spdlog::level::err, "{}: Critical error - no result field in server response", caller);
    return v;
  }
  const int result = enumValue(resp->result);
  v.result = result;
  POSTURE_LOG(spdlog::level::info, "{}: {} ({})", caller,
              enumName(proto__dtls_cmd_v2__device_posture_result__descriptor, result), result);
  switch (result) {
    case PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_ALLOWED: break;
    case PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_BLOCKED:
      v.blocked = true;
      if (resp->result_msg) {
        POSTURE_LOG(spdlog::level::warn, "Server response message: \"{}\"", resp->result_msg);
        v.message = resp->result_msg;
      }
      if (tunnelConnected) {
        v.reconnect = alwaysOn;
        v.stopTunnel = !alwaysOn;
      } else {
        v.reportToHost = true;
        v.reconnect = alwaysOn;
      }
      v.postureState = Result::ERR_POSTURE_REPORT_FAILED;
      break;
    case PROTO__DTLS_CMD_V2__DEVICE_POSTURE_RESULT__POSTURE_CONFIG_CHANGED:
      v.forceFreshCollection = true;
      v.askConfigurationRevision = true;
      break;
    default: break;
  }
  return v;
}

}  // namespace zavo::zavolib::commands::posture
