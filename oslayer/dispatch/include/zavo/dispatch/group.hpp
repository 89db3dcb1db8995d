#pragma once
// Group: counts outstanding work; notify() runs callbacks once it drains and
// wait() blocks for it with a time-out. Copies share one group.
#include <zavo/dispatch/clock.hpp>

#include <memory>

namespace zavo::dispatch {

class Queue;

class Group {
 public:
  Group();

  void enter();
  // std::logic_error when there is no matching enter().
  void leave();

  // Waits until every enter() has had its leave(); false on time-out.
  bool wait(Duration timeout) const;

  // Runs `task` on `executor` when the group next becomes empty (at once
  // when it is empty now). Each notify runs once.
  void notify(const Executor& executor, Task task);
  void notify(Queue& queue, Task task);

  // enter(), run `task` on the queue, then leave().
  void async(Queue& queue, Task task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zavo::dispatch
