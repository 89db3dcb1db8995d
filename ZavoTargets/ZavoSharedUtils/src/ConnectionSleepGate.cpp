#include "ZavoSharedUtils/ConnectionSleepGate.hpp"

#include "SourceTaggedLog.hpp"

namespace zavo {

ConnectionSleepGate::ConnectionSleepGate(std::shared_ptr<MonitorClock> clock, Duration maxSleepingWait)
    : clock_(clock ? std::move(clock) : systemMonitorClock()), maxSleepingWait_(maxSleepingWait) {}

void ConnectionSleepGate::beginNewTunnel() {
  std::lock_guard lock(mutex_);
  state_ = State::awake;
  condition_.notify_all();
}

bool ConnectionSleepGate::sleep() {
  std::lock_guard lock(mutex_);
  if (state_ != State::awake) return false;
  state_ = State::sleeping;  // nobody waits for the gate to close
  return true;
}

void ConnectionSleepGate::wake() {
  std::lock_guard lock(mutex_);
  if (state_ == State::cancelled) return;
  state_ = State::awake;
  condition_.notify_all();
}

void ConnectionSleepGate::cancel() {
  std::lock_guard lock(mutex_);
  state_ = State::cancelled;
  condition_.notify_all();
}

ConnectionSleepGate::WakeResult ConnectionSleepGate::waitUntilAwake() {
  std::unique_lock lock(mutex_);
  const State onEntry = state_;
  const Duration giveUpAt = clock_->now(dispatch::ClockKind::monotonic) + maxSleepingWait_;
  while (state_ == State::sleeping) {
    if (clock_->now(dispatch::ClockKind::monotonic) >= giveUpAt) {
      detail::logTagged(spdlog::level::err, "ZavoSharedUtils/ConnectionSleepGate", "waitUntilAwake",
                        "waitUntilAwake: still sleeping after the longest wait for a wake, giving up");
      return WakeResult::cancelled;
    }
    clock_->waitUntil(condition_, lock, dispatch::ClockKind::monotonic, giveUpAt);
  }
  if (state_ == State::cancelled) return WakeResult::cancelled;
  return onEntry == State::sleeping ? WakeResult::resumed : WakeResult::alreadyAwake;
}

ConnectionSleepGate::State ConnectionSleepGate::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace zavo
