#include <tunnel_commands/session_control.hpp>
#include <tunnel_commands/wire.hpp>
#include <tunnel_commands/secret_mask.hpp>

#include "log.hpp"

#include "proto.pb-c.h"

namespace zavo::zavolib::commands {

Result disconnectReasonResult(uint32_t reason) {
  switch (reason) {
    case 1: return Result::ERR_MFA_COOKIE_EXPIRED;
    case 2: return Result::ERR_MFA_DEVICE_REVOKED;
    case 3: return Result::ERR_SSO_COOKIE_EXPIRED;
    case 5: return Result::ERR_MFA_LOGIN_REQUIRED;
    case 6: return Result::ERR_CERT_NEEDED;
    case 7: return Result::ERR_CERT_CHALLENGE_NEEDED;
    case 8: return Result::ERR_CERT_FAILED;
    case 9: return Result::ERR_POSTURE_REPORT_FAILED;
    case 10: return Result::ERR_MFA_SESSION_WILL_EXPIRE;
    case 11: return Result::ERR_SSO_SESSION_WILL_EXPIRE;
    case 12: return Result::ERR_POLICY_DECISION_CHANGED;
    case 13: return Result::ERR_POSTURE_CONFIG_VERSION_CHANGED;
    default: return Result::ERR_UNKNOWN;
  }
}

bool disconnectReasonIsReported(uint32_t reason) {
  switch (reason) {
    case 1: case 3: case 10: case 11: case 12: case 13: return false;
    default: return true;
  }
}

DisconnectDetails readDisconnect(const Proto__DtlsCmdV2__DisconnectReq& req) {
  DisconnectDetails d;
  if (!req.has_reason) return d;
  d.reason = static_cast<uint32_t>(enumValue(req.reason));
  if (req.has_sdp_host_confidence_level)
    d.sdp_host_confidence_level = static_cast<uint32_t>(enumValue(req.sdp_host_confidence_level));
  if (req.has_sdp_host_access_level) d.sdp_host_access_level = static_cast<uint32_t>(enumValue(req.sdp_host_access_level));
  if (req.has_sdp_host_access_level_for_high_confidence)
    d.sdp_host_access_level_for_high_confidence =
        static_cast<uint32_t>(enumValue(req.sdp_host_access_level_for_high_confidence));
  if (req.access_policy_message && *req.access_policy_message)
    d.access_policy_message = req.access_policy_message;
  d.grace_time = req.has_grace_time && req.grace_time;
  if (req.has_time_to_expire_sec) {
    d.time_to_expire_sec = req.time_to_expire_sec;
    TC_DEBUG("logout notification: {}", req.time_to_expire_sec);
  }
  auto lvl = [](const std::optional<uint32_t>& v, const ProtobufCEnumDescriptor& desc) {
    return v ? enumName(desc, static_cast<int>(*v)) : "UNKNOWN";
  };
  TC_INFO("handling disconnect request reason={}, CnfLvl: {}, AccLlvl: {}, AccLvl4HCL: {}, grace: {}, msg: \"{}\"",
          enumName(proto__dtls_cmd_v2__disconnect_reason__descriptor, static_cast<int>(*d.reason)),
          lvl(d.sdp_host_confidence_level, proto__confidence_level__descriptor),
          lvl(d.sdp_host_access_level, proto__access_level__descriptor),
          lvl(d.sdp_host_access_level_for_high_confidence, proto__access_level__descriptor),
          d.grace_time ? "true" : "false", d.access_policy_message);
  return d;
}

namespace {
bool expiryAnnounced(const DisconnectDetails& d) {
  return d.time_to_expire_sec && *d.time_to_expire_sec > 0 && !d.grace_time;
}
}  // namespace

SessionOutcome disconnectOutcomeForCommand(const DisconnectDetails& d) {
  SessionOutcome out;
  out.details = d;
  out.code = d.reason ? disconnectReasonResult(*d.reason) : Result::ERR_UNKNOWN;
  if (out.code == Result::ERR_MFA_SESSION_WILL_EXPIRE || out.code == Result::ERR_SSO_SESSION_WILL_EXPIRE)
    out.action = expiryAnnounced(d) ? SessionAction::announceExpiry : SessionAction::none;
  else
    out.action = SessionAction::endSession;
  return out;
}

LogoutRouteResult handleLogoutNotify(std::span<const uint8_t> body) {
  LogoutRouteResult r;
  if (body.size() > kMaxTunnelMessage) {
    TC_WARN("failed unpacking logout.pb request body");
    r.answer = {400, {}};
    return r;
  }
  auto req = unpackAs<Proto__DtlsCmdV2__DisconnectReq>(proto__dtls_cmd_v2__disconnect_req__descriptor, body);
  if (!req) {
    TC_WARN("failed unpacking logout.pb request body");
    r.answer = {400, {}};
    return r;
  }
  if (!req->has_reason) {
    TC_WARN("Got logout without any reason! Failed");
    r.answer = {200, {}};
    return r;
  }
  TC_INFO("Got logout, reason {} ", static_cast<uint32_t>(enumValue(req->reason)));
  r.answer = {200, "OK"};
  SessionOutcome out;
  out.details = readDisconnect(*req);
  out.code = disconnectReasonResult(*out.details.reason);
  out.action = expiryAnnounced(out.details) ? SessionAction::announceExpiry : SessionAction::endSession;
  r.outcome = std::move(out);
  return r;
}

bool alwaysOnEnabledFor(uint32_t osType, const AlwaysOnFlags& f) {
  std::optional<bool> v;
  switch (osType) {
    case PROTO__CLIENT_OS_TYPE__OS_ANDROID:
    case PROTO__CLIENT_OS_TYPE__OS_CHROME: v = f.enabled_android; break;
    case PROTO__CLIENT_OS_TYPE__OS_IOS: v = f.enabled_ios; break;
    case PROTO__CLIENT_OS_TYPE__OS_LINUX: v = f.enabled_linux; break;
    case PROTO__CLIENT_OS_TYPE__OS_WINDOWS: v = f.enabled_generic; break;
    case PROTO__CLIENT_OS_TYPE__OS_MAC: v = f.enabled_macos; break;
    default: TC_ERROR("Illegal device type: {}", osType); return false;
  }
  return v.value_or(false);
}

ConfigurationUpdate readConfigurationUpdate(const Proto__DtlsCmdV2__ConfigurationUpdateReq& req,
                                            uint32_t osType) {
  ConfigurationUpdate u;
  AlwaysOnConfiguration& c = u.configuration;
  if (req.has_never_off_enabled) c.flags.enabled_generic = req.never_off_enabled != 0;
  if (req.has_never_off_enabled_ios) c.flags.enabled_ios = req.never_off_enabled_ios != 0;
  if (req.has_never_off_enabled_macos) c.flags.enabled_macos = req.never_off_enabled_macos != 0;
  if (req.has_never_off_enabled_android) c.flags.enabled_android = req.never_off_enabled_android != 0;
  if (req.has_never_off_enabled_linux) c.flags.enabled_linux = req.never_off_enabled_linux != 0;
  c.enabled = alwaysOnEnabledFor(osType, c.flags);
  if (req.has_never_off_bypass_seed) c.bypass_seed = std::string(binaryView(req.never_off_bypass_seed));
  c.start_minimized = req.has_start_minimized && req.start_minimized;
  c.allow_bypass = req.has_override_active && req.override_active;
  auto b = [](bool v) { return v ? "true" : "false"; };
  u.text = fmt::format(
      "{{\n   \"always_on\": {{\n     \"enabled\" : {},\n     \"bypass_seed\" : \"{}\",\n"
      "     \"connect_on_boot\": {},\n     \"start_minimized\": {},\n     \"allow_bypass\": {}\n   }}\n}}",
      b(c.enabled), kMaskedSecretText, "false", b(c.start_minimized), b(c.allow_bypass));
  TC_INFO("configuration update: always on enabled={}, start_minimized={}, allow_bypass={}, bypass seed {}",
          b(c.enabled), b(c.start_minimized), b(c.allow_bypass),
          c.bypass_seed ? detail::masked(c.bypass_seed->size()) : std::string("absent"));
  return u;
}

namespace {
// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string utf8Prefix(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}
}  // namespace

std::optional<OutgoingRequest> prepareBypassReport(const BypassEvent& event, const Clock& clock) {
  Proto__DtlsCmdV2__AlwaysOnBypassRequest entry;
  proto__dtls_cmd_v2__always_on_bypass_request__init(&entry);
  entry.has_bypass_timestamp = 1;
  entry.bypass_timestamp = event.timestamp;
  entry.has_bypass_method = 1;
  entry.bypass_method = static_cast<Proto__AlwaysOnBypassMethod>(event.method);
  entry.has_bypass_duration_sec = 1;
  entry.bypass_duration_sec = event.duration_sec;
  std::string reason = utf8Prefix(event.reason, 199);
  entry.bypass_reason = reason.data();

  Proto__DtlsCmdV2__ReportNeverOffBypassReq req;
  proto__dtls_cmd_v2__report_never_off_bypass_req__init(&req);
  Proto__DtlsCmdV2__AlwaysOnBypassRequest* entries[] = {&entry};
  req.n_bypass_requests = 1;
  req.bypass_requests = entries;
  std::vector<uint8_t> packed;
  if (!packMessage(&req.base, packed)) {
    TC_ERROR("{}: error packing protobuf {}", "prepareBypassReport", "ReportNeverOffBypassReq");
    return std::nullopt;
  }
  return prepareRequest(PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass, packed, clock);
}

}  // namespace zavo::zavolib::commands
