#pragma once
// Queue: work queues on threads. A serial queue runs one task at a time, in
// submission order, on its own thread; a concurrent queue runs up to `width`
// tasks at once. The main queue has no thread of its own: the process runs
// it with Queue::runMain() on the thread of its choice.
//
// Lifetime: queues are held by std::shared_ptr. Tasks already submitted run
// before the queue's threads end. A pending asyncAfter or timer does not keep
// a queue alive: when the last owner lets go, they are dropped, so a delayed
// task never runs after the object that owns the queue has gone.
#include <zavo/dispatch/scheduler.hpp>

#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace zavo::dispatch {

class Queue final : public Scheduler, public std::enable_shared_from_this<Queue> {
 public:
  static std::shared_ptr<Queue> serial(std::string label);
  // width 0: one thread per processor (at least 2).
  static std::shared_ptr<Queue> concurrent(std::string label, unsigned width = 0);

  // The process's main queue. Tasks wait until some thread calls runMain().
  static std::shared_ptr<Queue> main();
  // Runs the main queue on the calling thread until stopMain(); then returns
  // (tasks still queued stay queued for the next run). Only one thread may
  // run it at a time (std::logic_error otherwise).
  static void runMain();
  // Makes runMain() return after the task it is running; callable from any
  // thread, including a main-queue task. A stop requested while the main
  // queue is not running makes the next runMain() return at once.
  static void stopMain();

  ~Queue() override;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }

  void async(Task task);

  // Runs `f` on the queue and waits for its result (exceptions are passed
  // back). Called from the queue's own thread it runs `f` at once rather
  // than deadlock. Do not sync onto the main queue when nothing runs it.
  template <class F>
  std::invoke_result_t<F&> sync(F&& f) {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) return f();
    std::packaged_task<R()> work(std::forward<F>(f));
    auto result = work.get_future();
    async([&work] { work(); });
    return result.get();
  }

  // Runs the task once after `delay` on `clock`; cannot be cancelled (use
  // scheduleAfter for a cancellable timer).
  void asyncAfter(Duration delay, Task task, ClockKind clock = ClockKind::monotonic);

  // Scheduler
  Duration now(ClockKind clock = ClockKind::monotonic) const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void schedule(Task task) override { async(std::move(task)); }
  Timer scheduleAfter(Duration delay, Task task, ClockKind clock = ClockKind::monotonic) override;
  Timer scheduleRepeating(Duration interval, Task task, ClockKind clock = ClockKind::monotonic) override;
  // True on a thread that is running this queue's task (for the main queue:
  // inside runMain()).
  bool isCurrent() const override;
  Executor executor() override;

  struct Core;  // shared with the worker threads

 private:
  struct Private {};

 public:
  Queue(Private, std::string label, unsigned threads);

 private:
  Timer addTimer(Duration delay, Duration interval, Task task, ClockKind clock);

  std::string label_;
  std::shared_ptr<Core> core_;
};

}  // namespace zavo::dispatch
