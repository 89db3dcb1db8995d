#pragma once
// Bounds the wait for a reply of the privileged helper. The request and a
// timer on CLOCK_BOOTTIME (time that keeps counting through sleep) run side by
// side; whichever finishes first decides. When the timer wins, the connection
// is invalidated, which also ends the request's own reply handling, and the
// caller gets DaemonReplyTimeoutError. When the reply or the request's error
// comes first, the connection is left as it is.
#include <zavo/xpc/connection.hpp>
#include <zavo/xpc/error.hpp>
#include <zavo/xpc/unique_fd.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zavo {

struct DaemonReplyTimeoutError : std::exception {
  explicit DaemonReplyTimeoutError(double s);
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const DaemonReplyTimeoutError& o) const { return seconds == o.seconds; }

  const double seconds;  // the time-out that expired

 private:
  std::string description_;
};

namespace detail {

// Shared by the waiting caller and the request's completion: the first
// outcome is kept, later ones are dropped.
struct ReplyWaitState {
  ReplyWaitState();
  // Wakes the waiter once the outcome is set (under mu, with done).
  void signal();
  // Waits until an outcome is set or `seconds` pass on CLOCK_BOOTTIME.
  // True when the outcome came first.
  bool waitFor(double seconds);

  std::mutex mu;
  bool done = false;
  std::optional<xpc::Error> xpcError;  // thrown afresh by the waiter as xpc::XpcError
  std::exception_ptr error;
  xpc::UniqueFd event;
};

}  // namespace detail

// Handed to the request: call it with the result, or fail() with an error.
template <class T>
class ReplyCompletion {
 public:
  struct State : detail::ReplyWaitState {
    std::optional<T> value;
  };
  explicit ReplyCompletion(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void operator()(T value) const {
    {
      std::lock_guard lk(s_->mu);
      if (s_->done) return;
      s_->value.emplace(std::move(value));
      s_->done = true;
    }
    s_->signal();
  }
  void fail(std::exception_ptr e) const {
    {
      std::lock_guard lk(s_->mu);
      if (s_->done) return;
      s_->error = std::move(e);
      s_->done = true;
    }
    s_->signal();
  }
  void fail(const xpc::Error& e) const {
    {
      std::lock_guard lk(s_->mu);
      if (s_->done) return;
      s_->xpcError = e;
      s_->done = true;
    }
    s_->signal();
  }
  // Convenience for a remote call's reply handler.
  void operator()(const xpc::Result& r) const
    requires std::is_same_v<T, xpc::Value>
  {
    if (r) (*this)(r.value());
    else fail(r.error());
  }

 private:
  std::shared_ptr<State> s_;
};

// Runs `operation` and waits at most `seconds` for it to complete. Returns its
// value, rethrows its error, or invalidates `connection` and throws
// DaemonReplyTimeoutError{seconds}. Blocks the calling thread, which must not
// be the thread that delivers the completion.
template <class T>
T withDaemonXPCReplyTimeout(double seconds, xpc::Connection& connection,
                            const std::function<void(ReplyCompletion<T>)>& operation) {
  auto state = std::make_shared<typename ReplyCompletion<T>::State>();
  operation(ReplyCompletion<T>(state));
  if (!state->waitFor(seconds)) {
    connection.invalidate();
    throw DaemonReplyTimeoutError(seconds);
  }
  std::lock_guard lk(state->mu);
  if (state->xpcError) throw xpc::XpcError(*state->xpcError);
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->value);
}

}  // namespace zavo
