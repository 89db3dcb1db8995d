#pragma once
// DispatchTimerPublisher: a publisher of ticks on a queue (or any scheduler):
// one at once on subscription, then one every interval, until the
// subscription is cancelled or released. A non-positive interval gives the
// first tick only.
#include <memory>
#include <mutex>

#include <zavo/combine/combine.hpp>
#include <zavo/dispatch/dispatch.hpp>

#include "ZavoSharedUtils/GlobalQueue.hpp"
#include "ZavoSharedUtils/Result.hpp"

namespace zavo {

class DispatchTimerPublisher : public combine::Publisher<Void> {
 public:
  DispatchTimerPublisher(double interval, std::shared_ptr<dispatch::Scheduler> queue)
      : combine::Publisher<Void>(subscribeFn(interval, queue)), interval(interval), queue(std::move(queue)) {}

  double interval;
  std::shared_ptr<dispatch::Scheduler> queue;

 private:
  struct TimerSubscription {
    std::mutex mutex;
    std::function<void(const Void&)> subscriber;
    dispatch::Timer first;
    dispatch::Timer timer;

    void tick() {
      std::function<void(const Void&)> s;
      {
        std::lock_guard lock(mutex);
        s = subscriber;
      }
      if (s) s(Void{});
    }
    void cancel() {
      dispatch::Timer a, b;
      std::function<void(const Void&)> s;
      std::lock_guard lock(mutex);
      a = std::move(first);
      b = std::move(timer);
      s = std::move(subscriber);
      subscriber = nullptr;
    }
  };

  static SubscribeFn subscribeFn(double interval, std::shared_ptr<dispatch::Scheduler> queue) {
    return [interval, queue](Receiver receiver) {
      auto sub = std::make_shared<TimerSubscription>();
      sub->subscriber = std::move(receiver);
      std::weak_ptr<TimerSubscription> weak = sub;
      auto tick = [weak] {
        if (auto s = weak.lock()) s->tick();
      };
      dispatch::Timer first = queue->scheduleAfter(dispatch::Duration::zero(), tick);
      dispatch::Timer timer;
      if (interval > 0) timer = queue->scheduleRepeating(durationFromSeconds(interval), tick);
      {
        std::lock_guard lock(sub->mutex);
        sub->first = std::move(first);
        sub->timer = std::move(timer);
      }
      return combine::AnyCancellable([sub] { sub->cancel(); });
    };
  }
};

}  // namespace zavo
