#include "timer_service.hpp"

#include "deadline.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zavo::dispatch::detail {

namespace {
int index(ClockKind clock) { return clock == ClockKind::boottime ? 1 : 0; }
ClockKind kindAt(int i) { return i == 1 ? ClockKind::boottime : ClockKind::monotonic; }
}  // namespace

std::shared_ptr<TimerService> TimerService::instance() {
  // Never destroyed: timers may be cancelled from static destructors, and the
  // thread has nothing to flush at exit.
  static auto* service = [] {
    auto* s = new std::shared_ptr<TimerService>(std::make_shared<TimerService>());
    std::thread([svc = *s] { svc->loop(); }).detach();
    return s;
  }();
  return *service;
}

TimerService::TimerService() {
  fds_[0] = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  fds_[1] = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fds_[0] < 0 || fds_[1] < 0)
    throw std::runtime_error(std::string("timerfd_create: ") + std::strerror(errno));
}

void TimerService::add(std::shared_ptr<TimerControl> control, ClockKind clock, Duration deadline, Duration interval,
                       Post post) {
  std::lock_guard lock(mutex_);
  Entry entry{std::move(control), interval, std::move(post), std::make_shared<std::atomic<bool>>(false)};
  insertLocked(clock, Key{deadline, sequence_++}, std::move(entry));
  rearmLocked(clock);
}

void TimerService::insertLocked(ClockKind clock, Key key, Entry entry) {
  index_[entry.control.get()] = {clock, key};
  timers_[index(clock)].emplace(key, std::move(entry));
}

void TimerService::unlink(const TimerControl* control) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(control);
  if (it == index_.end()) return;
  timers_[index(it->second.first)].erase(it->second.second);
  index_.erase(it);
  // The timerfd may still go off for it; the loop then finds nothing due.
}

void TimerService::rearmLocked(ClockKind clock) {
  auto& timers = timers_[index(clock)];
  itimerspec spec{};
  if (!timers.empty()) {
    // A zero it_value would disarm; a deadline in the past fires at once.
    auto deadline = std::max(timers.begin()->first.first, Duration(1));
    spec.it_value.tv_sec = static_cast<time_t>(deadline.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(deadline.count() % 1'000'000'000);
  }
  if (::timerfd_settime(fds_[index(clock)], TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
    spdlog::error("dispatch: timerfd_settime: {}", std::strerror(errno));
}

void TimerService::loop() {
  ::pthread_setname_np(::pthread_self(), "zavo-timers");
  for (;;) {
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    // The timer thread's idle wait: it is woken by the timerfds alone.
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) spdlog::error("dispatch: timer poll: {}", std::strerror(errno));
      continue;
    }
    std::vector<Entry> due;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < 2; ++i) {
        std::uint64_t expirations = 0;
        if (fds[i].revents & POLLIN) (void)!::read(fds_[i], &expirations, sizeof expirations);
        auto& timers = timers_[i];
        const auto now = clockNow(kindAt(i));
        while (!timers.empty() && timers.begin()->first.first <= now) {
          auto node = timers.extract(timers.begin());
          Entry& entry = node.mapped();
          index_.erase(entry.control.get());
          due.push_back(entry);
          if (entry.interval > Duration::zero()) {
            // Runs missed while behind collapse into the one just taken.
            const auto next = nextOnGrid(node.key().first, entry.interval, now);
            insertLocked(kindAt(i), Key{next, sequence_++}, std::move(entry));
          }
        }
        rearmLocked(kindAt(i));
      }
    }
    for (auto& entry : due) {
      bool posted;
      if (entry.interval > Duration::zero()) {
        if (entry.queued->exchange(true)) continue;  // the previous run has not started yet
        posted = entry.post([control = entry.control, queued = entry.queued] {
          queued->store(false);
          control->fire();
        });
      } else {
        posted = entry.post([control = entry.control] { control->fire(); });
      }
      if (!posted) entry.control->cancel();  // its queue is gone
    }
  }
}

}  // namespace zavo::dispatch::detail
