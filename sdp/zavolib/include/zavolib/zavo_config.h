/* The configuration record that the host receives with received_conf: the
 * parsed form of the configuration document the service pushes, with its
 * rollout parameters and split tunnel. Field order and widths are part of the
 * library's interface. Every text and nested record is owned by the library's
 * configuration object and valid only during the callback.
 *
 * The always-on bypass seed is a secret: it is carried in
 * always_on->bypass_seed only; the JSON text handed beside the record has it
 * masked, and it never reaches a log line. */
#ifndef ZAVOLIB_ZAVO_CONFIG_H
#define ZAVOLIB_ZAVO_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zavolib/zavo_dev_posture_config.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zavo_ip_field {
  char* str;    /* address text */
  uint32_t num; /* IPv4 address, network byte order */
} zavo_ip_field;

typedef struct zavo_string_array {
  char** items;
  int32_t count;
} zavo_string_array;

typedef struct zavo_always_on_config {
  int32_t enabled;
  int32_t enabled_ios;
  int32_t enabled_macos;
  int32_t enabled_android;
  int32_t enabled_linux;
  char* bypass_seed; /* secret: never logged */
  int32_t connect_on_boot;
  int32_t start_minimized;
  int32_t allow_bypass;
  int32_t has_bypass_policy;
  int32_t bypass_requires_code;
  uint32_t bypass_duration_sec;
  int32_t allow_fail_open;
} zavo_always_on_config;

/* Values of the protocol enumeration SplitTunnelMode. */
typedef enum split_tunnel_mode_t {
  SPLIT_TUNNEL_MODE_UNSPECIFIED = 0,
  SPLIT_TUNNEL_MODE_DEFAULT_TO_ZAVO = 1, /* into the tunnel unless excluded */
  SPLIT_TUNNEL_MODE_DEFAULT_OUT = 2      /* outside unless included */
} split_tunnel_mode_t;

typedef struct zavo_subnet_entry {
  zavo_ip_field ip;
  zavo_ip_field mask;
  int32_t prefix_len;
} zavo_subnet_entry;

typedef struct zavo_subnet_list {
  zavo_subnet_entry* subnets;
  int32_t num_subnets;
} zavo_subnet_list;

typedef struct zavo_split_tunnel_config {
  zavo_subnet_list include;
  zavo_subnet_list exclude;
  zavo_subnet_list disable_private_access_ranges;
  int32_t force_remote_conf;
  zavo_string_array dns_relay_suffixes;
  zavo_string_array exclude_domains;
  zavo_string_array exclude_fqdns;
  zavo_string_array include_domains;
  zavo_string_array include_fqdns;
  zavo_string_array exclude_fqdn_list;
  zavo_string_array include_fqdn_list;
  const char* coverage; /* points into the owning object, or NULL */
  split_tunnel_mode_t mode;
  split_tunnel_mode_t dns_relay_mode;
  bool allow_user_disable_vpn;
} zavo_split_tunnel_config;

typedef struct zavo_dns_config {
  zavo_ip_field* servers;
  int32_t num_servers;
  zavo_string_array domains;
} zavo_dns_config;

typedef struct zavo_domain_joined_hosts {
  zavo_string_array domains;
} zavo_domain_joined_hosts;

typedef struct zavo_support_config {
  int32_t support_type;
  char* contact_support_mgs;
} zavo_support_config;

typedef struct zavo_co_branding {
  char* logo_asset_url;
  uint64_t timestamp;
} zavo_co_branding;

typedef struct zavo_region_config {
  char* client_upgrade_url;
  char* client_telemetry_url;
  char* client_logs_upload_url;
  char* client_feedback_upload_url;
} zavo_region_config;

#define ZAVO_ALT_DTLS_COUNTRIES 10
typedef struct zavo_alt_dtls_port_config {
  bool alt_dtls_enabled;
  char alt_dtls_enabled_countries[ZAVO_ALT_DTLS_COUNTRIES][3];
} zavo_alt_dtls_port_config;

typedef struct zavo_poor_wifi_warning_config {
  bool network_info_ui;
  char* wifi_threshold_dbm; /* a finite number below 0, or NULL */
  char* wifi_hysteresis;    /* a finite number of 0 or more, or NULL */
  int32_t wifi_sample_seconds;
  int32_t wifi_min_samples;
  bool office_mode;
  bool show_balloon_signal;
} zavo_poor_wifi_warning_config;

#define ZAVO_SEGMENT_UUID_SIZE 200

typedef struct zavo_configuration_update {
  uint64_t revision_account;
  uint64_t revision_site;
  char* bypass_seed_uid;
  zavo_always_on_config* always_on;
  zavo_split_tunnel_config* split_tunnel;
  zavo_dns_config* dns;
  zavo_domain_joined_hosts* domain_hosts;
  char* pac_file_url;
  zavo_support_config* support;
  int32_t worker_thread_id;
  int32_t detect_office_connectivity_user_defined;
  int32_t disable_vpn_clnt_resiliency;
  int32_t enable_pqc;
  int32_t disable_tcp_connection;
  int32_t force_tcp_connection;
  uint32_t captive_portal_max_wait_minutes;
  bool telemetry_failure_chains_enabled;
  bool sa_pop_selection_enabled;
  uint32_t sa_pop_selection_interval_mins;
  bool enable_tdt_login;
  bool recovery_mode_on_blacklist_enabled;
  bool site_blacklist_enabled;
  bool restart_preflight_on_network_change;
  bool office_mode_notification_enabled;
  bool posture_config_change_report_only;
  int32_t vpn_upgrade_mode; /* VpnClientUpgradeMode */
  int32_t vpn_upgrade_mode_ea;
  bool vpn_upgrade_config_snooze_enabled;
  int32_t vpn_client_upgrade_snooze_max_delay_hours;
  int32_t vpn_client_upgrade_snooze_option_interval_minutes;
  int32_t vpn_client_upgrade_final_countdown_sec;
  int32_t vpn_client_upgrade_short_snooze_sec;
  int32_t vpn_client_upgrade_max_snooze_count;
  int32_t block_ipv6; /* 0 not set by the user, 1 blocking off, 2 on */
  bool block_ipv6_permit_localhost;
  bool block_ipv6_permit_localhost_set_by_gp;
  int32_t periodic_logs; /* minutes */
  int32_t dev_posture_periodic_report_secs;
  int32_t telemetry_state; /* telemetry_state_t */
  char* telemetry_url;
  int32_t lan_blocking_enabled;
  bool diagnostics_collect_logs_enabled_mac;
  bool preferred_interface_changes;
  bool lan_masking_enabled_apple;
  bool include_apns_in_tunnel;
  bool local_dns_server;
  bool run_steering_after_wake;
  bool sleep_and_keep_tunnel_iOS;
  bool sleep_and_keep_tunnel_macOS;
  int32_t sleep_inactivity_timeout_min;
  bool old_bypass_mode_enabled_mac;
  bool force_dns_in_office_mode_test;
  bool allow_changing_user_on_new_bypass_mode_mac;
  bool dns_relay_enabled_mac;
  bool dns_relay_promote_other_tunnels;
  int32_t dns_relay_binding_strategy;
  bool fqdn_cache_dns_packet_mac;
  bool process_watchdog_enable_mac;
  int32_t dem_service_mac_enabled;
  bool collect_zavo_syslog_enabled;
  bool vpn_client_mac_enable_fr;
  bool vpn_client_control_plane_enabled_mac;
  bool vpn_client_control_plane_default_adapter_ip_enabled_mac;
  bool vpn_client_control_plane_enabled;
  bool use_direct_tunnel_fd;
  zavo_co_branding* co_branding_logo;
  const char* detected_networks_config; /* view of the object's text */
  bool detected_networks_is_managed;
  bool detected_networks_gp_enabled;
  int32_t enable_steering;
  char* steering_url;
  int64_t pending_packets_queue_size;
  uint32_t segment_id;
  char segment_uuid[ZAVO_SEGMENT_UUID_SIZE];
  int32_t enable_user_awareness_agent;
  char* geoinfo_url;
  char* country_limitations_url;
  uint32_t steering_segment_update_interval_minutes;
  uint32_t steering_geoinfo_update_interval_minutes;
  uint32_t steering_geoinfo_update_interval_minutes_wifi;
  uint32_t steering_geoinfo_update_interval_minutes_cell;
  uint32_t steering_country_limitations_update_interval_minutes;
  uint32_t steering_candidates_per_location;
  uint32_t steering_n_candidates;
  uint32_t steering_n_candidates_usa;
  int32_t steering_enable_external_geoinfo_server;
  uint32_t revision_tunnel;
  uint32_t steering_country_prioritise_max_rtt;
  uint32_t steering_country_preferred_max_rtt_diff;
  int8_t steering_distance_weight_0_to_100;
  uint32_t steering_penalty_ms_to_distance_km;
  int32_t steering_check_pop_geo_response;
  int32_t steering_probe_retries;
  int32_t steering_udp_candidates_before_tcp_fallback;
  int32_t steering_reconnect_distance_km;
  bool feedback_enabled;
  uint32_t feedback_disabled;
  uint32_t feedback_notifications_disabled;
  int32_t dev_posture_anti_malware_rtp_policy; /* posture_anti_malware_rtp_policy_t, 0..2 */
  zavo_dev_posture_config_t posture_config;
  uint32_t dp_max_wait_on_running_collection_sec;
  uint32_t tunnelless_posture_login_delay_sec;
  uint32_t dem_hw_upload_interval_sec;
  int32_t dem_service_enable;
  int32_t dem_hw_enable;
  int32_t dem_pop_probe_enable;
  int32_t dem_pop_probe_tunnel_enable;
  int32_t dem_traceroute_enable;
  zavo_region_config region_config;
  bool enable_dummy_dns_for_pop_ip;
  int32_t skip_cp_connectivity_error_enable;
  int32_t dns_error_as_cp_enable;
  int32_t enable_connection_cache;
  int32_t enable_connection_cache_cp;
  int32_t enable_connection_cache_geoinfo;
  uint32_t conn_cache_validity_period; /* seconds */
  uint32_t upload_logs_request_timeout_in_seconds;
  uint32_t upload_logs_max_size_in_bytes;
  uint32_t upload_logs_max_retries;
  bool upload_logs_on_crash_enabled;
  uint32_t crash_upload_interval; /* seconds */
  bool device_posture_cache_enabled;
  bool enable_edit_manual_pop_selection;
  char* dns_test_server_ips_mac;
  bool hide_private_access_banner_enabled;
  bool show_connection_timer_enabled;
  bool hide_connection_timer_enabled;
  bool client_status_notification_enabled;
  bool poor_wifi_notification_enabled;
  bool no_network_notification_enabled;
  int32_t keep_local_proxy_mac;
  int32_t tunnel_api_ignore_private_ip;
  bool ssl_want_write_retry_enable_tcp;
  bool ssl_want_write_retry_enable_udp;
  bool reconnect_on_distant_pop;
  zavo_alt_dtls_port_config alt_dtls_port_config;
  int32_t default_block_ipv6_for_always_on;
  zavo_string_array dns_reserved_addresses;
  zavo_poor_wifi_warning_config poor_wifi_warning;
  bool network_info_wifi_enabled;
  bool network_info_internet_enabled;
  bool early_reauth_browser;
  int32_t early_reauth_before_expiry_sec;
  uint32_t fail_open_watchdog_timeout_sec;
  int32_t prefer_ipv4_dns_prefix_policy;
} zavo_configuration_update;

/* Blanks, in place, the text value of every "bypass_seed" member of a JSON
 * text with "_" (the text keeps its length). Values that are not texts are
 * left as they are. */
void zavo_redact_config_json(char* text);

/* Frees the address and mask texts of the first count entries, then the
 * array (for hosts that copied entries out). NULL is ignored. */
void zavo_free_subnet_array(zavo_subnet_entry* entries, int32_t count);

#ifdef __cplusplus
}
#endif
#endif
