#include "TunnelExtension/PacketTunnelProvider.hpp"

#include <SharedFiles/FileLogInitializer.hpp>
#include <ZavoSharedUtils/AppProvidedTunnelOptions.hpp>
#include <ZavoSharedUtils/Constants.hpp>
#include <ZavoSharedUtils/CrashReportIdentitySource.hpp>
#include <ZavoSharedUtils/PublishedUserDefault.hpp>
#include <syslog.h>
#include <zavo/paths/paths.hpp>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "TunnelExtension/BoundedAnswer.hpp"
#include "TunnelExtension/CrashReportAdapters.hpp"
#include "TunnelExtension/IPCConnection.hpp"
#include "TunnelExtension/ProviderLog.hpp"
#include "TunnelExtension/ProviderLogTexts.hpp"

namespace zavo {

namespace fs = std::filesystem;
namespace T = ProviderLogTexts;

std::string_view rawValue(SplitTunnelConf conf) {
  return conf == SplitTunnelConf::USE_FROM_REMOTE ? "USE_FROM_REMOTE" : "USE_FROM_LOCAL";
}

namespace {

constexpr std::size_t kLoggedNameLength = 128;
constexpr char kSessionExpirationTime[] = "sessionExpirationTime";

// The name of a message as its log lines show it: at most 128 characters.
std::string loggedName(std::string_view message) {
  std::string_view name = containingAppMessageName(message);
  return std::string(name.substr(0, kLoggedNameLength));
}

dispatch::Duration seconds(double s) {
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(s));
}

// The platform's reading of a text as a Boolean: leading blanks, an optional
// sign and zeros are skipped; "Y", "y", "T", "t" or a digit 1 to 9 reads true.
bool standardStringBool(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool isNumber(const plist::Value& v) {
  return v.kind() == plist::Kind::integer || v.kind() == plist::Kind::real || v.kind() == plist::Kind::boolean;
}

// A cached object read as a Boolean: a text always gives one; a number gives
// true for exactly 1 and false for exactly 0; anything else none.
std::optional<bool> cachedBool(const std::optional<plist::Value>& v) {
  if (!v) return std::nullopt;
  if (const auto* s = v->asString()) return standardStringBool(*s);
  if (auto b = v->asBool()) return *b;
  if (auto i = v->asInt64()) {
    if (*i == 1) return true;
    if (*i == 0) return false;
    return std::nullopt;
  }
  if (auto d = v->asReal()) {
    if (*d == 1.0) return true;
    if (*d == 0.0) return false;
  }
  return std::nullopt;
}

// The suite's Boolean as the application answers it: false when missing.
bool suiteBool(const std::optional<plist::Value>& v) {
  if (!v) return false;
  if (const auto* s = v->asString()) return standardStringBool(*s);
  if (auto b = v->asBool()) return *b;
  if (auto i = v->asInt64()) return *i != 0;
  if (auto u = v->asUInt64()) return *u != 0;
  if (auto d = v->asReal()) return *d != 0.0;
  return false;
}

struct ProcessWide {
  std::mutex mutex;
  std::shared_ptr<PacketTunnelProvider> current;
  std::once_flag fileLoggerOnce;
  std::atomic<int> fileLoggerSetUps{0};
};
ProcessWide& processWide() {
  static auto* p = new ProcessWide;  // never destroyed: callbacks may run while the process exits
  return *p;
}

void setUpFileLogger() {
  FileLogInitializer::Parameters parameters;
  parameters.location = FileLogInitializer::LogLocation::sharedContainer(std::string(Constants::Global::appGroupName),
                                                                         std::string(PacketTunnelProvider::extensionLogFolder));
  parameters.rollingFrequency = 86400;
  parameters.maximumFileSize = 3145728;
  parameters.logFilesDiskQuota = 52428800;
  parameters.maximumNumberOfLogFiles = 10;
  try {
    FileLogInitializer::addToDefaultLogger(FileLogInitializer::makeFileLogger(parameters));
  } catch (const std::exception& e) {
    ::syslog(LOG_ERR, "TunnelExtension: the file logger could not be set up: %s", e.what());
  }
  // Level 31: every flag passes (the dynamic level starts with all bits).
  ProviderLog::setDynamicLevel(ProviderLog::dynamicLevel() | 31u);
  processWide().fileLoggerSetUps.fetch_add(1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Environment and creation

ProviderEnvironment ProviderEnvironment::standard() {
  ProviderEnvironment env;
  env.appLink = extension::IPCConnection::sharedPointer();
  env.suite = userdefaults::sharedSuite();
  // The extension runs as root: its documents live in its state folder, its
  // application support is the product's state folder.
  env.documentsDirectory = [] { return std::optional<fs::path>(paths::stateDir() / "TunnelExtension"); };
  env.applicationSupportDirectory = [] { return std::optional<fs::path>(paths::stateDir()); };
  env.fqdnManagerFactory = [] {
    ZV_PROVIDER_LOG(LogFlag::debug, fn::init, "fqdnBasedManager: domain-based routing is not built yet, slot left empty");
    return std::shared_ptr<FqdnBasedRoutingManager>();
  };
  return env;
}

namespace {
ProviderEnvironment completed(ProviderEnvironment env) {
  if (!env.appLink) env.appLink = std::make_shared<UnconnectedAppLink>();
  if (!env.clock) env.clock = dispatch::Queue::serial("com.zavonetworks.TunnelExtension.waits");
  if (!env.seams) env.seams = std::make_shared<ProviderSeams>();
  return env;
}
std::optional<fs::path> cacheFileLocation(const ProviderEnvironment& env) {
  if (!env.documentsDirectory) return std::nullopt;
  auto documents = env.documentsDirectory();
  if (!documents) return std::nullopt;
  return *documents / std::string(Constants::Global::cacheUserDefaultsFileName);
}
}  // namespace

PacketTunnelProvider::PacketTunnelProvider(Private, ProviderEnvironment environment)
    : extLogs(std::make_shared<PeriodicLogs>()),
      appLogs(std::make_shared<PeriodicLogs>()),
      sleepQueue(dispatch::Queue::serial(std::string(Constants::PacketTunnelProviderConf::sleepQueue))),
      userDefaultsQueue(dispatch::Queue::serial(std::string(userDefaultsQueueLabel))),
      cacheMessagesQueue(dispatch::Queue::serial(std::string(cacheMessagesQueueLabel))),
      remoteActionRequestQueue(dispatch::Queue::serial(std::string(remoteActionRequestQueueLabel))),
      pathUpdatesQueue(dispatch::Queue::serial(std::string(pathUpdatesQueueLabel))),
      zavoRunQueue(std::string(runQueueLabel)),
      connectionSleepGate(std::make_shared<ConnectionSleepGate>()),
      captivePortalStopCoordinator(std::make_shared<CaptivePortalStopCoordinator>()),
      connectionRetryWindow(std::make_shared<ConnectionRetryWindow>(std::chrono::seconds(20), std::chrono::seconds(5),
                                                                    std::chrono::seconds(1),
                                                                    std::chrono::milliseconds(300),
                                                                    environment.monitorClock ? environment.monitorClock
                                                                                             : systemMonitorClock())),
      packetTunnelProviderUtils(ZVPacketTunnelProviderUtils::shared()),
      logUpload(std::make_shared<LogUpload>()),
      popBlackListApiWrapper(std::make_shared<PopBlackListApiWrapper>()),
      pathMonitor(std::make_shared<sysconfig::PathMonitor>()),
      cacheUserDefaultsFileURL(cacheFileLocation(environment)),
      env_(completed(std::move(environment))) {}

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(ProviderEnvironment environment) {
  auto provider = std::make_shared<PacketTunnelProvider>(Private{}, std::move(environment));
  provider->initialize();
  return provider;
}

void PacketTunnelProvider::initialize() {
  ::syslog(LOG_INFO, "TunnelExtension: setting up the provider's logger");
  if (env_.installFileLogger) std::call_once(processWide().fileLoggerOnce, setUpFileLogger);
  // spdlog's loggers here are synchronous: every line is written before the
  // logging call returns, so there is no asynchronous mode to switch off.
  ZV_PROVIDER_LOG(LogFlag::info, fn::init, T::providerInitialized);
  auto manager = env_.fqdnManagerFactory ? env_.fqdnManagerFactory() : nullptr;
  update([&](ProviderStoredState& s) { s.fqdnBasedManager = manager; });
  // configureFqdnManager(): the domain-routing issue subscribes the manager
  // here and keeps the subscriptions with addCancellable().
  ZV_PROVIDER_LOG(LogFlag::debug, fn::init, "configureFqdnManager: no domain-based routing manager to configure");
}

PacketTunnelProvider::~PacketTunnelProvider() {
  ProviderLog::flush();
  ::syslog(LOG_INFO, "PacketTunnelProvider deinit");
}

// ---------------------------------------------------------------------------
// Process-wide values

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::currentProvider() {
  std::lock_guard lock(processWide().mutex);
  return processWide().current;
}

void PacketTunnelProvider::setCurrentProvider(std::shared_ptr<PacketTunnelProvider> provider) {
  std::shared_ptr<PacketTunnelProvider> previous;
  {
    std::lock_guard lock(processWide().mutex);
    previous = std::exchange(processWide().current, provider);
  }
  if (previous && provider && previous != provider)
    ZV_PROVIDER_LOG(LogFlag::warning, fn::sharedInstance, T::sharedInstanceReplaced, previous.get(),
                    T::contextReplacedTo, provider.get());
}

std::mutex& PacketTunnelProvider::emergencyExitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

const std::map<std::string, std::string>& PacketTunnelProvider::defaultPrivateRanges() {
  static const auto* ranges = new std::map<std::string, std::string>{
      {"10.0.0.0", "255.0.0.0"}, {"172.16.0.0", "255.240.0.0"}, {"192.168.0.0", "255.255.0.0"}};
  return *ranges;
}

int PacketTunnelProvider::fileLoggerSetUps() { return processWide().fileLoggerSetUps.load(); }

// ---------------------------------------------------------------------------
// Plain state and observed properties

ProviderStoredState PacketTunnelProvider::snapshot() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

ProviderState PacketTunnelProvider::providerStateMachine() const {
  std::lock_guard lock(stateMutex_);
  return providerStateMachine_;
}

void PacketTunnelProvider::setProviderStateMachine(ProviderState state) {
  ProviderState previous;
  std::shared_ptr<ProviderStateObserver> watchdog;
  StoreOrder::Ticket ticket;
  {
    std::lock_guard lock(stateMutex_);
    previous = std::exchange(providerStateMachine_, state);
    watchdog = providerStateWatchdog_;
    ticket = storeOrder_.take();
  }
  storeOrder_.deliver(ticket, [previous, state, watchdog] {
    ZV_PROVIDER_LOG(LogFlag::debug, fn::providerStateMachine, T::stateChangedFrom, previous, T::changedTo, state);
    if (watchdog) watchdog->providerStateDidChange(state);
  });
}

std::shared_ptr<ProviderStateObserver> PacketTunnelProvider::providerStateWatchdog() const {
  std::lock_guard lock(stateMutex_);
  return providerStateWatchdog_;
}

void PacketTunnelProvider::setProviderStateWatchdog(std::shared_ptr<ProviderStateObserver> watchdog) {
  std::lock_guard lock(stateMutex_);
  providerStateWatchdog_ = std::move(watchdog);
}

TunnelAuthStates PacketTunnelProvider::tunnelState() const {
  std::lock_guard lock(stateMutex_);
  return tunnelState_;
}

void PacketTunnelProvider::setTunnelState(TunnelAuthStates state) {
  TunnelAuthStates previous;
  StoreOrder::Ticket ticket;
  {
    std::lock_guard lock(stateMutex_);
    previous = std::exchange(tunnelState_, state);
    ticket = storeOrder_.take();
  }
  storeOrder_.deliver(ticket, [this, previous, state] {
    tunnelStateSubject_.send(state);
    ZV_PROVIDER_LOG(LogFlag::debug, fn::tunnelState, T::tunnelStateChangedFrom, previous, T::changedTo, state);
  });
}

context* PacketTunnelProvider::zavoContext() const {
  std::lock_guard lock(stateMutex_);
  return zavoContext_;
}

void PacketTunnelProvider::setZavoContext(context* handle) {
  context* previous;
  StoreOrder::Ticket ticket;
  {
    std::lock_guard lock(stateMutex_);
    previous = std::exchange(zavoContext_, handle);
    ticket = storeOrder_.take();
  }
  storeOrder_.deliver(ticket, [previous, handle] {
    // The handles are not compared: the same live handle again warns too.
    if (previous && handle)
      ZV_PROVIDER_LOG(LogFlag::warning, fn::zavoContext, T::contextReplaced, static_cast<const void*>(previous),
                      T::contextReplacedTo, static_cast<const void*>(handle));
  });
}

std::optional<AccessLevelState> PacketTunnelProvider::accessState() const {
  std::lock_guard lock(stateMutex_);
  return accessState_;
}

void PacketTunnelProvider::setAccessState(std::optional<AccessLevelState> state) { storeAccessState(std::move(state)); }

void PacketTunnelProvider::modifyAccessState(const std::function<void(std::optional<AccessLevelState>&)>& change) {
  std::optional<AccessLevelState> stored;
  StoreOrder::Ticket ticket;
  {
    std::lock_guard lock(stateMutex_);
    auto working = accessState_;
    change(working);  // throws: nothing stored, nothing mirrored
    accessState_ = working;
    stored = std::move(working);
    ticket = storeOrder_.take();
  }
  storeOrder_.deliver(ticket, [this, stored] { mirrorSessionExpiry(stored); });
}

void PacketTunnelProvider::storeAccessState(std::optional<AccessLevelState> state) {
  StoreOrder::Ticket ticket;
  {
    std::lock_guard lock(stateMutex_);
    accessState_ = state;
    ticket = storeOrder_.take();
  }
  storeOrder_.deliver(ticket, [this, state = std::move(state)] { mirrorSessionExpiry(state); });
}

void PacketTunnelProvider::mirrorSessionExpiry(const std::optional<AccessLevelState>& state) {
  if (!env_.suite) return;
  std::optional<Date> expiry = state ? state->sessionExpirationTime : std::nullopt;
  try {
    if (expiry)
      env_.suite->set(kSessionExpirationTime, plist::Value(plist::Date::fromSecondsSince1970(expiry->timeIntervalSince1970)));
    else
      env_.suite->remove(kSessionExpirationTime);
  } catch (const std::exception& e) {
    ZV_PROVIDER_LOG(LogFlag::error, fn::accessState, "Unable to store sessionExpirationTime: ", std::string(e.what()));
  }
}

void PacketTunnelProvider::addCancellable(combine::AnyCancellable cancellable) {
  std::lock_guard lock(cancellablesMutex_);
  cancellables_.push_back(std::move(cancellable));
}

std::size_t PacketTunnelProvider::cancellableCount() const {
  std::lock_guard lock(cancellablesMutex_);
  return cancellables_.size();
}

std::string PacketTunnelProvider::steeringPath() {
  std::lock_guard lock(stateMutex_);
  if (!steeringPath_) {
    auto support = env_.applicationSupportDirectory ? env_.applicationSupportDirectory() : std::nullopt;
    // Without an application-support folder there is no steering folder:
    // the empty path tells the start to hand the library none.
    steeringPath_ = support ? (*support / "com.zavonetworks.shared" / "steering" / "").string() : std::string();
  }
  return *steeringPath_;
}

void PacketTunnelProvider::setSteeringPath(std::string path) {
  std::lock_guard lock(stateMutex_);
  steeringPath_ = std::move(path);
}

// ---------------------------------------------------------------------------
// Settings access

void PacketTunnelProvider::assertNotOnUserDefaultsQueue() const {
  // A synchronous read or write entered from the queue that guards the map
  // would wait on itself behind its own block.
  assert(!userDefaultsQueue->isCurrent() && "settings access called on userDefaultsQueue");
}

bool PacketTunnelProvider::isRootWrittenSetting(std::string_view key) const {
  return env_.suite && env_.suite->isRootWritten(key);
}

std::optional<plist::Value> PacketTunnelProvider::readRootWrittenSetting(const std::string& key) const {
  return env_.suite ? env_.suite->object(key) : std::nullopt;
}

std::optional<plist::Dictionary> PacketTunnelProvider::tunnelOptions() const {
  return userDefaultsQueue->sync([this] { return tunnelOptions_; });
}

void PacketTunnelProvider::setTunnelOptions(std::optional<plist::Dictionary> options) {
  userDefaultsQueue->sync([&] { tunnelOptions_ = std::move(options); });
}

SettingsMap PacketTunnelProvider::cacheUserDefaults() const {
  return userDefaultsQueue->sync([this] { return cacheUserDefaults_; });
}

void PacketTunnelProvider::clearCacheUserDefaults() {
  userDefaultsQueue->sync([this] { cacheUserDefaults_.clear(); });
}

std::optional<plist::Value> PacketTunnelProvider::getUserDefaultsValue(const std::string& key, bool forceFetchFromApp) {
  assertNotOnUserDefaultsQueue();
  std::optional<plist::Value> result = userDefaultsQueue->sync([&]() -> std::optional<plist::Value> {
    if (!tunnelOptions_) return std::nullopt;
    auto it = tunnelOptions_->find(key);
    if (it == tunnelOptions_->end()) return std::nullopt;
    return it->second;
  });
  if (!result || forceFetchFromApp) {
    if (isRootWrittenSetting(key)) {
      // Policy the provider owns: the shared suite, never the application.
      result = readRootWrittenSetting(key);
    } else {
      auto box = BoundedAnswer<plist::Value>::arm(env_.clock, seconds(dispatchGroupShortTimeoutSec));
      getUserDefaults(key, [box](std::optional<plist::Value> v) {
        if (v)
          box->answer(std::move(*v));
        else
          box->finish();
      });
      auto answered = box->wait();
      if (box->timedOut()) {
        // No value for the caller; the entry (and so the file) keeps what it
        // held, so that a slow application never erases a setting.
        ZV_PROVIDER_LOG(LogFlag::warning, fn::getUserDefaultsValue, T::settingsReadLate, key);
        return std::nullopt;
      }
      result = std::move(answered);
    }
  }
  userDefaultsQueue->sync([&] { cacheUserDefaults_.insert_or_assign(key, result); });
  if (forceFetchFromApp) writeUserDefaultsToCache();
  return result;
}

std::optional<plist::Data> PacketTunnelProvider::getUserDefaultsDataValue(const std::string& key,
                                                                          bool forceFetchFromApp) {
  assertNotOnUserDefaultsQueue();
  if (!forceFetchFromApp) {
    auto v = getUserDefaultsValue(key, false);
    if (v)
      if (const auto* d = v->asData()) return *d;
    return std::nullopt;
  }
  std::optional<plist::Data> result;
  if (isRootWrittenSetting(key)) {
    result = env_.suite->data(key);
  } else {
    auto box = BoundedAnswer<plist::Data>::arm(env_.clock, seconds(dispatchGroupShortTimeoutSec));
    getUserDefaultsData(key, [box](std::optional<plist::Data> d) {
      if (d)
        box->answer(std::move(*d));
      else
        box->finish();
    });
    result = box->wait();
    if (box->timedOut()) {
      ZV_PROVIDER_LOG(LogFlag::warning, fn::getUserDefaultsDataValue, T::settingsReadLate, key);
      return std::nullopt;
    }
  }
  userDefaultsQueue->sync([&] {
    cacheUserDefaults_.insert_or_assign(key, result ? std::optional<plist::Value>(plist::Value(*result)) : std::nullopt);
  });
  writeUserDefaultsToCache();
  return result;
}

void PacketTunnelProvider::getUserDefaults(const std::string& key,
                                           std::function<void(std::optional<plist::Value>)> responseHandler) {
  if (isRootWrittenSetting(key)) return responseHandler(readRootWrittenSetting(key));
  if (env_.appLink->isAppRegistered()) return env_.appLink->getUserDefaults(key, std::move(responseHandler));
  auto v = userDefaultsQueue->sync([&]() -> std::optional<plist::Value> {
    auto it = cacheUserDefaults_.find(key);
    return it == cacheUserDefaults_.end() ? std::nullopt : it->second;
  });
  responseHandler(std::move(v));
}

void PacketTunnelProvider::getUserDefaultsBool(const std::string& key,
                                               std::function<void(std::optional<bool>)> responseHandler) {
  if (isRootWrittenSetting(key)) return responseHandler(suiteBool(readRootWrittenSetting(key)));
  if (env_.appLink->isAppRegistered()) return env_.appLink->getUserDefaultsBool(key, std::move(responseHandler));
  auto v = userDefaultsQueue->sync([&]() -> std::optional<plist::Value> {
    auto it = cacheUserDefaults_.find(key);
    return it == cacheUserDefaults_.end() ? std::nullopt : it->second;
  });
  responseHandler(cachedBool(v));
}

void PacketTunnelProvider::getUserDefaultsNumber(const std::string& key,
                                                 std::function<void(std::optional<plist::Value>)> responseHandler) {
  auto numberOnly = [](std::optional<plist::Value> v) -> std::optional<plist::Value> {
    if (v && isNumber(*v)) return v;
    return std::nullopt;
  };
  if (isRootWrittenSetting(key)) return responseHandler(numberOnly(readRootWrittenSetting(key)));
  if (env_.appLink->isAppRegistered()) return env_.appLink->getUserDefaultsNumber(key, std::move(responseHandler));
  auto v = userDefaultsQueue->sync([&]() -> std::optional<plist::Value> {
    auto it = cacheUserDefaults_.find(key);
    return it == cacheUserDefaults_.end() ? std::nullopt : it->second;
  });
  responseHandler(numberOnly(std::move(v)));
}

void PacketTunnelProvider::getUserDefaultsData(const std::string& key,
                                               std::function<void(std::optional<plist::Data>)> responseHandler) {
  if (isRootWrittenSetting(key)) return responseHandler(env_.suite->data(key));
  if (env_.appLink->isAppRegistered()) return env_.appLink->getUserDefaultsData(key, std::move(responseHandler));
  auto v = userDefaultsQueue->sync([&]() -> std::optional<plist::Data> {
    auto it = cacheUserDefaults_.find(key);
    if (it == cacheUserDefaults_.end() || !it->second) return std::nullopt;
    if (const auto* d = it->second->asData()) return *d;
    return std::nullopt;
  });
  responseHandler(std::move(v));
}

void PacketTunnelProvider::setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) {
  assertNotOnUserDefaultsQueue();
  if (isRootWrittenSetting(key)) {
    // The application cannot write these: the provider writes the suite's
    // root part itself.
    try {
      if (value)
        env_.suite->set(key, *value);
      else
        env_.suite->remove(key);
    } catch (const std::exception& e) {
      ZV_PROVIDER_LOG(LogFlag::error, fn::setUserDefaults, T::rootWrittenSetFailed, key, ": ", std::string(e.what()));
    }
  } else {
    env_.appLink->setUserDefaults(key, value);
  }
  userDefaultsQueue->sync([&] {
    cacheUserDefaults_.insert_or_assign(key, value);
    if (tunnelOptions_) {
      if (value)
        tunnelOptions_->insert_or_assign(key, *value);
      else
        tunnelOptions_->erase(key);
    }
  });
}

// ---------------------------------------------------------------------------
// Settings cache file

void PacketTunnelProvider::writeUserDefaultsToCache() {
  auto snapshot = userDefaultsQueue->sync([this] { return cacheUserDefaults_; });
  auto encoded = settingscache::encode(snapshot);
  for (const auto& name : encoded.leftOut)
    ZV_PROVIDER_LOG(LogFlag::debug, fn::writeUserDefaultsToCache, T::cacheSecretKeyLeftOut, name);
  if (!encoded.json) {
    ZV_PROVIDER_LOG(LogFlag::warning, fn::writeUserDefaultsToCache, T::cacheNotValidJson,
                    encoded.invalidEntry.empty() ? std::string(T::cacheUnknownKey) : encoded.invalidEntry);
    return;
  }
  if (!cacheUserDefaultsFileURL) return;
  try {
    paths::ensureDirectory(cacheUserDefaultsFileURL->parent_path(), fs::perms(0700));
    settingscache::replaceFileContent(*cacheUserDefaultsFileURL, *encoded.json);
  } catch (const std::exception& e) {
    ZV_PROVIDER_LOG(LogFlag::error, fn::writeUserDefaultsToCache, T::cacheWriteFailed, std::string(e.what()));
  }
}

void PacketTunnelProvider::loadUserDefaultsFromCache(const plist::Dictionary& preservingActiveUserOptionsFrom) {
  ZV_PROVIDER_LOG(LogFlag::info, fn::loadUserDefaultsFromCache, T::atLoadUserDefaultsFromCache);
  if (!cacheUserDefaultsFileURL) return;
  SettingsMap map;
  try {
    std::ifstream in(*cacheUserDefaultsFileURL, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open the file: ") + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    map = settingscache::decode(text.str());
  } catch (const std::exception& e) {
    ZV_PROVIDER_LOG(LogFlag::error, fn::loadUserDefaultsFromCache, T::cacheReadFailed, std::string(e.what()));
    return;
  }
  // The active user's identity always comes from the tunnel options in use,
  // never from the file.
  AppProvidedTunnelOptions::OptionDictionary options;
  for (auto key : AppProvidedTunnelOptions::activeUserKeys) {
    auto it = preservingActiveUserOptionsFrom.find(key);
    if (it != preservingActiveUserOptionsFrom.end())
      options.emplace(std::string(key), nlohmann::json::parse(it->second.toJSON()));
  }
  AppProvidedTunnelOptions::OptionalOptionDictionary overlay;
  AppProvidedTunnelOptions::preserveActiveUserOptions(options, overlay);
  for (auto& [key, value] : overlay) {
    std::optional<plist::Value> v;
    if (value && !value->is_null()) v = plist::Value::tryFromJSON(value->dump());
    map.insert_or_assign(key, std::move(v));
  }
  userDefaultsQueue->sync([&] { cacheUserDefaults_ = std::move(map); });
}

void PacketTunnelProvider::deleteUserDefaultsCache() {
  ZV_PROVIDER_LOG(LogFlag::info, fn::deleteUserDefaultsCache, T::atDeleteUserDefaultsCache);
  if (!cacheUserDefaultsFileURL) return;
  try {
    paths::ensureDirectory(cacheUserDefaultsFileURL->parent_path(), fs::perms(0700));
    settingscache::replaceFileContent(*cacheUserDefaultsFileURL, "");
  } catch (const std::exception& e) {
    ZV_PROVIDER_LOG(LogFlag::error, fn::deleteUserDefaultsCache, T::cacheClearFailed, std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Messages to the client application

bool PacketTunnelProvider::allowContainingAppCommunication() const {
  return read([](const ProviderStoredState& s) { return s.allowContainingAppCommunication; });
}

void PacketTunnelProvider::setAllowContainingAppCommunication(bool allow) {
  update([allow](ProviderStoredState& s) { s.allowContainingAppCommunication = allow; });
}

void PacketTunnelProvider::sendMessageToContainingApp(const std::string& message, const std::string& identifier) {
  sendMessage(message, identifier, ++messageSequence_);
}

void PacketTunnelProvider::sendMessage(const std::string& message, const std::string& identifier,
                                       std::uint64_t sequence) {
  ZV_PROVIDER_LOG(LogFlag::info, fn::sendMessageToContainingApp, T::sendMessage, T::backtick, loggedName(message),
                  T::backtick);
  if (!allowContainingAppCommunication()) {
    ZV_PROVIDER_LOG(LogFlag::debug, fn::sendMessageToContainingApp, T::communicationNotAllowed, loggedName(message));
    return;
  }
  plist::Dictionary record{{"identifier", plist::Value(identifier)}, {"message", plist::Value(message)}};
  auto self = sharedProvider();
  const bool sent =
      env_.appLink->sendMessageToApp(record, [self, message, identifier, sequence](std::optional<plist::Value> reply) {
        auto accepted = reply ? reply->asBool() : std::nullopt;
        if (!accepted) return;  // no reply, or not a Boolean: nothing happens
        if (!*accepted) {
          ZV_PROVIDER_LOG(LogFlag::error, fn::sendMessageToContainingApp, T::sendFailedAllowFalse);
          self->cacheMessage(message, identifier, sequence);
        } else {
          self->cacheMessagesQueue->sync([&] { self->cacheMessages_.delivered(identifier, message, sequence); });
        }
      });
  if (!sent) {
    ZV_PROVIDER_LOG(LogFlag::error, fn::sendMessageToContainingApp, T::sendFailed);
    cacheMessage(message, identifier, sequence);
  }
}

void PacketTunnelProvider::cacheMessage(const std::string& message, const std::string& identifier) {
  cacheMessage(message, identifier, ++messageSequence_);
}

void PacketTunnelProvider::cacheMessage(const std::string& message, const std::string& identifier,
                                        std::uint64_t sequence) {
  auto dropped = cacheMessagesQueue->sync([&] { return cacheMessages_.store(identifier, message, sequence); });
  if (dropped)
    ZV_PROVIDER_LOG(LogFlag::warning, fn::cacheMessage, T::messageCacheFull, loggedName(dropped->message));
}

std::vector<ContainingAppMessageCache::Entry> PacketTunnelProvider::takeCachedMessages() {
  return cacheMessagesQueue->sync([this] { return cacheMessages_.take(); });
}

void PacketTunnelProvider::clearCachedMessages() { (void)takeCachedMessages(); }

std::size_t PacketTunnelProvider::flushCachedMessagesToApp() {
  auto entries = takeCachedMessages();
  ZV_PROVIDER_LOG(LogFlag::info, fn::flushCachedMessages, T::cacheMessagesSend, entries.size(),
                  T::cacheMessagesSendTail);
  // Oldest first, each under the number it was sent with: a newer message
  // of the same kind that arrives meanwhile is never overwritten by a replay.
  for (const auto& e : entries) sendMessage(e.message, e.identifier, e.sequence);
  return entries.size();
}

void PacketTunnelProvider::sendLogUploadMessage(const std::string& messageId, const std::string& payload) {
  sendMessageToContainingApp(messageId + payload, std::string(LogUpload::rawValue(LogUpload::Constants::messageIdentifier)));
}

// ---------------------------------------------------------------------------
// Crash-report identity

void PacketTunnelProvider::updateCrashReportIdentity() {
  auto text = [this](const char* key) {
    auto v = getUserDefaultsValue(key, false);
    const std::string* s = v ? v->asString() : nullptr;
    return s ? *s : std::string();
  };
  const std::string accountId = text("accountId");
  const std::string siteId = text("siteId");
  CrashReportIdentitySource::applyIfPresent(accountId, siteId, crashreport::setCustomValue, crashreport::setUserID);
}

void PacketTunnelProvider::updateCrashReportIdentity(const std::optional<RegisterResponse>& registerResponse) {
  if (!registerResponse) return updateCrashReportIdentity();
  CrashReportIdentitySource::applyIfPresent(registerResponse->account_id.value_or(""),
                                            registerResponse->site_id.value_or(""), crashreport::setCustomValue,
                                            crashreport::setUserID);
}

}  // namespace zavo
