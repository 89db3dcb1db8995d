#pragma once
// TimedSequence: ticks on a clock. Each iterator's first next() answers at
// once; every later one answers an interval after it was asked (the period
// runs from each request, so no ticks pile up while the consumer is busy).
// Cancelling the waiting task ends the iterator: that next() and every later
// one answer no tick.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <zavo/dispatch/dispatch.hpp>

#include "ZavoSharedUtils/CancellationToken.hpp"
#include "ZavoSharedUtils/Result.hpp"

namespace zavo {

class TimedSequence {
 public:
  using Completion = std::function<void(std::optional<Void>)>;

  TimedSequence(dispatch::Duration interval, std::shared_ptr<dispatch::Scheduler> clock,
                dispatch::ClockKind clockKind = dispatch::ClockKind::monotonic)
      : interval_(interval), clock_(std::move(clock)), kind_(clockKind) {}

  class Iterator {
   public:
    Iterator(dispatch::Duration interval, std::shared_ptr<dispatch::Scheduler> clock, dispatch::ClockKind kind)
        : state_(std::make_shared<State>(interval, std::move(clock), kind)) {}

    // One request at a time: the completion runs once, with a tick or none.
    void next(const CancellationToken& token, Completion completion) const;

   private:
    struct State {
      State(dispatch::Duration i, std::shared_ptr<dispatch::Scheduler> c, dispatch::ClockKind k)
          : interval(i), clock(std::move(c)), kind(k) {}
      std::mutex mutex;
      dispatch::Duration interval;
      std::shared_ptr<dispatch::Scheduler> clock;
      dispatch::ClockKind kind;
      bool isFirst = true;
      bool ended = false;
    };
    std::shared_ptr<State> state_;
  };

  Iterator makeAsyncIterator() const { return Iterator(interval_, clock_, kind_); }

 private:
  dispatch::Duration interval_;
  std::shared_ptr<dispatch::Scheduler> clock_;
  dispatch::ClockKind kind_;
};

inline void TimedSequence::Iterator::next(const CancellationToken& token, Completion completion) const {
  auto state = state_;
  {
    std::unique_lock lock(state->mutex);
    if (state->ended) {
      lock.unlock();
      completion(std::nullopt);
      return;
    }
    if (state->isFirst) {
      state->isFirst = false;
      lock.unlock();
      completion(Void{});
      return;
    }
  }
  // The request: the first of the timer and the cancellation answers it.
  struct Request {
    std::mutex mutex;
    Completion completion;
    dispatch::Timer timer;
    CancellationToken::Registration registration;
  };
  auto request = std::make_shared<Request>();
  request->completion = std::move(completion);
  auto answer = [state, request](bool cancelled) {
    Completion c;
    dispatch::Timer timer;
    CancellationToken::Registration registration;
    {
      std::lock_guard lock(request->mutex);
      c = std::exchange(request->completion, nullptr);
      timer = std::move(request->timer);
      registration = std::move(request->registration);
    }
    if (!c) return;
    if (cancelled) {
      std::lock_guard lock(state->mutex);
      state->ended = true;
    }
    timer.cancel();
    registration.reset();
    c(cancelled ? std::nullopt : std::optional<Void>(Void{}));
  };
  auto registration = token.onCancel([answer] { answer(true); });
  auto timer = state->clock->scheduleAfter(state->interval, [answer] { answer(false); }, state->kind);
  std::lock_guard lock(request->mutex);
  if (request->completion) {
    request->timer = std::move(timer);
    request->registration = std::move(registration);
  }
}

}  // namespace zavo
