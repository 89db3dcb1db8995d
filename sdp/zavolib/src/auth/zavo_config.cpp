// The pushed configuration document. One table (kFields) names every scalar
// field of the record that a key fills: its layer, key, reader and default.
// Defaults, reading and releasing of texts are all driven from it; only the
// nested records and the few keys with their own rules are read in code.
#include "auth/zavo_config.hpp"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tunnel_commands/secret_mask.hpp"
#include "base/zavo_json.hpp"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

namespace {

using Conf = zavo_configuration_update;

enum class Layer : uint8_t {
  Top,      // top-level key, read by init before the nested objects
  Account,  // member of "account_configuration"
  Rollout,  // rollout parameter of "account_properties" / "user_properties"
  Last,     // top-level key read after the rollout parameters
};

enum class Reader : uint8_t {
  Bool, Int, Uint, I64, U64, Text,  // JSON readers (texts converted)
  GPBool, GPInt, GPUint,            // rollout map through the rollout-value parser
  Special,                          // own rule (the handler)
};

enum class Type : uint8_t { Bool, I8, I32, U32, I64, U64, Text };

template <typename T>
constexpr Type typeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return Type::Bool;
  else if constexpr (std::is_same_v<U, int8_t>) return Type::I8;
  else if constexpr (std::is_same_v<U, int32_t>) return Type::I32;
  else if constexpr (std::is_same_v<U, uint32_t>) return Type::U32;
  else if constexpr (std::is_same_v<U, int64_t>) return Type::I64;
  else if constexpr (std::is_same_v<U, uint64_t>) return Type::U64;
  else {
    static_assert(std::is_same_v<U, char*>, "field type without a table type");
    return Type::Text;
  }
}

struct ConfigReaderCtx;
using SpecialFn = void (*)(ConfigReaderCtx&, const struct FieldSpec&);

constexpr int64_t kNoDefault = INT64_MIN;  // the field keeps what it holds
constexpr int64_t kU32Max = 4294967295LL;
constexpr size_t kNoField = SIZE_MAX;  // a key read for another record

struct FieldSpec {
  Layer layer;
  const char* key;
  Reader reader;
  size_t offset;
  Type type;
  int64_t def;  // texts: 0 means none
  SpecialFn special = nullptr;
  int64_t lo = INT64_MIN;  // values outside [lo, hi] keep the default
  int64_t hi = INT64_MAX;
};

#define FLD(m) offsetof(Conf, m), typeOf<decltype(std::declval<Conf&>().m)>()

void spEnableSteering(ConfigReaderCtx&, const FieldSpec&);
void spDistanceWeight(ConfigReaderCtx&, const FieldSpec&);
void spRtpPolicy(ConfigReaderCtx&, const FieldSpec&);
void spPermitLocalhost(ConfigReaderCtx&, const FieldSpec&);
void spOldBypassMode(ConfigReaderCtx&, const FieldSpec&);
void spDirectTunnelFd(ConfigReaderCtx&, const FieldSpec&);
void spDummyDns(ConfigReaderCtx&, const FieldSpec&);
void spAllowDisableVpn(ConfigReaderCtx&, const FieldSpec&);

// clang-format off
const FieldSpec kFields[] = {
  // ---- top-level keys
  {Layer::Top, "revision_account", Reader::U64, FLD(revision_account), 0},
  {Layer::Top, "revision_site", Reader::U64, FLD(revision_site), 0},
  {Layer::Top, "bypass_seed_uid", Reader::Text, FLD(bypass_seed_uid), 0},
  {Layer::Top, "pac_file_url", Reader::Text, FLD(pac_file_url), 0},
  {Layer::Top, "worker_thread_id", Reader::Int, FLD(worker_thread_id), -1},
  {Layer::Top, "detect_office_connectivity_user_defined", Reader::Int, FLD(detect_office_connectivity_user_defined), 0},
  {Layer::Top, "disable_vpn_clnt_resiliency", Reader::Int, FLD(disable_vpn_clnt_resiliency), 0},
  {Layer::Top, "enable_pqc", Reader::Int, FLD(enable_pqc), -1},
  {Layer::Top, "disable_tcp_connection", Reader::Int, FLD(disable_tcp_connection), -1},
  {Layer::Top, "force_tcp_connection", Reader::Int, FLD(force_tcp_connection), -1},
  {Layer::Top, "vpn_upgrade_mode", Reader::Int, FLD(vpn_upgrade_mode), 1, nullptr, 0, 2},
  {Layer::Top, "vpn_upgrade_mode_ea", Reader::Int, FLD(vpn_upgrade_mode_ea), 0},
  {Layer::Top, "vpn_periodic_logs_interval_mins", Reader::Int, FLD(periodic_logs), 0},
  {Layer::Top, "dev_posture_periodic_report_secs", Reader::Int, FLD(dev_posture_periodic_report_secs), 0},
  {Layer::Top, "telemetry_state", Reader::Int, FLD(telemetry_state), 0},
  {Layer::Top, "telemetry_url", Reader::Text, FLD(telemetry_url), 0},
  {Layer::Top, "vpn_lan_blocking_enabled", Reader::Bool, FLD(lan_blocking_enabled), 0},
  {Layer::Top, "pending_packets_queue_size", Reader::I64, FLD(pending_packets_queue_size), 0},
  {Layer::Top, "enable_user_awareness_agent", Reader::Bool, FLD(enable_user_awareness_agent), 0},
  {Layer::Top, "device_posture_cache_enabled", Reader::Bool, FLD(device_posture_cache_enabled), 0},
  {Layer::Top, "revision_tunnel", Reader::Uint, FLD(revision_tunnel), 0},
  // ---- "account_configuration" (defaults apply when the object is present;
  //      the connection timer is shown by default even without it)
  {Layer::Account, "vpn_client_userFeedbackFromClientEnabled", Reader::Bool, FLD(feedback_enabled), 1},
  {Layer::Account, "vpn_client_show_connection_timer", Reader::Bool, FLD(show_connection_timer_enabled), 1},
  {Layer::Account, "client_status_notification_enabled", Reader::Bool, FLD(client_status_notification_enabled), 0},
  {Layer::Account, "poor_wifi_notification_enabled", Reader::Bool, FLD(poor_wifi_notification_enabled), 0},
  {Layer::Account, "no_network_notification_enabled", Reader::Bool, FLD(no_network_notification_enabled), 0},
  {Layer::Account, "follow_idp_token", Reader::Bool, FLD(early_reauth_browser), 0},
  {Layer::Account, "early_reauth_before_expiry_sec", Reader::Int, FLD(early_reauth_before_expiry_sec), 0},
  {Layer::Account, "fail_open_watchdog_timeout_sec", Reader::Uint, FLD(fail_open_watchdog_timeout_sec), 0},
  // ---- rollout parameters, in reading order
  {Layer::Rollout, "vpn_client_network_info_ui.mac", Reader::Bool, FLD(poor_wifi_warning.network_info_ui), 0},
  {Layer::Rollout, "vpn_client_network_info_wifi_threshold_dbm", Reader::Text, FLD(poor_wifi_warning.wifi_threshold_dbm), 0},
  {Layer::Rollout, "vpn_client_network_info_wifi_hysteresis", Reader::Text, FLD(poor_wifi_warning.wifi_hysteresis), 0},
  {Layer::Rollout, "vpn_client_network_info_wifi_sample_seconds", Reader::GPInt, FLD(poor_wifi_warning.wifi_sample_seconds), -1},
  {Layer::Rollout, "vpn_client_network_info_wifi_min_samples", Reader::GPInt, FLD(poor_wifi_warning.wifi_min_samples), -1},
  {Layer::Rollout, "vpn_client_network_info_office_mode", Reader::GPBool, FLD(poor_wifi_warning.office_mode), 1},
  {Layer::Rollout, "vpn_client_show_balloon_signal", Reader::GPBool, FLD(poor_wifi_warning.show_balloon_signal), 0},
  {Layer::Rollout, "vpn_client_network_info_wifi_enabled", Reader::Bool, FLD(network_info_wifi_enabled), 1},
  {Layer::Rollout, "vpn_client_network_info_internet_enabled", Reader::Bool, FLD(network_info_internet_enabled), 1},
  {Layer::Rollout, "vpn_client_enable_steering_mac", Reader::Special, FLD(enable_steering), -1, spEnableSteering},
  {Layer::Rollout, "vpn_client_steering_url", Reader::Text, FLD(steering_url), 0},
  {Layer::Rollout, "vpn_client_geoinfo_url", Reader::Text, FLD(geoinfo_url), 0},
  {Layer::Rollout, "vpn_client_country_limitations_url", Reader::Text, FLD(country_limitations_url), 0},
  {Layer::Rollout, "vpn_client_segment_update_interval_minutes", Reader::Uint, FLD(steering_segment_update_interval_minutes), kU32Max},
  {Layer::Rollout, "vpn_client_geoinfo_update_interval_minutes", Reader::Uint, FLD(steering_geoinfo_update_interval_minutes), kU32Max},
  {Layer::Rollout, "vpn_client_geoinfo_update_interval_minutes_wifi", Reader::Uint, FLD(steering_geoinfo_update_interval_minutes_wifi), kU32Max},
  {Layer::Rollout, "vpn_client_geoinfo_update_interval_minutes_cell", Reader::Uint, FLD(steering_geoinfo_update_interval_minutes_cell), kU32Max},
  {Layer::Rollout, "vpn_client_country_limitations_update_interval_minutes", Reader::Uint, FLD(steering_country_limitations_update_interval_minutes), kU32Max},
  {Layer::Rollout, "vpn_client_candidates_per_location", Reader::Uint, FLD(steering_candidates_per_location), kU32Max},
  {Layer::Rollout, "vpn_client_n_candidates", Reader::Uint, FLD(steering_n_candidates), kU32Max},
  {Layer::Rollout, "vpn_client_n_candidates_usa", Reader::Uint, FLD(steering_n_candidates_usa), 0},
  {Layer::Rollout, "vpn_client_enable_external_geoinfo_server", Reader::Int, FLD(steering_enable_external_geoinfo_server), -1},
  {Layer::Rollout, "vpn_client_steering_country_prioritise_max_rtt", Reader::Uint, FLD(steering_country_prioritise_max_rtt), kU32Max},
  {Layer::Rollout, "vpn_client_steering_country_preferred_max_rtt_diff", Reader::Uint, FLD(steering_country_preferred_max_rtt_diff), kU32Max},
  {Layer::Rollout, "vpn_client_steering_distance_weight_0_to_100", Reader::Special, FLD(steering_distance_weight_0_to_100), -1, spDistanceWeight},
  {Layer::Rollout, "vpn_client_steering_penalty_ms_to_distance_km", Reader::Uint, FLD(steering_penalty_ms_to_distance_km), kU32Max},
  {Layer::Rollout, "vpn_client_steering_check_pop_geo_response", Reader::Int, FLD(steering_check_pop_geo_response), -1},
  {Layer::Rollout, "vpn_client_steering_probe_retries", Reader::Int, FLD(steering_probe_retries), 3},
  {Layer::Rollout, "vpn_client_steering_udp_candidates_before_tcp_fallback", Reader::Int, FLD(steering_udp_candidates_before_tcp_fallback), 0},
  {Layer::Rollout, "vpn_client_steering_reconnect_distance_km", Reader::Int, FLD(steering_reconnect_distance_km), 200},
  {Layer::Rollout, "vpn_client_telemetry_failure_chains_enabled", Reader::Bool, FLD(telemetry_failure_chains_enabled), 0},
  {Layer::Rollout, "vpn_client_captive_portal_max_wait_minutes", Reader::GPUint, FLD(captive_portal_max_wait_minutes), kU32Max},
  {Layer::Rollout, "vpn_client_sa_pop_selection_enabled", Reader::GPBool, FLD(sa_pop_selection_enabled), 0},
  {Layer::Rollout, "vpn_client_sa_pop_selection_interval_mins", Reader::GPUint, FLD(sa_pop_selection_interval_mins), 0},
  {Layer::Rollout, "vpn_client_enable_tdt_login", Reader::GPBool, FLD(enable_tdt_login), 0},
  {Layer::Rollout, "vpn_client_recovery_mode_on_blacklist_enabled", Reader::GPBool, FLD(recovery_mode_on_blacklist_enabled), 1},
  {Layer::Rollout, "vpn_client_site_blacklist_enabled", Reader::GPBool, FLD(site_blacklist_enabled), 1},
  {Layer::Rollout, "vpn_client_restart_preflight_on_network_change", Reader::GPBool, FLD(restart_preflight_on_network_change), 1},
  {Layer::Rollout, "vpn_client_posture_config_change_report_only", Reader::GPBool, FLD(posture_config_change_report_only), 1},
  {Layer::Rollout, "vpn_client_early_reauth_browser", Reader::GPBool, FLD(early_reauth_browser), kNoDefault},
  {Layer::Rollout, "vpn_client_early_reauth_before_expiry_sec", Reader::GPInt, FLD(early_reauth_before_expiry_sec), kNoDefault},
  {Layer::Rollout, "vpn_client_device_posture_anti_malware_rtp_policy", Reader::Special, FLD(dev_posture_anti_malware_rtp_policy), 1, spRtpPolicy},
  {Layer::Rollout, "vpn_client_dp_max_wait_on_running_collection_sec", Reader::Uint, FLD(dp_max_wait_on_running_collection_sec), 60},
  {Layer::Rollout, "vpn_client_tunnelless_posture_login_delay_sec", Reader::GPUint, FLD(tunnelless_posture_login_delay_sec), kU32Max},
  {Layer::Rollout, "vpn_client_block_ipv6_permit_localhost", Reader::Special, FLD(block_ipv6_permit_localhost), 0, spPermitLocalhost},
  {Layer::Rollout, nullptr, Reader::Special, FLD(block_ipv6_permit_localhost_set_by_gp), 0},
  {Layer::Rollout, "vpn_client_default_block_ipv6_for_always_on", Reader::Int, FLD(default_block_ipv6_for_always_on), -1},
  {Layer::Rollout, "vpn_client_prefer_ipv4_dns_prefix_policy", Reader::Int, FLD(prefer_ipv4_dns_prefix_policy), -1},
  {Layer::Rollout, "vpn_client_dem_service_enabled", Reader::Int, FLD(dem_service_enable), -1},
  {Layer::Rollout, "vpn_client_dem_hw_enabled", Reader::Int, FLD(dem_hw_enable), -1},
  {Layer::Rollout, "vpn_client_dem_hw_upload_interval_sec", Reader::Uint, FLD(dem_hw_upload_interval_sec), 0},
  {Layer::Rollout, "vpn_client_dem_pop_probe_enable", Reader::Int, FLD(dem_pop_probe_enable), -1},
  {Layer::Rollout, "vpn_client_dem_pop_probe_in_tunnel_enable", Reader::Int, FLD(dem_pop_probe_tunnel_enable), -1},
  {Layer::Rollout, "vpn_client_dem_traceroute_enable", Reader::GPInt, FLD(dem_traceroute_enable), -1},
  {Layer::Rollout, "vpn_client_upgrade_snooze_max_delay_hours", Reader::GPInt, FLD(vpn_client_upgrade_snooze_max_delay_hours), -1},
  {Layer::Rollout, "vpn_client_upgrade_snooze_option_interval_minutes", Reader::GPInt, FLD(vpn_client_upgrade_snooze_option_interval_minutes), -1},
  {Layer::Rollout, "vpn_client_upgrade_final_countdown_sec", Reader::GPInt, FLD(vpn_client_upgrade_final_countdown_sec), -1},
  {Layer::Rollout, "vpn_client_upgrade_short_snooze_sec", Reader::GPInt, FLD(vpn_client_upgrade_short_snooze_sec), -1},
  {Layer::Rollout, "vpn_client_upgrade_max_snooze_count", Reader::GPInt, FLD(vpn_client_upgrade_max_snooze_count), -1},
  {Layer::Rollout, "vpn_client_diagnostics_collect_logs_enabled_mac", Reader::GPBool, FLD(diagnostics_collect_logs_enabled_mac), 0},
  {Layer::Rollout, "vpn_client_preferred_interface_changes", Reader::GPBool, FLD(preferred_interface_changes), 1},
  {Layer::Rollout, "vpn_client_include_apns_in_tunnel", Reader::Bool, FLD(include_apns_in_tunnel), 1},
  {Layer::Rollout, "vpn_client_old_bypass_mode_enabled_mac_5_11", Reader::Special, FLD(old_bypass_mode_enabled_mac), 1, spOldBypassMode},
  {Layer::Rollout, "vpn_client_local_dns_server", Reader::Bool, FLD(local_dns_server), 0},
  {Layer::Rollout, "vpn_client_run_steering_after_wake", Reader::Bool, FLD(run_steering_after_wake), 1},
  {Layer::Rollout, "vpn_client_sleep_and_keep_tunnel_iOS", Reader::Bool, FLD(sleep_and_keep_tunnel_iOS), 0},
  {Layer::Rollout, "vpn_client_sleep_and_keep_tunnel_macOS", Reader::Bool, FLD(sleep_and_keep_tunnel_macOS), kNoDefault},
  {Layer::Rollout, "vpn_client_sleep_inactivity_timeout_min", Reader::Int, FLD(sleep_inactivity_timeout_min), 15},
  {Layer::Rollout, "vpn_client_force_dns_in_office_mode_test", Reader::Bool, FLD(force_dns_in_office_mode_test), 1},
  {Layer::Rollout, "vpn_client_allow_changing_user_on_new_bypass_mode_mac", Reader::Bool, FLD(allow_changing_user_on_new_bypass_mode_mac), 0},
  {Layer::Rollout, "vpn_client_dns_relay_enabled_mac", Reader::GPBool, FLD(dns_relay_enabled_mac), 0},
  {Layer::Rollout, "vpn_client_dns_relay_promote_other_tunnels", Reader::GPBool, FLD(dns_relay_promote_other_tunnels), 1},
  {Layer::Rollout, "vpn_client_dns_relay_binding_strategy", Reader::GPInt, FLD(dns_relay_binding_strategy), -1},
  {Layer::Rollout, "vpn_client_fqdn_cache_dns_packet_mac", Reader::GPBool, FLD(fqdn_cache_dns_packet_mac), 0},
  {Layer::Rollout, "vpn_client_lan_masking_enabled_apple", Reader::GPBool, FLD(lan_masking_enabled_apple), 1},
  {Layer::Rollout, "vpn_client_mac_process_watchdog", Reader::Bool, FLD(process_watchdog_enable_mac), 1},
  {Layer::Rollout, "vpn_client_dem_service_mac_enabled", Reader::GPInt, FLD(dem_service_mac_enabled), -1},
  {Layer::Rollout, "vpn_client_collect_zavo_syslog_enabled", Reader::GPBool, FLD(collect_zavo_syslog_enabled), 0},
  {Layer::Rollout, "vpn_client_mac_enable_fr", Reader::GPBool, FLD(vpn_client_mac_enable_fr), kNoDefault},
  {Layer::Rollout, "vpn_client_control_plane_enabled", Reader::GPBool, FLD(vpn_client_control_plane_enabled), kNoDefault},
  {Layer::Rollout, "vpn_client_control_plane_enabled_mac", Reader::GPBool, FLD(vpn_client_control_plane_enabled_mac), kNoDefault},
  {Layer::Rollout, "vpn_client_control_plane_default_adapter_ip_enabled_mac", Reader::GPBool, FLD(vpn_client_control_plane_default_adapter_ip_enabled_mac), kNoDefault},
  {Layer::Rollout, "vpn_client_office_mode_notification_enabled_mac", Reader::GPBool, FLD(office_mode_notification_enabled), 0},
  {Layer::Rollout, "vpn_client_use_direct_tunnel_fd", Reader::Special, FLD(use_direct_tunnel_fd), 0, spDirectTunnelFd},
  {Layer::Rollout, "vpn_client_disable_feedback", Reader::Uint, FLD(feedback_disabled), 0},
  {Layer::Rollout, "vpn_client_disable_feedback_notifications", Reader::Uint, FLD(feedback_notifications_disabled), 0},
  {Layer::Rollout, "vpn_client_enable_dummy_dns_for_pop_ip", Reader::Special, FLD(enable_dummy_dns_for_pop_ip), 0, spDummyDns},
  {Layer::Rollout, "vpn_client_skip_cp_connectivity_error_enable", Reader::Int, FLD(skip_cp_connectivity_error_enable), -1},
  {Layer::Rollout, "vpn_client_dns_error_as_cp_enable", Reader::Int, FLD(dns_error_as_cp_enable), -1},
  {Layer::Rollout, "vpn_client_enable_connection_cache", Reader::Int, FLD(enable_connection_cache), -1},
  {Layer::Rollout, "vpn_client_enable_connection_cache_cp", Reader::Int, FLD(enable_connection_cache_cp), -1},
  {Layer::Rollout, "vpn_client_enable_connection_cache_geoinfo", Reader::Int, FLD(enable_connection_cache_geoinfo), -1},
  {Layer::Rollout, "vpn_client_connection_cache_validity_period", Reader::Uint, FLD(conn_cache_validity_period), 604800},
  {Layer::Rollout, "vpn_client_upload_logs_request_timeout_in_seconds", Reader::Uint, FLD(upload_logs_request_timeout_in_seconds), kU32Max},
  {Layer::Rollout, "vpn_client_upload_logs_max_size_in_bytes", Reader::Uint, FLD(upload_logs_max_size_in_bytes), kU32Max},
  {Layer::Rollout, "vpn_client_upload_logs_max_retries", Reader::Uint, FLD(upload_logs_max_retries), kU32Max},
  {Layer::Rollout, "vpn_client_upload_logs_on_crash_enabled", Reader::GPBool, FLD(upload_logs_on_crash_enabled), 0},
  {Layer::Rollout, "crash_upload_interval", Reader::GPUint, FLD(crash_upload_interval), 86400},
  {Layer::Rollout, "vpn_client_enable_edit_manual_pop_selection", Reader::Bool, FLD(enable_edit_manual_pop_selection), 0},
  {Layer::Rollout, "vpn_client_dns_test_server_ips_mac", Reader::Text, FLD(dns_test_server_ips_mac), 0},
  {Layer::Rollout, "vpn_client_hide_no_private_access", Reader::Bool, FLD(hide_private_access_banner_enabled), 0},
  {Layer::Rollout, "vpn_client_managed_networks_gp_enabled", Reader::GPBool, FLD(detected_networks_gp_enabled), 0},
  {Layer::Rollout, "vpn_client_hide_connection_timer", Reader::Bool, FLD(hide_connection_timer_enabled), 0},
  {Layer::Rollout, "vpn_client_keep_local_proxy_mac", Reader::Int, FLD(keep_local_proxy_mac), -1},
  {Layer::Rollout, "vpn_client_tunnel_api_ignore_private_ip", Reader::Int, FLD(tunnel_api_ignore_private_ip), -1},
  {Layer::Rollout, "vpn_client_ssl_want_write_retry_enable_tcp", Reader::Bool, FLD(ssl_want_write_retry_enable_tcp), 0},
  {Layer::Rollout, "vpn_client_ssl_want_write_retry_enable_udp", Reader::Bool, FLD(ssl_want_write_retry_enable_udp), 0},
  {Layer::Rollout, "vpn_client_reconnect_on_distant_pop", Reader::Bool, FLD(reconnect_on_distant_pop), kNoDefault},
  {Layer::Rollout, "vpn_client_posture_spawn_process", Reader::GPBool, FLD(posture_config.posture_spawn_process), kNoDefault},
  {Layer::Rollout, "vpn_client_allow_disable_vpn_mac", Reader::Special, kNoField, Type::Bool, kNoDefault, spAllowDisableVpn},
  // ---- read after the rollout parameters (which reset it)
  {Layer::Last, "vpn_upgrade_config_snooze_enabled", Reader::Bool, FLD(vpn_upgrade_config_snooze_enabled), 0},
};
// clang-format on
#undef FLD

template <typename T>
T& at(Conf& c, size_t off) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(&c) + off);
}

// Writes a number into the field, converted to its type.
void storeNum(Conf& c, const FieldSpec& f, int64_t v) {
  switch (f.type) {
    case Type::Bool: at<bool>(c, f.offset) = v != 0; break;
    case Type::I8: at<int8_t>(c, f.offset) = static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF)); break;
    case Type::I32: at<int32_t>(c, f.offset) = static_cast<int32_t>(v); break;
    case Type::U32: at<uint32_t>(c, f.offset) = static_cast<uint32_t>(v); break;
    case Type::I64: at<int64_t>(c, f.offset) = v; break;
    case Type::U64: at<uint64_t>(c, f.offset) = static_cast<uint64_t>(v); break;
    case Type::Text: break;
  }
}

void storeText(Conf& c, const FieldSpec& f, const char* text) {
  char*& slot = at<char*>(c, f.offset);
  char* copy = text != nullptr ? strdup(text) : nullptr;
  if (text != nullptr && copy == nullptr) {
    ZLOG(zavoapi, 4, "memory allocation error");
    return;  // keep the old value rather than losing both
  }
  std::free(slot);
  slot = copy;
}

void applyDefault(Conf& c, const FieldSpec& f) {
  if (f.def == kNoDefault || f.offset == kNoField) return;
  if (f.type == Type::Text) {
    storeText(c, f, nullptr);
    return;
  }
  storeNum(c, f, f.def);
}

// One JSON reader on one object; true (and the value) when usable.
bool readJson(const cJSON* obj, const FieldSpec& f, int64_t& out) {
  switch (f.reader) {
    case Reader::Bool: {
      bool b = false;
      if (!json_get_bool_field(obj, f.key, &b)) return false;
      out = b ? 1 : 0;
      return true;
    }
    case Reader::Int: {
      int32_t v = 0;
      if (!json_get_int_field(obj, f.key, &v)) return false;
      out = v;
      break;
    }
    case Reader::Uint: {
      uint32_t v = 0;
      if (!json_get_uint32_field(obj, f.key, &v)) return false;
      out = v;
      break;
    }
    case Reader::I64: {
      int64_t v = 0;
      if (!json_get_int64_field(obj, f.key, &v)) return false;
      out = v;
      break;
    }
    case Reader::U64: {
      uint64_t v = 0;
      if (!json_get_uint64_field(obj, f.key, &v)) return false;
      out = static_cast<int64_t>(v);
      return true;
    }
    default: return false;
  }
  return out >= f.lo && out <= f.hi;
}

// A top-level or account field: one object, default kept when unusable.
void readPlain(Conf& c, const cJSON* obj, const FieldSpec& f) {
  if (f.reader == Reader::Text) {
    char* v = nullptr;
    if (json_get_str_field_dup(obj, f.key, &v)) {
      std::free(at<char*>(c, f.offset));
      at<char*>(c, f.offset) = v;
    }
    return;
  }
  int64_t v = 0;
  if (readJson(obj, f, v)) storeNum(c, f, v);
}

// The objects and map one rollout reading works on.
struct ConfigReaderCtx {
  ZavoConfig& cfg;
  const cJSON* account;
  const cJSON* user;
  std::map<std::string, std::string> gp;
};

// "user_properties" when it has the member, else "account_properties".
const cJSON* holder(const ConfigReaderCtx& r, const char* key) {
  if (r.user != nullptr && cJSON_GetObjectItemCaseSensitive(r.user, key) != nullptr) return r.user;
  return r.account;
}

void readRollout(ConfigReaderCtx& r, const FieldSpec& f) {
  Conf& c = *r.cfg.record();
  switch (f.reader) {
    case Reader::Bool:
    case Reader::Int:
    case Reader::Uint:
    case Reader::I64:
    case Reader::U64:
      for (const cJSON* o : {r.account, r.user}) {
        int64_t v = 0;
        if (o != nullptr && readJson(o, f, v)) storeNum(c, f, v);
      }
      return;
    case Reader::Text: {
      const char* s = nullptr;
      if (json_get_str_field(holder(r, f.key), f.key, &s) && s[0] != '\0') storeText(c, f, s);
      return;
    }
    case Reader::GPBool:
      if (auto v = r.cfg.parser().getValueAsBool(f.key, r.gp)) storeNum(c, f, *v ? 1 : 0);
      return;
    case Reader::GPInt:
      if (auto v = r.cfg.parser().getValueAsInt(f.key, r.gp)) storeNum(c, f, *v);
      return;
    case Reader::GPUint:
      if (auto v = r.cfg.parser().getValueAsUint32(f.key, r.gp)) storeNum(c, f, *v);
      return;
    case Reader::Special:
      if (f.special != nullptr) f.special(r, f);
      return;
  }
}

bool readBoolBoth(const ConfigReaderCtx& r, const char* key, bool& v) {
  bool got = false;
  for (const cJSON* o : {r.account, r.user}) {
    bool b = false;
    if (o != nullptr && json_get_bool_field(o, key, &b)) {
      v = b;
      got = true;
    }
  }
  return got;
}

void readIntBoth(const ConfigReaderCtx& r, const char* key, int32_t& v) {
  for (const cJSON* o : {r.account, r.user}) {
    int32_t x = 0;
    if (o != nullptr && json_get_int_field(o, key, &x)) v = x;
  }
}

void spEnableSteering(ConfigReaderCtx& r, const FieldSpec& f) {
  int32_t v = 0;
  if (json_get_int_field(holder(r, f.key), f.key, &v)) r.cfg.record()->enable_steering = v;
}

void spDistanceWeight(ConfigReaderCtx& r, const FieldSpec& f) {
  int32_t v = r.cfg.record()->steering_distance_weight_0_to_100;
  readIntBoth(r, f.key, v);
  storeNum(*r.cfg.record(), f, v);
}

void spRtpPolicy(ConfigReaderCtx& r, const FieldSpec& f) {
  auto& field = r.cfg.record()->dev_posture_anti_malware_rtp_policy;
  uint32_t v = static_cast<uint32_t>(field);
  json_get_uint32_field(holder(r, f.key), f.key, &v);
  if (v > 2) {
    ZLOG(zavoapi, 4, "device posture anti malware rtp policy has undefined value: %u, will use default value", v);
    v = 1;
  }
  field = static_cast<int32_t>(v);
}

void spPermitLocalhost(ConfigReaderCtx& r, const FieldSpec& f) {
  int32_t v = -1;
  readIntBoth(r, f.key, v);
  if (v == -1) return;
  r.cfg.record()->block_ipv6_permit_localhost_set_by_gp = true;
  r.cfg.record()->block_ipv6_permit_localhost = v == 1;
}

void spOldBypassMode(ConfigReaderCtx& r, const FieldSpec& f) {
  bool v = false;
  if (json_get_bool_field(holder(r, f.key), f.key, &v)) {
    r.cfg.record()->old_bypass_mode_enabled_mac = v;
    return;
  }
  v = r.cfg.record()->old_bypass_mode_enabled_mac;
  if (readBoolBoth(r, "vpn_client_old_bypass_mode_enabled_mac", v)) r.cfg.record()->old_bypass_mode_enabled_mac = v;
}

void spDirectTunnelFd(ConfigReaderCtx& r, const FieldSpec& f) {
  bool& field = r.cfg.record()->use_direct_tunnel_fd;
  bool v = field;
  if (readBoolBoth(r, f.key, v)) field = v;
  if (auto gp = r.cfg.parser().getValueAsBool(f.key, r.gp)) field = *gp;
  v = field;
  if (readBoolBoth(r, f.key, v)) field = v;
}

void spDummyDns(ConfigReaderCtx& r, const FieldSpec& f) {
  int32_t v = r.cfg.record()->enable_dummy_dns_for_pop_ip ? 1 : 0;
  readIntBoth(r, f.key, v);
  r.cfg.record()->enable_dummy_dns_for_pop_ip = v == 1;
}

void spAllowDisableVpn(ConfigReaderCtx& r, const FieldSpec& f) {
  ZavoSplitTunnelConfig* st = r.cfg.splitTunnelMutable();
  if (st == nullptr) return;
  bool flag = st->record()->allow_user_disable_vpn;
  readBoolBoth(r, f.key, flag);
  st->setAllowUserDisableVpn(flag);
  if (!st->record()->allow_user_disable_vpn) return;
  const char* ranges = nullptr;
  const char* key = "vpn_client_allow_disable_vpn_ranges";
  if (!(json_get_str_field(r.user, key, &ranges) && ranges[0] != '\0') &&
      !(json_get_str_field(r.account, key, &ranges) && ranges[0] != '\0'))
    return;
  st->setAllowUserDisableVpnRanges(ranges);
}

// ------------------------------------------------------------------ merge

void mergePatch(cJSON* target, const cJSON* patch) {
  for (const cJSON* m = patch->child; m != nullptr; m = m->next) {
    if (m->string == nullptr || std::strcmp(m->string, "__MERGE__") == 0) continue;
    if (cJSON_IsNull(m)) {
      cJSON_DeleteItemFromObjectCaseSensitive(target, m->string);
      continue;
    }
    cJSON* existing = cJSON_GetObjectItemCaseSensitive(target, m->string);
    if (cJSON_IsObject(m)) {
      if (!cJSON_IsObject(existing)) {
        cJSON* fresh = cJSON_CreateObject();
        if (fresh == nullptr) continue;
        if (existing != nullptr) cJSON_ReplaceItemInObjectCaseSensitive(target, m->string, fresh);
        else cJSON_AddItemToObject(target, m->string, fresh);
        existing = fresh;
      }
      mergePatch(existing, m);
      continue;
    }
    cJSON* copy = cJSON_Duplicate(m, 1);
    if (copy == nullptr) {
      ZLOG(zavoapi, 4, "merging custom configuration: failed to duplicate JSON");
      continue;
    }
    if (existing != nullptr) cJSON_ReplaceItemInObjectCaseSensitive(target, m->string, copy);
    else cJSON_AddItemToObject(target, m->string, copy);
  }
}

void freeStringArray(zavo_string_array& a) {
  ZavoSplitTunnelConfig::freeStringArray(a.items, a.count);
  a = {};
}

// Copies the texts of an array (not texts and empty ones skipped), no limit.
void readTextArray(const cJSON* arr, zavo_string_array& out) {
  const int n = json_get_array_size(arr);
  if (n <= 0) return;
  out.items = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
  if (out.items == nullptr) {
    ZLOG(zavoapi, 4, "memory allocation error");
    return;
  }
  for (int i = 0; i < n; ++i) {
    char* s = nullptr;
    if (json_get_str_array_elem_dup(arr, i, &s)) out.items[out.count++] = s;
  }
}

template <typename T>
T* allocRecord() {
  T* p = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (p == nullptr) ZLOG(zavoapi, 4, "memory allocation error");
  return p;
}

void wipeFree(char* s) {
  if (s == nullptr) return;
  explicit_bzero(s, std::strlen(s));
  std::free(s);
}

}  // namespace

// ------------------------------------------------------------- ZavoConfig

ZavoConfig::ZavoConfig(const std::string& configText, const std::string& mergeText,
                       zavo::platform::GPValueParser parser)
    : parser_(std::move(parser)) {
  cJSON* doc = cJSON_ParseWithLength(configText.data(), configText.size());
  if (doc == nullptr) {
    ZLOG(zavoapi, 4, "received invalid configuration from server");
    throw std::runtime_error("received invalid configuration from server");
  }
  if (!mergeText.empty()) {
    cJSON* custom = cJSON_ParseWithLength(mergeText.data(), mergeText.size());
    if (custom == nullptr) {
      ZLOG(zavoapi, 3, "received invalid merge configuration JSON, ignoring");
    } else {
      mergeConfig(doc, custom);
      cJSON_Delete(custom);
    }
  }
  init(doc);
  // Only the masked document is ever printed: the host logs this text.
  redactTree(doc);
  char* printed = cJSON_Print(doc);
  cJSON_Delete(doc);
  if (printed != nullptr) {
    text_ = printed;
    std::free(printed);
  }
}

ZavoConfig::~ZavoConfig() { freeOwned(); }

void ZavoConfig::freeOwned() {
  for (const FieldSpec& f : kFields)
    if (f.type == Type::Text && f.offset != kNoField) {
      std::free(at<char*>(conf_, f.offset));
      at<char*>(conf_, f.offset) = nullptr;
    }
  if (conf_.always_on != nullptr) {
    wipeFree(conf_.always_on->bypass_seed);
    std::free(conf_.always_on);
  }
  if (conf_.dns != nullptr) {
    for (int32_t i = 0; i < conf_.dns->num_servers; ++i) std::free(conf_.dns->servers[i].str);
    std::free(conf_.dns->servers);
    freeStringArray(conf_.dns->domains);
    std::free(conf_.dns);
  }
  if (conf_.domain_hosts != nullptr) {
    freeStringArray(conf_.domain_hosts->domains);
    std::free(conf_.domain_hosts);
  }
  if (conf_.support != nullptr) {
    std::free(conf_.support->contact_support_mgs);
    std::free(conf_.support);
  }
  if (conf_.co_branding_logo != nullptr) {
    std::free(conf_.co_branding_logo->logo_asset_url);
    std::free(conf_.co_branding_logo);
  }
  std::free(conf_.region_config.client_upgrade_url);
  std::free(conf_.region_config.client_telemetry_url);
  std::free(conf_.region_config.client_logs_upload_url);
  std::free(conf_.region_config.client_feedback_upload_url);
  freeStringArray(conf_.dns_reserved_addresses);
  clean_dev_posture_config(&conf_.posture_config);
  splitTunnel_.reset();
  conf_ = {};
}

void ZavoConfig::init(const cJSON* doc) {
  freeOwned();
  detectedNetworks_.clear();

  for (const FieldSpec& f : kFields)
    if (f.layer == Layer::Top) {
      applyDefault(conf_, f);
      readPlain(conf_, doc, f);
    }

  if (const cJSON* ao = json_get_object_field(doc, "always_on")) {
    if (auto* a = allocRecord<zavo_always_on_config>()) {
      conf_.always_on = a;
      a->enabled = json_get_bool_field_optional(ao, "enabled", false);
      a->enabled_ios = json_get_bool_field_optional(ao, "enabled_ios", false);
      a->enabled_macos = json_get_bool_field_optional(ao, "enabled_macos", false);
      a->enabled_android = json_get_bool_field_optional(ao, "enabled_android", false);
      a->enabled_linux = json_get_bool_field_optional(ao, "enabled_linux", false);
      a->start_minimized = json_get_bool_field_optional(ao, "start_minimized", false);
      a->allow_bypass = json_get_bool_field_optional(ao, "allow_bypass", false);
      const char* seed = nullptr;
      if (json_get_str_field(ao, "bypass_seed", &seed) && seed[0] != '\0') a->bypass_seed = strdup(seed);
      a->connect_on_boot = 0;
      if (const cJSON* policy = json_get_object_field(ao, "policy")) {
        a->has_bypass_policy = 1;
        a->bypass_requires_code = json_get_bool_field_optional(policy, "allow_user_bypass", false) ? 0 : 1;
        a->bypass_duration_sec = json_get_uint32_field_optional(policy, "bypass_duration_sec", 900);
        a->allow_fail_open = json_get_bool_field_optional(policy, "allow_fail_open", false);
      } else {
        a->has_bypass_policy = 0;
        a->bypass_requires_code = 1;
        a->bypass_duration_sec = 900;
        a->allow_fail_open = 0;
      }
    }
  }

  if (const cJSON* st = json_get_object_field(doc, "proto.SplitTunnelConfig")) parseSplitTunnelConfig(st);

  if (const cJSON* dns = json_get_object_field(doc, "dns")) {
    if (auto* d = allocRecord<zavo_dns_config>()) {
      conf_.dns = d;
      const cJSON* servers = json_get_array_field(dns, "servers");
      const int n = json_get_array_size(servers);
      if (n > 0) d->servers = static_cast<zavo_ip_field*>(std::calloc(static_cast<size_t>(n), sizeof(zavo_ip_field)));
      for (int i = 0; d->servers != nullptr && i < n; ++i) {
        const char* s = nullptr;
        if (!json_get_str_array_elem(servers, i, &s)) continue;
        in_addr a{};
        if (inet_pton(AF_INET, s, &a) != 1) {
          ZLOG(zavoapi, 3, "ignoring bad IP %s", s);
          continue;
        }
        char* copy = strdup(s);
        if (copy == nullptr) continue;
        d->servers[d->num_servers].str = copy;
        d->servers[d->num_servers].num = a.s_addr;
        ++d->num_servers;
      }
      readTextArray(json_get_array_field(dns, "domains"), d->domains);
    }
  }

  if (const cJSON* dj = json_get_object_field(doc, "domain_joined_hosts")) {
    if (auto* h = allocRecord<zavo_domain_joined_hosts>()) {
      conf_.domain_hosts = h;
      readTextArray(json_get_array_field(dj, "domains"), h->domains);
    }
  }

  if (const cJSON* sc = json_get_object_field(doc, "support_config")) {
    if (auto* s = allocRecord<zavo_support_config>()) {
      conf_.support = s;
      s->support_type = json_get_int_field_optional(sc, "support_type", 0);
      if (s->support_type == 2) json_get_str_field_dup(sc, "contact_support_mgs", &s->contact_support_mgs);
    }
  }

  conf_.block_ipv6 = 0;
  if (json_get_bool_field_optional(doc, "block_ipv6_set_by_user", false))
    conf_.block_ipv6 = 1 + (json_get_bool_field_optional(doc, "block_ipv6", false) ? 1 : 0);

  for (const FieldSpec& f : kFields)
    if (f.layer == Layer::Account && f.offset == offsetof(Conf, show_connection_timer_enabled)) applyDefault(conf_, f);
  if (const cJSON* ac = json_get_object_field(doc, "account_configuration")) parseAccountConfiguration(ac);

  uint64_t mask = 0;
  if (json_get_uint64_field(doc, "posture_products_bitmask", &mask)) conf_.posture_config.posture_products_bitmask = mask;

  conf_.detected_networks_is_managed = json_get_array_size(json_get_array_field(doc, "detected_networks")) > 0;

  if (const cJSON* rc = json_get_object_field(doc, "regional_config")) {
    json_get_str_field_dup(rc, "client_upgrade_service_url", &conf_.region_config.client_upgrade_url);
    json_get_str_field_dup(rc, "client_telemetry_service_url", &conf_.region_config.client_telemetry_url);
    json_get_str_field_dup(rc, "client_logs_upload_service_url", &conf_.region_config.client_logs_upload_url);
    json_get_str_field_dup(rc, "client_feedback_service_url", &conf_.region_config.client_feedback_upload_url);
  }

  conf_.alt_dtls_port_config.alt_dtls_enabled = json_get_bool_field_optional(doc, "alt_dtls_enabled", false);
  if (const cJSON* countries = json_get_array_field(doc, "alt_dtls_enabled_countries")) {
    const int n = std::min(json_get_array_size(countries), ZAVO_ALT_DTLS_COUNTRIES);
    for (int i = 0; i < n; ++i) {
      const char* cc = nullptr;
      if (json_get_str_array_elem(countries, i, &cc) && std::strlen(cc) == 2) {
        std::memcpy(conf_.alt_dtls_port_config.alt_dtls_enabled_countries[i], cc, 3);
      } else {
        ZLOG(zavoapi, 4, "Country array format error");
      }
    }
  }

  parseAccountAndUserProps(doc);

  for (const FieldSpec& f : kFields)
    if (f.layer == Layer::Last) {
      applyDefault(conf_, f);
      readPlain(conf_, doc, f);
    }
}

void ZavoConfig::parseAccountConfiguration(const cJSON* ac) {
  for (const FieldSpec& f : kFields)
    if (f.layer == Layer::Account) {
      applyDefault(conf_, f);
      readPlain(conf_, ac, f);
    }

  if (const cJSON* branding = json_get_object_field(ac, "client_branding")) {
    const cJSON* images = json_get_array_field(branding, "images");
    const int n = json_get_array_size(images);
    for (int i = 0; i < n; ++i) {
      const cJSON* img = json_get_array_object_item(images, i);
      const char* type = nullptr;
      if (img == nullptr || !json_get_str_field(img, "element_type", &type) || std::strcmp(type, "LOGO") != 0) continue;
      if (auto* logo = allocRecord<zavo_co_branding>()) {
        json_get_str_field_dup(img, "file_name", &logo->logo_asset_url);
        logo->timestamp = json_get_uint64_field_optional(img, "modification_time", 0);
        conf_.co_branding_logo = logo;
      }
      break;
    }
  }

  if (const cJSON* seg = json_get_object_field(ac, "sdp_segment")) {
    conf_.segment_id = json_get_uint32_field_optional(seg, "id", 0);
    if (!json_get_str_field_copy(seg, "uuid", conf_.segment_uuid, sizeof conf_.segment_uuid))
      std::memset(conf_.segment_uuid, 0, sizeof conf_.segment_uuid);
  }

  const cJSON* detected = json_get_object_field(ac, "detected_network_configuration");
  if (detected == nullptr) detected = json_get_array_object_item(json_get_array_field(ac, "trustedNetworksPredicates"), 0);
  if (detected != nullptr) {
    if (char* printed = cJSON_Print(detected)) {
      detectedNetworks_ = printed;
      std::free(printed);
      conf_.detected_networks_config = detectedNetworks_.c_str();
    }
  }

  parse_dev_posture_config(ac, &conf_.posture_config);

  ZavoSplitTunnelConfig::parseStringArray(ac, "dns_reserved_address", &conf_.dns_reserved_addresses.items,
                                          &conf_.dns_reserved_addresses.count);
}

void ZavoConfig::parseSplitTunnelConfig(const cJSON* obj) {
  try {
    splitTunnel_ = std::make_unique<ZavoSplitTunnelConfig>(obj);
    conf_.split_tunnel = splitTunnel_->record();
  } catch (const std::bad_alloc&) {
    ZLOG(zavoapi, 4, "memory allocation error");
    splitTunnel_.reset();
    conf_.split_tunnel = nullptr;
  }
}

void ZavoConfig::setDefaults() {
  for (const FieldSpec& f : kFields)
    if (f.layer == Layer::Rollout) applyDefault(conf_, f);
  conf_.vpn_upgrade_config_snooze_enabled = false;
}

void ZavoConfig::parseAccountAndUserProps(const cJSON* doc) {
  if (doc == nullptr) {
    ZLOG(zavoapi, 4, "received NULL configuration");
    return;
  }
  setDefaults();
  parsePropertiesJson(json_get_object_field(doc, "account_properties"), json_get_object_field(doc, "user_properties"));
}

void ZavoConfig::parsePropertiesJson(const cJSON* account, const cJSON* user) {
  if (account == nullptr && user == nullptr) {
    ZLOG(zavoapi, 4, "received NULL configuration");
    return;
  }
  ConfigReaderCtx r{*this, account, user, zavo::cjsonToStringMap(account)};
  for (const auto& [k, v] : zavo::cjsonToStringMap(user)) r.gp[k] = v;

  for (const FieldSpec& f : kFields)
    if (f.layer == Layer::Rollout && f.key != nullptr) readRollout(r, f);

  // Poor Wi-Fi values the client can act on.
  zavo_poor_wifi_warning_config& pw = conf_.poor_wifi_warning;
  double d = 0;
  if (pw.wifi_threshold_dbm != nullptr && !(zavo::parse_finite_double(pw.wifi_threshold_dbm, d) && d < 0)) {
    std::free(pw.wifi_threshold_dbm);
    pw.wifi_threshold_dbm = nullptr;
  }
  if (pw.wifi_hysteresis != nullptr && !(zavo::parse_finite_double(pw.wifi_hysteresis, d) && d >= 0)) {
    std::free(pw.wifi_hysteresis);
    pw.wifi_hysteresis = nullptr;
  }
  if (pw.wifi_sample_seconds < 1) pw.wifi_sample_seconds = -1;
  if (pw.wifi_min_samples < 1) pw.wifi_min_samples = -1;
}

void ZavoConfig::mergeConfig(cJSON* main, const cJSON* custom) {
  ZLOG(zavoapi, 3, "merging custom configuration into the main config file, only expected in dev/automation environments");
  if (!cJSON_IsObject(main) || !cJSON_IsObject(custom)) {
    ZLOG(zavoapi, 3, "merging custom configuration: objects expected");
    return;
  }
  const cJSON* flag = cJSON_GetObjectItemCaseSensitive(custom, "__MERGE__");
  if (cJSON_IsTrue(flag)) {
    ZLOG(zavoapi, 2, "merging with RFC merge");
    mergePatch(main, custom);
    return;
  }
  for (const cJSON* m = custom->child; m != nullptr; m = m->next) {
    if (m->string == nullptr) continue;
    cJSON_DeleteItemFromObjectCaseSensitive(main, m->string);
    if (cJSON_IsString(m) && std::strcmp(m->valuestring, "__DELETE__") == 0) continue;
    cJSON* copy = cJSON_Duplicate(m, 1);
    if (copy == nullptr) {
      ZLOG(zavoapi, 4, "merging custom configuration: failed to duplicate JSON");
      continue;
    }
    cJSON_AddItemToObject(main, m->string, copy);
  }
}

int ZavoConfig::redactTree(cJSON* node) {
  if (node == nullptr) return 0;
  int n = 0;
  for (cJSON* m = node->child; m != nullptr; m = m->next) {
    if (cJSON_IsObject(node) && m->string != nullptr && std::strcmp(m->string, "bypass_seed") == 0 &&
        cJSON_IsString(m) && m->valuestring != nullptr) {
      const std::string_view mask = zavo::zavolib::commands::kMaskedSecretText;
      char* fresh = static_cast<char*>(std::malloc(mask.size() + 1));
      if (fresh == nullptr) {
        // Never print the seed: blank it where it is.
        std::memset(m->valuestring, '_', std::strlen(m->valuestring));
      } else {
        std::memcpy(fresh, mask.data(), mask.size());
        fresh[mask.size()] = '\0';
        wipeFree(m->valuestring);
        m->valuestring = fresh;
      }
      ++n;
      continue;
    }
    n += redactTree(m);
  }
  return n;
}

// ---------------------------------------------------------------- helpers

zavo::platform::GPLogFn rolloutLogToZavoapi() {
  return [](zavo::platform::GPLogLevel level, const std::string& text) {
    ZLOG(zavoapi, level == zavo::platform::GPLogLevel::warning ? 3 : 1, "%s", text.c_str());
  };
}

SettingsUpdate settingsUpdateFromConfig(const zavo_configuration_update& c) {
  SettingsUpdate u;
  u.segment_id = c.segment_id;
  u.segment_uuid = c.segment_uuid;
  u.steering_url = c.steering_url;
  u.geoinfo_url = c.geoinfo_url;
  u.country_limitations_url = c.country_limitations_url;
  u.dns_test_server_ips_mac = c.dns_test_server_ips_mac;
  u.steering_segment_update_interval_minutes = c.steering_segment_update_interval_minutes;
  u.steering_geoinfo_update_interval_minutes = c.steering_geoinfo_update_interval_minutes;
  u.steering_geoinfo_update_interval_minutes_wifi = c.steering_geoinfo_update_interval_minutes_wifi;
  u.steering_geoinfo_update_interval_minutes_cell = c.steering_geoinfo_update_interval_minutes_cell;
  u.steering_country_limitations_update_interval_minutes = c.steering_country_limitations_update_interval_minutes;
  u.steering_candidates_per_location = c.steering_candidates_per_location;
  u.steering_n_candidates = c.steering_n_candidates;
  u.steering_n_candidates_usa = c.steering_n_candidates_usa;
  u.steering_enable_external_geoinfo_server = c.steering_enable_external_geoinfo_server;
  u.steering_country_prioritise_max_rtt = c.steering_country_prioritise_max_rtt;
  u.steering_country_preferred_max_rtt_diff = c.steering_country_preferred_max_rtt_diff;
  u.steering_distance_weight_0_to_100 = c.steering_distance_weight_0_to_100;
  u.steering_penalty_ms_to_distance_km = c.steering_penalty_ms_to_distance_km;
  u.steering_check_pop_geo_response = c.steering_check_pop_geo_response;
  u.steering_probe_retries = c.steering_probe_retries;
  u.steering_udp_candidates_before_tcp_fallback = c.steering_udp_candidates_before_tcp_fallback;
  u.steering_reconnect_distance_km = c.steering_reconnect_distance_km;
  u.reconnect_on_distant_pop = c.reconnect_on_distant_pop;
  u.enable_dummy_dns_for_pop_ip = c.enable_dummy_dns_for_pop_ip;
  u.skip_cp_connectivity_error_enable = c.skip_cp_connectivity_error_enable;
  u.dns_error_as_cp_enable = c.dns_error_as_cp_enable;
  u.enable_connection_cache = c.enable_connection_cache;
  u.enable_connection_cache_cp = c.enable_connection_cache_cp;
  u.enable_connection_cache_geoinfo = c.enable_connection_cache_geoinfo;
  u.conn_cache_validity_period = c.conn_cache_validity_period;
  u.captive_portal_max_wait_minutes = c.captive_portal_max_wait_minutes;
  u.dp_max_wait_on_running_collection_sec = c.dp_max_wait_on_running_collection_sec;
  u.ssl_want_write_retry_enable_tcp = c.ssl_want_write_retry_enable_tcp;
  u.ssl_want_write_retry_enable_udp = c.ssl_want_write_retry_enable_udp;
  u.posture_spawn_process = c.posture_config.posture_spawn_process;
  u.sa_pop_selection_enabled = c.sa_pop_selection_enabled;
  u.sa_pop_selection_interval_mins = c.sa_pop_selection_interval_mins;
  u.enable_tdt_login = c.enable_tdt_login;
  u.posture_config_change_report_only = c.posture_config_change_report_only;
  u.early_reauth_browser = c.early_reauth_browser;
  u.early_reauth_before_expiry_sec = c.early_reauth_before_expiry_sec;
  return u;
}

std::string readManualConfigMerge(const std::string& workFolder) {
  const std::string path = workFolder + "/manual_config_merge.json";
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ZLOG(zavoapi, 3, "ignoring %s: not a root-owned file writable only by its owner", path.c_str());
    return {};
  }
  char* text = nullptr;
  size_t len = 0;
  if (file_read(path.c_str(), &text, &len) != 0 || text == nullptr) return {};
  std::string out(text, len);
  std::free(text);
  return out;
}

}  // namespace zavo::zavolib

// ------------------------------------------------------ flat text redaction

namespace {

// Index just past the closing quote of the string starting at text[i] == '"'.
size_t skipString(const char* text, size_t i, std::string* decoded) {
  ++i;
  while (text[i] != '\0' && text[i] != '"') {
    if (text[i] == '\\' && text[i + 1] != '\0') {
      if (decoded != nullptr) {
        const char e = text[i + 1];
        switch (e) {
          case 'n': decoded->push_back('\n'); break;
          case 't': decoded->push_back('\t'); break;
          case 'u': {
            unsigned v = 0;
            int k = 0;
            for (; k < 4 && std::isxdigit(static_cast<unsigned char>(text[i + 2 + k])); ++k)
              v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[i + 2 + k]))
                                                     ? text[i + 2 + k] - '0'
                                                     : (std::tolower(static_cast<unsigned char>(text[i + 2 + k])) - 'a' + 10));
            decoded->push_back(v < 0x80 ? static_cast<char>(v) : '?');
            i += static_cast<size_t>(k);
            break;
          }
          default: decoded->push_back(e); break;
        }
      }
      i += 2;
      continue;
    }
    if (decoded != nullptr) decoded->push_back(text[i]);
    ++i;
  }
  return text[i] == '"' ? i + 1 : i;
}

}  // namespace

extern "C" void zavo_redact_config_json(char* text) {
  if (text == nullptr) return;
  size_t i = 0;
  while (text[i] != '\0') {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::string key;
    size_t j = skipString(text, i, &key);
    if (key != "bypass_seed") {
      i = j;
      continue;
    }
    size_t k = j;
    while (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r' || text[k] == ':') ++k;
    if (k == j || text[k] != '"') {  // not a member with a text value
      i = j;
      continue;
    }
    const size_t end = skipString(text, k, nullptr);
    const size_t stop = (end > k + 1 && text[end - 1] == '"') ? end - 1 : end;
    for (size_t p = k + 1; p < stop; ++p) text[p] = '_';
    i = end;
  }
}
