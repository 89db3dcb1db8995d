#pragma once
// The service's registration and login answer, the session's access
// information and the client's view of the private-access level.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZavoSharedObjects/Date.hpp"

namespace zavo {

// Ordered by increasing restriction.
enum class SecuredAccessLevel : int { wanAndInternet = 0, internetOnly = 1, wanOnly = 2, blocked = 3 };
enum class ConfidenceLevel : int { high = 0, low = 1 };

std::optional<SecuredAccessLevel> securedAccessLevel(int64_t raw);
std::optional<ConfidenceLevel> confidenceLevel(int64_t raw);
std::string_view caseName(SecuredAccessLevel level);
std::string_view caseName(ConfidenceLevel level);
inline bool isMoreRestrictive(SecuredAccessLevel a, SecuredAccessLevel b) {
  return static_cast<int>(a) > static_cast<int>(b);
}

// The one reading of the service's level texts: an optional sign, decimal
// digits only, no overflow. Every view of a level goes through it, so "+1"
// and "01" mean the same everywhere.
std::optional<int64_t> parseDecimalLevel(std::string_view text);

enum class TunnelAuthStates {
  NOT_AUTHENTICATED,
  AUTHENTICATED,
  AUTHENTICATED_ON_APP_REAUTH,
  AUTHENTICATED_ON_EXT_REAUTH,
  WAITING_FOR_APP_LOGIN,
};
std::optional<TunnelAuthStates> tunnelAuthState(std::string_view text);
std::string_view rawValue(TunnelAuthStates state);
bool isAuthenticated(TunnelAuthStates state);

struct RegisterResponse {
  std::optional<std::string> user, user_id, account, ws, account_id, site_id, vpn_reg_result, vpn_reg_result_text,
      login_status, login_status_text;
  std::optional<bool> authenticated;
  std::optional<std::string> ep_token, token;
  std::optional<bool> registered, error;
  std::optional<bool> office_environment_detected;  // JSON key "office_mode"
  std::optional<std::string> country_code;
  std::optional<double> latitude, longitude;
  std::optional<std::string> ip, service_range, dns;
  std::optional<std::vector<std::string>> dns_servers;
  std::optional<std::string> error_description, location, phone;
  std::optional<bool> cert_required, device_posture_required, ext_browser;
  std::optional<std::string> sdp_access_level, access_policy_message, sdp_confidence_level;
  std::optional<bool> remind_before_token_exp, prompt_user_on_token_exp;
  std::optional<std::string> sdp_access_level_for_high_confidence;

  // High unless the confidence text reads as the low level (1).
  bool isHighConfidence() const;

  nlohmann::json encode() const;
  static RegisterResponse decode(const nlohmann::json& doc);  // throws DecodingError
  bool operator==(const RegisterResponse&) const = default;
};

struct SessionInfoDTO {
  std::optional<SecuredAccessLevel> accessLevel;
  std::optional<SecuredAccessLevel> accessLevelForHighConfidence;
  ConfidenceLevel confidenceLevel = ConfidenceLevel::high;
  std::optional<int64_t> remainingTime;
  bool graceTime = false;
  std::optional<std::string> policyMessage;
  int32_t error = 0;

  SessionInfoDTO() = default;
  explicit SessionInfoDTO(const RegisterResponse& registerResponse);
  bool operator==(const SessionInfoDTO&) const = default;
};

struct AccessLevelState {
  std::optional<SecuredAccessLevel> currentAccessLevel;
  std::optional<SecuredAccessLevel> accessLevelOfHighConfidence;
  SecuredAccessLevel accessLevelOfLowConfidence = SecuredAccessLevel::blocked;
  ConfidenceLevel confidenceLevel = ConfidenceLevel::high;
  std::optional<Date> sessionExpirationTime;
  bool graceTime = false;
  std::optional<std::string> policyMessage;
  int32_t error = 0;
  bool userDisabledPrivateAccess = false;  // never encoded

  AccessLevelState() = default;
  AccessLevelState(const SessionInfoDTO& sessionInfo, bool userDisabledPrivateAccess);
  // The state before any answer.
  AccessLevelState(std::optional<Date> sessionExpirationTime, bool userDisabledPrivateAccess);

  AccessLevelState withSessionExpirationTime(std::optional<Date> time) const;

  bool isLowConfidence() const;
  bool isAccessNotBlocked() const;
  bool hasWanAccess() const;
  bool hasInternetAccess() const;
  bool isLowConfidenceLevelBlocked() const;
  bool isAccessReducedByLowConfidence() const;
  bool isWanAccessDeniedByPolicy() const;
  bool hasUnexpiredSession(Date now = Date::now()) const;
  bool willReduceAccessAtSessionExpiry(Date now = Date::now()) const;

  std::string description() const;
  nlohmann::json encode() const;
  static AccessLevelState decode(const nlohmann::json& doc);  // throws DecodingError
  bool operator==(const AccessLevelState&) const = default;
};

}  // namespace zavo
