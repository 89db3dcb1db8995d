/* zavolib: flat C interface of the tunnel library.
 *
 * A host calls, in this order:
 *   1. zavo_init(features) once per process (a second call is ignored);
 *   2. zavo_create_context(args, callbacks, platform services or NULL);
 *   3. the session functions (added by the session driver) from its session thread;
 *   4. zavo_delete_context once that thread has returned;
 *   5. zavo_cleanup at the end of the process.
 * Functions return 0 or a negated library code (see zavo_errors.h); callbacks
 * receive positive codes unless their comment says otherwise.
 *
 * Everything the host hands over (argument records, callback table, texts) is
 * copied: the host may free its records after each call. */
#ifndef ZAVOLIB_ZAVOLIB_H
#define ZAVOLIB_ZAVOLIB_H

#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- records */

/* Opaque session context (first member of the library's ZavoContext). */
struct context;

/* Records defined by the modules that produce them; only pointers here. */
struct zavo_configuration_update;
struct zavo_session_info;
struct zavo_unauth_tunnel_register_response;
struct zavo_user_notification;
struct zavo_domain_joined;
struct zavo_dev_posture_config;
struct tunnelless_collector;

/* Telemetry user information filled by get_telemetry_sdp_user_info. */
struct zavo_telemetry_sdp_user_info {
  uint8_t local_split_tunnel;
};

#define ZAVO_OS_INFO_TEXT 50
/* Operating-system record: eleven zero-terminated texts. */
struct device_os_info {
  char os_full_version[ZAVO_OS_INFO_TEXT];
  char os_name[ZAVO_OS_INFO_TEXT];
  char computer_type[ZAVO_OS_INFO_TEXT];
  char os_architecture[ZAVO_OS_INFO_TEXT];
  char host_name[ZAVO_OS_INFO_TEXT];
  char os_build_version[ZAVO_OS_INFO_TEXT];
  char os_build[ZAVO_OS_INFO_TEXT];
  char major[ZAVO_OS_INFO_TEXT];
  char minor[ZAVO_OS_INFO_TEXT];
  char patch[ZAVO_OS_INFO_TEXT];
  char build_num[ZAVO_OS_INFO_TEXT];
};

#define ZAVO_MAX_MAC_ADDRESSES 12
#define ZAVO_MAC_ADDRESS_TEXT 50
#define ZAVO_DEVICE_SHORT_TEXT 20
#define ZAVO_DEVICE_TEXT 50

/* Device information filled by the host through get_device_info.
 * device_id 0 means "not filled yet"; conn_type 0 not filled, 1 Wi-Fi, 2 cellular, 3 wired;
 * os_type uses the ClientOsType values (3 = Linux). */
struct device_info {
  uint64_t device_id;
  int32_t conn_type;
  int32_t os_type;
  int32_t device_category;
  uint32_t client_version_number;
  uint64_t device_uptime;
  char os_version[ZAVO_DEVICE_SHORT_TEXT];
  char device_type[ZAVO_DEVICE_SHORT_TEXT];
  char cpu_architecture[ZAVO_DEVICE_SHORT_TEXT];
  char client_version_name[ZAVO_DEVICE_SHORT_TEXT];
  char visible_device_id[ZAVO_DEVICE_TEXT];
  char visible_device_name[ZAVO_DEVICE_TEXT];
  char device_mac_address[ZAVO_DEVICE_TEXT];
  char device_uuid[ZAVO_DEVICE_TEXT];
  int32_t client_release_group;
  uint32_t num_all_mac_addresses;
  char all_mac_addresses[ZAVO_MAX_MAC_ADDRESSES][ZAVO_MAC_ADDRESS_TEXT];
  struct device_os_info os_info;
};

#define ZAVO_DEST_IP_TEXT 50
#define ZAVO_COUNTRY_CODE_TEXT 10
#define ZAVO_ID_TEXT 256
#define MAX_UNAUTH_TUN_TOKEN_LEN 4096
#define ZAVO_MFA_PIN_NONE 1000000u

/* Connect arguments handed to the session functions. The library copies
 * what it needs; it never logs optional_mfa_pin_code or unauth_tun_token. */
struct connect_arg {
  char dest_ip[ZAVO_DEST_IP_TEXT]; /* "" best PoP; formation prefix; "#"+PoP name; address or host */
  uint32_t dest_port;              /* 0 means 443 */
  uint16_t dns_status_port;        /* 0 means 443 (the library writes 443 back) */
  char id[ZAVO_ID_TEXT];
  char user[ZAVO_ID_TEXT];
  char account[ZAVO_ID_TEXT];
  char ws[ZAVO_ID_TEXT];
  char country_code[ZAVO_COUNTRY_CODE_TEXT]; /* at most 9 characters used */
  uint32_t optional_mfa_pin_code;            /* ZAVO_MFA_PIN_NONE when none */
  int32_t disable_office_connectivity_detection;
  int32_t captive_portal_detection;
  char unauth_tun_token[MAX_UNAUTH_TUN_TOKEN_LEN];
  int32_t is_initiated_by_user;
  uint32_t account_id;
  uint32_t user_id;
  bool is_user_id_set;
  uint32_t segment_id;
  char segment_uuid[200];
  struct tunnelless_collector* tnls; /* may be NULL */
  bool tnls_api_clone_detect_private_ip;
  char last_formation_str[32];
  bool isCellularNetwork;
  bool connectivityCheckNeeded;
  bool captive_portal_check_on_failure;
  uint8_t candidate_limit; /* 0: no limit */
};

/* Socket record handed to on_socket_created; the host may set conn_type. */
struct zavo_socket_info {
  int fd;
  struct sockaddr_storage local_addr;
  struct sockaddr_storage server_addr;
  int32_t conn_type;
};

/* Tests run through the host (HTTPS and ping bound to an interface). Any
 * member may be NULL; the whole record may be absent. */
struct platform_services {
  bool (*test_https)(const char* url, int timeout_sec, int max_retries, int connect_timeout_sec,
                     const char* source_if_addr);
  bool (*ping_ip)(const char* source_if_addr, uint32_t target_ipv4, bool flag);
  bool (*ping_host)(const char* source_if_addr, const char* host_name);
};

/* -------------------------------------------------------- callback table */

/* 63 slots, in this order. Leave unimplemented slots NULL: the library calls
 * a slot only when it is set. "user" is the user_data of the context
 * arguments. Error codes passed to callbacks are positive unless noted. */
struct callbacks {
  /* 0 */ int (*get_device_info)(struct context* ctx, struct device_info* info); /* 0 = filled */
  /* 1 */ void (*on_connecting)(int phase, int phase_data, void* user);
  /* 2 */ void (*on_socket_created)(struct context* ctx, struct zavo_socket_info* sock);
  /* 3 */ int (*on_connected)(struct context* ctx); /* non-zero: disconnect with that code */
  /* 4 */ void (*on_disconnected)(struct context* ctx, int err, uint8_t will_reconnect);
  /* 5 */ void (*on_session_ended)(struct context* ctx, int err /* negative for an error */);
  /* 6 */ int (*read_from_tunnel_device)(struct context* ctx, uint8_t* buf, size_t cap, size_t* len);
  /* 7 */ int (*on_data_recv)(const uint8_t* pkt, size_t len, void* user);
  /* 8 */ void (*on_get_more_data)(struct context* ctx);
  /* 9 */ void (*on_gre_recv)(const uint8_t* pkt, size_t len, void* user); /* never called */
  /* 10 */ void (*on_auth_tun_token_login_response)(struct context* ctx, const char* resp, size_t len);
  /* 11 */ void (*on_headless_show_code)(struct context* ctx, const char* code); /* never called */
  /* 12 */ void (*on_headless_error)(struct context* ctx, int err);             /* never called */
  /* 13 */ void (*received_conf)(const char* text, size_t len, const struct zavo_configuration_update* conf,
                                 void* user);
  /* 14 */ void (*on_ut_session_will_expire)(struct context* ctx, int64_t first, int64_t third);
  /* 15 */ void (*ut_session_will_expire)(struct context* ctx, const struct zavo_session_info* info);
  /* 16 */ void (*on_zavod_notification_message)(int code, const char* msg, void* user);
  /* 17 */ void (*on_auth_tun_logout)(struct context* ctx, const struct zavo_unauth_tunnel_register_response* r);
  /* 18 */ void (*on_ut_connected_reauthentication)(struct context* ctx, int code, const char* url, size_t len);
  /* 19 */ void (*ut_connected_reauthentication)(struct context* ctx, const struct zavo_session_info* info,
                                                 const char* url, size_t len);
  /* 20 */ void (*on_run_iperf)(const char* host, int port, bool is_tcp, bool is_reverse, bool zero_copy,
                                int block_size, uint64_t rate, int duration_sec, int streams);
  /* 21 */ void (*get_periodic_logs)(char* folder, size_t cap /* 256 */, void* user);
  /* 22 */ void (*on_file_download_complete)(const char* path, void* user); /* never called */
  /* 23 */ void (*on_pcap_captured)(const char* path, void* user);
  /* 24 */ void (*on_user_notification)(struct context* ctx, const struct zavo_user_notification* n);
  /* 25 */ void (*early_reauth_browser)(struct context* ctx);
  /* 26 */ void (*on_zavod_sso_china_message)(struct context* ctx);
  /* 27 */ int (*get_tunnel_fd)(void); /* -1 (or 0): no direct descriptor; the context keeps 0 for "none" */
  /* 28 */ void (*in_captive_portal_env)(struct context* ctx, const char* url, size_t len, bool first);
  /* 29 */ void (*in_captive_portal_env_ended)(struct context* ctx, int result);
  /* 30 */ void (*get_device_domain_joined)(struct zavo_domain_joined* out);
  /* 31 */ bool (*get_device_posture_mock)(char* path, size_t cap /* 256 */);
  /* 32 */ int (*get_device_posture_pb_data)(uint8_t* buf, size_t* len, const struct zavo_dev_posture_config* cfg,
                                             int initiator);
  /* 33 */ int (*get_device_certificate)(const char* hints, uint8_t* cert, size_t* len, int* err, bool* restart,
                                         int flow_source);
  /* 34 */ int (*get_certificate_challenge)(const uint8_t* encrypted, size_t size, char* challenge, int* err,
                                            int flow_source);
  /* 35 */ void (*get_device_posture_additional_products)(int product_type, const struct zavo_dev_posture_config* cfg,
                                                         void* products, int count);
  /* 36 */ void (*on_cached_device_posture_sent)(void);
  /* 37 */ void (*on_user_disconnected)(void);
  /* 38 */ void (*on_tunnel_entered_auth_state)(struct context* ctx);
  /* 39 */ void (*on_login_via_browser)(void);
  /* 40 */ int (*on_login_with_token)(struct context* ctx, int value);
  /* 41 */ void (*on_connection_attempt_failed)(int stage, int err);
  /* 42 */ void (*on_register_error)(int err, int a, int b);
  /* 43 */ void (*on_dns_pop_discovery)(int a, int b, const void* data);
  /* 44 */ void (*on_register_zavod_error)(int err); /* never called */
  /* 45 */ void (*on_telemetry_state_update)(int state);
  /* 46 */ bool (*get_telemetry_sdp_user_info)(struct context* ctx, uint32_t account_id, uint32_t user_id,
                                               struct zavo_telemetry_sdp_user_info* info);
  /* 47 */ bool (*on_enter_suspended_mode)(struct context* ctx); /* false ends the loop */
  /* 48 */ void (*report_step)(void* user, const char* category, const char* func, const char* event, int code);
  /* 49 */ void (*on_phase_begin)(void* user, const char* phase);
  /* 50 */ void (*on_phase_end)(void* user);
  /* 51 */ void (*on_session_recovered)(void* user);
  /* 52 */ void (*report_step_on_auth_chain)(void* user, const char* category, const char* func, const char* event,
                                             int code); /* never called */
  /* 53 */ void (*on_phase_begin_on_auth_chain)(void* user, const char* phase); /* never called */
  /* 54 */ void (*on_phase_end_on_auth_chain)(void* user);                      /* never called */
  /* 55 */ void (*on_enter_suspended_mode_legacy)(struct context* ctx);
  /* 56 */ int (*on_resolver_fallback)(struct context* ctx); /* 0 forbids the fallback list */
  /* 57 */ void (*on_internal_error)(int err);               /* never called */
  /* 58 */ void (*on_server_info)(const char* pop_name, uint32_t pop_id, const char* pop_group, void* user);
  /* 59 */ void (*on_connected_with_unauth_tunnel)(struct context* ctx, const char* auth_server, size_t len, int type,
                                                   const uint8_t* pb, size_t pb_len);
  /* 60 */ void (*on_connect_fail)(struct context* ctx, int err /* negative for an error */);
  /* 61 */ void (*on_loop_started)(struct context* ctx);
  /* 62 */ bool (*cancellable_wait)(struct context* ctx, uint32_t ms); /* true when the whole wait passed */
};

#define ZAVO_CALLBACK_SLOTS 63

/* ------------------------------------------------------ context arguments */

#define ZAVO_URL_MAX 256
#define ZAVO_PATH_MAX 4096
#define ZAVO_SEGMENT_URL_MAX 2048

/* Settings of one context. Texts are copied (up to the stated lengths). */
struct create_context_args {
  void* user_data;
  void (*free_user_data)(void* user_data);
  uint64_t msg_queue_size;        /* bytes of the packet ring; 0 = 5 MiB */
  int64_t last_periodic_logs_time; /* seconds since the epoch */
  int32_t fast_reconnection_type;  /* 1 disables fast reconnection */
  int32_t disable_tcp_connection;
  int32_t force_tcp_connection; /* wins over disable_tcp_connection */
  int32_t tcp_socket_non_block;
  int32_t captive_portal_max_wait; /* minutes, 1..15 valid */
  int32_t telemetry_state;         /* 0 is stored as 3 */
  const char* telemetry_server_url;
  uint8_t logs_upload_flag;
  const char* logs_upload_url;
  const char* work_folder_path;
  const char* web_page_ca_cert_path;
  uint8_t use_steering; /* 1 requires work_folder_path */
  const char* steering_segment_url;
  int32_t handshake_timeout; /* seconds; 0 = 7 */
  int32_t tunnel_capture_id; /* -1: no capture */
  uint32_t capture_max_packet_size;
  uint32_t account_id;
  uint32_t user_id;
  uint8_t user_id_valid;
  uint8_t confidence_levels_capability;
  uint8_t user_notifications_capability;
  int32_t anti_malware_rtp_policy;
  int32_t nat64_option;
  void* tunnelless_notification_topic;
  uint8_t device_posture_cache_enabled;
  int32_t posture_max_wait_on_running_collection;
  uint8_t disable_fast_reconnection_to_multi_tunnel; /* stickiness only, never the previous worker */
};

/* -------------------------------------------------------- process level */

/* Feature bits of zavo_init. Bit 3 (telemetry) forces bit 1 (HTTPS client). */
#define ZAVO_FEATURE_TLS 0x01u
#define ZAVO_FEATURE_HTTPS 0x02u
#define ZAVO_FEATURE_ASYNC_DNS 0x04u
#define ZAVO_FEATURE_TELEMETRY 0x08u
#define ZAVO_FEATURE_POSTURE 0x10u
#define ZAVO_FEATURE_BYPASS_REPORT 0x20u
#define ZAVO_FEATURE_POP_BLACKLIST 0x40u

void zavo_init(uint32_t features);
uint8_t zavo_is_initialized(void);
uint32_t zavo_get_features(void);
void zavo_cleanup(void);
const char* zavo_get_build_date(void);
const char* zavo_get_pbs_git_revision(void);

/* Monotonic clocks. They count through suspend (CLOCK_BOOTTIME). */
uint64_t zavo_get_monotonic_sec(void);
uint64_t zavo_get_monotonic_msec(void);
uint64_t zavo_get_monotonic_usec(void);

/* ---------------------------------------------------------- context level */

/* Returns the new context, or NULL when creation failed (logged). */
struct context* zavo_create_context(const struct create_context_args* args, const struct callbacks* cbs,
                                    const struct platform_services* ps);
/* NULL is ignored. Call only after the session thread has returned. */
void zavo_delete_context(struct context* ctx);

#ifdef __cplusplus
}
#endif
#endif
