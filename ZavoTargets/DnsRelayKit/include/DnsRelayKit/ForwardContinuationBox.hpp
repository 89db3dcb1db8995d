#pragma once
// One forward's one-shot delivery: whichever of the submitting call, the
// engine and the caller's cancellation gets there first hands its outcome to
// the caller; everything later is dropped. Deliveries happen outside the
// box's lock.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "DnsRelayKit/DnsForwarder.hpp"

namespace zavo {

class ForwardContinuationBox {
 public:
  // `cancel` asks the engine to cancel request `id`; it must not keep the
  // forwarder alive.
  explicit ForwardContinuationBox(std::function<void(uint64_t)> cancel) : cancel_(std::move(cancel)) {}

  void install(DnsForwardCompletion continuation) {
    std::unique_lock<std::mutex> lock(lock_);
    if (pendingResult_ && !isDone_) {
      isDone_ = true;
      DnsForwardOutcome outcome = std::move(*pendingResult_);
      pendingResult_.reset();
      lock.unlock();
      continuation(std::move(outcome));
      return;
    }
    continuation_ = std::move(continuation);
  }

  void complete(DnsForwardOutcome outcome) {
    std::unique_lock<std::mutex> lock(lock_);
    if (isDone_) return;
    if (!continuation_) {
      if (!pendingResult_) pendingResult_ = std::move(outcome);
      return;
    }
    DnsForwardCompletion continuation = std::move(continuation_);
    continuation_ = nullptr;
    isDone_ = true;
    lock.unlock();
    continuation(std::move(outcome));
  }

  // The caller cancels: the engine is asked when the request id is known and
  // nothing was delivered yet; the caller gets the cancellation at once.
  void requestCancel() {
    uint64_t token;
    bool done;
    {
      std::lock_guard<std::mutex> lock(lock_);
      cancelRequested_ = true;
      token = token_;
      done = isDone_;
    }
    if (token != 0 && !done) cancel_(token);
    complete(DnsForwardCancelled{});
  }

  // The engine's request id is known: stores it and asks to cancel when the
  // caller already did.
  void setToken(uint64_t id) {
    bool cancelNow;
    {
      std::lock_guard<std::mutex> lock(lock_);
      token_ = id;
      cancelNow = cancelRequested_;
    }
    if (cancelNow) cancel_(id);
  }

  bool isDone() const {
    std::lock_guard<std::mutex> lock(lock_);
    return isDone_;
  }

 private:
  mutable std::mutex lock_;
  DnsForwardCompletion continuation_;
  std::optional<DnsForwardOutcome> pendingResult_;
  bool isDone_ = false;
  uint64_t token_ = 0;
  bool cancelRequested_ = false;
  std::function<void(uint64_t)> cancel_;
};

}  // namespace zavo
