// A virtual clock for the telemetry manager: time moves only when the test
// advances it, and each advance lets the upload thread run one pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "telemetry/telemetry_mgr.hpp"

namespace zavo::test {

class FakeTelemetryClock final : public zavo::zavolib::TelemetryClock {
 public:
  explicit FakeTelemetryClock(uint32_t start = 1000) : now_(start) {}

  uint32_t monotonicSeconds() override { return now_.load(); }

  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t seconds,
               const std::function<bool()>& stop) override {
    const uint32_t until = now_.load() + seconds;
    {
      std::lock_guard<std::mutex> l(waitsMutex_);
      ++waits_;
    }
    waitsCv_.notify_all();
    cv.wait(lock, [&] { return stop() || now_.load() >= until; });
  }

  // Moves time on under the manager's mutex and wakes its upload thread.
  void advance(zavo::zavolib::TelemetryMgr& mgr, std::mutex& mgrMutex, uint32_t seconds) {
    {
      std::lock_guard<std::mutex> l(mgrMutex);
      now_ += seconds;
    }
    mgr.wakeupCondition().notify_all();
  }

  // Waits (bounded) until the upload thread has begun its n-th wait, that is,
  // has finished the pass before it.
  bool waitForWaits(size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> l(waitsMutex_);
    return waitsCv_.wait_for(l, timeout, [&] { return waits_ >= n; });
  }
  size_t waits() {
    std::lock_guard<std::mutex> l(waitsMutex_);
    return waits_;
  }

 private:
  std::atomic<uint32_t> now_;
  std::mutex waitsMutex_;
  std::condition_variable waitsCv_;
  size_t waits_ = 0;
};

}  // namespace zavo::test
