#pragma once
// Publisher<T>: a source of values of type T that others subscribe to, and
// the operators that derive one publisher from another.
//
// Threading. Values may be sent from any thread. Each subscriber receives a
// subject's values one at a time, in the order the subject took them, and a
// sink's callback never runs on two threads at once. No lock is held while a
// callback runs, so a callback may send, subscribe or cancel (its own
// subscription included) without deadlock; a value sent from inside a
// callback is delivered after that callback returns. When another thread is
// already delivering to a subscriber, a send queues the value there and
// returns; the delivering thread (a sender, or a thread inside sink() getting
// the current value) also delivers what others queue meanwhile. cancel()
// waits for a callback running on another thread, so two callbacks must not
// cancel each other's subscriptions from two threads at once. Callbacks
// should not throw (an exception reaches the sender).
// The functions given to map and removeDuplicates may run on several threads
// (after merge or receive on a concurrent queue) and must be safe for that.
#include <zavo/combine/cancellable.hpp>
#include <zavo/dispatch/scheduler.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zavo::combine {

using dispatch::Duration;

namespace detail {

// Delivers values to one receiver one at a time and in push order, never
// under a lock: whichever thread finds it idle drains the queue.
template <class T>
class Serializer {
 public:
  using Receiver = std::function<void(const T&)>;

  explicit Serializer(Receiver down) : down_(std::make_shared<Receiver>(std::move(down))) {}

  // Cheap; may be called under the caller's lock so that values from one
  // source keep that source's order.
  void push(const T& value) {
    std::lock_guard lock(mutex_);
    if (down_) queue_.push_back(value);
  }

  // Call with no lock held.
  void drain() {
    std::unique_lock lock(mutex_);
    if (draining_) return;  // that thread (maybe this one, further up) delivers it
    draining_ = true;
    drainer_ = std::this_thread::get_id();
    struct Idle {
      Serializer& s;
      std::unique_lock<std::mutex>& lock;
      ~Idle() {
        if (!lock.owns_lock()) lock.lock();
        s.draining_ = false;
        s.drainer_ = {};
        s.idle_.notify_all();
      }
    } idle{*this, lock};
    while (down_ && !queue_.empty()) {
      T value = std::move(queue_.front());
      queue_.pop_front();
      auto down = down_;  // keeps the receiver alive through a cancel from inside it
      lock.unlock();
      (*down)(value);
      down.reset();
      lock.lock();
    }
  }

  // Stops delivery and releases the receiver. With `wait`, also waits until
  // a delivery under way on another thread has returned.
  void close(bool wait) {
    std::shared_ptr<Receiver> down;
    std::deque<T> dropped;
    {
      std::unique_lock lock(mutex_);
      down = std::move(down_);
      down_.reset();
      dropped.swap(queue_);
      // Waiting for the callback that is running (on another thread) is what
      // makes it safe to free what the callback uses right after cancel().
      if (wait && draining_ && drainer_ != std::this_thread::get_id())
        idle_.wait(lock, [&] { return !draining_; });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::shared_ptr<Receiver> down_;
  std::deque<T> queue_;
  bool draining_ = false;
  std::thread::id drainer_;
};

inline std::function<void()> cancelAll(std::vector<AnyCancellable> cancellables) {
  auto shared = std::make_shared<std::vector<AnyCancellable>>(std::move(cancellables));
  return [shared] {
    for (auto& c : *shared) c.cancel();
  };
}

}  // namespace detail

template <class T>
class Publisher;

template <class... Ts>
Publisher<std::tuple<Ts...>> combineLatest(const Publisher<Ts>&... publishers);

template <class T>
class Publisher {
 public:
  using Output = T;
  using Receiver = std::function<void(const T&)>;
  // Attaches a receiver and returns what detaches it.
  using SubscribeFn = std::function<AnyCancellable(Receiver)>;

  explicit Publisher(SubscribeFn subscribe) : subscribe_(std::move(subscribe)) {}

  // Low level: attaches `receiver` as it is (no serialization of its own).
  // Most code wants sink().
  AnyCancellable subscribe(Receiver receiver) const { return subscribe_(std::move(receiver)); }

  // Calls `receiveValue` with every value (a current-value subject's value
  // first, before sink returns) until the result is cancelled or destroyed.
  AnyCancellable sink(std::function<void(const T&)> receiveValue) const {
    auto out = std::make_shared<detail::Serializer<T>>(std::move(receiveValue));
    auto upstream = std::make_shared<AnyCancellable>(subscribe_([out](const T& value) {
      out->push(value);
      out->drain();
    }));
    return AnyCancellable([out, upstream] {
      out->close(true);
      upstream->cancel();
    });
  }

  // Values transformed by `transform`.
  template <class F>
  auto map(F transform) const -> Publisher<std::decay_t<std::invoke_result_t<const F&, const T&>>> {
    using U = std::decay_t<std::invoke_result_t<const F&, const T&>>;
    return Publisher<U>([up = subscribe_, transform](typename Publisher<U>::Receiver down) {
      return up([transform, down = std::move(down)](const T& value) { down(transform(value)); });
    });
  }

  // Drops a value equal (by `equal`) to the one passed on before it.
  template <class Eq = std::equal_to<T>>
  Publisher removeDuplicates(Eq equal = Eq{}) const {
    return Publisher([up = subscribe_, equal](Receiver down) {
      struct Last {
        std::mutex mutex;
        std::optional<T> value;
      };
      auto last = std::make_shared<Last>();
      return up([last, equal, down = std::move(down)](const T& value) {
        {
          std::lock_guard lock(last->mutex);
          if (last->value && equal(*last->value, value)) return;
          last->value = value;
        }
        down(value);
      });
    });
  }

  // Passes a value on once `dueTime` has gone by on `scheduler`'s monotonic
  // clock without a newer one; delivers on the scheduler.
  Publisher debounce(Duration dueTime, std::shared_ptr<dispatch::Scheduler> scheduler) const {
    return Publisher([up = subscribe_, dueTime, scheduler](Receiver down) {
      struct State {
        std::mutex mutex;
        std::optional<T> pending;
        std::uint64_t generation = 0;
        dispatch::Timer timer;
        bool cancelled = false;
      };
      auto state = std::make_shared<State>();
      auto upstream = std::make_shared<AnyCancellable>(
          up([weak = std::weak_ptr<State>(state), dueTime, scheduler, down = std::move(down)](const T& value) {
            auto s = weak.lock();
            if (!s) return;
            dispatch::Timer previous;
            std::lock_guard lock(s->mutex);
            if (s->cancelled) return;
            s->pending = value;
            const auto generation = ++s->generation;
            previous = std::move(s->timer);
            s->timer = scheduler->scheduleAfter(dueTime, [weak, generation, down] {
              auto s = weak.lock();
              if (!s) return;
              std::optional<T> out;
              {
                std::lock_guard lock(s->mutex);
                if (s->cancelled || generation != s->generation || !s->pending) return;
                out.swap(s->pending);
              }
              down(*out);
            });
            // `previous` is cancelled as the lock is released (declared first,
            // destroyed last).
          }));
      return AnyCancellable([state, upstream] {
        upstream->cancel();
        dispatch::Timer timer;
        {
          std::lock_guard lock(state->mutex);
          state->cancelled = true;
          timer = std::move(state->timer);
        }
      });
    });
  }

  // Delivers each value through `executor` (a queue's executor(), ...).
  Publisher receive(dispatch::Executor executor) const {
    return Publisher([up = subscribe_, executor = std::move(executor)](Receiver down) {
      auto alive = std::make_shared<std::atomic<bool>>(true);
      auto upstream = std::make_shared<AnyCancellable>(up([alive, executor, down = std::move(down)](const T& value) {
        executor([alive, down, value] {
          if (alive->load()) down(value);
        });
      }));
      return AnyCancellable([alive, upstream] {
        alive->store(false);
        upstream->cancel();
      });
    });
  }
  Publisher receive(const std::shared_ptr<dispatch::Scheduler>& scheduler) const {
    return receive(scheduler->executor());
  }

  // Values of this publisher and of `other`, as they come.
  Publisher merge(const Publisher& other) const {
    return Publisher([a = subscribe_, b = other.subscribe_](Receiver down) {
      std::vector<AnyCancellable> both;
      both.push_back(a(down));
      both.push_back(b(down));
      return AnyCancellable(detail::cancelAll(std::move(both)));
    });
  }

  // Pairs of the latest values of both, once both have one.
  template <class U>
  Publisher<std::tuple<T, U>> combineLatest(const Publisher<U>& other) const {
    return combine::combineLatest(*this, other);
  }

  Publisher eraseToAnyPublisher() const { return *this; }

 private:
  SubscribeFn subscribe_;
};

// Values of all the publishers, as they come.
template <class T, class... Rest>
Publisher<T> merge(const Publisher<T>& first, const Rest&... rest) {
  Publisher<T> out = first;
  ((out = out.merge(rest)), ...);
  return out;
}

// Tuples of the latest value of each publisher, once each has sent one.
// Values leave in the order they were combined, so the last tuple delivered
// always holds the latest value of every source.
template <class... Ts>
Publisher<std::tuple<Ts...>> combineLatest(const Publisher<Ts>&... publishers) {
  using Out = std::tuple<Ts...>;
  return Publisher<Out>([publishers...](typename Publisher<Out>::Receiver down) {
    struct State {
      std::mutex mutex;
      std::tuple<std::optional<Ts>...> latest;
      std::shared_ptr<detail::Serializer<Out>> out;
    };
    auto state = std::make_shared<State>();
    state->out = std::make_shared<detail::Serializer<Out>>(std::move(down));
    std::vector<AnyCancellable> sources;
    auto attach = [&]<std::size_t... I>(std::index_sequence<I...>) {
      (sources.push_back(std::get<I>(std::tie(publishers...)).subscribe([state](const auto& value) {
        {
          std::lock_guard lock(state->mutex);
          std::get<I>(state->latest) = value;
          std::apply([&](const auto&... v) {
            if ((v.has_value() && ...)) state->out->push(Out(*v...));
          }, state->latest);
        }
        state->out->drain();
      })), ...);
    };
    attach(std::index_sequence_for<Ts...>{});
    auto cancelSources = detail::cancelAll(std::move(sources));
    return AnyCancellable([state, cancelSources] {
      cancelSources();
      state->out->close(false);
    });
  });
}

}  // namespace zavo::combine
