#pragma once
// AlwaysOnBypassManager: keeps one always-on bypass window per process. An
// activation records and persists the end, sets the clock baseline and arms
// two timers: the expiry, and a 60 s clock check that ends the bypass when
// the date reads more than 10 s before the last date seen (a clock set back
// to stretch the bypass). A restart of the keeper restores the bypass, but
// never for longer than what was left of the granted duration.
//
// Every operation and both timer handlers run on one serial queue: a call
// made on that queue runs at once, any other call is queued there and
// returns. A compound step (e.g. "activate only if no bypass runs") is one
// task on queue().
//
// Linux: the expiry timer runs on the boot clock (it counts through suspend,
// as the date does) and the clock check also ends a bypass whose end date has
// been reached, so a date moved forward ends it at the next check. The end,
// start, duration and baseline live in root-written keys, so that a user's
// process can neither delete the baseline nor move the end.
#include <zavo/dispatch/scheduler.hpp>
#include <zavo/plist/plist.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

// The key-value store the bypass is persisted in.
class BypassSettingsStore {
 public:
  virtual ~BypassSettingsStore() = default;
  virtual std::optional<plist::Value> object(std::string_view key) const = 0;
  // Both may throw (a refused or failed write); the manager logs it.
  virtual void set(std::string_view key, const plist::Value& value) = 0;
  virtual void remove(std::string_view key) = 0;
};

// A defaults suite (oslayer/defaults) with the bypass keys marked
// root-written: only root writes them, everyone reads them from the root part.
class DefaultsBypassSettingsStore final : public BypassSettingsStore {
 public:
  static constexpr std::string_view kSharedSuite = "QX7WD2RM5T.group";

  // The shared suite, or with `standard` the standard store of `name`.
  explicit DefaultsBypassSettingsStore(std::string name = std::string(kSharedSuite), bool standard = false);
  ~DefaultsBypassSettingsStore() override;

  // Marks one more key root-written (the manager marks the keys it uses).
  void markRootWritten(std::string key);

  std::optional<plist::Value> object(std::string_view key) const override;
  void set(std::string_view key, const plist::Value& value) override;
  void remove(std::string_view key) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class AlwaysOnBypassManager : public std::enable_shared_from_this<AlwaysOnBypassManager> {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  static constexpr double clockTamperLeewaySec = 10.0;
  static constexpr double kClockCheckIntervalSec = 60.0;
  static constexpr double kDefaultBypassModeTimeSec = 900.0;
  static constexpr std::string_view kDefaultPersistenceKey = "helperBypassModeEndTime";
  // Beside the end: the start and the granted duration.
  static constexpr std::string_view kStartTimeKey = "helperBypassModeStartTime";
  static constexpr std::string_view kDurationKey = "helperBypassModeDurationSec";
  // The clock baseline, in the shared suite.
  static constexpr std::string_view kBaselineKey = "lastKnowTime";
  static constexpr std::string_view kQueueLabel = "com.zavonetworks.always-on-bypass";

  // The process-wide instance: a serial queue of its own, the shared suite
  // for the baseline, and the client opened in the background on deactivation.
  static AlwaysOnBypassManager& shared();

  // `queue`: the serial scheduler that runs every operation and timer.
  // `baselineStore`: where "lastKnowTime" lives. `openClientInBackground`:
  // what a deactivation does when newMacBypass is true (default:
  // ZavoClientApplication::openInBackground).
  static std::shared_ptr<AlwaysOnBypassManager> create(std::shared_ptr<dispatch::Scheduler> queue,
                                                       std::shared_ptr<BypassSettingsStore> baselineStore,
                                                       std::function<void()> openClientInBackground = {});

  // Operations.
  void bypassModeActivate(double bypassModeDurationTimeSec);
  void bypassModeDeactivate();
  void startBypassModeExpiryTimer(double expiry);
  void checkTimeValidForBypass();
  void restoreOnStartup();
  void persistBypassModeEndTime(std::optional<WallTime> endTime);
  // True when there is no baseline or `at` is at most 10 s before it. Changes nothing.
  bool isClockConsistentForBypass(WallTime at) const;

  // Configuration, set by the owner before the first activation or restore
  // (queued like the operations, so it applies to the operations after it).
  void setBypassModeTimeSec(double seconds);
  void setNewMacBypass(bool value);
  void setPersistenceStore(std::shared_ptr<BypassSettingsStore> store);
  void setPersistenceKey(std::string key);
  void setBypassModeDeactivateClosure(std::function<void()> closure);
  void setClockTamperBaselineMirror(std::function<void(std::optional<WallTime>)> mirror);

  // Reads, from any thread.
  std::optional<WallTime> bypassModeEndTime() const;
  double bypassModeTimeSec() const;
  bool newMacBypass() const;
  bool hasExpiryTimer() const;
  bool hasClockCheckTimer() const;
  std::optional<WallTime> lastKnowTimeForBypassClockTamperDetection() const;

  const std::shared_ptr<dispatch::Scheduler>& queue() const { return queue_; }

  ~AlwaysOnBypassManager();

 private:
  struct Private {};

 public:
  AlwaysOnBypassManager(Private, std::shared_ptr<dispatch::Scheduler> queue,
                        std::shared_ptr<BypassSettingsStore> baselineStore, std::function<void()> openClient);

 private:
  void onQueue(std::function<void(AlwaysOnBypassManager&)> work);
  WallTime now() const { return queue_->wallNow(); }

  void activateOnQueue(double seconds);
  void deactivateOnQueue();
  void startTimersOnQueue(double expiry);
  void checkOnQueue();
  void clockCheckTimerFired();
  void restoreOnQueue();
  void persistOnQueue(std::optional<WallTime> endTime, std::optional<WallTime> start, std::optional<double> duration);
  void setBaseline(std::optional<WallTime> value);
  std::optional<WallTime> readBaseline() const;
  void restoreEndedAtOnce(WallTime end, const std::string& why);

  const std::shared_ptr<dispatch::Scheduler> queue_;
  const std::shared_ptr<BypassSettingsStore> baselineStore_;
  const std::function<void()> openClient_;

  // Written on the queue only; the mutex lets other threads read them.
  mutable std::mutex mutex_;
  dispatch::Timer bypassModeTimer_;
  double bypassModeTimeSec_ = kDefaultBypassModeTimeSec;
  std::optional<WallTime> bypassModeEndTime_;
  std::function<void()> bypassModeDeactivateClosure_ = [] {};
  bool newMacBypass_ = true;
  std::shared_ptr<BypassSettingsStore> persistenceStore_;
  std::string persistenceKey_ = std::string(kDefaultPersistenceKey);
  std::function<void(std::optional<WallTime>)> clockTamperBaselineMirror_;
  dispatch::Timer timeMonitoringTimer_;
  // Whether each timer is set (a one-shot that has fired is still set until
  // the deactivation drops it).
  bool expiryTimerSet_ = false;
  bool checkTimerSet_ = false;
};

}  // namespace zavo
