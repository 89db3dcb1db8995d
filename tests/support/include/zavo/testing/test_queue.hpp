#pragma once
// One thread that runs the work handed to its executor in order, for tests
// that check on which thread a callback arrives.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zavo::testing {

class TestQueue {
 public:
  TestQueue() : thread_([this] { loop(); }) {}
  ~TestQueue() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::function<void(std::function<void()>)> executor() {
    return [this](std::function<void()> f) {
      {
        std::lock_guard l(m_);
        q_.push_back(std::move(f));
      }
      cv_.notify_all();
    };
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !q_.empty(); });
      if (q_.empty()) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      f();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace zavo::testing
