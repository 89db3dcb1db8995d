#include "ZavoSharedUtils/CaptivePortalStopCoordinator.hpp"

#include <stdexcept>

namespace zavo {

bool permitsFurtherCandidateAttempts(CaptivePortalCheckOutcome outcome) {
  switch (outcome) {
    case CaptivePortalCheckOutcome::notChecked:
    case CaptivePortalCheckOutcome::notDetected:
      return true;
    case CaptivePortalCheckOutcome::loggedIn:
    case CaptivePortalCheckOutcome::loginPending:
    case CaptivePortalCheckOutcome::interrupted:
      return false;
  }
  return false;
}

// The coordinator's lock, noting its holder so that a closure calling back in
// is refused rather than deadlocking on a non-recursive mutex.
class CaptivePortalStopCoordinator::Hold {
 public:
  explicit Hold(CaptivePortalStopCoordinator& c) : c_(c) {
    if (c_.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id())
      throw std::logic_error("CaptivePortalStopCoordinator: called again from one of its own closures");
    c_.lock_.lock();
    c_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ~Hold() {
    c_.owner_.store(std::thread::id{}, std::memory_order_relaxed);
    c_.lock_.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CaptivePortalStopCoordinator& c_;
};

void CaptivePortalStopCoordinator::beginNewTunnel() {
  Hold hold(*this);
  stopRequested_ = false;
}

void CaptivePortalStopCoordinator::requestStop(const std::function<void()>& closure) {
  Hold hold(*this);
  stopRequested_ = true;
  if (closure) closure();
}

bool CaptivePortalStopCoordinator::performUnlessStopped(const std::function<void()>& closure) {
  Hold hold(*this);
  if (stopRequested_) return false;
  if (closure) closure();
  return true;
}

CaptivePortalStopCoordinator::WakeContinuationResult CaptivePortalStopCoordinator::performAfterWakeIfCurrent(
    ConnectionSleepGate& gate, const std::function<void()>& operation) {
  Hold hold(*this);
  if (stopRequested_) return WakeContinuationResult::stopped;
  ConnectionSleepGate::State state;
  {
    std::lock_guard gateLock(gate.mutex_);  // second in the lock order, held for the read only
    state = gate.state_;
  }
  switch (state) {
    case ConnectionSleepGate::State::awake:
      if (operation) operation();
      return WakeContinuationResult::performed;
    case ConnectionSleepGate::State::sleeping:
      return WakeContinuationResult::sleeping;
    case ConnectionSleepGate::State::cancelled:
      return WakeContinuationResult::stopped;
  }
  return WakeContinuationResult::stopped;
}

}  // namespace zavo
