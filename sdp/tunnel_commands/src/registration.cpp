#include <tunnel_commands/envelope.hpp>
#include <tunnel_commands/registration.hpp>
#include <tunnel_commands/wire.hpp>

#include "log.hpp"

#include "dtls_cmd_v2.pb.h"

#include <google/protobuf/util/json_util.h>

#include <arpa/inet.h>

namespace zavo::zavolib::commands {

namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

std::string ipText(uint32_t wire) {
  // The first octet travels in the least significant byte: the value's bytes
  // in memory (little-endian) are the address in network order.
  const uint8_t b[4] = {static_cast<uint8_t>(wire), static_cast<uint8_t>(wire >> 8),
                        static_cast<uint8_t>(wire >> 16), static_cast<uint8_t>(wire >> 24)};
  char out[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, b, out, sizeof out);
  return out;
}

}  // namespace

uint64_t registrationCapabilities(const CapabilityOptions& o) {
  using namespace capability;
  uint64_t caps = vpn_clnt_has_webserver | vpn_clnt_support_seq | vpn_clnt_support_iperf |
                  vpn_clnt_support_logout_notification | vpn_clnt_supports_auth_response_redirect |
                  vpn_clnt_support_multi_tunnel;
  if (o.receivedConfigurationCallback) caps |= support_tdt;
  if (o.devicePosture) caps |= vpn_clnt_device_posture | vpn_clnt_empty_certificate;
  if (o.confidenceLevels) caps |= support_confidence_levels;
  if (o.userNotifications) caps |= vpn_clnt_support_user_notifications;
  return caps;
}

Result buildRegistrationRequest(const DeviceInfo& dev, bool isTcp, const CapabilityOptions& options,
                                RegistrationRequest& out) {
  REG_LOG(info, "is_tcp: {}", isTcp ? 1 : 0);
  if (dev.all_mac_addresses.size() > kMaxMacAddresses) {
    REG_LOG(err, "device information holds {} MAC addresses, at most {} can be sent",
            dev.all_mac_addresses.size(), kMaxMacAddresses);
    return Result::ERR_ARG;
  }
  if (!proto::client_release_group_IsValid(static_cast<int>(dev.client_release_group))) {
    REG_LOG(err, "client release group {} is not a known value", dev.client_release_group);
    return Result::ERR_ARG;
  }
  try {
    proto::dtls_cmd_v2::RegisterVpnClientReq req;
    req.set_device_id(dev.device_id);
    req.set_device_type(dev.device_type);
    uint32_t category = dev.device_category;
    if (category > 5) {
      REG_LOG(warn, "device category unknown {} !", category);
      category = 0;
    }
    req.set_device_category(static_cast<proto::device_category>(category));
    uint32_t conn = dev.conn_type;
    if (conn > 3) {
      REG_LOG(warn, "connectivity type unknown {} !", conn);
      conn = 0;
    }
    req.set_connectivity_type(static_cast<proto::client_conn_type>(conn));
    req.set_os_type(static_cast<proto::ClientOsType>(dev.os_type <= 8 ? dev.os_type : 0));
    req.set_os_version(dev.os_version);
    req.set_client_version_name(dev.client_version_name);
    req.set_client_version_number(dev.client_version_number);
    req.set_device_uptime(dev.device_uptime);
    req.set_client_release_group(static_cast<proto::client_release_group>(dev.client_release_group));
    req.set_visible_device_id(dev.visible_device_id);
    req.set_visible_device_name(dev.visible_device_name);
    req.set_device_mac_address(dev.device_mac_address);
    req.set_device_uuid(dev.device_uuid);
    req.set_is_tcp(isTcp);
    const uint64_t caps = registrationCapabilities(options);
    req.set_capabilities(caps);
    req.set_capabilities_higher(capability::vpn_clnt_idp_token_validity);
    REG_LOG(debug, "capabilities: 0x{:x}, capabilities_higher: 0x{:x}", caps,
            capability::vpn_clnt_idp_token_validity);
    req.set_client_config_version(kClientConfigVersion);
    REG_LOG(debug, "not using mfa cookie");
    for (const auto& mac : dev.all_mac_addresses) req.add_all_mac_addresses(mac);

    const std::size_t size = req.ByteSizeLong();
    if (size > kMaxRegisterRequestSize) {
      REG_LOG(err, "packed register request is too big ({} > {})", size, kMaxRegisterRequestSize);
      return Result::ERR_MEM;
    }
    std::vector<uint8_t> packed(size);
    if (!req.SerializeToArray(packed.data(), static_cast<int>(size))) {
      REG_LOG(err, "error packing register request protobuf");
      return Result::ERR_UNKNOWN;
    }
    google::protobuf::util::JsonPrintOptions json;
    json.add_whitespace = true;
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(req, &text, json).ok()) text.clear();
    out.packed = std::move(packed);
    out.json = std::move(text);
    return Result::ERR_OK;
  } catch (const std::exception& e) {
    REG_LOG(err, "exception while preparing register request: {}", e.what());
    return Result::ERR_UNKNOWN;
  }
}

namespace {

struct Refusal {
  Result code;
  const char* text;
  spdlog::level::level_enum level;
};

Refusal refusalOf(int result) {
  switch (result) {
    case 1: return {Result::ERR_MFA_COOKIE_INVALID, "invalid mfa cookie", warn};
    case 2: return {Result::ERR_REG_ACCESS_DENIED, "user not allowed to register", warn};
    case 3: return {Result::ERR_MFA_DEVICE_REVOKED, "device is revoked!", info};
    case 4: return {Result::ERR_SSO_COOKIE_INVALID, "invalid SSO cookie", warn};
    case 5: return {Result::ERR_OS_IN_BLACKLIST, "device OS is at black list for this account", info};
    case 6: return {Result::ERR_SSO_LOGIN_NEEDED, "must login with SSO", warn};
    case 7: return {Result::ERR_SSO_NOT_ALLOWED, "Login with SSO is not allowed", warn};
    case 18: return {Result::ERR_SITE_IN_BLACKLIST, "VPN user is blacklisted", info};
    case 37: return {Result::ERR_POP_NOT_ALLOWED_FOR_ACCOUNT, "pop not allowed for account", info};
    default: return {Result::ERR_UNKNOWN, nullptr, err};
  }
}

}  // namespace

Result handleRegistrationResponse(const Proto__DtlsCmdV2__RegisterVpnClientResp& resp, RegistrationState& state,
                                  RegistrationHost& host, const RegistrationReadOptions& options) {
  REG_LOG(debug, "register_handle_response");
  if (resp.has_result) {
    const int result = enumValue(resp.result);
    if (result == PROTO__DTLS_CMD_V2__VPN_USER_REG_RESULT__SUCCESS) {
      REG_LOG(info, "registration result success!");
    } else {
      const Refusal r = refusalOf(result);
      if (!r.text) {
        REG_LOG(err, "unknown reg result! {}", result);
        return Result::ERR_UNKNOWN;
      }
      REG_LOG(r.level, "{}", r.text);
      if (resp.result_msg) {
        REG_LOG(info, "reg result text=\"{}\"", resp.result_msg);
        host.serviceMessage(r.code, resp.result_msg);
      }
      return r.code;
    }
  }
  if (!resp.has_is_site) {
    REG_LOG(err, "invalid register response, is_site field is missing");
    return Result::ERR_ARG;
  }
  if (!resp.is_site && !(resp.has_ip && resp.has_dns_server1 && resp.has_dns_server2)) {
    REG_LOG(err, "invalid register response, fields are missing for vpn user");
    return Result::ERR_ARG;
  }
  REG_LOG(debug, "received a valid register response v2 message:");
  RegistrationState next = state;
  next.is_site = resp.is_site != 0;
  if (resp.is_site) {
    REG_LOG(err, "connected as a site, how strange");
    next.tunnel_ip = next.dns_server1 = next.dns_server2 = 0;
    next.service_range.reset();
    state = std::move(next);
    return Result::ERR_OK;
  }
  REG_LOG(debug, "connected as a vpn user");
  REG_LOG(debug, "ip={}", ipText(resp.ip));
  REG_LOG(debug, "dns_server1={}", ipText(resp.dns_server1));
  REG_LOG(debug, "dns_server2={}", ipText(resp.dns_server2));
  // Every validated VPN-user answer sets the tunnel address and DNS servers;
  // the service range is independent of them.
  next.tunnel_ip = resp.ip;
  next.dns_server1 = resp.dns_server1;
  next.dns_server2 = resp.dns_server2;
  if (resp.has_account_srv_from && resp.has_account_srv_to) {
    REG_LOG(debug, "pop services - account_srv_from={}", ipText(resp.account_srv_from));
    REG_LOG(debug, "pop services - account_srv_to={}", ipText(resp.account_srv_to));
    next.service_range = std::make_pair(resp.account_srv_from, resp.account_srv_to);
  } else {
    next.service_range.reset();
  }
  next.dns_domains.clear();
  const std::size_t nDomains = std::min(resp.n_dns_domains, kMaxDnsDomains);
  REG_LOG(info, ">>> num_dns_domains={}", nDomains);
  for (std::size_t i = 0; i < nDomains; ++i) {
    const char* d = resp.dns_domains[i] ? resp.dns_domains[i] : "";
    REG_LOG(debug, "dns_domains[{}]:{}", i, d);
    next.dns_domains.emplace_back(d);
  }
  if (resp.has_worker_id) {
    REG_LOG(info, "worker_id: {}, assigning to context", resp.worker_id);
    next.worker_id = resp.worker_id;
  }
  if (resp.has_pop_id || resp.pop_name) {
    if (resp.has_pop_id)
      REG_LOG(info, ">>> pop_id={}", resp.pop_id);
    else
      REG_LOG(info, ">>> no pop id");
    if (resp.pop_group)
      REG_LOG(info, ">>> pop_group={}", resp.pop_group);
    else
      REG_LOG(info, ">>> no pop group");
    if (resp.pop_name) {
      next.pop_name = std::string(resp.pop_name).substr(0, kMaxPopNameLength);
      next.pop_id = resp.has_pop_id ? resp.pop_id : 0;
    }
    next.production_pop = false;
    std::optional<std::string> group;
    if (resp.pop_group) {
      next.pop_group = std::string(resp.pop_group).substr(0, kMaxPopGroupLength);
      next.production_pop = std::string_view(resp.pop_group) == "production";
      group = next.pop_group;
    }
    if (!options.steeringInCharge) host.serverInfo(next.pop_name, next.pop_id, group);
  }
  if (resp.has_is_china_pop && resp.is_china_pop) {
    REG_LOG(debug, "received a china pop flag {}", 1);
    host.chinaPop();
  }
  next.client_src_ip.reset();
  if (resp.has_client_src_ip) {
    next.client_src_ip = resp.client_src_ip;
    REG_LOG(info, "client_src_ip={}", ipText(resp.client_src_ip));
  }
  next.clock_difference_ms.reset();
  if (resp.has_zavod_time_epoch_msec) {
    using namespace std::chrono;
    const auto arrival = options.arrival.value_or(system_clock::now());
    const int64_t nowMs = duration_cast<milliseconds>(arrival.time_since_epoch()).count();
    next.clock_difference_ms = nowMs - resp.zavod_time_epoch_msec;
    REG_LOG(info, "clock difference (client time - zavod time)={} msec", *next.clock_difference_ms);
  }
  state = std::move(next);
  return Result::ERR_OK;
}

Result readRegistrationResponse(std::span<const uint8_t> bytes, RegistrationState& state, RegistrationHost& host,
                                const RegistrationReadOptions& options) {
  Unpacked<Proto__DtlsCmdV2__RegisterVpnClientResp> resp;
  if (bytes.size() <= kMaxTunnelMessage)
    resp = unpackAs<Proto__DtlsCmdV2__RegisterVpnClientResp>(proto__dtls_cmd_v2__register_vpn_client_resp__descriptor,
                                                             bytes);
  if (!resp) {
    REG_LOG(err, "cannot allocate memory for protobuf register response");
    return Result::ERR_MEM;
  }
  return handleRegistrationResponse(*resp, state, host, options);
}

std::optional<std::vector<uint8_t>> prepareRegistrationCommand(std::span<const uint8_t> packedRequest) {
  std::vector<uint8_t> out(kMaxTunnelMessage);
  const Prepared p = prepareCommand(PROTO__DTLS_CMD_V2__COMMAND__ID__register_vpn_client, false, packedRequest,
                                    kRegistrationCorrelationId, out);
  if (p.result != Result::ERR_OK) return std::nullopt;
  out.resize(p.size);
  return out;
}

RegistrationReply checkRegistrationReply(std::span<const uint8_t> bytes) {
  RegistrationReply r;
  Unpacked<Proto__DtlsCmdV2__Command> cmd;
  if (bytes.size() <= kMaxTunnelPayload)
    cmd = unpackAs<Proto__DtlsCmdV2__Command>(proto__dtls_cmd_v2__command__descriptor, bytes);
  if (!cmd) {
    REG_LOG(err, "cannot allocate memory for protobuf respose command");
    r.kind = RegistrationReplyKind::undecodable;
    return r;
  }
  if (enumValue(cmd->command_id) != PROTO__DTLS_CMD_V2__COMMAND__ID__register_vpn_client ||
      enumValue(cmd->command_type) != PROTO__DTLS_CMD_V2__COMMAND__TYPE__response ||
      cmd->correlation_id != kRegistrationCorrelationId || !cmd->has_command_payload) {
    REG_LOG(err, "invalid command response (id:{}, type:{}, corr_id:{}, has_payload:{}), ignoring",
            enumValue(cmd->command_id), enumValue(cmd->command_type),
            static_cast<int32_t>(cmd->correlation_id), cmd->has_command_payload ? 1 : 0);
    return r;
  }
  r.kind = RegistrationReplyKind::answer;
  r.payload.assign(cmd->command_payload.data, cmd->command_payload.data + cmd->command_payload.len);
  return r;
}

}  // namespace zavo::zavolib::commands
