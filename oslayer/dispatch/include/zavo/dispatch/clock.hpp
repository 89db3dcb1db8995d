#pragma once
// Clocks: the two kernel clocks timers run on, and the wall clock behind an
// interface so that tests can set it (also backwards).
#include <chrono>
#include <functional>
#include <memory>

namespace zavo::dispatch {

// All intervals and clock readings are in nanoseconds.
using Duration = std::chrono::nanoseconds;

// A unit of work, and a place to run one ("run this callback there"). Modules
// that only need to hand a callback to some thread take an Executor and do
// not depend on the queue types.
using Task = std::function<void()>;
using Executor = std::function<void(Task)>;

enum class ClockKind {
  // CLOCK_MONOTONIC: stands still while the machine is suspended. For
  // time-outs of work that is itself suspended (a reply that cannot arrive
  // while asleep).
  monotonic,
  // CLOCK_BOOTTIME: keeps counting through suspend. For anything that must
  // expire after a span of real time (re-authentication, fail-open windows,
  // retry windows measured in minutes).
  boottime,
};

// The kernel clock's current reading (time since its origin).
Duration clockNow(ClockKind clock);

// Reads of calendar time. Code that stamps or compares dates takes a
// WallClock so that tests can move the date, including backwards.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

// The system's CLOCK_REALTIME.
std::shared_ptr<WallClock> systemWallClock();

}  // namespace zavo::dispatch
