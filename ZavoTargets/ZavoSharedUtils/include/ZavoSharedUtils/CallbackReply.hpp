#pragma once
// withCallbackReply: waits for a callback-style reply with a time-out that
// yields a fallback value. Exactly one of three outcomes completes the call:
// the first reply, the time-out (the fallback, not an error) or the
// cancellation of the waiting task (CancellationError). Later ones are
// dropped. A task cancelled before the call starts completes at once; the
// body is then never called and no time-out is armed.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ZavoSharedUtils/CancellationToken.hpp"
#include "ZavoSharedUtils/GlobalQueue.hpp"
#include "ZavoSharedUtils/Result.hpp"

namespace zavo {

namespace detail {

template <class T>
class CallbackReplyWithTimeout {
 public:
  using Handle = std::function<void(Result<T>)>;

  // False when an early outcome has already completed the call (delivered
  // to `handle` here).
  bool install(Handle handle) {
    std::unique_lock lock(lock_);
    if (early_) {
      auto outcome = std::move(*early_);
      early_.reset();
      lock.unlock();
      handle(std::move(outcome));
      return false;
    }
    continuation_ = std::move(handle);
    return true;
  }

  void finish(Result<T> outcome) {
    Handle handle;
    {
      std::lock_guard lock(lock_);
      if (finished_) return;
      finished_ = true;
      if (!continuation_) {
        early_.emplace(std::move(outcome));
        return;
      }
      handle = std::exchange(continuation_, nullptr);
    }
    handle(std::move(outcome));
  }

  void reply(T value) { finish(Result<T>::success(std::move(value))); }
  void timeout(T value) { finish(Result<T>::success(std::move(value))); }
  void cancel() { finish(Result<T>::failure(std::make_exception_ptr(CancellationError()))); }

 private:
  std::mutex lock_;
  Handle continuation_;
  std::optional<Result<T>> early_;
  bool finished_ = false;
};

}  // namespace detail

// `body` is called once, synchronously, with the reply function; it may
// keep it and call it later from any thread, any number of times. The
// time-out runs on `timeoutScheduler` (default: the global queue).
template <class T>
void withCallbackReply(const CancellationToken& token, double timeout, T fallback,
                       std::function<void(std::function<void(T)>)> body, std::function<void(Result<T>)> completion,
                       std::shared_ptr<dispatch::Scheduler> timeoutScheduler = nullptr) {
  using State = detail::CallbackReplyWithTimeout<T>;
  auto state = std::make_shared<State>();
  // The cancellation handler stays registered until the call completes.
  auto registration = std::make_shared<std::pair<std::mutex, CancellationToken::Registration>>();
  {
    auto r = token.onCancel([state] { state->cancel(); });
    std::lock_guard lock(registration->first);
    registration->second = std::move(r);
  }
  auto handle = [registration, completion = std::move(completion)](Result<T> r) {
    CancellationToken::Registration done;
    {
      std::lock_guard lock(registration->first);
      done = std::move(registration->second);
    }
    done.reset();
    completion(std::move(r));
  };
  if (!state->install(std::move(handle))) return;
  if (!timeoutScheduler) timeoutScheduler = globalDefaultQueue();
  timeoutScheduler
      ->scheduleAfter(durationFromSeconds(timeout), [state, fallback = std::move(fallback)] { state->timeout(fallback); })
      .detach();
  body([state](T value) { state->reply(std::move(value)); });
}

}  // namespace zavo
