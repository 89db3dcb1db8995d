#include "ZavoSharedUtils/AlwaysOnBypassManager.hpp"

#include <zavo/defaults/defaults.hpp>
#include <zavo/dispatch/queue.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "SourceTaggedLog.hpp"
#include "ZavoSharedUtils/ZavoClientApplication.hpp"

namespace zavo {

namespace {

constexpr const char* kFile = "ZavoSharedUtils/AlwaysOnBypassManager";
using WallTime = AlwaysOnBypassManager::WallTime;

void log(spdlog::level::level_enum level, const char* function, const std::string& message) {
  detail::logTagged(level, kFile, function, message);
}

// Seconds as a timer delay: not a number or not positive gives zero, and a
// delay is capped at about 30 years.
dispatch::Duration delayOf(double seconds) {
  if (!(seconds > 0)) return dispatch::Duration::zero();
  return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

// Seconds added to a date, with the same bounds (negative spans are kept).
WallTime plusSeconds(WallTime t, double seconds) {
  if (std::isnan(seconds)) return t;
  seconds = std::clamp(seconds, -1e9, 1e9);
  return t + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

double secondsBetween(WallTime from, WallTime to) { return std::chrono::duration<double>(to - from).count(); }

plist::Date toDate(WallTime t) { return plist::Date{std::chrono::time_point_cast<std::chrono::microseconds>(t)}; }
WallTime fromDate(const plist::Date& d) { return WallTime(d.time); }

// "2026-01-01 10:00:00 +0000".
std::string describe(WallTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}
std::string describe(const std::optional<WallTime>& t) { return t ? "Optional(" + describe(*t) + ")" : "nil"; }

const char* flag(bool b) { return b ? "1" : "0"; }

}  // namespace

// --- DefaultsBypassSettingsStore -------------------------------------------

struct DefaultsBypassSettingsStore::Impl {
  explicit Impl(std::string name, bool standard)
      : suite(std::move(name), standard ? defaults::Suite::Scope::standard : defaults::Suite::Scope::suite) {}
  defaults::Suite suite;
};

DefaultsBypassSettingsStore::DefaultsBypassSettingsStore(std::string name, bool standard)
    : impl_(std::make_unique<Impl>(std::move(name), standard)) {
  for (auto key : {AlwaysOnBypassManager::kDefaultPersistenceKey, AlwaysOnBypassManager::kStartTimeKey,
                   AlwaysOnBypassManager::kDurationKey, AlwaysOnBypassManager::kBaselineKey})
    impl_->suite.markRootWritten(std::string(key));
}

DefaultsBypassSettingsStore::~DefaultsBypassSettingsStore() = default;

void DefaultsBypassSettingsStore::markRootWritten(std::string key) { impl_->suite.markRootWritten(std::move(key)); }

std::optional<plist::Value> DefaultsBypassSettingsStore::object(std::string_view key) const {
  return impl_->suite.object(key);
}
void DefaultsBypassSettingsStore::set(std::string_view key, const plist::Value& value) { impl_->suite.set(key, value); }
void DefaultsBypassSettingsStore::remove(std::string_view key) { impl_->suite.remove(key); }

// --- AlwaysOnBypassManager -------------------------------------------------

AlwaysOnBypassManager& AlwaysOnBypassManager::shared() {
  // Never destroyed: its queue may still hold work when the process exits.
  static const auto* instance = new std::shared_ptr<AlwaysOnBypassManager>(
      create(dispatch::Queue::serial(std::string(kQueueLabel)), std::make_shared<DefaultsBypassSettingsStore>()));
  return **instance;
}

std::shared_ptr<AlwaysOnBypassManager> AlwaysOnBypassManager::create(std::shared_ptr<dispatch::Scheduler> queue,
                                                                     std::shared_ptr<BypassSettingsStore> baselineStore,
                                                                     std::function<void()> openClientInBackground) {
  if (!openClientInBackground) openClientInBackground = [] { ZavoClientApplication::openInBackground(); };
  return std::make_shared<AlwaysOnBypassManager>(Private{}, std::move(queue), std::move(baselineStore),
                                                 std::move(openClientInBackground));
}

AlwaysOnBypassManager::AlwaysOnBypassManager(Private, std::shared_ptr<dispatch::Scheduler> queue,
                                             std::shared_ptr<BypassSettingsStore> baselineStore,
                                             std::function<void()> openClient)
    : queue_(std::move(queue)), baselineStore_(std::move(baselineStore)), openClient_(std::move(openClient)) {}

AlwaysOnBypassManager::~AlwaysOnBypassManager() {
  bypassModeTimer_.cancel();
  timeMonitoringTimer_.cancel();
}

void AlwaysOnBypassManager::onQueue(std::function<void(AlwaysOnBypassManager&)> work) {
  if (queue_->isCurrent()) {
    work(*this);
    return;
  }
  queue_->schedule([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Operations ----------------------------------------------------------------

void AlwaysOnBypassManager::bypassModeActivate(double seconds) {
  onQueue([seconds](AlwaysOnBypassManager& m) { m.activateOnQueue(seconds); });
}
void AlwaysOnBypassManager::bypassModeDeactivate() {
  onQueue([](AlwaysOnBypassManager& m) { m.deactivateOnQueue(); });
}
void AlwaysOnBypassManager::startBypassModeExpiryTimer(double expiry) {
  onQueue([expiry](AlwaysOnBypassManager& m) { m.startTimersOnQueue(expiry); });
}
void AlwaysOnBypassManager::checkTimeValidForBypass() {
  onQueue([](AlwaysOnBypassManager& m) { m.checkOnQueue(); });
}
void AlwaysOnBypassManager::restoreOnStartup() {
  onQueue([](AlwaysOnBypassManager& m) { m.restoreOnQueue(); });
}
void AlwaysOnBypassManager::persistBypassModeEndTime(std::optional<WallTime> endTime) {
  onQueue([endTime](AlwaysOnBypassManager& m) {
    if (!endTime) return m.persistOnQueue(std::nullopt, std::nullopt, std::nullopt);
    // An end given alone is a grant from now until then.
    const WallTime start = m.now();
    m.persistOnQueue(endTime, start, std::max(0.0, secondsBetween(start, *endTime)));
  });
}

bool AlwaysOnBypassManager::isClockConsistentForBypass(WallTime at) const {
  const auto baseline = readBaseline();
  return !baseline || secondsBetween(*baseline, at) >= -clockTamperLeewaySec;
}

// Configuration and reads ---------------------------------------------------

void AlwaysOnBypassManager::setBypassModeTimeSec(double seconds) {
  onQueue([seconds](AlwaysOnBypassManager& m) {
    std::lock_guard lock(m.mutex_);
    m.bypassModeTimeSec_ = seconds;
  });
}
void AlwaysOnBypassManager::setNewMacBypass(bool value) {
  onQueue([value](AlwaysOnBypassManager& m) {
    std::lock_guard lock(m.mutex_);
    m.newMacBypass_ = value;
  });
}
void AlwaysOnBypassManager::setPersistenceStore(std::shared_ptr<BypassSettingsStore> store) {
  onQueue([store = std::move(store)](AlwaysOnBypassManager& m) {
    std::lock_guard lock(m.mutex_);
    if (auto* d = dynamic_cast<DefaultsBypassSettingsStore*>(store.get())) d->markRootWritten(m.persistenceKey_);
    m.persistenceStore_ = store;
  });
}
void AlwaysOnBypassManager::setPersistenceKey(std::string key) {
  onQueue([key = std::move(key)](AlwaysOnBypassManager& m) {
    std::lock_guard lock(m.mutex_);
    if (auto* d = dynamic_cast<DefaultsBypassSettingsStore*>(m.persistenceStore_.get())) d->markRootWritten(key);
    m.persistenceKey_ = key;
  });
}
void AlwaysOnBypassManager::setBypassModeDeactivateClosure(std::function<void()> closure) {
  onQueue([closure = std::move(closure)](AlwaysOnBypassManager& m) {
    std::lock_guard lock(m.mutex_);
    m.bypassModeDeactivateClosure_ = closure ? closure : [] {};
  });
}
void AlwaysOnBypassManager::setClockTamperBaselineMirror(std::function<void(std::optional<WallTime>)> mirror) {
  onQueue([mirror = std::move(mirror)](AlwaysOnBypassManager& m) {
    std::lock_guard lock(m.mutex_);
    m.clockTamperBaselineMirror_ = mirror;
  });
}

std::optional<WallTime> AlwaysOnBypassManager::bypassModeEndTime() const {
  std::lock_guard lock(mutex_);
  return bypassModeEndTime_;
}
double AlwaysOnBypassManager::bypassModeTimeSec() const {
  std::lock_guard lock(mutex_);
  return bypassModeTimeSec_;
}
bool AlwaysOnBypassManager::newMacBypass() const {
  std::lock_guard lock(mutex_);
  return newMacBypass_;
}
bool AlwaysOnBypassManager::hasExpiryTimer() const {
  std::lock_guard lock(mutex_);
  return expiryTimerSet_;
}
bool AlwaysOnBypassManager::hasClockCheckTimer() const {
  std::lock_guard lock(mutex_);
  return checkTimerSet_;
}
std::optional<WallTime> AlwaysOnBypassManager::lastKnowTimeForBypassClockTamperDetection() const {
  return readBaseline();
}

// On the queue ----------------------------------------------------------------

std::optional<WallTime> AlwaysOnBypassManager::readBaseline() const {
  if (!baselineStore_) return std::nullopt;
  const auto value = baselineStore_->object(kBaselineKey);
  if (!value) return std::nullopt;
  const auto date = value->asDate();
  if (!date) return std::nullopt;
  return fromDate(*date);
}

void AlwaysOnBypassManager::setBaseline(std::optional<WallTime> value) {
  if (baselineStore_) {
    try {
      if (value) baselineStore_->set(kBaselineKey, toDate(*value));
      else baselineStore_->remove(kBaselineKey);
    } catch (const std::exception& e) {
      log(spdlog::level::err, "lastKnowTimeForBypassClockTamperDetection",
          std::string("lastKnowTimeForBypassClockTamperDetection: could not store the clock baseline: ") + e.what());
    }
  }
  std::function<void(std::optional<WallTime>)> mirror;
  {
    std::lock_guard lock(mutex_);
    mirror = clockTamperBaselineMirror_;
  }
  if (mirror) mirror(value);
}

void AlwaysOnBypassManager::persistOnQueue(std::optional<WallTime> endTime, std::optional<WallTime> start,
                                           std::optional<double> duration) {
  std::shared_ptr<BypassSettingsStore> store;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    store = persistenceStore_;
    key = persistenceKey_;
  }
  if (!store) return;
  try {
    if (!endTime) {
      store->remove(key);
      store->remove(kStartTimeKey);
      store->remove(kDurationKey);
      return;
    }
    // The start and the granted duration first: a record cut short by a crash
    // has no end and restores nothing.
    store->set(kStartTimeKey, toDate(start.value_or(*endTime)));
    store->set(kDurationKey, duration.value_or(0.0));
    store->set(key, toDate(*endTime));
  } catch (const std::exception& e) {
    log(spdlog::level::err, "persistBypassModeEndTime(_:)",
        std::string("persistBypassModeEndTime: could not store the bypass end: ") + e.what());
  }
}

void AlwaysOnBypassManager::activateOnQueue(double seconds) {
  const char* fn = "bypassModeActivate(bypassModeDurationTimeSec:)";
  log(spdlog::level::info, fn, "bypassModeActivate");
  log(spdlog::level::debug, fn, fmt::format("bypassModeActivate: bypass mode duration time: {:f}", seconds));
  const WallTime start = now();
  const WallTime end = plusSeconds(start, seconds);
  {
    std::lock_guard lock(mutex_);
    bypassModeEndTime_ = end;
  }
  persistOnQueue(end, start, std::isnan(seconds) ? 0.0 : seconds);
  setBaseline(start);
  startTimersOnQueue(seconds);
}

void AlwaysOnBypassManager::startTimersOnQueue(double expiry) {
  log(spdlog::level::info, "startBypassModeExpiryTimer(expiry:)",
      fmt::format("Activating bypass expiry timer with duration {:f} seconds", expiry));
  const std::weak_ptr<AlwaysOnBypassManager> weak = weak_from_this();
  auto expiryTimer = queue_->scheduleAfter(
      delayOf(expiry),
      [weak] {
        if (auto self = weak.lock()) {
          log(spdlog::level::info, "startBypassModeExpiryTimer(expiry:)", "Bypass time ended, deactivate");
          self->deactivateOnQueue();
        }
      },
      dispatch::ClockKind::boottime);
  auto checkTimer = queue_->scheduleRepeating(
      delayOf(kClockCheckIntervalSec),
      [weak] {
        if (auto self = weak.lock()) self->clockCheckTimerFired();
      },
      dispatch::ClockKind::monotonic);
  dispatch::Timer oldExpiry, oldCheck;
  {
    std::lock_guard lock(mutex_);
    oldExpiry = std::move(bypassModeTimer_);
    oldCheck = std::move(timeMonitoringTimer_);
    bypassModeTimer_ = std::move(expiryTimer);
    timeMonitoringTimer_ = std::move(checkTimer);
    expiryTimerSet_ = true;
    checkTimerSet_ = true;
  }
  oldExpiry.cancel();
  oldCheck.cancel();
  setBaseline(now());
}

void AlwaysOnBypassManager::clockCheckTimerFired() {
  checkOnQueue();
  // The end is a date: one reached early because the date moved forward ends
  // the bypass here (the expiry timer itself counts real time).
  const auto end = bypassModeEndTime();
  if (end && now() >= *end) {
    log(spdlog::level::info, "startBypassModeExpiryTimer(expiry:)", "Bypass time ended, deactivate");
    deactivateOnQueue();
  }
}

void AlwaysOnBypassManager::checkOnQueue() {
  const WallTime current = now();
  const auto baseline = readBaseline();
  if (baseline && secondsBetween(*baseline, current) < -clockTamperLeewaySec) {
    log(spdlog::level::warn, "checkTimeValidForBypass()",
        "Detected that clock has jumped back last known time " + describe(baseline) + ", current time " +
            describe(current));
    deactivateOnQueue();
    return;
  }
  setBaseline(current);
}

void AlwaysOnBypassManager::deactivateOnQueue() {
  dispatch::Timer monitoring, expiry;
  bool newMac;
  std::function<void()> closure;
  {
    std::lock_guard lock(mutex_);
    log(spdlog::level::info, "bypassModeDeactivate()",
        std::string("bypassModeDeactivate: newMacBypass=") + flag(newMacBypass_) +
            ", hasExpiryTimer=" + flag(expiryTimerSet_) + ", hasEndTime=" +
            flag(bypassModeEndTime_.has_value()) + ", hasPersistenceStore=" + flag(persistenceStore_ != nullptr));
    monitoring = std::move(timeMonitoringTimer_);
    expiry = std::move(bypassModeTimer_);
    expiryTimerSet_ = false;
    checkTimerSet_ = false;
    bypassModeEndTime_.reset();
    newMac = newMacBypass_;
    closure = bypassModeDeactivateClosure_;
  }
  monitoring.cancel();
  expiry.cancel();
  persistOnQueue(std::nullopt, std::nullopt, std::nullopt);
  setBaseline(std::nullopt);
  if (newMac) {
    log(spdlog::level::info, "bypassModeDeactivate()",
        "bypassModeDeactivate: requesting background app open after clearing bypass state");
    // The launcher hands the open to its own queue and returns.
    if (openClient_) openClient_();
  } else if (closure) {
    closure();
  }
}

void AlwaysOnBypassManager::restoreEndedAtOnce(WallTime end, const std::string& why) {
  log(spdlog::level::warn, "restoreOnStartup()", why);
  {
    std::lock_guard lock(mutex_);
    bypassModeEndTime_ = end;
  }
  deactivateOnQueue();
}

void AlwaysOnBypassManager::restoreOnQueue() {
  const char* fn = "restoreOnStartup()";
  std::shared_ptr<BypassSettingsStore> store;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    store = persistenceStore_;
    key = persistenceKey_;
  }
  std::optional<plist::Date> endDate;
  if (store)
    if (auto v = store->object(key)) endDate = v->asDate();
  if (!endDate) {
    log(spdlog::level::info, fn, "restoreOnStartup: no persisted bypass to restore");
    return;
  }
  const WallTime end = fromDate(*endDate);
  const WallTime current = now();

  // The grant: when it began and for how long. Without them the remaining
  // time cannot be bounded, so the bypass ends.
  std::optional<plist::Date> startDate;
  std::optional<double> duration;
  if (auto v = store->object(kStartTimeKey)) startDate = v->asDate();
  if (auto v = store->object(kDurationKey)) duration = v->asReal();
  if (!startDate || !duration || !std::isfinite(*duration) || *duration < 0 ||
      end > plusSeconds(fromDate(*startDate), *duration + 1.0))
    return restoreEndedAtOnce(end, "restoreOnStartup: persisted bypass has no consistent start and duration; deactivating");

  // A clock set back while the keeper was not running.
  const auto baseline = readBaseline();
  if (baseline && secondsBetween(*baseline, current) < -clockTamperLeewaySec)
    return restoreEndedAtOnce(end, "restoreOnStartup: clock has jumped back last known time " + describe(baseline) +
                                       ", current time " + describe(current) + "; deactivating");

  // Never more than what was left when the keeper last saw the clock, nor
  // more than the granted duration.
  double remaining = secondsBetween(current, end);
  if (baseline) remaining = std::min(remaining, secondsBetween(*baseline, end));
  remaining = std::min(remaining, *duration);

  if (remaining > 1.0) {
    log(spdlog::level::info, fn,
        "restoreOnStartup: restoring bypass, " + std::to_string(static_cast<long long>(remaining)) + "s remaining");
    const WallTime effectiveEnd = plusSeconds(current, remaining);
    {
      std::lock_guard lock(mutex_);
      bypassModeEndTime_ = std::min(end, effectiveEnd);
    }
    // Cut short: the record says so, so that a later restart cannot grant
    // the difference again.
    if (effectiveEnd + std::chrono::milliseconds(1) < end)
      persistOnQueue(effectiveEnd, fromDate(*startDate), *duration);
    startTimersOnQueue(remaining);
    return;
  }
  log(spdlog::level::info, fn, "restoreOnStartup: persisted bypass already expired; deactivating");
  {
    std::lock_guard lock(mutex_);
    bypassModeEndTime_ = end;
  }
  deactivateOnQueue();
}

}  // namespace zavo
