#pragma once
// The one primitive behind every bounded wait of the provider: a shared
// holder that an asynchronous answer fills and a waiting thread reads, with a
// deadline kept on a dispatch scheduler (the real clock, or the test's
// virtual clock). The deadline is armed before the call that will answer, so
// time spent making the call counts. The first answer wins; an answer after
// the deadline changes nothing.
//
//   auto box = BoundedAnswer<plist::Value>::arm(clock, 1s);
//   link.getUserDefaults(key, [box](auto v) { if (v) box->answer(*v); else box->finish(); });
//   std::optional<plist::Value> v = box->wait();
#include <zavo/dispatch/scheduler.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace zavo {

template <class T>
class BoundedAnswer : public std::enable_shared_from_this<BoundedAnswer<T>> {
 public:
  // A wait on a virtual clock that nobody advances still ends after this
  // much real time (a stuck test, never a product path).
  static constexpr std::chrono::seconds kRealTimeBackstop{60};

  static std::shared_ptr<BoundedAnswer> arm(const std::shared_ptr<dispatch::Scheduler>& clock,
                                            dispatch::Duration timeout) {
    auto box = std::shared_ptr<BoundedAnswer>(new BoundedAnswer());
    std::weak_ptr<BoundedAnswer> weak = box;
    auto timer = clock->scheduleAfter(timeout, [weak] {
      if (auto b = weak.lock()) b->expire();
    });
    std::lock_guard lock(box->mutex_);
    box->timer_ = std::move(timer);
    return box;
  }

  // The answer, if it comes before the deadline.
  void answer(T value) {
    dispatch::Timer timer;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      value_ = std::move(value);
      done_ = true;
      timer = std::move(timer_);
    }
    cv_.notify_all();
    timer.cancel();
  }
  // The call ended without a value (the handler ran with none): the wait
  // ends at once with no value.
  void finish() {
    dispatch::Timer timer;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      timer = std::move(timer_);
    }
    cv_.notify_all();
    timer.cancel();
  }

  // Blocks until an answer, the end of the call or the deadline.
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kRealTimeBackstop, [&] { return done_ || expired_; })) expired_ = true;
    return value_;
  }

  bool timedOut() const {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  BoundedAnswer() = default;

  void expire() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      expired_ = true;
      done_ = true;
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool done_ = false;
  bool expired_ = false;
  dispatch::Timer timer_;
};

}  // namespace zavo
