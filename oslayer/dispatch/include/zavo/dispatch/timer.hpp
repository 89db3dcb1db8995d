#pragma once
// Timer: the handle of a scheduled one-shot or repeating callback. Returned by
// Scheduler::scheduleAfter / scheduleRepeating; cancels on destruction.
#include <zavo/dispatch/clock.hpp>

#include <memory>
#include <mutex>

namespace zavo::dispatch {

namespace detail {

// Whoever keeps the timer's deadline (the process timer thread, a virtual
// scheduler) and must forget it on cancel.
class TimerHost {
 public:
  virtual ~TimerHost() = default;
  virtual void unlink(const class TimerControl* control) = 0;
};

// The shared state of one timer: its callback and whether it is still armed.
class TimerControl {
 public:
  TimerControl(Task task, bool repeating) : task_(std::make_shared<Task>(std::move(task))), repeating_(repeating) {}

  // Runs the callback unless cancelled; a one-shot timer retires first.
  void fire();
  // After cancel() returns the callback does not start again (a run already
  // under way on another thread finishes). Safe from inside the callback.
  void cancel();
  bool active() const;
  bool repeating() const { return repeating_; }
  void setHost(std::weak_ptr<TimerHost> host);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Task> task_;  // null once cancelled or a one-shot has fired
  std::weak_ptr<TimerHost> host_;
  const bool repeating_;
};

}  // namespace detail

class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerControl> control) : control_(std::move(control)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      control_ = std::move(other.control_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // Stops the timer: its callback does not start after this returns.
  void cancel() {
    if (control_) control_->cancel();
  }
  // True while the timer can still fire (false after cancel and after a
  // one-shot timer has fired).
  bool isActive() const { return control_ && control_->active(); }
  // Lets the timer run on without this handle (fire and forget).
  void detach() { control_.reset(); }

 private:
  std::shared_ptr<detail::TimerControl> control_;
};

}  // namespace zavo::dispatch
