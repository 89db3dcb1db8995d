#include <zavo/dispatch/clock.hpp>

#include <ctime>

namespace zavo::dispatch {

Duration clockNow(ClockKind clock) {
  timespec ts{};
  ::clock_gettime(clock == ClockKind::boottime ? CLOCK_BOOTTIME : CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

namespace {
class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

std::shared_ptr<WallClock> systemWallClock() {
  static const auto clock = std::make_shared<SystemWallClock>();
  return clock;
}

}  // namespace zavo::dispatch
