#include <zavo/dispatch/queue.hpp>

#include "deadline.hpp"
#include "timer_service.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zavo::dispatch {

struct Queue::Core {
  explicit Core(std::string l) : label(std::move(l)) {}

  const std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;
  bool stopping = false;
  std::vector<std::thread> threads;
  // Main queue only.
  bool mainRunning = false;
  bool stopRequested = false;
};

namespace {

thread_local Queue::Core* currentCore = nullptr;

void runTask(const std::string& label, Task& task) {
  // A throwing task is a bug in that task; the queue keeps serving the others.
  try {
    task();
  } catch (const std::exception& e) {
    spdlog::error("dispatch: a task on queue '{}' threw: {}", label, e.what());
  } catch (...) {
    spdlog::error("dispatch: a task on queue '{}' threw a non-standard exception", label);
  }
}

void workerLoop(std::shared_ptr<Queue::Core> core) {
  ::pthread_setname_np(::pthread_self(), core->label.substr(0, 15).c_str());
  currentCore = core.get();
  std::unique_lock lock(core->mutex);
  for (;;) {
    core->wake.wait(lock, [&] { return core->stopping || !core->tasks.empty(); });
    if (core->tasks.empty()) return;  // stopping, and everything submitted has run
    Task task = std::move(core->tasks.front());
    core->tasks.pop_front();
    lock.unlock();
    runTask(core->label, task);
    task = nullptr;  // captures go outside the lock (this may drop the last owner)
    lock.lock();
  }
}

}  // namespace

Queue::Queue(Private, std::string label, unsigned threads)
    : label_(std::move(label)), core_(std::make_shared<Core>(label_)) {
  for (unsigned i = 0; i < threads; ++i) core_->threads.emplace_back(workerLoop, core_);
}

Queue::~Queue() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_all();
  // The last owner may let go from one of the queue's own tasks; a thread
  // cannot join itself, so then the workers finish on their own.
  const bool onWorker = currentCore == core_.get();
  for (auto& t : core_->threads) {
    if (onWorker)
      t.detach();
    else
      t.join();
  }
}

std::shared_ptr<Queue> Queue::serial(std::string label) {
  return std::make_shared<Queue>(Private{}, std::move(label), 1);
}

std::shared_ptr<Queue> Queue::concurrent(std::string label, unsigned width) {
  if (width == 0) width = std::max(2u, std::thread::hardware_concurrency());
  return std::make_shared<Queue>(Private{}, std::move(label), width);
}

std::shared_ptr<Queue> Queue::main() {
  // Never destroyed: tasks may still be posted to it from static destructors.
  static auto* queue = new std::shared_ptr<Queue>(std::make_shared<Queue>(Private{}, "main", 0));
  return *queue;
}

void Queue::runMain() {
  auto queue = main();
  Core& core = *queue->core_;
  std::unique_lock lock(core.mutex);
  if (core.mainRunning) throw std::logic_error("dispatch: the main queue is already running");
  core.mainRunning = true;
  Core* previous = currentCore;
  currentCore = &core;
  for (;;) {
    core.wake.wait(lock, [&] { return core.stopRequested || !core.tasks.empty(); });
    if (core.stopRequested) break;
    Task task = std::move(core.tasks.front());
    core.tasks.pop_front();
    lock.unlock();
    runTask(core.label, task);
    task = nullptr;
    lock.lock();
  }
  core.stopRequested = false;
  core.mainRunning = false;
  currentCore = previous;
}

void Queue::stopMain() {
  auto queue = main();
  std::lock_guard lock(queue->core_->mutex);
  queue->core_->stopRequested = true;
  queue->core_->wake.notify_all();
}

void Queue::async(Task task) {
  std::lock_guard lock(core_->mutex);
  core_->tasks.push_back(std::move(task));
  core_->wake.notify_one();
}

void Queue::asyncAfter(Duration delay, Task task, ClockKind clock) {
  addTimer(delay, Duration::zero(), std::move(task), clock).detach();
}

Duration Queue::now(ClockKind clock) const { return clockNow(clock); }

std::chrono::system_clock::time_point Queue::wallNow() const { return std::chrono::system_clock::now(); }

Timer Queue::scheduleAfter(Duration delay, Task task, ClockKind clock) {
  return addTimer(delay, Duration::zero(), std::move(task), clock);
}

Timer Queue::scheduleRepeating(Duration interval, Task task, ClockKind clock) {
  if (interval <= Duration::zero()) throw std::invalid_argument("dispatch: a repeating timer needs an interval > 0");
  return addTimer(interval, interval, std::move(task), clock);
}

Timer Queue::addTimer(Duration delay, Duration interval, Task task, ClockKind clock) {
  auto control = std::make_shared<detail::TimerControl>(std::move(task), interval > Duration::zero());
  auto service = detail::TimerService::instance();
  control->setHost(service);
  std::weak_ptr<Queue> target = weak_from_this();
  service->add(control, clock, detail::addSaturated(clockNow(clock), delay), interval,
               [target](Task t) {
                 auto queue = target.lock();
                 if (!queue) return false;
                 queue->async(std::move(t));
                 return true;
               });
  return Timer(std::move(control));
}

bool Queue::isCurrent() const { return currentCore == core_.get(); }

Executor Queue::executor() {
  return [self = shared_from_this()](Task task) { self->async(std::move(task)); };
}

}  // namespace zavo::dispatch
