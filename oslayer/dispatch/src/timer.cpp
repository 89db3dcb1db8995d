#include <zavo/dispatch/timer.hpp>

namespace zavo::dispatch::detail {

void TimerControl::fire() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mutex_);
    if (!task_) return;
    task = task_;
    if (!repeating_) task_.reset();
  }
  (*task)();
}

void TimerControl::cancel() {
  std::shared_ptr<Task> task;
  std::shared_ptr<TimerHost> host;
  {
    std::lock_guard lock(mutex_);
    task = std::move(task_);
    task_.reset();
    host = host_.lock();
  }
  if (host) host->unlink(this);
  // `task` (and what it captured) is released here, outside every lock.
}

bool TimerControl::active() const {
  std::lock_guard lock(mutex_);
  return task_ != nullptr;
}

void TimerControl::setHost(std::weak_ptr<TimerHost> host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

}  // namespace zavo::dispatch::detail
