#pragma once
// Resume-once continuations for turning callback-style calls into waits,
// and a gate that admits one operation at a time.
//
// A continuation here is the completion of a waiting task: a function that
// receives the task's Result. CheckedContinuation reports misuse (a second
// resume, or being dropped without any) in the log; SafeContinuation lets the
// first resume of any form through and ignores the rest silently, so that a
// reply, a time-out and a cancellation may race.
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ZavoSharedUtils/CancellationToken.hpp"
#include "ZavoSharedUtils/Result.hpp"
#include "ZavoSharedUtils/StringUtils.hpp"

namespace zavo {

template <class T, class E = std::exception_ptr>
class CheckedContinuation {
 public:
  using Completion = std::function<void(Result<T, E>)>;

  CheckedContinuation(std::string function, Completion completion)
      : function_(std::move(function)), completion_(std::move(completion)) {}
  CheckedContinuation(const CheckedContinuation&) = delete;
  CheckedContinuation& operator=(const CheckedContinuation&) = delete;
  ~CheckedContinuation() {
    if (completion_) spdlog::error("{}: continuation dropped without being resumed", function_);
  }

  void resume(Result<T, E> result) {
    Completion c;
    {
      std::lock_guard lock(mutex_);
      c = std::exchange(completion_, nullptr);
    }
    if (!c) {
      spdlog::error("{}: continuation resumed more than once", function_);
      return;
    }
    c(std::move(result));
  }

 private:
  std::mutex mutex_;
  std::string function_;
  Completion completion_;
};

// Copies share one continuation.
template <class T, class E = std::exception_ptr>
class SafeContinuation {
  struct Cell {
    std::mutex mutex;
    std::unique_ptr<CheckedContinuation<T, E>> wrapper;
  };

 public:
  explicit SafeContinuation(std::unique_ptr<CheckedContinuation<T, E>> continuation)
      : cell_(std::make_shared<Cell>()) {
    cell_->wrapper = std::move(continuation);
  }

  void resume(Result<T, E> result) const {
    std::unique_ptr<CheckedContinuation<T, E>> w;
    {
      std::lock_guard lock(cell_->mutex);
      w = std::move(cell_->wrapper);
    }
    if (w) w->resume(std::move(result));
  }
  void resumeReturning(T value) const { resume(Result<T, E>::success(std::move(value))); }
  void resumeThrowing(E error) const { resume(Result<T, E>::failure(std::move(error))); }
  // With the general error type, any exception object.
  template <class Ex, class EE = E>
    requires std::is_same_v<EE, std::exception_ptr> && std::is_base_of_v<std::exception, Ex>
  void resumeThrowing(const Ex& error) const {
    resumeThrowing(std::make_exception_ptr(error));
  }
  void resume() const
    requires std::is_same_v<T, Void>
  {
    resumeReturning(Void{});
  }

  // Whether a resume has gone through.
  bool isSpent() const {
    std::lock_guard lock(cell_->mutex);
    return !cell_->wrapper;
  }

 private:
  std::shared_ptr<Cell> cell_;
};

inline const char* const kCancellableTaskCancelled = "Cancellable task cancelled";

// Hands a fresh SafeContinuation to `operation`, which starts the
// callback-style work, and calls `completion` with the first resume. When
// `token` is cancelled first, completion gets StringError("Cancellable task
// cancelled") and later resumes are ignored. A token that is already
// cancelled completes the same way at once, without starting the operation:
// such a task must never be left waiting on work nobody will answer.
template <class T>
void withCancellableCheckedSafeThrowingContinuation(const CancellationToken& token,
                                                    std::function<void(SafeContinuation<T>)> operation,
                                                    std::function<void(Result<T>)> completion) {
  struct Shared {
    std::mutex mutex;
    std::optional<SafeContinuation<T>> holder;
    CancellationToken::Registration registration;
  };
  auto shared = std::make_shared<Shared>();
  auto cancelHandler = [shared] {
    std::optional<SafeContinuation<T>> c;
    {
      std::lock_guard lock(shared->mutex);
      c = shared->holder;
    }
    if (c) c->resumeThrowing(StringError(kCancellableTaskCancelled));
  };
  SafeContinuation<T> safe(std::make_unique<CheckedContinuation<T>>(
      "withCancellableCheckedSafeThrowingContinuation(operation:)",
      [shared, completion = std::move(completion)](Result<T> r) mutable {
        CancellationToken::Registration done;
        {
          std::lock_guard lock(shared->mutex);
          done = std::move(shared->registration);
          shared->holder.reset();
        }
        done.reset();
        completion(std::move(r));
      }));
  {
    std::lock_guard lock(shared->mutex);
    shared->holder = safe;
  }
  auto registration = token.onCancel(cancelHandler);
  {
    std::lock_guard lock(shared->mutex);
    if (shared->holder) shared->registration = std::move(registration);
  }
  if (token.isCancelled()) {
    safe.resumeThrowing(StringError(kCancellableTaskCancelled));
    return;
  }
  operation(safe);
}

// Admits one operation at a time; a refused attempt does not wait.
class SingleFlightGate {
 public:
  bool tryBegin() {
    std::lock_guard lock(lock_);
    if (isBusy_) return false;
    isBusy_ = true;
    return true;
  }
  void end() {
    std::lock_guard lock(lock_);
    isBusy_ = false;
  }
  bool isBusyForTesting() {
    std::lock_guard lock(lock_);
    return isBusy_;
  }

 private:
  std::mutex lock_;
  bool isBusy_ = false;
};

}  // namespace zavo
