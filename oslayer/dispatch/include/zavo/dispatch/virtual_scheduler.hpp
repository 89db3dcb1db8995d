#pragma once
// VirtualScheduler: a Scheduler on virtual time, for tests. Nothing runs on
// its own: the test moves time with advance() and every task and timer that
// falls due runs on the test's thread, in deadline order, including timers
// that callbacks schedule on the way. A 30-minute timer fires without waiting.
//
//   auto clock = VirtualScheduler::create();
//   int n = 0;
//   auto t = clock->scheduleRepeating(1s, [&] { ++n; });
//   clock->advance(30min);  // n == 1800
#include <zavo/dispatch/scheduler.hpp>

#include <cstddef>
#include <memory>

namespace zavo::dispatch {

class VirtualScheduler final : public Scheduler, public std::enable_shared_from_this<VirtualScheduler> {
 public:
  // Both virtual kernel clocks start at one hour; the wall clock at `wallStart`.
  static std::shared_ptr<VirtualScheduler> create(
      std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)));

  // Moves all clocks forward by `by`, running what falls due on the way.
  // std::logic_error when called from one of its own callbacks.
  void advance(Duration by);
  // The machine sleeps for `by`: nothing runs, the boot clock and the wall
  // clock move, the monotonic clock stands still. On waking, boot-clock
  // timers that fell due run once each (a repeating one once, then on its
  // grid again), as the real timers do.
  void suspend(Duration by);
  // Runs the tasks queued with schedule() (and what they queue) without
  // moving time.
  void runPending();
  // Sets the wall clock (forwards or backwards); no timer fires for it.
  void setWallClock(std::chrono::system_clock::time_point t);

  // Armed timers and queued tasks.
  std::size_t pendingTimers() const;
  std::size_t pendingTasks() const;

  // Scheduler
  Duration now(ClockKind clock = ClockKind::monotonic) const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void schedule(Task task) override;
  Timer scheduleAfter(Duration delay, Task task, ClockKind clock = ClockKind::monotonic) override;
  Timer scheduleRepeating(Duration interval, Task task, ClockKind clock = ClockKind::monotonic) override;
  // True inside a callback that advance()/runPending() is running.
  bool isCurrent() const override;
  Executor executor() override;

  struct State;

 private:
  struct Private {};

 public:
  VirtualScheduler(Private, std::chrono::system_clock::time_point wallStart);

 private:
  void run(Duration by);
  Timer addTimer(Duration delay, Duration interval, Task task, ClockKind clock);

  std::shared_ptr<State> state_;
};

}  // namespace zavo::dispatch
