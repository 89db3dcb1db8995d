#pragma once
// VirtualMonitorClock: a MonitorClock on a VirtualScheduler's clocks, for
// tests of code that blocks a thread until a deadline (the retry window, the
// sleep gate). The test thread moves time with advance()/suspend(); threads
// blocked in waitUntil() then wake and re-read the virtual clock. With
// waitForWaiters() the test knows that the thread under test is blocked
// before it moves time, so nothing depends on real timing.
//
// The monitors whose condition variables wait here must outlive the clock's
// last advance().
#include <ZavoSharedUtils/MonitorClock.hpp>
#include <zavo/dispatch/virtual_scheduler.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zavo::testing {

class VirtualMonitorClock final : public MonitorClock {
 public:
  explicit VirtualMonitorClock(std::shared_ptr<dispatch::VirtualScheduler> scheduler = dispatch::VirtualScheduler::create())
      : scheduler_(std::move(scheduler)) {}

  const std::shared_ptr<dispatch::VirtualScheduler>& scheduler() const { return scheduler_; }

  dispatch::Duration now(dispatch::ClockKind kind) const override { return scheduler_->now(kind); }

  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, dispatch::ClockKind kind,
                 dispatch::Duration deadline) override {
    std::list<Waiter>::iterator me;
    {
      std::lock_guard g(mutex_);
      // Read and register in one step: an advance either happened before
      // (and is seen here) or will find this waiter and notify it.
      if (scheduler_->now(kind) >= deadline) return;
      me = waiters_.insert(waiters_.end(), Waiter{&cv, lock.mutex()});
      ++generation_;
    }
    changed_.notify_all();
    // Real-time bound only as a safety net: a test that forgets to advance
    // fails instead of hanging.
    cv.wait_for(lock, std::chrono::seconds(20));
    {
      std::lock_guard g(mutex_);
      waiters_.erase(me);
    }
    changed_.notify_all();
  }

  // Moves the virtual clocks (running the scheduler's due callbacks on this
  // thread), then wakes every blocked waiter.
  void advance(dispatch::Duration by) {
    scheduler_->advance(by);
    wakeAll();
  }
  void suspend(dispatch::Duration by) {
    scheduler_->suspend(by);
    wakeAll();
  }

  // Waits (real time, bounded) until at least `count` threads are blocked in
  // waitUntil(); false on time-out.
  bool waitForWaiters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, timeout, [&] { return waiters_.size() >= count; });
  }
  // Waits until a thread has entered a new blocking wait since `generation()`
  // was read (e.g. a waiter that woke went back to sleep).
  std::size_t generation() const {
    std::lock_guard g(mutex_);
    return generation_;
  }
  bool waitForNewWait(std::size_t since, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, timeout, [&] { return generation_ > since && !waiters_.empty(); });
  }
  std::size_t waiterCount() const {
    std::lock_guard g(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
  };

  void wakeAll() {
    std::vector<Waiter> copy;
    {
      std::lock_guard g(mutex_);
      copy.assign(waiters_.begin(), waiters_.end());
    }
    for (const auto& w : copy) {
      // Under the waiter's own lock: it is either blocked (and is woken) or
      // has not yet read the clock (and sees the new time).
      std::lock_guard g(*w.mutex);
      w.cv->notify_all();
    }
  }

  std::shared_ptr<dispatch::VirtualScheduler> scheduler_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Waiter> waiters_;
  std::size_t generation_ = 0;
};

}  // namespace zavo::testing
