/* Authentication seen from the host: the records the login and session
 * callbacks hand over (on_auth_tun_logout's registration answer, the session
 * notices), the login path, and the calls a host makes from its own threads
 * (entering the authenticated state, re-authentication, the service's
 * answers, the posture collection of a login, always-on bypass reports and
 * PINs). Calls marked "any thread" only queue work for the session's worker.
 * Secrets (tokens, certificate challenges, bypass seeds) never reach a log
 * line. */
#ifndef ZAVOLIB_ZAVO_AUTH_H
#define ZAVOLIB_ZAVO_AUTH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zavolib/always_on_bypass.h"
#include "zavolib/zavo_dev_posture_config.h"
#include "zavolib/zavolib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- records */

/* Session details of a disconnect or logout notice (zavo_session_info). */
struct zavo_session_info {
  int error;
  int confidence_level;
  int access_level;
  int access_level_for_high_confidence;
  int64_t remaining_time;
  char* access_policy_message;  /* owned by the library; valid during the callback */
  bool grace_time;
  int64_t received_time_ms;
};

/* The service's JSON answer to an unauthenticated registration, a login or a
 * logout, with device-code login data and the certificate step's hint and
 * encrypted challenge. Texts are owned by the library and valid during the
 * callback. */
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
  uint32_t site_id;  /* 0xFFFFFFFF when absent */
  uint32_t vpn_reg_result;  /* vpn_user_reg_result; 13 FAILURE when absent */
  char* tunnel_id;
  char* vpn_reg_result_text;
  uint32_t login_status;
  char* login_status_text;
  int32_t authenticated;
  char* token;  /* secret */
  char* ep_token;  /* secret */
  int32_t registered;
  int32_t error;
  char* ip;
  char* service_range;
  char* location;
  uint32_t dns1;  /* network byte order */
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
/* The login path for a registration result: workspace and redirect URI are
 * percent-encoded. Returns the length the formatting produced (as snprintf:
 * a text that does not fit is cut), or -1 without a buffer. */
int zavo_get_login_path_and_params(const char* ws, const char* redirect_uri, int reg_result, int unused1,
                                   int unused2, char* out, size_t out_size);

#define ZAVO_LOGIN_ERROR_TEXT_BUFFER 256
/* The login error text of a registration result code (1 to 17), plainly
 * ("%s") or as a login URL's query item ("&error=%s", the text
 * percent-encoded). Returns the length the formatting produced (as snprintf:
 * a text that does not fit is cut); 0 with nothing written for any other
 * code; -1 without a buffer. */
int zavo_login_error_text(int code, bool as_query, char* out, size_t out_size);

/* ------------------------------------------------------------ host's calls */

/* Any thread: queued to the worker. A token of 4,096 characters or more is
 * refused (the state is entered without it). */
void zavo_tunnel_entered_auth_state(struct context* ctx, const char* token);

/* Any thread: queued to the worker as an expiry with only that code. */
void zavo_unauth_tunnel_handle_error(struct context* ctx, int error);

/* Any thread: validated here, sent by the worker. True when queued. */
bool tdt_create_reauth_with_token_request(struct context* ctx, const char* path, const char* token);
bool tdt_create_reauth_with_token_and_data_request(struct context* ctx, const char* path, const char* token,
                                                   bool is_posture, const uint8_t* data, size_t len);
bool tdt_create_reauth_with_token_and_data_request_ex(struct context* ctx, const char* path, const char* token,
                                                      bool is_posture, const uint8_t* data, size_t len,
                                                      uint32_t final_block_timeout_ms);

/* Configuration: from_other_thread queues MSG_REQUEST_CONFIG_UPDATE; without
 * it the revision request goes out at once (worker). */
void zavo_check_for_new_configuration(struct context* ctx, bool from_other_thread);

/* The service's answer to an unauthenticated registration or login (host
 * thread). 0 or a negated library code. */
int zavo_handle_unauthenticated_response(struct context* ctx, const char* json);

/* Login's one-shot collection (host thread): host data, else the cache, else
 * an empty report with the configuration version; OS information added. */
int get_posture_pb(struct context* ctx, uint8_t* out, size_t* out_len, size_t capacity, bool skip_cache,
                   int initiator);

/* Bypass report (any thread): sent when authenticated, else stored in the
 * work folder and sent after the next authentication. */
bool zavo_report_always_on_bypass_ex(struct context* ctx, const varnel_event_always_on_bypass_data_t* data,
                                     bool wait);

/* Checks a PIN against the seed at the current time, through the
 * process-wide attempt limit: after five wrong PINs in a row every
 * check is refused for the lock-out time, whatever the PIN. */
bool zavo_always_on_pin_is_valid(const char* seed, int pin);

#ifdef __cplusplus
}
#endif
#endif
