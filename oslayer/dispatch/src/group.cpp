#include <zavo/dispatch/group.hpp>
#include <zavo/dispatch/queue.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zavo::dispatch {

struct Group::State {
  std::mutex mutex;
  std::condition_variable drained;
  long count = 0;
  std::vector<std::pair<Executor, Task>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void Group::leave() {
  std::vector<std::pair<Executor, Task>> ready;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count == 0) throw std::logic_error("dispatch: Group::leave() without enter()");
    if (--state_->count == 0) {
      ready.swap(state_->notifications);
      state_->drained.notify_all();  // under the lock: a waiter may free the group at once
    }
  }
  for (auto& [executor, task] : ready) executor(std::move(task));
}

bool Group::wait(Duration timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->drained.wait_for(lock, timeout, [&] { return state_->count == 0; });
}

void Group::notify(const Executor& executor, Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count != 0) {
      state_->notifications.emplace_back(executor, std::move(task));
      return;
    }
  }
  executor(std::move(task));
}

void Group::notify(Queue& queue, Task task) { notify(queue.executor(), std::move(task)); }

void Group::async(Queue& queue, Task task) {
  enter();
  queue.async([group = *this, task = std::move(task)]() mutable {
    struct Leave {
      Group& g;
      ~Leave() { g.leave(); }
    } leave{group};
    task();
  });
}

}  // namespace zavo::dispatch
