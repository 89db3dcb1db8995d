/* Tunnelless collector: asks the service's tunnel API, over plain HTTPS and
 * outside any tunnel, for the office-information document of the network the
 * machine is on, and keeps the last configuration it received.
 *
 * The records below are copied by value between the collector, the office-mode
 * detection and the connection cache: their fields, order and widths are an
 * interface. Results are positive library codes (zavo_errors.h): 0, ERR_INTERNAL
 * (77), ERR_MEM (18), ERR_TYPE (13), ERR_EXCEPTION (69), ERR_NO_MORE_DATA (78).
 * Log module "tnlss". */
#ifndef ZAVOLIB_TUNNELLESS_H
#define ZAVOLIB_TUNNELLESS_H

#include <stdbool.h>
#include <stdint.h>

#include "zavolib/formation.h"
#include "zavolib/zavo_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TUNNELLESS_ACCOUNT_NAME_MAX 128 /* characters, without the NUL */
#define TUNNELLESS_REGIONAL_URL_SIZE 256
#define TUNNELLESS_MAX_EXCLUDED_RANGES 500
#define TUNNELLESS_RESPONSE_BUFFER 8192 /* bodies of at most 8191 bytes */
#define TUNNELLESS_REJECTED_CALLBACKS 5
#define TUNNELLESS_EDGELET_CALLBACKS 10
#define TUNNELLESS_LOGIN_DELAY_NOT_SET 4294967295u

typedef enum { TUNNELLESS_UPGRADE_MODE_0 = 0, TUNNELLESS_UPGRADE_MODE_1 = 1, TUNNELLESS_UPGRADE_MODE_2 = 2 } tunnelless_upgrade_mode_t;
typedef enum { DEV_POSTURE_RTP_POLICY_1 = 1, DEV_POSTURE_RTP_POLICY_2 = 2 } dev_posture_anti_malware_rtp_policy_t;

typedef struct tunnelless_config_account_gprops {
  bool enable_ua_prt_for_hybrid;
  bool office_mode_notification_enabled;
  uint32_t dev_posture_anti_malware_rtp_policy; /* 1 or 2; 0 when the section was missing */
  bool posture_spawn_process;
  bool enable_collect_event_log;
  uint32_t dp_max_wait_on_running_collection_sec;
  uint32_t tunnelless_posture_login_delay_sec; /* TUNNELLESS_LOGIN_DELAY_NOT_SET: not set */
} tunnelless_config_account_gprops_t;

typedef struct tunnelless_config_regional_props {
  char multi_region_client_upgrade_url[TUNNELLESS_REGIONAL_URL_SIZE];
  char multi_region_client_telemetry_url[TUNNELLESS_REGIONAL_URL_SIZE];
  char multi_region_client_logs_upload_url[TUNNELLESS_REGIONAL_URL_SIZE];
  char multi_region_client_feedback_upload_url[TUNNELLESS_REGIONAL_URL_SIZE];
} tunnelless_config_regional_props_t;

typedef struct tunnelless_config {
  uint32_t gw_ip; /* network byte order */
  uint64_t account_id;
  char account_name[TUNNELLESS_ACCOUNT_NAME_MAX + 1];
  bool is_internal;
  bool enable_ua;
  bool is_vpn;
  uint32_t upgrade_mode; /* tunnelless_upgrade_mode_t */
  bool show_self_service_portal;
  bool enable_dp;
  bool enable_cert;
  uint64_t dp_collect_period; /* seconds */
  bool valid_report_ids;
  bool enable_tunnelless_office_mode;
  bool global_disable_office_mode;
  formation_t pop_group;
  bool api_ip_private;
  tunnelless_config_account_gprops_t gprops;
  tunnelless_config_regional_props_t regional_config;
  uint32_t gw_alt_ip; /* network byte order */
  bool device_posture_cache_enabled;
} tunnelless_config_t;

/* Excluded ranges are the split-tunnel subnet entries (zavo_config.h):
 * address and mask as text and number, and the prefix length; released with
 * zavo_free_subnet_array. */

typedef struct tunnelless_split_tunnel_config {
  zavo_subnet_entry* excluded_ranges; /* owned; zavo_free_subnet_array */
  int32_t excluded_ranges_count;
} tunnelless_split_tunnel_config_t;

/* How to reach the API. Texts are copied by tunnelless_create. */
typedef struct tunnelless_collector_args {
  const char* adapter_ip;          /* IPv4 address or interface name to send from; may be NULL or "" */
  const char* adapter_dns_servers; /* comma-separated DNS servers for the API host; may be NULL or "" */
  const char* resolved_api_ip;     /* API host address to use without resolving; may be NULL or "" */
  bool use_get_request;
  bool single_attempt;
  bool require_private_api_ip;
  bool detect_private_api_ip;
  uint32_t attempts;            /* 0 means 2 */
  uint32_t timeout_sec;         /* 0: default */
  uint32_t connect_timeout_sec; /* 0: default */
  bool office_detect_mode;
  bool parse_vdi_split_config;
  bool use_system_network;
} tunnelless_collector_args_t;

/* Opaque, reference-counted collector. */
typedef struct tunnelless_collector tunnelless_collector_instance;

typedef void (*tunnelless_on_rejected_report_ids_cb)(void* ctx);
typedef void (*tunnelless_on_edgelet_changed_cb)(void* ctx, bool is_internal);

int tunnelless_create(const tunnelless_collector_args_t* args, tunnelless_collector_instance** out);
int tunnelless_clone(tunnelless_collector_instance* t, tunnelless_collector_instance** out);
int tunnelless_add_ref(tunnelless_collector_instance* t);
void tunnelless_release(tunnelless_collector_instance* t);

void tunnelless_set_detect_private_ip(tunnelless_collector_instance* t);
void tunnelless_set_office_detect_mode(tunnelless_collector_instance* t);
int tunnelless_set_not_behind_edgelet(tunnelless_collector_instance* t);

/* Blocks for the request (bounded by the time-outs); the instance lock is
 * released while the transfer runs. */
int tunnelless_fetch_configuration(tunnelless_collector_instance* t);
int tunnelless_set_configuration(tunnelless_collector_instance* t, const tunnelless_config_t* cfg);
int tunnelless_get_configuration(tunnelless_collector_instance* t, tunnelless_config_t* out);

void tunnelless_set_ua_report_id(tunnelless_collector_instance* t, int32_t id);
void tunnelless_set_dp_report_id(tunnelless_collector_instance* t, int32_t id);
void tunnelless_set_cert_report_id(tunnelless_collector_instance* t, int32_t id);

int tunnelless_register_on_rejected_report_ids_callback(tunnelless_collector_instance* t,
                                                        tunnelless_on_rejected_report_ids_cb fn, void* ctx);
int tunnelless_unregister_on_rejected_report_ids_callback(tunnelless_collector_instance* t,
                                                          tunnelless_on_rejected_report_ids_cb fn);
int tunnelless_register_on_edgelet_changed_callback(tunnelless_collector_instance* t,
                                                    tunnelless_on_edgelet_changed_cb fn, void* ctx);
int tunnelless_unregister_on_edgelet_changed_callback(tunnelless_collector_instance* t, void* ctx);

bool tunnelless_get_ua_enabled(tunnelless_collector_instance* t, bool* ua_prt_for_hybrid);
bool tunnelless_get_dp_enabled(tunnelless_collector_instance* t);
bool tunnelless_get_cert_enabled(tunnelless_collector_instance* t);
uint64_t tunnelless_get_dp_collect_period(tunnelless_collector_instance* t);
bool tunnelless_get_dp_cache_enabled(tunnelless_collector_instance* t);
uint32_t tunnelless_get_account_id(tunnelless_collector_instance* t);
formation_t tunnelless_get_pop_group(tunnelless_collector_instance* t);
uint32_t tunnelless_get_dev_posture_rtp_policy(tunnelless_collector_instance* t);
bool tunnelless_get_posture_spawn_process(tunnelless_collector_instance* t);
uint32_t tunnelless_get_dp_max_wait_on_running_collection_sec(tunnelless_collector_instance* t);

#ifdef __cplusplus
}
#endif
#endif
