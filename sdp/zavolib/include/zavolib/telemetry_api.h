/* Telemetry: the flat interface of the telemetry manager, its records, and
 * the telemetry hook table that feeds library events into it.
 *
 * Every function that reaches the manager holds the process-wide telemetry
 * mutex for the whole call and catches whatever the manager throws (logged in
 * "telem_mgr"); a function with a result then returns false. Before
 * telemetry_mgr_init and after telemetry_mgr_cleanup the functions log
 * "<function>: telemetry manager is null" and return false where a result is
 * due. */
#ifndef ZAVOLIB_TELEMETRY_API_H
#define ZAVOLIB_TELEMETRY_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "client_notifications.pb-c.h"
#include "zavolib/zavolib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* telemetry_state_t: 1 disabled, 2 recorded but not uploaded while idle,
 * 3 enabled (the default). Any other value behaves as 3. */
typedef int32_t telemetry_state_t;
#define TELEMETRY_STATE_DISABLED 1
#define TELEMETRY_STATE_NO_IDLE_UPLOAD 2
#define TELEMETRY_STATE_ENABLED 3

/* Identifiers of the current SDP user. */
struct zavo_sdp_user_id {
  uint32_t account_id;
  uint32_t user_id;
};

/* One connection-cache check: ConnCacheCheckType, then the cached and the
 * actual ConnCacheCheckResult. */
struct zavo_telemetry_connection_cache_check {
  uint32_t check_type;
  uint32_t cached_state;
  uint32_t actual_state;
};

/* The connection cache's report of one connect. */
struct zavo_telemetry_connection_cache_report {
  uint8_t enabled;
  uint8_t known_network;
  uint8_t data_is_up_to_date;
  const struct zavo_telemetry_connection_cache_check* checks;
  size_t n_checks;
};

/* The sorted PoP list of a DNS PoP discovery (on_dns_pop_discovery's data). */
#define ZAVO_SORTED_POPS_MAX 10
struct zavo_sorted_pop {
  struct sockaddr_storage addr;
  uint32_t rtt_ms;
  char country_code[2];
};
struct zavo_sorted_pops {
  struct zavo_sorted_pop pops[ZAVO_SORTED_POPS_MAX];
  size_t count;
};

bool is_telemetry_mgr_enabled(void);
bool enable_telemetry_mgr(bool enable);

/* Creates the process-wide manager and starts its upload thread. Refused
 * (and logged) while a manager exists: call telemetry_mgr_cleanup first. */
void telemetry_mgr_init(void);
void telemetry_mgr_cleanup(void);

void telemetry_mgr_on_process_init(void);
/* Binds the context and copies the telemetry hook table into it. */
void telemetry_mgr_on_context_created(struct context* ctx);
void telemetry_mgr_before_context_destroyed(void);

void telemetry_mgr_set_account_user_id(uint32_t account_id, uint32_t user_id);
void telemetry_mgr_set_connection_arg(const struct connect_arg* arg);
void telemetry_mgr_set_is_in_zavo_env(bool in_env);
void telemetry_mgr_set_sdp_user_info(const struct zavo_sdp_user_id* id,
                                     const struct zavo_telemetry_sdp_user_info* info);
void telemetry_mgr_set_client_stats_value(uint32_t id, uint64_t value);
void telemetry_mgr_set_device_info(const struct device_info* info);
void telemetry_mgr_set_server_info(const char* name, uint32_t id);
void telemetry_mgr_set_connection_cache_report(const struct zavo_telemetry_connection_cache_report* report);
void telemetry_mgr_set_telemetry_state(int state);
/* Only an https URL is taken; NULL counts as empty (keeps the current one). */
void telemetry_mgr_set_telemetry_url(const char* url);
void telemetry_mgr_on_client_event(int event_type);
/* errors: malloc'ed (released here whenever a manager exists), or NULL.
 * extra: becomes the event's when it is recorded; otherwise freed here when
 * owner is set. Without a manager neither is taken. */
bool telemetry_mgr_on_client_event_with_extra_data(int event_type, Proto__ClientNotifications__ClientErrors* errors,
                                                   Proto__ClientNotifications__ClientEventExtraData* extra,
                                                   bool owner);
void telemetry_mgr_on_dem_telemetry(const uint8_t* bytes, size_t len);

/* Hooks of the telemetry hook table. */
void telemetry_mgr_cb_on_connecting(int code, int arg, void* user);
int telemetry_mgr_cb_on_connected(struct context* ctx);
void telemetry_mgr_cb_on_disconnected(struct context* ctx, int err, uint8_t will_reconnect);
void telemetry_mgr_cb_on_ut_connected_reauthentication(struct context* ctx, int code, const char* url, size_t len);
void telemetry_mgr_cb_in_captive_portal_env(struct context* ctx, const char* url, size_t len, bool first);
void telemetry_mgr_cb_on_user_disconnected(void);
void telemetry_mgr_cb_tunnel_entered_auth_state(struct context* ctx);
void telemetry_mgr_cb_on_login_via_browser(void);
int telemetry_mgr_cb_on_login_with_token(struct context* ctx, int value);
void telemetry_mgr_cb_on_connection_attempt_failed(int stage, int err);
void telemetry_mgr_cb_on_register_error(int err, int a, int b);
void telemetry_mgr_cb_on_dns_pop_discovery(int resolve_method, int behind_edgelet, const void* sorted_pops);
void telemetry_mgr_cb_on_register_zavod_error(int err);
void telemetry_mgr_cb_on_connected_with_unauth_tunnel(struct context* ctx, const char* auth_server, size_t len,
                                                      int type, const uint8_t* pb, size_t pb_len);
void telemetry_mgr_cb_on_connect_fail(struct context* ctx, int err);

/* The telemetry hook table (built once when the library is loaded). */
const struct callbacks* telemetry_mgr_hook_table(void);

#ifdef __cplusplus
}

namespace zavo::rt {
class TimeMeasure;
}
/* Records the measure in the connect-time history, then (unless it included
 * sleep or a wait on the user) as a CLIENT_TIME_INFO event. */
bool telemetry_send_client_time_info(const zavo::rt::TimeMeasure* measure, bool include_names);
#endif
#endif
