// Connection cache: per-network results of the pre-connection tests.
#include "steering/connection_cache.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/zavo_context.hpp"
#include "base/zavo_os.h"
#include "base/zavo_utils.h"

struct log_desc zavo_log_ConnectionCache = {"ConnectionCache", 1, nullptr, nullptr};

#define CLOG(level, ...) ZLOGF(ConnectionCache, (level), __func__, __VA_ARGS__)

namespace zavo::zavolib {

namespace {

// One lock for every read and write of the file, across all managers.
std::mutex g_fileLock;

constexpr const char* kOfficeInfo = "office_info";
constexpr const char* kGeoInfo = "geoinfo";
constexpr const char* kTimestamp = "connection_timestamp";
constexpr const char* kMaybeInOffice = "maybe_in_office_mode";

// A 32-bit number in any JSON numeric form: booleans as 0/1, fractions cut
// off; none outside 0..4294967295 or for other types.
std::optional<uint32_t> asUint32(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1u : 0u;
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0 || n > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < 0 || d > static_cast<double>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(d);
  }
  return std::nullopt;
}

int64_t wallClockUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

// ---------------------------------------------------------------- data

ConnectionCacheData::ConnectionCacheData(log_desc* log) : log_(log != nullptr ? log : &zavo_log_ConnectionCache) {}

bool ConnectionCacheData::init(const nlohmann::json& json) {
  try {
    if (!json.is_object()) {
      zavo_log_emit(log_, 4, "init", __LINE__, "Error parsing serialized connection cache data: expected object");
      return false;
    }
    std::unordered_map<std::string, nlohmann::json> fresh;
    fresh.max_load_factor(1.0f);
    for (auto it = json.begin(); it != json.end(); ++it) fresh.emplace(it.key(), it.value());
    std::lock_guard lock(mu_);
    map_ = std::move(fresh);
    return true;
  } catch (const std::exception& e) {
    zavo_log_emit(log_, 4, "init", __LINE__, "Error parsing serialized connection cache data: exception: %s", e.what());
    return false;
  }
}

void ConnectionCacheData::remove(const std::string& network) {
  std::lock_guard lock(mu_);
  if (map_.erase(network) > 0) {
    zavo_log_emit(log_, 2, "remove", __LINE__, "Erase cache data of network %s", network.c_str());
  } else {
    zavo_log_emit(log_, 4, "remove", __LINE__, "Unexpected - no data was found in cache for network %s.", network.c_str());
  }
}

bool ConnectionCacheData::contains(const std::string& network) const {
  std::lock_guard lock(mu_);
  return map_.count(network) > 0;
}

nlohmann::json ConnectionCacheData::toJson() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : map_) out[k] = v;
  return out;
}

std::string ConnectionCacheData::toJsonString() const { return toJson().dump(4); }

const nlohmann::json* ConnectionCacheData::memberLocked(const std::string& network, const char* key) const {
  const auto it = network.empty() ? map_.end() : map_.find(network);
  if (it == map_.end()) {
    zavo_log_emit(log_, 4, "get", __LINE__, "Cache is not initialized or no match network in cache");
    return nullptr;
  }
  if (!it->second.is_object()) return nullptr;
  const auto m = it->second.find(key);
  return m == it->second.end() ? nullptr : &*m;
}

void ConnectionCacheData::setLocked(const std::string& network, const char* key, std::optional<nlohmann::json> value) {
  if (network.empty()) {
    zavo_log_emit(log_, 4, "set", __LINE__, "Cache is not initialized!");
    return;
  }
  nlohmann::json& entry = map_[network];
  if (!entry.is_object()) entry = nlohmann::json::object();
  if (value) {
    entry[key] = std::move(*value);
  } else {
    entry.erase(key);
  }
}

std::optional<bool> ConnectionCacheData::getBool(const std::string& network, const char* key) const {
  std::lock_guard lock(mu_);
  const nlohmann::json* v = memberLocked(network, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<uint32_t> ConnectionCacheData::getUint32(const std::string& network, const char* key) const {
  std::lock_guard lock(mu_);
  const nlohmann::json* v = memberLocked(network, key);
  return v == nullptr ? std::nullopt : asUint32(*v);
}

std::optional<std::string> ConnectionCacheData::getString(const std::string& network, const char* key) const {
  std::lock_guard lock(mu_);
  const nlohmann::json* v = memberLocked(network, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void ConnectionCacheData::setBool(const std::string& network, const char* key, std::optional<bool> value) {
  std::lock_guard lock(mu_);
  setLocked(network, key, value ? std::optional<nlohmann::json>(*value) : std::nullopt);
}

void ConnectionCacheData::setUint32(const std::string& network, const char* key, std::optional<uint32_t> value) {
  std::lock_guard lock(mu_);
  setLocked(network, key, value ? std::optional<nlohmann::json>(*value) : std::nullopt);
}

void ConnectionCacheData::setString(const std::string& network, const char* key, const std::optional<std::string>& value) {
  std::lock_guard lock(mu_);
  setLocked(network, key, value ? std::optional<nlohmann::json>(*value) : std::nullopt);
}

std::optional<office_info> ConnectionCacheData::getOfficeInfo(const std::string& network) const {
  std::lock_guard lock(mu_);
  try {
    const nlohmann::json* v = memberLocked(network, kOfficeInfo);
    if (v == nullptr || !v->is_object()) return std::nullopt;
    auto flag = [&](const char* k) -> std::optional<bool> {
      const auto it = v->find(k);
      if (it == v->end() || !it->is_boolean()) return std::nullopt;
      return it->get<bool>();
    };
    auto number = [&](const char* k) -> std::optional<uint32_t> {
      const auto it = v->find(k);
      return it == v->end() ? std::nullopt : asUint32(*it);
    };
    const auto be = flag("behind_edgelet"), om = flag("in_office_mode"), ap = flag("api_ip_private");
    const auto acc = number("account_id"), gw = number("gw_ip"), alt = number("gw_alt_ip");
    if (!be || !om || !ap || !acc || !gw || !alt) return std::nullopt;
    // Written by later versions only: absent reads as off.
    const bool tom = flag("tunnelless_office_mode_enabled").value_or(false);
    return office_info{*be, *om, *ap, *acc, *gw, *alt, tom};
  } catch (const std::exception& e) {
    zavo_log_emit(log_, 4, "getOfficeInfo", __LINE__, "An exception was thrown. error=%s", e.what());
    return std::nullopt;
  }
}

void ConnectionCacheData::setOfficeInfo(const std::string& network, const std::optional<office_info>& info) {
  std::lock_guard lock(mu_);
  if (!info) {
    setLocked(network, kOfficeInfo, std::nullopt);
    return;
  }
  nlohmann::json o = {{"behind_edgelet", info->behind_edgelet}, {"in_office_mode", info->in_office_mode},
                      {"api_ip_private", info->api_ip_private}, {"account_id", info->account_id},
                      {"gw_ip", info->gw_ip},                   {"gw_alt_ip", info->gw_alt_ip},
                      {"tunnelless_office_mode_enabled", info->tunnelless_office_mode_enabled}};
  setLocked(network, kOfficeInfo, std::move(o));
}

std::optional<nlohmann::json> ConnectionCacheData::getGeoInfo(const std::string& network) const {
  std::lock_guard lock(mu_);
  const nlohmann::json* v = memberLocked(network, kGeoInfo);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return *v;
}

void ConnectionCacheData::setGeoInfo(const std::string& network, const std::optional<nlohmann::json>& geoinfo) {
  std::lock_guard lock(mu_);
  setLocked(network, kGeoInfo, geoinfo);
}

void ConnectionCacheData::updateMaybeInOfficeMode(const std::string& network, uint32_t accountId, uint32_t formation,
                                                  const OfficeModeFacts& c) {
  const std::optional<office_info> info = getOfficeInfo(network);
  const bool alreadyInOffice = info && info->in_office_mode;
  if (c.is_internal && !c.is_vpn && (accountId == 0 || accountId == static_cast<uint32_t>(c.account_id)) &&
      formation == c.pop_group && !alreadyInOffice && !c.global_disable_office_mode) {
    setBool(network, kMaybeInOffice, true);
  }
}

// ------------------------------------------------------------- manager

std::shared_ptr<ConnectionCacheManager> ConnectionCacheManager::create(Options options) {
  register_log_desc(&zavo_log_ConnectionCache);
  std::shared_ptr<ConnectionCacheManager> m(new ConnectionCacheManager(std::move(options)));
  if (m->opt_.subscribe) {
    std::weak_ptr<ConnectionCacheManager> weak = m;
    m->subscription_ = m->opt_.subscribe([weak](const OfficeModeFacts& c) {
      if (auto self = weak.lock()) self->onTnlsConfigUpdate(c);
    });
  }
  return m;
}

ConnectionCacheManager::ConnectionCacheManager(Options options)
    : opt_(std::move(options)), enabled_(opt_.enabled), data_(&zavo_log_ConnectionCache) {
  if (!opt_.clock) opt_.clock = wallClockUs;
  if (!opt_.workFolder.empty()) filePath_ = (std::filesystem::path(opt_.workFolder) / kFileName).string();
  CLOG(2, "Connection cache is %s", opt_.enabled ? "enabled" : "disabled");
  report_.enabled = opt_.enabled;
}

ConnectionCacheManager::~ConnectionCacheManager() {
  subscription_.reset();
  // The last reference may go on an updater thread: that thread cannot join
  // itself. Any other updater holds a reference, so it has already ended.
  for (Updater& u : updaters_) {
    if (!u.thread.joinable()) continue;
    if (u.thread.get_id() == std::this_thread::get_id()) {
      u.thread.detach();
    } else {
      u.thread.join();
    }
  }
}

int64_t ConnectionCacheManager::now() const { return opt_.clock(); }

bool ConnectionCacheManager::load(const std::string& network) {
  CLOG(2, "ConnectionCacheManager::load Start. network name: %s", network.c_str());
  {
    std::lock_guard lock(netMu_);
    network_ = network;
  }
  if (!load()) return false;
  const bool known = data_.contains(network);
  {
    std::lock_guard lock(reportMu_);
    report_.known_network = known;
  }
  if (!known) {
    CLOG(2, "No cache data found for network %s", network.c_str());
    return false;
  }
  const bool upToDate = isUpToDate();
  {
    std::lock_guard lock(reportMu_);
    report_.data_is_up_to_date = upToDate;
  }
  if (upToDate) return true;
  CLOG(2, "Cache is not up to date - clear data.");
  data_.remove(network);
  return false;
}

bool ConnectionCacheManager::load() {
  CLOG(2, "ConnectionCacheManager::load Start.");
  if (opt_.workFolder.empty()) {
    CLOG(4, "Path to work folder not set - unable to read cache.");
    return false;
  }
  if (!file_exists(filePath_.c_str())) {
    CLOG(2, "Connection cache file doesn't exist. path=%s", filePath_.c_str());
    return false;
  }
  std::string text;
  {
    std::lock_guard lock(g_fileLock);
    struct stat st{};
    if (::stat(filePath_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
      CLOG(4, "Connection cache file is too large (%lld bytes). path=%s", static_cast<long long>(st.st_size),
           filePath_.c_str());
      return false;
    }
    char* buf = nullptr;
    size_t len = 0;
    if (file_read(filePath_.c_str(), &buf, &len) != 0) {
      CLOG(2, "Failed to open connection cache file. path=%s", filePath_.c_str());
      return false;
    }
    text.assign(buf, len);
    std::free(buf);
  }
  if (text.size() > kMaxFileSize) {
    CLOG(4, "Connection cache file is too large (%zu bytes). path=%s", text.size(), filePath_.c_str());
    return false;
  }
  if (text.empty()) {
    CLOG(2, "Cache is empty.");
    return false;
  }
  try {
    if (!data_.init(nlohmann::json::parse(text))) return false;
  } catch (const std::exception& e) {
    CLOG(4, "An exception was thrown while reading cache file. error=%s", e.what());
    return false;
  }
  CLOG(2, "Successfully load cache data.");
  return true;
}

void ConnectionCacheManager::write() {
  if (!enabled()) {
    CLOG(2, "Connection cache is disabled - skip writing to file");
    return;
  }
  if (opt_.workFolder.empty()) {
    CLOG(3, "Path to work folder doesn't exist.");
    return;
  }
  if (network().empty()) {
    CLOG(2, "Connection cache is uninitialized - skip writing to file");
    return;
  }
  const std::string text = data_.toJsonString();
  std::lock_guard lock(g_fileLock);
  if (!enabled()) {
    CLOG(2, "Connection cache was disabled before write - skip writing to file");
    return;
  }
  const int r = file_write(filePath_.c_str(), text.data(), text.size());
  if (r != 0) CLOG(4, "Failed to open cache file for writing (%s)", std::strerror(-r));
}

void ConnectionCacheManager::update() {
  data_.setUint32(network(), kTimestamp, static_cast<uint32_t>(now() / 1000000));
  write();
}

bool ConnectionCacheManager::isUpToDate() {
  try {
    const int64_t nowUs = now();
    const std::optional<uint32_t> ts = data_.getUint32(network(), kTimestamp);
    const int64_t age = ts ? (nowUs - static_cast<int64_t>(*ts) * 1000000) / 1000000 : nowUs / 1000000;
    if (age <= static_cast<int64_t>(opt_.validitySec)) {
      CLOG(2, "Cache data is up to date.");
      return true;
    }
    CLOG(2, "Cache data is NOT up to date.");
    return false;
  } catch (const std::exception& e) {
    CLOG(4, "Unexpected error. error=%s.", e.what());
    return false;
  }
}

bool ConnectionCacheManager::useForCaptivePortal() const {
  return enabled() && useForCaptivePortalSetting.load() && !network().empty();
}

void ConnectionCacheManager::onTunnelCreationFailed() {
  CLOG(2, "ConnectionCacheManager::onTunnelCreationFailed: Start");
  tunnelCreationFailed = true;
  data_.remove(network());
  update();
}

void ConnectionCacheManager::onTunnelCreationSucceed() {
  std::lock_guard lock(updatersMu_);
  if (stop_.load()) return;
  // Reclaim the updaters that have ended.
  for (auto it = updaters_.begin(); it != updaters_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = updaters_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectionCacheManager> self = shared_from_this();
  Updater& u = updaters_.emplace_back();
  u.done = done;
  u.thread = std::thread([self, done]() mutable {
    zavo_set_current_thread_name("ConnCacheOMUpdater");
    self->runUpdater();
    {
      std::lock_guard l(self->updatersMu_);
      done->store(true);
    }
    self->updatersCv_.notify_all();
    self.reset();
  });
}

void ConnectionCacheManager::runUpdater() {
  std::optional<OfficeModeFacts> config;
  if (opt_.fetchOfficeConfig) config = opt_.fetchOfficeConfig(stop_);
  if (config && !stop_.load()) {
    const std::optional<office_info> info = data_.getOfficeInfo(network());
    const ConnCacheCheckResult cached = (info && info->in_office_mode) ? IN_OFFICE : REMOTE_USER;
    onTnlsConfigUpdate(*config);
    const ConnCacheCheckResult actual = data_.getBool(network(), kMaybeInOffice).value_or(false) ? IN_OFFICE : REMOTE_USER;
    addCheckToTelemetryReport(OFFICE_MODE_CHECK, cached, actual);
  }
  sendTelemetry();
}

void ConnectionCacheManager::onTnlsConfigUpdate(const OfficeModeFacts& config) {
  if (!enabled()) return;
  CLOG(2, "tunnelless configuration has been changed");
  data_.updateMaybeInOfficeMode(network(), opt_.accountId, formation.load(), config);
  write();
}

bool ConnectionCacheManager::saveGeoInfo(const nlohmann::json& geoinfo) {
  if (!enabled() || network().empty()) return false;
  data_.setGeoInfo(network(), geoinfo);
  write();
  return true;
}

std::optional<nlohmann::json> ConnectionCacheManager::loadGeoInfo() {
  if (!enabled() || network().empty()) return std::nullopt;
  return data_.getGeoInfo(network());
}

void ConnectionCacheManager::addCheckToTelemetryReport(ConnCacheCheckType type, ConnCacheCheckResult cached,
                                                       ConnCacheCheckResult actual) {
  std::lock_guard lock(reportMu_);
  report_.checks.push_back({type, cached, actual});
}

ConnectionCacheReport ConnectionCacheManager::report() const {
  std::lock_guard lock(reportMu_);
  return report_;
}

void ConnectionCacheManager::sendTelemetry() {
  ConnectionCacheReport out;
  {
    std::lock_guard lock(reportMu_);
    out = report_;
    // The enabled flag describes the manager and stays for later reports.
    report_.known_network = false;
    report_.data_is_up_to_date = false;
    report_.checks.clear();
  }
  if (opt_.telemetry) opt_.telemetry(out);
}

bool ConnectionCacheManager::shutdown(std::chrono::milliseconds timeout) {
  stop_.store(true);
  std::unique_lock lock(updatersMu_);
  const bool all = updatersCv_.wait_for(lock, timeout, [&] {
    for (const Updater& u : updaters_)
      if (!u.done->load()) return false;
    return true;
  });
  for (auto it = updaters_.begin(); it != updaters_.end();) {
    if (it->done->load()) {
      it->thread.join();
    } else {
      CLOG(3, "office-mode updater still running at shutdown, leaving it to finish");
      it->thread.detach();
    }
    it = updaters_.erase(it);
  }
  return all;
}

}  // namespace zavo::zavolib

using zavo::zavolib::owner;

extern "C" {

void zavo_context_load_connection_cache(struct context* ctx, const char* network) {
  auto* z = owner(ctx);
  if (z == nullptr || !z->connectionCache || network == nullptr) return;
  if (z->connectionCache->enabled()) z->connectionCache->load(network);
}

void zavo_context_reset_cache(struct context* ctx) {
  auto* z = owner(ctx);
  if (z != nullptr && z->connectionCache && z->connectionCache->enabled()) z->connectionCache->reset();
}

bool zavo_context_used_cache_for_connection(struct context* ctx) {
  auto* z = owner(ctx);
  if (z == nullptr || !z->connectionCache || !z->connectionCache->enabled()) return false;
  return z->connectionCache->usedCacheForConnection.load();
}

}  // extern "C"
