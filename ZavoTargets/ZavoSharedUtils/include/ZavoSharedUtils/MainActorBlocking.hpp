#pragma once
// Bringing work to the main thread: the thread that runs the main queue
// (dispatch::Queue::runMain()), where user-interface state lives.
//
// runOnMain: fire and forget, without an extra hop when already there.
// runOnMainActorBlocking: runs work there and waits for its outcome, never
// longer than the time-out; work that has not started by then never runs.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <zavo/dispatch/dispatch.hpp>

#include "ZavoSharedUtils/GlobalQueue.hpp"
#include "ZavoSharedUtils/Result.hpp"

namespace zavo {

struct MainActorBlockingError : std::runtime_error {
  enum class Code { timedOut };
  explicit MainActorBlockingError(Code c = Code::timedOut) : std::runtime_error("timedOut"), code(c) {}
  static MainActorBlockingError timedOut() { return MainActorBlockingError(Code::timedOut); }
  Code code;
  bool operator==(const MainActorBlockingError& o) const { return code == o.code; }
};

// True on the thread that is running the main queue.
bool isMainThread();

// With `forceAsync` false on the main thread, runs `closure` before
// returning; otherwise queues it on the main queue and returns at once.
void runOnMain(bool forceAsync, std::function<void()> closure);

namespace detail {
template <class F>
using MainWorkValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Void, std::invoke_result_t<F&>>;

// The work's value (Void for work without one), or the error it raised.
template <class F>
Result<MainWorkValue<F>> runCapturing(F& work) {
  using T = MainWorkValue<F>;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      return Result<T>::success(Void{});
    } else {
      return Result<T>::success(work());
    }
  } catch (...) {
    return Result<T>::failure(std::current_exception());
  }
}
}  // namespace detail

// The work's outcome, or MainActorBlockingError::timedOut when the main
// thread did not finish it within `timeout` seconds. Never throws. Called on
// the main thread, runs the work in place whatever the time-out.
template <class F, class T = detail::MainWorkValue<F>>
Result<T> runOnMainActorBlocking(F work, double timeout) {
  if (isMainThread()) return detail::runCapturing(work);

  struct Shared {
    std::atomic<bool> cancelled{false};
    std::optional<Result<T>> slot;
    dispatch::Semaphore semaphore{0};
  };
  auto shared = std::make_shared<Shared>();
  dispatch::Queue::main()->async([shared, work = std::move(work)]() mutable {
    if (shared->cancelled.load()) return;
    shared->slot.emplace(detail::runCapturing(work));
    shared->semaphore.signal();
  });
  if (!shared->semaphore.wait(durationFromSeconds(timeout))) {
    shared->cancelled.store(true);
    return Result<T>::failure(std::make_exception_ptr(MainActorBlockingError::timedOut()));
  }
  if (!shared->slot) return Result<T>::failure(std::make_exception_ptr(MainActorBlockingError::timedOut()));
  return std::move(*shared->slot);
}

}  // namespace zavo

template <>
struct std::hash<zavo::MainActorBlockingError> {
  std::size_t operator()(const zavo::MainActorBlockingError& e) const noexcept {
    return std::hash<int>()(static_cast<int>(e.code));
  }
};
