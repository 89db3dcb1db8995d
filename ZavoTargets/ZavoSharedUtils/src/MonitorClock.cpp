#include "ZavoSharedUtils/MonitorClock.hpp"

#include <algorithm>

namespace zavo {

dispatch::Duration SystemMonitorClock::now(dispatch::ClockKind kind) const { return dispatch::clockNow(kind); }

void SystemMonitorClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                   dispatch::ClockKind kind, dispatch::Duration deadline) {
  const dispatch::Duration left = deadline - now(kind);
  if (left <= dispatch::Duration::zero()) return;
  // wait_for measures on steady_clock (CLOCK_MONOTONIC): a date change does
  // not touch it; a suspend is caught up by the next slice.
  cv.wait_for(lock, std::min(left, kSlice));
}

std::shared_ptr<MonitorClock> systemMonitorClock() {
  static const auto clock = std::make_shared<SystemMonitorClock>();
  return clock;
}

}  // namespace zavo
