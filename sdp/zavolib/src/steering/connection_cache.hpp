// Connection cache: what the slow pre-connection tests (office mode, captive
// portal, geolocation) found on each network, kept in
// "<work folder>/environments_info.json" so that a reconnection on a known
// network can skip or shorten them. One manager per library context. Log
// module "ConnectionCache".
//
// The file is replaced atomically (temporary file, fsync, rename): a crash
// or a full disk leaves the previous file, never an empty or torn one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "steering/steering_hooks.hpp"
#include "zavolib/zavo_log.h"

struct context;

// The cache's log module "ConnectionCache".
extern struct log_desc zavo_log_ConnectionCache;

namespace zavo::zavolib {

// Office-mode detection result of one network.
struct office_info {
  bool behind_edgelet = false;
  bool in_office_mode = false;
  bool api_ip_private = false;
  uint32_t account_id = 0;
  uint32_t gw_ip = 0;  // IPv4, network byte order
  uint32_t gw_alt_ip = 0;
  bool tunnelless_office_mode_enabled = false;
  bool operator==(const office_info&) const = default;
};

// The members of the tunnelless (office-information) configuration that the
// cache reads. officeModeFacts() takes them from the collector's record.
struct OfficeModeFacts {
  bool is_internal = false;
  bool is_vpn = false;
  uint64_t account_id = 0;
  uint32_t pop_group = 24;  // formation; 24 = unknown
  bool global_disable_office_mode = false;
};
template <typename TunnellessConfig>
OfficeModeFacts officeModeFacts(const TunnellessConfig& c) {
  return {static_cast<bool>(c.is_internal), static_cast<bool>(c.is_vpn), static_cast<uint64_t>(c.account_id),
          static_cast<uint32_t>(c.pop_group), static_cast<bool>(c.global_disable_office_mode)};
}

// Values of the client-notification enumerations of the same names.
enum ConnCacheCheckType : int { OFFICE_MODE_CHECK = 0, CAPTIVE_PORTAL_CHECK = 1 };
enum ConnCacheCheckResult : int {
  UNKNOWN_STATE = 0,
  IN_OFFICE = 1,
  REMOTE_USER = 2,
  CAPTIVE_PORTAL = 3,
  MAYBE_CAPTIVE_PORTAL = 4
};

struct ConnCacheCheck {
  ConnCacheCheckType type = OFFICE_MODE_CHECK;
  ConnCacheCheckResult cached = UNKNOWN_STATE;
  ConnCacheCheckResult actual = UNKNOWN_STATE;
  bool operator==(const ConnCacheCheck&) const = default;
};

// The cache's telemetry report (ClientConnectionCacheReport).
struct ConnectionCacheReport {
  bool enabled = false;
  bool known_network = false;  // the network had an entry in the file
  bool data_is_up_to_date = false;
  std::vector<ConnCacheCheck> checks;
};

// The map from network name to its JSON object, under one mutex.
class ConnectionCacheData {
 public:
  explicit ConnectionCacheData(log_desc* log);

  bool init(const nlohmann::json& json);
  void remove(const std::string& network);
  bool contains(const std::string& network) const;
  nlohmann::json toJson() const;
  std::string toJsonString() const;  // indent 4, keys in ascending order

  std::optional<office_info> getOfficeInfo(const std::string& network) const;
  void setOfficeInfo(const std::string& network, const std::optional<office_info>& info);
  std::optional<nlohmann::json> getGeoInfo(const std::string& network) const;
  void setGeoInfo(const std::string& network, const std::optional<nlohmann::json>& geoinfo);
  void updateMaybeInOfficeMode(const std::string& network, uint32_t accountId, uint32_t formation,
                               const OfficeModeFacts& config);

  // Typed members; none for an empty or unknown network, a missing member or
  // one of another type (or, for numbers, outside 0..4294967295).
  std::optional<bool> getBool(const std::string& network, const char* key) const;
  std::optional<uint32_t> getUint32(const std::string& network, const char* key) const;
  std::optional<std::string> getString(const std::string& network, const char* key) const;
  void setBool(const std::string& network, const char* key, std::optional<bool> value);
  void setUint32(const std::string& network, const char* key, std::optional<uint32_t> value);
  void setString(const std::string& network, const char* key, const std::optional<std::string>& value);

 private:
  const nlohmann::json* memberLocked(const std::string& network, const char* key) const;
  void setLocked(const std::string& network, const char* key, std::optional<nlohmann::json> value);

  log_desc* log_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, nlohmann::json> map_;
};

class ConnectionCacheManager : public IGeoInfoStorage, public std::enable_shared_from_this<ConnectionCacheManager> {
 public:
  static constexpr const char* kFileName = "environments_info.json";
  static constexpr uint32_t kDefaultValidity = 604800;
  // Larger files are refused (the cache holds a few hundred bytes per network).
  static constexpr size_t kMaxFileSize = 4u << 20;

  // Seconds since 1970; tests pass a fake clock.
  using Clock = std::function<int64_t()>;
  // Fetches the office configuration over the system's default network
  // (get_office_config without a collector); none when the fetch failed. The
  // flag is raised when the manager shuts down.
  using OfficeConfigFetcher = std::function<std::optional<OfficeModeFacts>(const std::atomic<bool>& stop)>;
  // Receives the report (telemetry_mgr_set_connection_cache_report).
  using TelemetrySink = std::function<void(const ConnectionCacheReport&)>;
  // Subscribes to the context's tunnelless-configuration topic; dropping the
  // returned handle unsubscribes.
  using Subscribe = std::function<std::shared_ptr<void>(std::function<void(const OfficeModeFacts&)>)>;

  struct Options {
    std::string workFolder;
    bool enabled = false;
    uint32_t validitySec = kDefaultValidity;
    uint32_t accountId = 0;
    Subscribe subscribe;
    OfficeConfigFetcher fetchOfficeConfig;
    TelemetrySink telemetry;
    Clock clock;
  };

  static std::shared_ptr<ConnectionCacheManager> create(Options options);
  ~ConnectionCacheManager() override;

  bool load(const std::string& network);
  bool load();
  void write();
  void update();
  void reset() { usedCacheForConnection = false; }
  bool isUpToDate();
  bool useForCaptivePortal() const;
  void onTunnelCreationFailed();
  void onTunnelCreationSucceed();
  void onTnlsConfigUpdate(const OfficeModeFacts& config);

  bool saveGeoInfo(const nlohmann::json& geoinfo) override;
  std::optional<nlohmann::json> loadGeoInfo() override;

  void addCheckToTelemetryReport(ConnCacheCheckType type, ConnCacheCheckResult cached, ConnCacheCheckResult actual);
  void sendTelemetry();
  ConnectionCacheReport report() const;

  // Stops the updater threads: raises their stop flag and waits for them at
  // most `timeout`; a thread still busy then is left to finish on its own
  // (it holds its own reference to the manager). True when all were joined.
  bool shutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  void setEnabled(bool on) { enabled_.store(on); }
  bool enabled() const { return enabled_.load(); }
  std::string network() const {
    std::lock_guard lock(netMu_);
    return network_;
  }
  const std::string& filePath() const { return filePath_; }
  ConnectionCacheData& data() { return data_; }

  // Set by the preflight checks; read by the library core.
  std::atomic<bool> usedCacheForConnection{false};
  std::atomic<bool> tunnelCreationFailed{false};
  std::atomic<bool> useForCaptivePortalSetting{true};
  std::atomic<uint32_t> formation{24};

 private:
  explicit ConnectionCacheManager(Options options);
  void runUpdater();
  int64_t now() const;

  struct Updater {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Options opt_;
  std::atomic<bool> enabled_;
  mutable std::mutex netMu_;
  std::string network_;  // the current network, under netMu_
  std::string filePath_;
  ConnectionCacheData data_;
  std::shared_ptr<void> subscription_;

  mutable std::mutex reportMu_;
  ConnectionCacheReport report_;

  std::mutex updatersMu_;
  std::condition_variable updatersCv_;
  std::list<Updater> updaters_;
  std::atomic<bool> stop_{false};
};

}  // namespace zavo::zavolib

// The library core's entry points to the context's cache.
#include "zavolib/zavo_connection_cache.h"
