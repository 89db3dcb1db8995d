#pragma once
// Semaphore: a counting semaphore whose waits always have a time-out.
// Copies share one semaphore.
#include <zavo/dispatch/clock.hpp>

#include <memory>

namespace zavo::dispatch {

class Semaphore {
 public:
  explicit Semaphore(long initial = 0);

  void signal();
  // Takes one unit, waiting up to `timeout` for it; false on time-out.
  bool wait(Duration timeout);
  // Takes one unit if there is one, without waiting.
  bool tryWait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zavo::dispatch
