// The service's JSON answer to an unauthenticated registration, a login or a
// logout (zavo_unauth_tunnel_register_response), with device-code login data
// and the certificate step's hint and encrypted challenge; and the login
// path. Log module "zavoapi"; tokens never reach a log line.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>

#include "zavolib/zavo_dev_posture_config.h"

extern "C" {

typedef struct zavo_device_headless_authorization {
  char* device_code;
  char* user_code;
  char* message;
  char* verification_url;
  char* verification_url_complete;
  uint32_t interval_sec;
  uint32_t expires_in_sec;
} zavo_device_headless_authorization;

typedef struct zavo_unauth_tunnel_register_response {
  char* version;
  char* user;
  char* account;
  char* ws;
  uint32_t account_id;
  uint32_t site_id;         // 0xFFFFFFFF when absent
  uint32_t vpn_reg_result;  // vpn_user_reg_result; 13 FAILURE when absent
  char* tunnel_id;
  char* vpn_reg_result_text;
  uint32_t login_status;
  char* login_status_text;
  int32_t authenticated;
  char* token;  // secret
  char* ep_token;  // secret
  int32_t registered;
  int32_t error;
  char* ip;
  char* service_range;
  char* location;
  uint32_t dns1;  // network byte order
  uint32_t dns2;
  char* error_description;
  int32_t cert_required;
  int32_t device_posture_required;
  uint64_t device_posture;
  char* cert_hint;
  uint8_t* cert_challenge;
  uint32_t cert_challenge_size;
  int32_t ext_browser;
  int32_t in_office_mode;
  zavo_device_headless_authorization headless_authorization;
  char* country_code;
  double latitude;
  double longitude;
  zavo_dev_posture_config_t posture_config;
  int32_t device_posture_cache_enabled;
} zavo_unauth_tunnel_register_response;

#define ZAVO_LOGIN_PATH_BUFFER 8192
// The login path for a registration result: workspace and redirect URI are
// percent-encoded. Returns the length the formatting produced (as snprintf:
// a text that does not fit is cut), or -1 without a buffer.
int zavo_get_login_path_and_params(const char* ws, const char* redirect_uri, int reg_result, int unused1,
                                   int unused2, char* out, size_t out_size);
}

namespace zavo::zavolib {

class ZavoUnauthTunnelRegisterResponse {
 public:
  ZavoUnauthTunnelRegisterResponse();
  ~ZavoUnauthTunnelRegisterResponse();
  ZavoUnauthTunnelRegisterResponse(const ZavoUnauthTunnelRegisterResponse&) = delete;
  ZavoUnauthTunnelRegisterResponse& operator=(const ZavoUnauthTunnelRegisterResponse&) = delete;

  zavo_unauth_tunnel_register_response* record() { return &rec_; }
  const zavo_unauth_tunnel_register_response* record() const { return &rec_; }

 private:
  zavo_unauth_tunnel_register_response rec_{};
};

// None (logged) when the text is not JSON.
std::unique_ptr<ZavoUnauthTunnelRegisterResponse> unauth_tun_parse_register_json(const char* text);

// The device-code login's user code when the answer left it out: the
// "user_code" query parameter of the complete URL, else a run of 6 or more
// capitals and digits standing alone in the message. Texts longer than
// 4,096 characters are not searched.
std::string headlessExtractUserCode(const char* verificationUrlComplete, const char* message);

}  // namespace zavo::zavolib
