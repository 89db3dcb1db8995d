// Per-account persisted settings of the library ("<account>-settings.json" in
// the work folder, sparse: only values that differ from the defaults), with an
// optional hand-placed override "settings.json" and the values pushed by the
// service. Files are replaced atomically. Log module "settings".
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct context;

namespace zavo::zavolib {

constexpr uint32_t kCaptivePortalNotConfigured = 4294967295u;

// The pushed values the settings follow (filled from the configuration
// record by the configuration module). Numeric members carry the service's
// markers as sent (-1 or 0 for "use the default", see the value table).
struct SettingsUpdate {
  uint32_t segment_id = 0;
  const char* segment_uuid = nullptr;
  const char* steering_url = nullptr;
  const char* geoinfo_url = nullptr;
  const char* country_limitations_url = nullptr;
  const char* dns_test_server_ips_mac = nullptr;
  int64_t steering_segment_update_interval_minutes = -1;
  int64_t steering_geoinfo_update_interval_minutes = -1;
  int64_t steering_geoinfo_update_interval_minutes_wifi = -1;
  int64_t steering_geoinfo_update_interval_minutes_cell = -1;
  int64_t steering_country_limitations_update_interval_minutes = -1;
  int64_t steering_candidates_per_location = -1;
  int64_t steering_n_candidates = -1;
  int64_t steering_n_candidates_usa = 0;
  int64_t steering_enable_external_geoinfo_server = -1;
  int64_t steering_country_prioritise_max_rtt = -1;
  int64_t steering_country_preferred_max_rtt_diff = -1;
  int64_t steering_distance_weight_0_to_100 = -1;
  int64_t steering_penalty_ms_to_distance_km = -1;
  int64_t steering_check_pop_geo_response = 1;
  int64_t steering_probe_retries = 3;
  int64_t steering_udp_candidates_before_tcp_fallback = 0;
  int64_t steering_reconnect_distance_km = 200;
  bool reconnect_on_distant_pop = false;
  bool enable_dummy_dns_for_pop_ip = false;
  int64_t skip_cp_connectivity_error_enable = -1;
  int64_t dns_error_as_cp_enable = -1;
  int64_t enable_connection_cache = -1;
  int64_t enable_connection_cache_cp = -1;
  int64_t enable_connection_cache_geoinfo = -1;
  int64_t conn_cache_validity_period = 604800;
  int64_t captive_portal_max_wait_minutes = 0;
  int64_t dp_max_wait_on_running_collection_sec = 60;
  bool ssl_want_write_retry_enable_tcp = false;
  bool ssl_want_write_retry_enable_udp = false;
  bool posture_spawn_process = false;
  bool sa_pop_selection_enabled = false;
  int64_t sa_pop_selection_interval_mins = 0;
  bool enable_tdt_login = false;
  bool posture_config_change_report_only = true;
  bool early_reauth_browser = false;
  int64_t early_reauth_before_expiry_sec = 60;
};

class ZavoSettings {
 public:
  ZavoSettings();  // the built-in defaults

  // Told when a pushed configuration changes the segment (old id, new id,
  // old uuid, new uuid); the steering telemetry plugs in here.
  using SegmentUpdateReporter = std::function<void(uint32_t, uint32_t, const std::string&, const std::string&)>;
  static void setSegmentUpdateReporter(SegmentUpdateReporter reporter);

  static bool isValidCaptivePortalMaxWaitMinutes(uint32_t minutes) { return minutes >= 1 && minutes <= 15; }

  // Defaults, then the account file, then the manual file. 0, or 77 without a context.
  int read(const context* ctx);
  int readEnableTdtLogin(const context* ctx);
  int readCaptivePortalMaxWait(const context* ctx);
  // Applies one file (account 0 = the manual file "settings.json").
  void getByAccountId(const char* work_folder, uint32_t account_id);
  // Applies a JSON document; a parse error leaves the instance unchanged.
  void fromJson(const std::string& text, const std::string& path);
  nlohmann::ordered_json toJson() const;
  // 0, 7 when the file cannot be written, 77 without a context or account id.
  int save(const context* ctx) const;
  bool updateByConfig(const SettingsUpdate& u);
  int updateAndSave(context* ctx, const SettingsUpdate& u);
  int updateEnableTdtLoginAndSave(const context* ctx, bool flag);
  int updateCaptivePortalMaxWaitAndSave(const context* ctx, uint32_t minutes);
  void log(int level) const;
  void jsonPrint(nlohmann::ordered_json& out) const;

  // Typed access by key (tests, the context, the steering code).
  int64_t number(const char* key) const;
  std::string text(const char* key) const;
  bool flag(const char* key) const { return number(key) != 0; }

  uint32_t captivePortalMaxWaitMinutes() const { return static_cast<uint32_t>(number("captive_portal_max_wait_minutes")); }
  bool sslWantWriteRetryTcp() const { return flag("ssl_want_write_retry_enable_tcp"); }
  bool sslWantWriteRetryUdp() const { return flag("ssl_want_write_retry_enable_udp"); }
  bool enableTdtLogin() const { return flag("enable_tdt_login"); }
  // Effective connection-cache values (override unless -1, else the pushed one).
  bool connectionCacheEnabled() const;
  uint32_t connectionCacheValidityPeriod() const;

  static std::string accountFilePath(const std::string& folder, uint32_t account_id);
  static std::string manualFilePath(const std::string& folder);

  static constexpr size_t kRows = 54;
  struct Values {
    std::array<int64_t, kRows> num{};
    std::array<std::string, kRows> txt{};
    bool operator==(const Values&) const = default;
  };

 private:
  void applyFiles(const std::string& folder, uint32_t account_id);
  Values v_;
};

}  // namespace zavo::zavolib
