#include "SharedFiles/RegisterResponse.hpp"

#include <charconv>

#include "ZavoSharedObjects/JSONCoding.hpp"

namespace zavo {

using namespace json_coding;

std::optional<SecuredAccessLevel> securedAccessLevel(int64_t raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<SecuredAccessLevel>(raw);
}

std::optional<ConfidenceLevel> confidenceLevel(int64_t raw) {
  if (raw < 0 || raw > 1) return std::nullopt;
  return static_cast<ConfidenceLevel>(raw);
}

std::string_view caseName(SecuredAccessLevel level) {
  switch (level) {
    case SecuredAccessLevel::wanAndInternet: return "wanAndInternet";
    case SecuredAccessLevel::internetOnly: return "internetOnly";
    case SecuredAccessLevel::wanOnly: return "wanOnly";
    case SecuredAccessLevel::blocked: return "blocked";
  }
  return "";
}

std::string_view caseName(ConfidenceLevel level) { return level == ConfidenceLevel::low ? "low" : "high"; }

std::optional<int64_t> parseDecimalLevel(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

constexpr std::string_view kAuthStates[] = {"NOT_AUTHENTICATED", "AUTHENTICATED", "AUTHENTICATED_ON_APP_REAUTH",
                                            "AUTHENTICATED_ON_EXT_REAUTH", "WAITING_FOR_APP_LOGIN"};

std::optional<SecuredAccessLevel> levelFromText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto n = parseDecimalLevel(*text);
  return n ? securedAccessLevel(*n) : std::nullopt;
}

template <typename E>
E decodeEnum(const json& obj, const std::string& key, std::optional<E> (*make)(int64_t)) {
  auto e = make(require<int64_t>(obj, key));
  if (!e) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "invalid value for \"" + key + "\"");
  return *e;
}

template <typename E>
std::optional<E> decodeOptionalEnum(const json& obj, const std::string& key, std::optional<E> (*make)(int64_t)) {
  auto raw = optional<int64_t>(obj, key);
  if (!raw) return std::nullopt;
  auto e = make(*raw);
  if (!e) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "invalid value for \"" + key + "\"");
  return e;
}

}  // namespace

std::optional<TunnelAuthStates> tunnelAuthState(std::string_view text) {
  for (size_t i = 0; i < std::size(kAuthStates); ++i)
    if (kAuthStates[i] == text) return static_cast<TunnelAuthStates>(i);
  return std::nullopt;
}

std::string_view rawValue(TunnelAuthStates state) { return kAuthStates[static_cast<size_t>(state)]; }

bool isAuthenticated(TunnelAuthStates s) {
  return s == TunnelAuthStates::AUTHENTICATED || s == TunnelAuthStates::AUTHENTICATED_ON_APP_REAUTH ||
         s == TunnelAuthStates::AUTHENTICATED_ON_EXT_REAUTH;
}

// Member table: one list drives encoding and decoding so the two never drift.
#define ZAVO_REGISTER_RESPONSE_MEMBERS(X)                                          \
  X(user, "user", std::string)                                                     \
  X(user_id, "user_id", std::string)                                               \
  X(account, "account", std::string)                                               \
  X(ws, "ws", std::string)                                                         \
  X(account_id, "account_id", std::string)                                         \
  X(site_id, "site_id", std::string)                                               \
  X(vpn_reg_result, "vpn_reg_result", std::string)                                 \
  X(vpn_reg_result_text, "vpn_reg_result_text", std::string)                       \
  X(login_status, "login_status", std::string)                                     \
  X(login_status_text, "login_status_text", std::string)                           \
  X(authenticated, "authenticated", bool)                                          \
  X(ep_token, "ep_token", std::string)                                             \
  X(token, "token", std::string)                                                   \
  X(registered, "registered", bool)                                                \
  X(error, "error", bool)                                                          \
  X(office_environment_detected, "office_mode", bool)                              \
  X(country_code, "country_code", std::string)                                     \
  X(latitude, "latitude", double)                                                  \
  X(longitude, "longitude", double)                                                \
  X(ip, "ip", std::string)                                                         \
  X(service_range, "service_range", std::string)                                   \
  X(dns, "dns", std::string)                                                       \
  X(dns_servers, "dns_servers", std::vector<std::string>)                          \
  X(error_description, "error_description", std::string)                           \
  X(location, "location", std::string)                                             \
  X(phone, "phone", std::string)                                                   \
  X(cert_required, "cert_required", bool)                                          \
  X(device_posture_required, "device_posture_required", bool)                      \
  X(ext_browser, "ext_browser", bool)                                              \
  X(sdp_access_level, "sdp_access_level", std::string)                             \
  X(access_policy_message, "access_policy_message", std::string)                   \
  X(sdp_confidence_level, "sdp_confidence_level", std::string)                     \
  X(remind_before_token_exp, "remind_before_token_exp", bool)                      \
  X(prompt_user_on_token_exp, "prompt_user_on_token_exp", bool)                    \
  X(sdp_access_level_for_high_confidence, "sdp_access_level_for_high_confidence", std::string)

bool RegisterResponse::isHighConfidence() const {
  if (!sdp_confidence_level) return true;
  auto n = parseDecimalLevel(*sdp_confidence_level);
  return !(n && *n == static_cast<int64_t>(ConfidenceLevel::low));
}

json RegisterResponse::encode() const {
  json doc = json::object();
#define X(member, key, type) putIfPresent(doc, key, member);
  ZAVO_REGISTER_RESPONSE_MEMBERS(X)
#undef X
  return doc;
}

RegisterResponse RegisterResponse::decode(const json& doc) {
  requireObject(doc);
  RegisterResponse r;
#define X(member, key, type) r.member = optional<type>(doc, key);
  ZAVO_REGISTER_RESPONSE_MEMBERS(X)
#undef X
  return r;
}

SessionInfoDTO::SessionInfoDTO(const RegisterResponse& rr) {
  accessLevel = levelFromText(rr.sdp_access_level ? rr.sdp_access_level : std::optional<std::string>("0"));
  accessLevelForHighConfidence = levelFromText(rr.sdp_access_level_for_high_confidence);
  confidenceLevel = rr.isHighConfidence() ? ConfidenceLevel::high : ConfidenceLevel::low;
  remainingTime.reset();
  graceTime = false;
  policyMessage = rr.access_policy_message;
  error = 0;
}

AccessLevelState::AccessLevelState(const SessionInfoDTO& s, bool userDisabled) {
  currentAccessLevel = s.accessLevel;
  if (s.accessLevelForHighConfidence)
    accessLevelOfHighConfidence = s.accessLevelForHighConfidence;
  else if (s.confidenceLevel == ConfidenceLevel::high)
    accessLevelOfHighConfidence = s.accessLevel;
  accessLevelOfLowConfidence = (s.confidenceLevel == ConfidenceLevel::low && s.accessLevel)
                                   ? *s.accessLevel
                                   : SecuredAccessLevel::blocked;
  confidenceLevel = s.confidenceLevel;
  graceTime = s.graceTime;
  policyMessage = s.policyMessage;
  error = s.error;
  userDisabledPrivateAccess = userDisabled;
}

AccessLevelState::AccessLevelState(std::optional<Date> expiration, bool userDisabled)
    : sessionExpirationTime(expiration), userDisabledPrivateAccess(userDisabled) {}

AccessLevelState AccessLevelState::withSessionExpirationTime(std::optional<Date> time) const {
  AccessLevelState copy = *this;
  copy.sessionExpirationTime = time;
  return copy;
}

bool AccessLevelState::isLowConfidence() const { return confidenceLevel == ConfidenceLevel::low; }
bool AccessLevelState::isAccessNotBlocked() const {
  return currentAccessLevel && *currentAccessLevel != SecuredAccessLevel::blocked;
}
bool AccessLevelState::hasWanAccess() const {
  return currentAccessLevel && (*currentAccessLevel == SecuredAccessLevel::wanAndInternet ||
                                *currentAccessLevel == SecuredAccessLevel::wanOnly);
}
bool AccessLevelState::hasInternetAccess() const {
  return currentAccessLevel && (*currentAccessLevel == SecuredAccessLevel::wanAndInternet ||
                                *currentAccessLevel == SecuredAccessLevel::internetOnly);
}
bool AccessLevelState::isLowConfidenceLevelBlocked() const {
  return accessLevelOfLowConfidence == SecuredAccessLevel::blocked;
}
bool AccessLevelState::isAccessReducedByLowConfidence() const {
  return confidenceLevel == ConfidenceLevel::low && currentAccessLevel && accessLevelOfHighConfidence &&
         *accessLevelOfHighConfidence != SecuredAccessLevel::blocked &&
         isMoreRestrictive(*currentAccessLevel, *accessLevelOfHighConfidence);
}
bool AccessLevelState::isWanAccessDeniedByPolicy() const { return !hasWanAccess() && !isAccessReducedByLowConfidence(); }
bool AccessLevelState::hasUnexpiredSession(Date now) const {
  return sessionExpirationTime && *sessionExpirationTime > now;
}
bool AccessLevelState::willReduceAccessAtSessionExpiry(Date now) const {
  return hasUnexpiredSession(now) && accessLevelOfHighConfidence &&
         accessLevelOfLowConfidence != *accessLevelOfHighConfidence;
}

std::string AccessLevelState::description() const {
  auto quoted = [](std::optional<std::string_view> v) { return "\"" + std::string(v ? *v : "nil") + "\""; };
  auto level = [&](std::optional<SecuredAccessLevel> l) {
    return quoted(l ? std::optional<std::string_view>(caseName(*l)) : std::nullopt);
  };
  std::string date = sessionExpirationTime ? iso8601String(*sessionExpirationTime, false) : "nil";
  std::string out = "{";
  out += "\"currentAccessLevel\": " + level(currentAccessLevel);
  out += ", \"accessLevelOfHighConfidence\": " + level(accessLevelOfHighConfidence);
  out += ", \"accessLevelOfLowConfidence\": " + level(accessLevelOfLowConfidence);
  out += ", \"confidenceLevel\": " + quoted(caseName(confidenceLevel));
  out += ", \"sessionExpirationTime\": \"" + date + "\"";
  out += std::string(", \"graceTime\": ") + (graceTime ? "true" : "false");
  out += ", \"policyMessage\": " +
         quoted(policyMessage ? std::optional<std::string_view>(*policyMessage) : std::nullopt);
  out += ", \"error\": " + std::to_string(error);
  out += std::string(", \"userDisabledPrivateAccess\": ") + (userDisabledPrivateAccess ? "true" : "false");
  out += "}";
  return out;
}

json AccessLevelState::encode() const {
  json doc = json::object();
  if (currentAccessLevel) doc["currentAccessLevel"] = static_cast<int>(*currentAccessLevel);
  if (accessLevelOfHighConfidence) doc["accessLevelOfHighConfidence"] = static_cast<int>(*accessLevelOfHighConfidence);
  doc["accessLevelOfLowConfidence"] = static_cast<int>(accessLevelOfLowConfidence);
  doc["confidenceLevel"] = static_cast<int>(confidenceLevel);
  putIfPresent(doc, "sessionExpirationTime", sessionExpirationTime);
  doc["graceTime"] = graceTime;
  putIfPresent(doc, "policyMessage", policyMessage);
  doc["error"] = error;
  return doc;
}

AccessLevelState AccessLevelState::decode(const json& doc) {
  requireObject(doc);
  AccessLevelState s;
  s.currentAccessLevel = decodeOptionalEnum(doc, "currentAccessLevel", &securedAccessLevel);
  s.accessLevelOfHighConfidence = decodeOptionalEnum(doc, "accessLevelOfHighConfidence", &securedAccessLevel);
  s.accessLevelOfLowConfidence = decodeEnum(doc, "accessLevelOfLowConfidence", &securedAccessLevel);
  s.confidenceLevel = decodeEnum(doc, "confidenceLevel", &zavo::confidenceLevel);
  s.sessionExpirationTime = optional<Date>(doc, "sessionExpirationTime");
  s.graceTime = require<bool>(doc, "graceTime");
  s.policyMessage = optional<std::string>(doc, "policyMessage");
  auto it = doc.find("error");
  if (it == doc.end()) throw DecodingError(DecodingError::Kind::keyNotFound, "error", "missing key \"error\"");
  s.error = decodeInteger<int32_t>(*it, "error");
  s.userDisabledPrivateAccess = false;
  return s;
}

}  // namespace zavo
