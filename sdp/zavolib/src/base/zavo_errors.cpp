// Error names, critical codes and user-facing texts.
#include "zavolib/zavo_errors.h"

#include <cstdlib>

#include "zavolib/zavo_log.h"

namespace {

constexpr const char* kNames[] = {
    "ERR_OK", "ERR_SSL", "ERR_SOCKET", "ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST",
    "ERR_DTLS_TIMEOUT_SERVER_HELLO_DONE", "ERR_DTLS_TIMEOUT_SERVER_FINISHED", "ERR_DTLS_SSL_ERROR",
    "ERR_OS", "ERR_ADDR_RESOLVE", "ERR_REG", "ERR_VPN_ESTABLISH", "ERR_USER_INTERRUPTED",
    "ERR_UNKNOWN", "ERR_TYPE", "ERR_ARG", "ERR_SERVER_NOT_RESPONDING", "ERR_ILLEGAL_STATE",
    "ERR_BUFFER_SPACE", "ERR_MEM", "ERR_NOT_SUPPORTED", "ERR_WRITE_TO_REMOTE",
    "ERR_MFA_COOKIE_INVALID", "ERR_MFA_PIN_CODE_MISMATCH", "ERR_TIMEOUT", "ERR_REG_ACCESS_DENIED",
    "ERR_MFA_COOKIE_EXPIRED", "ERR_MFA_DEVICE_REVOKED", "ERR_SSO_COOKIE_INVALID",
    "ERR_SSO_COOKIE_EXPIRED", "ERR_DNS_STATUS_RESPONSE", "ERR_DNS_NOT_READY", "ERR_BLOCKED_PORT",
    "ERR_ADDR_INFO_FAIL", "ERR_OS_IN_BLACKLIST", "ERR_SITE_IN_BLACKLIST", "ERR_RECONNECT_RECEIVED",
    "ERR_ROUTE_LOOP_DETECTED", "ERR_USER_REQUEST_RECONNECT", "ERR_NO_CONNECTIVITY",
    "ERR_CAPTIVE_PORTAL", "ERR_SSO_LOGIN_NEEDED", "ERR_SSO_NOT_ALLOWED", "ERR_MFA_LOGIN_REQUIRED",
    "ERR_CERT_NEEDED", "ERR_CERT_CHALLENGE_NEEDED", "ERR_CERT_FAILED", "ERR_POSTURE_REPORT_FAILED",
    "ERR_POSTURE_COLLECT_FAILED", "ERR_POSTURE_POLICY_FAILED", "ERR_TDT_NETWORK_FAILED",
    "ERR_POSTURE_CRITICAL_FAILED", "ERR_MFA_SESSION_WILL_EXPIRE", "ERR_SSO_SESSION_WILL_EXPIRE",
    "ERR_LAST_WORKER", "ERR_LAST_POP", "ERR_POP_DISCOVERY", "ERR_REGISTER", "ERR_DTLS_RESET",
    "ERR_FRMT_FAILED_PUNCHING_WORKER_ID", "ERR_FAST_RECONNECTION_FAILED", "ERR_SUSPEND_LOOP",
    "ERR_DNS_NETWORK_UNREACHABLE", "ERR_PRELOGIN_NOT_ALLOWED", "ERR_AUTH_FAILURE",
    "ERR_USER_NOT_FOUND", "ERR_IDP_FAILURE", "ERR_BAD_REG_CODE", "ERR_TUNNEL_DEVICE", "ERR_ROUTING",
    "ERR_EXCEPTION", "ERR_ON_CONNECTED", "ERR_FIREWALL", "ERR_ON_DISCONNECTED",
    "ERR_UNKNOWN_WORKSPACE", "ERR_BAD_STEERING_FILE", "ERR_BAD_GEOINFO_FILE",
    "ERR_BAD_DIRECTIVES_FILE", "ERR_INTERNAL", "ERR_NO_MORE_DATA", "ERR_DEVICE_CODE_OBTAINED",
    "ERR_AUTHORIZATION_DECLINED", "ERR_BAD_VERIFICATION_CODE", "ERR_EXPIRED_TOKEN",
    "ERR_INVALID_GRANT", "ERR_ACCESS_DENIED", "ERR_TUNNEL_DEVICE_CONFIG", "ERR_MEMBUF",
    "ERR_LOCATION_NOT_ALLOWED", "ERR_INVALID_COUNTRY_LIMITATIONS", "ERR_AUTH_NETWORK_FAILURE",
    "ERR_POLICY_DECISION_CHANGED", "ERR_POSTURE_CONFIG_VERSION_CHANGED", "ERR_GRE_NETWORK_ERROR",
    "ERR_GRE_NOT_BEHIND_EDGELET_ERROR", "ERR_GRE_NO_ADAPTER_ERROR", "ERR_GRE_NO_IP_ERROR",
    "ERR_GRE_CREATE_TUNNEL_ERROR", "ERR_GRE_CONNECT_TUNNEL_ERROR", "ERR_GRE_START_LOOP_ERROR",
    "ERR_POP_NOT_ALLOWED_FOR_ACCOUNT", "ERR_UPDATE_GEOINFO", nullptr /* 101 unused */,
    "ERR_NETWORK_UNREACHABLE", "ERR_SOCKET_SEND_BUFFER_FULL", "ERR_NETWORK_CHANGE_IN_STEERING",
    "ERR_DNS_QUERY_SEND_FAILED", "ERR_DNS_RESPONSE_WAIT_FAILED", "ERR_TUNNEL_HANDSHAKE_WAIT_FAILED",
    "ERR_REGISTER_RESPONSE_WAIT_FAILED", "ERR_NETWORK_CHANGE_IN_PREFLIGHT"};

constexpr const char* kContactSupport401 = "Error 401. Contact Support in Settings menu";

constexpr const char* kUserTexts[] = {
    "connected", "Error 1. Contact Support in Settings menu", "Error 2. Contact Support in Settings menu",
    "Server timeout error", "Error 14. Contact Support in Settings menu",
    "Incorrect credentials. Validate credentials and try again", "Connectivity error 1. Try again",
    "Connectivity error 2. Try again", "Can't resolve DNS", "Error 3. Contact Support in Settings menu",
    "Error 4. Contact Support in Settings menu", "user aborted",
    "Error 5. Contact Support in Settings menu", "Error 6. Contact Support in Settings menu",
    "Error 7. Contact Support in Settings menu", "Connectivity error 3. Try again",
    "Error 8. Contact Support in Settings menu", "Error 9. Contact Support in Settings menu",
    "Error 10. Contact Support in Settings menu", "Error 11. Contact Support in Settings menu",
    "Error 12. Contact Support in Settings menu", "Connectivity error 4. Try again",
    "Wrong MFA code. Try again", "Connectivity error 5. Try again",
    "Access denied (1). Contact your Admin", "Cookie expired", "Connectivity error 6. Try again",
    "SSO cookie invalid", "SSO cookie expired", "Error 13. Contact Support in Settings menu",
    "Please try again, PoP may not be ready", "Ports 53 and 443 are blocked!", "Can't resolve DNS",
    "Connecting from this operating system is forbidden", "Error 13. Contact Support in Settings menu",
    "Reconnecting", "Routing loop detected, restarting connection", "Reconnecting", "No connectivity",
    "Captive Portal", "Must login with SSO", "Login with SSO is not allowed",
    "Auth method was changed to MFA", "Device Certificate is needed", "Device Challenge is needed",
    "Failed to authenticate with Certificate", "Failed to authenticate with Device Posture",
    "Failed to collect Posture from device", "Failed get policy - Device Posture", "TDT Network failed",
    "Critical fail to collect Posture from device", "MFA Session will expire soon",
    "SSO Session will expire soon", "ERR_LAST_WORKER", "ERR_LAST_POP", "ERR_POP_DISCOVERY",
    "ERR_REGISTER", "DTLS reset", "Fast reconnection to multi tunnel failed: couldn't find worker ID",
    "Fast reconnection: FAILED", "Client was suspended (device probably entered sleep)",
    "DNS failed due to unreachable network", "Prelogin is not allowed on this account",
    "Failed to authenticate", "User not found", "Failed to authenticate with IDP provider",
    "Bad registration code", "ERR_TUNNEL_DEVICE", "ERR_ROUTING", "ERR_EXCEPTION", "ERR_ON_CONNECTED",
    "ERR_FIREWALL", "ERR_ON_DISCONNECTED", "Unknown workspace",
    "Missing/invalid steering segment group file!", "Bad geoinfo file", "Bad directives file",
    "Internal zavo-lib error", "No more data left",
    "Authorization code obtained, waiting for user code in a browser",
    "Authorization declined. Contact Support in Settings menu",
    "Bad verification code. Contact Support in Settings menu", "Token expired, please try again",
    "Invalid grant. Contact Support in Settings menu", "Access denied. Contact Support in Settings menu",
    "Error setting tunnel device properties", "ERR_MEMBUF (error_55), full internal buffers",
    "Access to current pop is not allowed due to location restrictions", "Invalid country limitations",
    "Failed to authenticate due to connectivity issues", "Client Connectivity Policy decision changed",
    "Posture configuration version changed", "GRE No connectivity", "GRE not behind Edgelet",
    "GRE failed to find adapter", "GRE failed to find local IP", "GRE failed to create tunnel",
    "GRE tunnel connect failed", "GRE failed to start tunnel loop",
    "Access to current pop is not allowed for this account", "Invalid geoinfo file",
    kContactSupport401 /* 101 unused */,
    "No network connection. Please check your network and try again", "Socket send buffer full",
    "Network change while steering", "Connectivity error 2. Try again",
    "Connectivity error 2. Try again", "Connectivity error 2. Try again",
    "Connectivity error 2. Try again", "Network changed during preflight"};

static_assert(sizeof(kUserTexts) / sizeof(kUserTexts[0]) == ERR_LAST_CODE + 1);

}  // namespace

extern "C" {

const char* zavo_get_error_string(int code) {
  const long long a = std::llabs(static_cast<long long>(code));
  if (a > ERR_LAST_CODE || kNames[a] == nullptr) return "BAD_ERR_CODE";
  return kNames[a];
}

bool zavo_error_ends_connection_attempt(int code) {
  const long long a = std::llabs(static_cast<long long>(code));
  switch (a) {
    case ERR_USER_INTERRUPTED:
    case ERR_MFA_COOKIE_INVALID:
    case ERR_MFA_PIN_CODE_MISMATCH:
    case ERR_MFA_COOKIE_EXPIRED:
    case ERR_MFA_DEVICE_REVOKED:
    case ERR_SSO_COOKIE_INVALID:
    case ERR_SSO_COOKIE_EXPIRED:
    case ERR_OS_IN_BLACKLIST:
    case ERR_SITE_IN_BLACKLIST:
    case ERR_ROUTE_LOOP_DETECTED:
    case ERR_SSO_LOGIN_NEEDED:
    case ERR_SSO_NOT_ALLOWED:
    case ERR_CERT_FAILED:
    case ERR_POSTURE_REPORT_FAILED:
    case ERR_POSTURE_CRITICAL_FAILED:
    case ERR_FAST_RECONNECTION_FAILED:
    case ERR_SUSPEND_LOOP:
      return true;
    default:
      return false;
  }
}

bool zavo_error_is_critical_error(int code) {
  const long long a = std::llabs(static_cast<long long>(code));
  if (a > ERR_LAST_CODE) return true;
  switch (a) {
    case ERR_OS:
    case ERR_USER_INTERRUPTED:
    case ERR_MEM:
    case ERR_CERT_FAILED:
    case ERR_UPDATE_GEOINFO:
    case ERR_DNS_QUERY_SEND_FAILED:
    case ERR_DNS_RESPONSE_WAIT_FAILED:
    case ERR_TUNNEL_HANDSHAKE_WAIT_FAILED:
    case ERR_REGISTER_RESPONSE_WAIT_FAILED:
      return true;
    default:
      return false;
  }
}

bool error_verify_total_error_strings(void) {
  return sizeof(kNames) / sizeof(kNames[0]) == ERR_LAST_CODE + 1;
}

const char* zavo_get_err_str(int code) {
  const long long a = std::llabs(static_cast<long long>(code));
  if (a > ERR_LAST_CODE) {
    ZLOG(zavoapi, 1, "got invalid err index: %d", code);
    return kContactSupport401;
  }
  return kUserTexts[a];
}

}  // extern "C"
