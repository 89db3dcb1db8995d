#pragma once
// ConnectionSleepGate: holds tunnel work back while the machine sleeps. The
// sleep handler closes it, the wake handler opens it, the stop path cancels it
// until the next tunnel. One lock and one condition.
#include <ZavoSharedUtils/MonitorClock.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace zavo {

class CaptivePortalStopCoordinator;

class ConnectionSleepGate {
 public:
  using Duration = dispatch::Duration;

  enum class State { awake, sleeping, cancelled };
  enum class WakeResult { alreadyAwake, resumed, cancelled };

  // waitUntilAwake() gives up after `maxSleepingWait` of awake time
  // (CLOCK_MONOTONIC stands still during suspend) without a wake() or
  // cancel(), logs an error and answers `cancelled`.
  static constexpr Duration kDefaultMaxSleepingWait = std::chrono::minutes(2);

  explicit ConnectionSleepGate(std::shared_ptr<MonitorClock> clock = systemMonitorClock(),
                               Duration maxSleepingWait = kDefaultMaxSleepingWait);
  ConnectionSleepGate(const ConnectionSleepGate&) = delete;
  ConnectionSleepGate& operator=(const ConnectionSleepGate&) = delete;

  void beginNewTunnel();
  bool sleep();
  void wake();
  void cancel();
  WakeResult waitUntilAwake();

  State state() const;

 private:
  friend class CaptivePortalStopCoordinator;

  mutable std::mutex mutex_;
  std::condition_variable condition_;
  State state_ = State::awake;
  const std::shared_ptr<MonitorClock> clock_;
  const Duration maxSleepingWait_;
};

}  // namespace zavo
