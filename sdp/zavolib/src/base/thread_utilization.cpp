#include "base/thread_utilization.hpp"

namespace zavo::rt {

namespace {
thread_local SingleThreadUtilization* t_record = nullptr;
constexpr auto kSecond = std::chrono::seconds(1);
}  // namespace

SingleThreadUtilization::SingleThreadUtilization(int32_t id, Clock::time_point now) : id_(id), bucketEnd_(now + kSecond) {}

void SingleThreadUtilization::closeCurrentBucket(Clock::time_point t, bool idle) {
  if (t < bucketEnd_) return;
  if (idle) idleTotal_ += bucketEnd_ - idleStart_;
  const int64_t idleUs = std::chrono::duration_cast<std::chrono::nanoseconds>(idleTotal_).count() / 1000;
  utilization_.store(static_cast<int32_t>((100000000 - 100 * idleUs) / 1000000));
  // The bucket of the same one-second grid that holds t.
  const auto late = t - bucketEnd_;
  const auto skip = std::chrono::duration_cast<std::chrono::seconds>(late);
  const Clock::time_point start = bucketEnd_ + skip;
  bucketEnd_ = start + kSecond;
  idleStart_ = start;
  idleTotal_ = std::chrono::nanoseconds(0);
}

void SingleThreadUtilization::reportIdleTimeStart(Clock::time_point now) {
  const bool want = activeRequested_.load();
  if (want != active_) {
    if (!want) {
      utilization_.store(0);
    } else {
      bucketEnd_ = now + kSecond;
      idleTotal_ = std::chrono::nanoseconds(0);
      idleStart_ = Clock::time_point{};
    }
    active_ = want;
  }
  if (!active_) return;
  closeCurrentBucket(now, false);
  idleStart_ = now;
}

void SingleThreadUtilization::reportIdleTimeEnd(Clock::time_point now) {
  if (!active_) return;
  closeCurrentBucket(now, true);
  idleTotal_ += now - idleStart_;
}

ThreadUtilization& ThreadUtilization::instance() {
  static ThreadUtilization registry;
  return registry;
}

SingleThreadUtilization* ThreadUtilization::registerThread(const std::string& name) {
  std::lock_guard<std::mutex> l(m_);
  if (t_record != nullptr) {
    for (auto& [e, rec] : list_)
      if (rec.get() == t_record) e.name = name;
    return t_record;
  }
  auto rec = std::make_unique<SingleThreadUtilization>(nextId_);
  t_record = rec.get();
  list_.push_back({Entry{nextId_, name, rec.get()}, std::move(rec)});
  ++nextId_;
  return t_record;
}

std::vector<ThreadUtilization::Entry> ThreadUtilization::entries() const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<Entry> out;
  for (const auto& [e, rec] : list_) out.push_back(e);
  return out;
}

}  // namespace zavo::rt

extern "C" {
void* thread_utilization_register(const char* name) {
  return zavo::rt::ThreadUtilization::instance().registerThread(name != nullptr ? name : "");
}
void thread_utilization_report_idle_start(void* r) {
  if (r != nullptr) static_cast<zavo::rt::SingleThreadUtilization*>(r)->reportIdleTimeStart();
}
void thread_utilization_report_idle_end(void* r) {
  if (r != nullptr) static_cast<zavo::rt::SingleThreadUtilization*>(r)->reportIdleTimeEnd();
}
}
