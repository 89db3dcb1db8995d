#pragma once
// The process's timer thread: one timerfd per kernel clock, armed at the
// earliest deadline. Due timers are handed to their queue through `post`.
#include <zavo/dispatch/timer.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zavo::dispatch::detail {

class TimerService final : public TimerHost {
 public:
  // Posts a task to the timer's target; false when the target is gone.
  using Post = std::function<bool(Task)>;

  static std::shared_ptr<TimerService> instance();

  // `deadline` is on `clock`; `interval` 0 makes a one-shot timer.
  void add(std::shared_ptr<TimerControl> control, ClockKind clock, Duration deadline, Duration interval, Post post);
  void unlink(const TimerControl* control) override;

  TimerService();

 private:
  struct Entry {
    std::shared_ptr<TimerControl> control;
    Duration interval{};
    Post post;
    std::shared_ptr<std::atomic<bool>> queued;  // a repeating run waits on its queue
  };
  using Key = std::pair<Duration, std::uint64_t>;

  void insertLocked(ClockKind clock, Key key, Entry entry);
  void rearmLocked(ClockKind clock);
  void loop();

  std::mutex mutex_;
  std::map<Key, Entry> timers_[2];
  std::unordered_map<const TimerControl*, std::pair<ClockKind, Key>> index_;
  std::uint64_t sequence_ = 0;
  int fds_[2] = {-1, -1};
};

}  // namespace zavo::dispatch::detail
