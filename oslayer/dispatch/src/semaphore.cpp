#include <zavo/dispatch/semaphore.hpp>

#include <condition_variable>
#include <mutex>

namespace zavo::dispatch {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable available;
  long count = 0;
};

Semaphore::Semaphore(long initial) : state_(std::make_shared<State>()) { state_->count = initial; }

void Semaphore::signal() {
  // Notified under the lock: a waiter may destroy the semaphore as soon as
  // its wait returns.
  std::lock_guard lock(state_->mutex);
  ++state_->count;
  state_->available.notify_one();
}

bool Semaphore::wait(Duration timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->available.wait_for(lock, timeout, [&] { return state_->count > 0; })) return false;
  --state_->count;
  return true;
}

bool Semaphore::tryWait() {
  std::lock_guard lock(state_->mutex);
  if (state_->count <= 0) return false;
  --state_->count;
  return true;
}

}  // namespace zavo::dispatch
