#pragma once
// SyncResult: hands one value from an asynchronous callback to a thread that
// blocks for it, with an optional time-out after which the waiter gets the
// default value.
//
// One object serves one request. Once a wait has timed out the request is
// over: a value set later is dropped and every later wait answers the default
// at once, so a late answer can never be taken for the answer to another
// request. A value that did arrive stays readable by later waits.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

namespace zavo {

template <class T>
class SyncResult {
 public:
  explicit SyncResult(T defaultValue) : value_(defaultValue), defaultValue_(std::move(defaultValue)) {}
  // For types with an empty value (an optional, for example).
  SyncResult()
    requires std::is_default_constructible_v<T>
      : SyncResult(T{}) {}

  void setValue(T value) {
    {
      std::lock_guard lock(mutex_);
      if (expired_) return;
      value_ = std::move(value);
      hasValue_ = true;
    }
    cv_.notify_all();
  }

  // Without a time-out, waits until a value is set. With one, the seconds
  // are truncated to whole milliseconds (0.0004 s does not wait at all).
  T getValue(std::optional<double> timeoutSecs = std::nullopt) {
    std::unique_lock lock(mutex_);
    if (!timeoutSecs) {
      cv_.wait(lock, [&] { return hasValue_ || expired_; });
      return hasValue_ ? value_ : defaultValue_;
    }
    const double ms = std::trunc(*timeoutSecs * 1000.0);
    const auto wait = std::chrono::milliseconds(
        !(ms > 0) ? 0 : ms >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                         : static_cast<int64_t>(ms));
    if (!cv_.wait_for(lock, wait, [&] { return hasValue_ || expired_; })) expired_ = true;
    return hasValue_ ? value_ : defaultValue_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  T value_;
  const T defaultValue_;
  bool hasValue_ = false;
  bool expired_ = false;
};

}  // namespace zavo
