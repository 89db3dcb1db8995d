#include <zavo/dispatch/virtual_scheduler.hpp>

#include "deadline.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zavo::dispatch {

namespace {
int index(ClockKind clock) { return clock == ClockKind::boottime ? 1 : 0; }
}  // namespace

struct VirtualScheduler::State final : detail::TimerHost {
  struct Entry {
    std::shared_ptr<detail::TimerControl> control;
    Duration interval{};
  };
  using Key = std::pair<Duration, std::uint64_t>;

  mutable std::mutex mutex;
  Duration clocks[2] = {std::chrono::hours(1), std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall;
  std::deque<Task> tasks;
  std::map<Key, Entry> timers[2];
  std::unordered_map<const detail::TimerControl*, std::pair<int, Key>> where;
  std::uint64_t sequence = 0;
  bool running = false;
  std::thread::id runner;

  void unlink(const detail::TimerControl* control) override {
    std::lock_guard lock(mutex);
    auto it = where.find(control);
    if (it == where.end()) return;
    timers[it->second.first].erase(it->second.second);
    where.erase(it);
  }

  void insertLocked(int clock, Key key, Entry entry) {
    where[entry.control.get()] = {clock, key};
    timers[clock].emplace(key, std::move(entry));
  }

  void moveLocked(Duration by, bool suspended) {
    if (!suspended) clocks[0] += by;
    clocks[1] += by;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

  void drainTasks() {
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  // Marks the calling thread as running callbacks for the scope.
  struct Running {
    explicit Running(State& s) : state(s) {
      std::lock_guard lock(state.mutex);
      if (state.running) throw std::logic_error("dispatch: VirtualScheduler driven from one of its own callbacks");
      state.running = true;
      state.runner = std::this_thread::get_id();
    }
    ~Running() {
      std::lock_guard lock(state.mutex);
      state.running = false;
      state.runner = {};
    }
    State& state;
  };
};

VirtualScheduler::VirtualScheduler(Private, std::chrono::system_clock::time_point wallStart)
    : state_(std::make_shared<State>()) {
  state_->wall = wallStart;
}

std::shared_ptr<VirtualScheduler> VirtualScheduler::create(std::chrono::system_clock::time_point wallStart) {
  return std::make_shared<VirtualScheduler>(Private{}, wallStart);
}

void VirtualScheduler::advance(Duration by) { run(by); }

void VirtualScheduler::suspend(Duration by) {
  if (by < Duration::zero()) throw std::invalid_argument("dispatch: virtual time only moves forward");
  {
    State::Running running(*state_);  // refuses a call from a callback
    std::lock_guard lock(state_->mutex);
    state_->moveLocked(by, true);
  }
  // Waking up: what fell due on the boot clock while asleep runs now, once.
  run(Duration::zero());
}

void VirtualScheduler::run(Duration by) {
  if (by < Duration::zero()) throw std::invalid_argument("dispatch: virtual time only moves forward");
  State& s = *state_;
  State::Running running(s);
  Duration remaining = by;
  for (;;) {
    s.drainTasks();
    State::Entry entry;
    {
      std::lock_guard lock(s.mutex);
      // The next timer to fall due, across both clocks (ties: first armed).
      std::optional<int> best;
      Duration bestOffset{};
      for (int c = 0; c < 2; ++c) {
        if (s.timers[c].empty()) continue;
        const auto& [key, e] = *s.timers[c].begin();
        const Duration offset = std::max(key.first - s.clocks[c], Duration::zero());
        if (!best || offset < bestOffset ||
            (offset == bestOffset && key.second < s.timers[*best].begin()->first.second)) {
          best = c;
          bestOffset = offset;
        }
      }
      if (!best || bestOffset > remaining) break;
      s.moveLocked(bestOffset, false);
      remaining -= bestOffset;
      auto node = s.timers[*best].extract(s.timers[*best].begin());
      s.where.erase(node.mapped().control.get());
      entry = node.mapped();
      if (entry.interval > Duration::zero()) {
        // Same grid as the real timers: runs missed while suspended collapse
        // into this one.
        const Duration next = detail::nextOnGrid(node.key().first, entry.interval, s.clocks[*best]);
        s.insertLocked(*best, State::Key{next, s.sequence++}, std::move(node.mapped()));
      }
    }
    entry.control->fire();
  }
  {
    std::lock_guard lock(s.mutex);
    s.moveLocked(remaining, false);
  }
  s.drainTasks();
}

void VirtualScheduler::runPending() {
  State::Running running(*state_);
  state_->drainTasks();
}

void VirtualScheduler::setWallClock(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(state_->mutex);
  state_->wall = t;
}

std::size_t VirtualScheduler::pendingTimers() const {
  std::lock_guard lock(state_->mutex);
  return state_->where.size();
}

std::size_t VirtualScheduler::pendingTasks() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

Duration VirtualScheduler::now(ClockKind clock) const {
  std::lock_guard lock(state_->mutex);
  return state_->clocks[index(clock)];
}

std::chrono::system_clock::time_point VirtualScheduler::wallNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

void VirtualScheduler::schedule(Task task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
}

Timer VirtualScheduler::scheduleAfter(Duration delay, Task task, ClockKind clock) {
  return addTimer(delay, Duration::zero(), std::move(task), clock);
}

Timer VirtualScheduler::scheduleRepeating(Duration interval, Task task, ClockKind clock) {
  if (interval <= Duration::zero()) throw std::invalid_argument("dispatch: a repeating timer needs an interval > 0");
  return addTimer(interval, interval, std::move(task), clock);
}

Timer VirtualScheduler::addTimer(Duration delay, Duration interval, Task task, ClockKind clock) {
  auto control = std::make_shared<detail::TimerControl>(std::move(task), interval > Duration::zero());
  control->setHost(state_);
  std::lock_guard lock(state_->mutex);
  const int c = index(clock);
  state_->insertLocked(c, State::Key{detail::addSaturated(state_->clocks[c], delay), state_->sequence++},
                       State::Entry{control, interval});
  return Timer(std::move(control));
}

bool VirtualScheduler::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->running && state_->runner == std::this_thread::get_id();
}

Executor VirtualScheduler::executor() {
  return [self = shared_from_this()](Task task) { self->schedule(std::move(task)); };
}

}  // namespace zavo::dispatch
