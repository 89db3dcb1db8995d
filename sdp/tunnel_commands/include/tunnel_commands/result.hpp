#pragma once
// Result codes of the tunnel-command handling. The numbers are the tunnel
// library's error numbers, so the library maps a Result to its own code with
// toLibraryCode() (negated, 0 = success) and back with fromLibraryCode().

#include <cstdint>
#include <string_view>

namespace zavo::zavolib::commands {

enum class Result : int {
  ERR_OK = 0,
  ERR_UNKNOWN = 12,
  ERR_TYPE = 13,
  ERR_ARG = 14,
  ERR_SERVER_NOT_RESPONDING = 15,
  ERR_BUFFER_SPACE = 17,
  ERR_MEM = 18,
  ERR_NOT_SUPPORTED = 19,
  ERR_WRITE_TO_REMOTE = 20,
  ERR_MFA_COOKIE_INVALID = 21,
  ERR_TIMEOUT = 23,
  ERR_REG_ACCESS_DENIED = 24,
  ERR_MFA_COOKIE_EXPIRED = 25,
  ERR_MFA_DEVICE_REVOKED = 26,
  ERR_SSO_COOKIE_INVALID = 27,
  ERR_SSO_COOKIE_EXPIRED = 28,
  ERR_OS_IN_BLACKLIST = 33,
  ERR_SITE_IN_BLACKLIST = 34,
  ERR_RECONNECT_RECEIVED = 35,
  ERR_SSO_LOGIN_NEEDED = 40,
  ERR_SSO_NOT_ALLOWED = 41,
  ERR_MFA_LOGIN_REQUIRED = 42,
  ERR_CERT_NEEDED = 43,
  ERR_CERT_CHALLENGE_NEEDED = 44,
  ERR_CERT_FAILED = 45,
  ERR_POSTURE_REPORT_FAILED = 46,
  ERR_TDT_NETWORK_FAILED = 49,
  ERR_MFA_SESSION_WILL_EXPIRE = 51,
  ERR_SSO_SESSION_WILL_EXPIRE = 52,
  ERR_POLICY_DECISION_CHANGED = 90,
  ERR_POSTURE_CONFIG_VERSION_CHANGED = 91,
  ERR_POP_NOT_ALLOWED_FOR_ACCOUNT = 99,
};

// The library's name of the code ("ERR_MEM"); "BAD_ERR_CODE" for a number
// this module does not produce.
std::string_view resultName(Result r);

constexpr int toLibraryCode(Result r) { return -static_cast<int>(r); }
constexpr int toPositiveCode(Result r) { return static_cast<int>(r); }

}  // namespace zavo::zavolib::commands
