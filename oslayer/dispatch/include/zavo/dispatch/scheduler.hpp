#pragma once
// Scheduler: what timed code needs from the place it runs. The real queues
// (Queue) and the test clock (VirtualScheduler) both implement it, so that
// debounce, retry windows and timers take either.
#include <zavo/dispatch/clock.hpp>
#include <zavo/dispatch/timer.hpp>

namespace zavo::dispatch {

class Scheduler : public WallClock {
 public:
  // The scheduler's reading of a clock (virtual time on a VirtualScheduler).
  virtual Duration now(ClockKind clock = ClockKind::monotonic) const = 0;

  // Runs the task soon, in submission order on a serial scheduler.
  virtual void schedule(Task task) = 0;

  // Runs the task once after `delay` has passed on `clock`.
  virtual Timer scheduleAfter(Duration delay, Task task, ClockKind clock = ClockKind::monotonic) = 0;

  // Runs the task every `interval` (> 0) on `clock`, the first time after
  // one interval. Deadlines do not drift: they are start + n * interval. When
  // the scheduler falls behind by whole intervals (a suspended machine on
  // the boot clock, a busy queue) the missed runs collapse into one.
  virtual Timer scheduleRepeating(Duration interval, Task task, ClockKind clock = ClockKind::monotonic) = 0;

  // True on the thread that is running this scheduler's work right now.
  virtual bool isCurrent() const = 0;

  // "Run this callback there" as a plain function; it keeps the scheduler
  // alive for as long as it exists.
  virtual Executor executor() = 0;
};

}  // namespace zavo::dispatch
