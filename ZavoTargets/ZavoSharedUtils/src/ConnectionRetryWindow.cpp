#include "ZavoSharedUtils/ConnectionRetryWindow.hpp"

#include <algorithm>

#include "SourceTaggedLog.hpp"

namespace zavo {

namespace {
constexpr const char* kFile = "ZavoSharedUtils/ConnectionRetryWindow";
}

ConnectionRetryWindow::ConnectionRetryWindow(Duration timeout, Duration usablePathTimeout, Duration retryDelay,
                                             Duration minRetryInterval, std::shared_ptr<MonitorClock> clock,
                                             Duration maxPausedWait)
    : clock_(clock ? std::move(clock) : systemMonitorClock()),
      timeout_(timeout),
      usablePathTimeout_(usablePathTimeout),
      retryDelay_(retryDelay),
      minRetryInterval_(minRetryInterval),
      maxPausedWait_(maxPausedWait) {}

void ConnectionRetryWindow::beginNewTunnel() {
  std::lock_guard lock(mutex_);
  terminalFailureClaimed_ = false;
  cancelled_ = false;
  paused_ = false;
  deadline_.reset();
  attemptStart_.reset();
  attemptSleepRevision_ = sleepRevision_;
  condition_.notify_all();
}

void ConnectionRetryWindow::reset() {
  std::lock_guard lock(mutex_);
  if (terminalFailureClaimed_) return;  // only a new tunnel reopens a claimed window
  cancelled_ = false;
  paused_ = false;
  deadline_.reset();
  attemptStart_.reset();
  condition_.notify_all();
}

void ConnectionRetryWindow::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  paused_ = false;
  deadline_.reset();
  attemptStart_.reset();
  condition_.notify_all();
}

bool ConnectionRetryWindow::pause() {
  std::lock_guard lock(mutex_);
  if (closedLocked() || paused_) return false;
  paused_ = true;
  ++sleepRevision_;
  condition_.notify_all();
  return true;
}

void ConnectionRetryWindow::networkBecameAvailable() {
  std::lock_guard lock(mutex_);
  ++pathRevision_;
  condition_.notify_all();
}

bool ConnectionRetryWindow::isOpenLocked(Duration now) const {
  return !closedLocked() && !paused_ && (!deadline_ || now < *deadline_);
}

ConnectionRetryWindow::PauseWait ConnectionRetryWindow::waitWhilePausedLocked(std::unique_lock<std::mutex>& lock,
                                                                              const char* function) {
  // Awake time only: a machine that sleeps for hours is not a missed wake.
  const Duration start = clock_->now(dispatch::ClockKind::monotonic);
  const Duration giveUpAt = start + maxPausedWait_;
  while (paused_) {
    if (closedLocked()) return PauseWait::closed;
    if (clock_->now(dispatch::ClockKind::monotonic) >= giveUpAt) {
      detail::logTagged(spdlog::level::err, kFile, function,
                        std::string(function) + ": still paused after the longest wait for a wake, giving up");
      return PauseWait::gaveUp;
    }
    clock_->waitUntil(condition_, lock, dispatch::ClockKind::monotonic, giveUpAt);
  }
  return PauseWait::ended;
}

ConnectionRetryWindow::AttemptStart ConnectionRetryWindow::attemptStarted() {
  std::unique_lock lock(mutex_);
  if (waitWhilePausedLocked(lock, "attemptStarted") != PauseWait::ended) return AttemptStart::cancelled;
  if (closedLocked()) return AttemptStart::cancelled;
  const bool sleptSince = sleepRevision_ != attemptSleepRevision_;
  attemptStart_ = now();
  attemptSleepRevision_ = sleepRevision_;
  return sleptSince ? AttemptStart::resumed : AttemptStart::started;
}

ConnectionRetryWindow::FailureDisposition ConnectionRetryWindow::claimTerminalFailure() {
  std::unique_lock lock(mutex_);
  if (waitWhilePausedLocked(lock, "claimTerminalFailure") != PauseWait::ended) return FailureDisposition::cancelled;
  if (closedLocked()) return FailureDisposition::cancelled;
  if (sleepRevision_ != attemptSleepRevision_) return FailureDisposition::retryAfterWake;
  terminalFailureClaimed_ = true;
  condition_.notify_all();
  return FailureDisposition::claimed;
}

bool ConnectionRetryWindow::waitForWakeIfNeeded() {
  std::unique_lock lock(mutex_);
  if (waitWhilePausedLocked(lock, "waitForWakeIfNeeded") != PauseWait::ended) return false;
  if (closedLocked()) return false;
  return sleepRevision_ != attemptSleepRevision_;
}

bool ConnectionRetryWindow::waitBeforeRetry(RetryBudget budget) {
  std::unique_lock lock(mutex_);
  if (closedLocked() || paused_) return false;
  const Duration start = now();
  const Duration budgetLength = budget == RetryBudget::popFailure ? usablePathTimeout_ : timeout_;
  Duration end = deadline_ ? *deadline_ : start + budgetLength;
  if (budget == RetryBudget::popFailure) end = std::min(end, attemptStart_.value_or(start) + usablePathTimeout_);
  deadline_ = end;
  if (start >= end) return false;

  const std::int64_t revision = pathRevision_;
  const Duration normalEnd = std::min(end, start + retryDelay_);
  const Duration earlyEnd = std::min(end, start + minRetryInterval_);
  while (!closedLocked() && !paused_) {
    const Duration t = now();
    if (t >= normalEnd) break;
    Duration target = normalEnd;
    if (pathRevision_ != revision) {
      if (t >= earlyEnd) break;
      target = earlyEnd;
    }
    clock_->waitUntil(condition_, lock, dispatch::ClockKind::boottime, target);
    if (cancelled_) break;
  }
  return isOpenLocked(now());
}

bool ConnectionRetryWindow::waitForNetwork(Duration upTo) {
  std::unique_lock lock(mutex_);
  if (closedLocked() || paused_) return false;
  const std::int64_t revision = pathRevision_;
  const Duration end = now() + std::max(upTo, Duration::zero());
  while (!closedLocked() && !paused_ && pathRevision_ == revision) {
    if (now() >= end) break;
    clock_->waitUntil(condition_, lock, dispatch::ClockKind::boottime, end);
    if (cancelled_) break;
  }
  return !closedLocked() && !paused_ && pathRevision_ != revision;
}

bool ConnectionRetryWindow::wasInterruptedBySleep() const {
  std::lock_guard lock(mutex_);
  if (closedLocked()) return false;
  if (paused_) return true;
  return sleepRevision_ != attemptSleepRevision_;
}

bool ConnectionRetryWindow::isOpen() const {
  std::lock_guard lock(mutex_);
  return isOpenLocked(now());
}

ConnectionFailureRecoveryAction::Value ConnectionFailureRecoveryAction::decide(bool previousPopAttempt,
                                                                               bool popFailedOnUsablePath,
                                                                               bool eligibleForRecovery,
                                                                               bool retryWindowOpen) {
  if (!eligibleForRecovery) return stop;
  if (previousPopAttempt && popFailedOnUsablePath) return fullSteering;
  return retryWindowOpen ? retry : stop;
}

bool ConnectionFailureRecoveryAction::shouldRetryUsingCache(bool retryAllowed, bool retryWindowOpen, bool cacheUsed) {
  return retryAllowed && retryWindowOpen && cacheUsed;
}

}  // namespace zavo
