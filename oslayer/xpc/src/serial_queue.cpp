#include "zavo/xpc/executor.hpp"

#include "reaper.hpp"

#include <pthread.h>

namespace zavo::xpc {

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
  std::unique_lock lk(state_->mu);
  thread_ = std::thread(&SerialQueue::run, state_, std::move(name));
  state_->thread = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // A task may drop the last owner of its own queue: the thread then ends by itself.
  if (std::this_thread::get_id() == thread_.get_id()) detail::reapLater(std::move(thread_));
  else thread_.join();
}

void SerialQueue::run(std::shared_ptr<State> s, std::string name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  {
    std::lock_guard lk(s->mu);  // wait for the constructor to record the thread id
  }
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->stopping || !s->tasks.empty(); });
      if (s->tasks.empty()) return;
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    task();
  }
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lk(state_->mu);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

Executor SerialQueue::executor() {
  std::weak_ptr<State> weak = state_;
  return [weak](std::function<void()> task) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu);
      s->tasks.push_back(std::move(task));
    }
    s->cv.notify_one();
  };
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lk(state_->mu);
  return std::this_thread::get_id() == state_->thread;
}

}  // namespace zavo::xpc
