#include "reaper.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <spdlog/spdlog.h>

namespace zavo::xpc::detail {
namespace {

class Reaper {
 public:
  static Reaper& instance() {
    // The logging registry is made first so that it is destroyed after the
    // reaper, which joins threads that may still log.
    static Reaper* r = [] {
      spdlog::details::registry::instance();
      static Reaper reaper;
      return &reaper;
    }();
    return *r;
  }
  void adopt(std::thread t) {
    {
      std::lock_guard lk(mu_);
      pending_.push_back(std::move(t));
    }
    cv_.notify_one();
  }
  ~Reaper() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  Reaper() : thread_([this] { run(); }) {}
  void run() {
    // A thread takes its creator's name; this one lives as long as the process.
    pthread_setname_np(pthread_self(), "xpc-reaper");
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::thread t = std::move(pending_.front());
      pending_.pop_front();
      lk.unlock();
      if (t.joinable()) t.join();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::thread> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void reapLater(std::thread t) {
  if (t.joinable()) Reaper::instance().adopt(std::move(t));
}

}  // namespace zavo::xpc::detail
