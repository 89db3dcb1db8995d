#pragma once
// ConnectionRetryWindow: the bookkeeping of the tunnel's connection loop
// between attempts. One lock and one condition; the loop thread blocks in the
// waits, the sleep/wake handlers, the path monitor and the stop path change
// the state and wake it. Every instant is read from a clock that counts
// through suspend (CLOCK_BOOTTIME): a date set back or forth never lengthens
// or shortens a wait.
//
// ConnectionFailureRecoveryAction: after a failed attempt, steer again, retry
// or stop.
#include <ZavoSharedUtils/MonitorClock.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zavo {

class ConnectionRetryWindow {
 public:
  using Duration = dispatch::Duration;

  enum class RetryBudget { networkRecovery, popFailure };
  enum class AttemptStart { started, resumed, cancelled };
  enum class FailureDisposition { retryAfterWake, claimed, cancelled };

  // A pause ends with the wake handler's reset(). Should that never come
  // while the machine is awake, a wait for the end of a pause gives up after
  // `maxPausedWait` of awake time (CLOCK_MONOTONIC, which stands still during
  // suspend) and answers as for a closed window, with an error logged.
  static constexpr Duration kDefaultMaxPausedWait = std::chrono::minutes(2);

  ConnectionRetryWindow(Duration timeout, Duration usablePathTimeout, Duration retryDelay, Duration minRetryInterval,
                        std::shared_ptr<MonitorClock> clock = systemMonitorClock(),
                        Duration maxPausedWait = kDefaultMaxPausedWait);
  ConnectionRetryWindow(const ConnectionRetryWindow&) = delete;
  ConnectionRetryWindow& operator=(const ConnectionRetryWindow&) = delete;

  // Commands.
  void beginNewTunnel();
  void reset();
  void cancel();
  bool pause();
  void networkBecameAvailable();

  // Blocking members (the connection loop's thread).
  AttemptStart attemptStarted();
  FailureDisposition claimTerminalFailure();
  bool waitForWakeIfNeeded();
  bool waitBeforeRetry(RetryBudget budget);
  bool waitForNetwork(Duration upTo);

  bool wasInterruptedBySleep() const;
  bool isOpen() const;

 private:
  enum class PauseWait { ended, closed, gaveUp };

  bool closedLocked() const { return cancelled_ || terminalFailureClaimed_; }
  bool isOpenLocked(Duration now) const;
  PauseWait waitWhilePausedLocked(std::unique_lock<std::mutex>& lock, const char* function);
  Duration now() const { return clock_->now(dispatch::ClockKind::boottime); }

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  const std::shared_ptr<MonitorClock> clock_;
  const Duration timeout_;
  const Duration usablePathTimeout_;
  const Duration retryDelay_;
  const Duration minRetryInterval_;
  const Duration maxPausedWait_;
  bool cancelled_ = false;
  bool terminalFailureClaimed_ = false;
  bool paused_ = false;
  std::int64_t sleepRevision_ = 0;
  std::int64_t attemptSleepRevision_ = 0;
  std::optional<Duration> deadline_;
  std::optional<Duration> attemptStart_;
  std::int64_t pathRevision_ = 0;
};

struct ConnectionFailureRecoveryAction {
  enum Value { fullSteering, retry, stop };

  static Value decide(bool previousPopAttempt, bool popFailedOnUsablePath, bool eligibleForRecovery,
                      bool retryWindowOpen);
  static bool shouldRetryUsingCache(bool retryAllowed, bool retryWindowOpen, bool cacheUsed);
};

}  // namespace zavo
