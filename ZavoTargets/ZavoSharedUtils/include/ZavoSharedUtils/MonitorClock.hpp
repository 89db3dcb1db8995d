#pragma once
// MonitorClock: the clock of the blocking coordination objects (retry window,
// sleep gate). Deadlines are instants of a kernel clock, never wall-clock
// dates, so that setting the date back or forth does not change how long a
// wait lasts. Waits on a condition variable can only be timed on
// CLOCK_MONOTONIC, which stands still while the machine is suspended; the
// real clock therefore waits in short slices and re-reads the clock the
// deadline belongs to, so a boot-clock deadline is met at most one slice
// late after a resume.
#include <zavo/dispatch/clock.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace zavo {

class MonitorClock {
 public:
  virtual ~MonitorClock() = default;

  // The clock's current reading.
  virtual dispatch::Duration now(dispatch::ClockKind kind) const = 0;

  // Called with `lock` held (the lock `cv` belongs to). Releases it while
  // blocked and returns, holding it again, when `cv` is notified, when the
  // clock has reached `deadline`, or earlier (callers re-check their
  // conditions and the clock in a loop).
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, dispatch::ClockKind kind,
                         dispatch::Duration deadline) = 0;
};

// The kernel clocks; one wait blocks for at most kSlice of CLOCK_MONOTONIC.
class SystemMonitorClock final : public MonitorClock {
 public:
  static constexpr dispatch::Duration kSlice = std::chrono::milliseconds(500);

  dispatch::Duration now(dispatch::ClockKind kind) const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, dispatch::ClockKind kind,
                 dispatch::Duration deadline) override;
};

std::shared_ptr<MonitorClock> systemMonitorClock();

}  // namespace zavo
