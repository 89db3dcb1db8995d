// Thread utilization: named threads report the start and end of their idle
// periods; each record publishes the busy share of every closed one-second
// bucket in whole percent. The worker loop registers as "tunnel-loop" and
// reports around its wait. Measuring is off until setActive(true).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zavo::rt {

class SingleThreadUtilization {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SingleThreadUtilization(int32_t id, Clock::time_point now = Clock::now());

  void reportIdleTimeStart(Clock::time_point now = Clock::now());
  void reportIdleTimeEnd(Clock::time_point now = Clock::now());
  // Takes effect at the next idle start.
  void setActive(bool on) { activeRequested_.store(on); }
  int32_t utilization() const { return utilization_.load(); }
  int32_t id() const { return id_; }

 private:
  void closeCurrentBucket(Clock::time_point t, bool idle);
  const int32_t id_;
  std::atomic<int32_t> utilization_{0};
  std::atomic<bool> activeRequested_{false};
  bool active_ = false;
  Clock::time_point bucketEnd_;
  std::chrono::nanoseconds idleTotal_{0};
  Clock::time_point idleStart_{};
};

class ThreadUtilization {
 public:
  static ThreadUtilization& instance();
  // The calling thread's record (created at its first registration; a later
  // registration renames its entry).
  SingleThreadUtilization* registerThread(const std::string& name);
  struct Entry {
    int32_t id;
    std::string name;
    SingleThreadUtilization* record;
  };
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex m_;
  int32_t nextId_ = 0;
  std::vector<std::pair<Entry, std::unique_ptr<SingleThreadUtilization>>> list_;
};

}  // namespace zavo::rt

extern "C" {
void* thread_utilization_register(const char* name);
void thread_utilization_report_idle_start(void* record);
void thread_utilization_report_idle_end(void* record);
}
