#pragma once
// DebouncedLatestTrigger: turns a stream of values into runs of an
// asynchronous action, one run at a time. Values lose consecutive repeats,
// are debounced on a scheduler and filtered by a predicate; a value that
// passes while a run is in flight becomes the one pending value (a newer one
// replaces it) and runs when the current run completes, if the predicate
// still accepts it then.
//
// The pipeline and every completion hold the trigger weakly: when its owner
// lets go, the pipeline stops and later completions do nothing.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <zavo/combine/combine.hpp>
#include <zavo/dispatch/dispatch.hpp>

#include "ZavoSharedUtils/GlobalQueue.hpp"

namespace zavo {

template <class Value>
class DebouncedLatestTrigger : public std::enable_shared_from_this<DebouncedLatestTrigger<Value>> {
 public:
  using Predicate = std::function<bool(const Value&)>;
  using Action = std::function<void(const Value&, std::function<void()> completion)>;

  static std::shared_ptr<DebouncedLatestTrigger> create() { return std::make_shared<DebouncedLatestTrigger>(); }

  // Replaces the pipeline and the three callbacks; a run in flight and a
  // pending value stay. Call before values flow.
  void start(const combine::Publisher<Value>& publisher, double debounceInterval,
             std::shared_ptr<dispatch::Scheduler> scheduler, Predicate shouldTrigger,
             std::function<void()> onSkippedInFlight, Action action) {
    {
      std::lock_guard lock(stateLock_);
      shouldTrigger_ = std::move(shouldTrigger);
      onSkippedInFlight_ = std::move(onSkippedInFlight);
      action_ = std::move(action);
    }
    std::weak_ptr<DebouncedLatestTrigger> weak = this->weak_from_this();
    auto token = publisher.removeDuplicates()
                     .debounce(durationFromSeconds(debounceInterval), std::move(scheduler))
                     .sink([weak](const Value& value) {
                       if (auto self = weak.lock()) self->handle(value);
                     });
    combine::AnyCancellable previous;
    {
      std::lock_guard lock(stateLock_);
      previous = std::exchange(cancellable_, std::move(token));
    }
  }

  // For tests: (isBusy, pendingValue).
  std::pair<bool, std::optional<Value>> stateForTesting() {
    std::lock_guard lock(stateLock_);
    return {isBusy_, pendingValue_};
  }

 private:
  void handle(const Value& value) {
    Predicate shouldTrigger;
    std::function<void()> skipped;
    {
      std::lock_guard lock(stateLock_);
      shouldTrigger = shouldTrigger_;
      skipped = onSkippedInFlight_;
    }
    if (!shouldTrigger || !shouldTrigger(value)) return;
    {
      std::unique_lock lock(stateLock_);
      if (isBusy_) {
        pendingValue_ = value;
        lock.unlock();
        if (skipped) skipped();
        return;
      }
      isBusy_ = true;
    }
    run(value);
  }

  void run(const Value& value) {
    Action action;
    {
      std::lock_guard lock(stateLock_);
      action = action_;
    }
    if (!action) return;  // stays busy: nothing will complete
    std::weak_ptr<DebouncedLatestTrigger> weak = this->weak_from_this();
    auto once = std::make_shared<std::once_flag>();
    action(value, [weak, once] {
      // A completion called twice must not end a later run.
      std::call_once(*once, [&] {
        if (auto self = weak.lock()) self->complete();
      });
    });
  }

  void complete() {
    while (true) {
      std::optional<Value> next;
      Predicate shouldTrigger;
      {
        std::lock_guard lock(stateLock_);
        if (!pendingValue_) {
          isBusy_ = false;
          return;
        }
        next = std::move(pendingValue_);
        pendingValue_.reset();
        shouldTrigger = shouldTrigger_;
      }
      if (shouldTrigger && shouldTrigger(*next)) {
        run(*next);
        return;
      }
    }
  }

  std::mutex stateLock_;
  bool isBusy_ = false;
  std::optional<Value> pendingValue_;
  combine::AnyCancellable cancellable_;
  Predicate shouldTrigger_;
  std::function<void()> onSkippedInFlight_;
  Action action_;
};

}  // namespace zavo
