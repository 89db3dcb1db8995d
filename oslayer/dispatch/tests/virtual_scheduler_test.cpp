#include <zavo/dispatch/virtual_scheduler.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace zavo::dispatch;

TEST(VirtualScheduler, RepeatingOneSecondTimerFires1800TimesIn30Minutes) {
  auto clock = VirtualScheduler::create();
  const auto start = clock->now();
  std::vector<Duration> at;
  Timer t = clock->scheduleRepeating(1s, [&] { at.push_back(clock->now() - start); });
  clock->advance(30min);
  ASSERT_EQ(at.size(), 1800u);
  for (std::size_t i = 0; i < at.size(); ++i) ASSERT_EQ(at[i], std::chrono::seconds(i + 1));
  EXPECT_EQ(clock->now() - start, 30min);
  EXPECT_TRUE(t.isActive());
}

TEST(VirtualScheduler, ThirtyMinuteTimerFiresAtItsDeadlineNotBefore) {
  auto clock = VirtualScheduler::create();
  int fired = 0;
  Timer t = clock->scheduleAfter(30min, [&] { ++fired; });
  clock->advance(30min - 1ns);
  EXPECT_EQ(fired, 0);
  clock->advance(1ns);
  EXPECT_EQ(fired, 1);
  clock->advance(1h);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(t.isActive());
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(VirtualScheduler, CallbacksScheduleMoreWorkThatRunsInOrder) {
  auto clock = VirtualScheduler::create();
  const auto start = clock->now();
  std::vector<std::string> log;
  auto stamp = [&](const std::string& what) {
    log.push_back(what + "@" + std::to_string((clock->now() - start) / 1ms));
  };
  std::vector<Timer> timers;
  timers.push_back(clock->scheduleAfter(10ms, [&] {
    stamp("a");
    clock->schedule([&] { stamp("a.task"); });               // same instant, before later timers
    timers.push_back(clock->scheduleAfter(0ms, [&] { stamp("a.now"); }));
    timers.push_back(clock->scheduleAfter(5ms, [&] { stamp("a+5"); }));
    timers.push_back(clock->scheduleAfter(50ms, [&] { stamp("a+50"); }));  // beyond this advance
  }));
  timers.push_back(clock->scheduleAfter(12ms, [&] { stamp("b"); }));
  timers.push_back(clock->scheduleAfter(15ms, [&] { stamp("c"); }));  // ties with a+5: armed first, runs first
  clock->advance(20ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a@10", "a.task@10", "a.now@10", "b@12", "c@15", "a+5@15"}));
  clock->advance(40ms);
  EXPECT_EQ(log.back(), "a+50@60");
}

TEST(VirtualScheduler, TasksRunOnlyWhenDriven) {
  auto clock = VirtualScheduler::create();
  int ran = 0;
  Executor run = clock->executor();
  run([&] {
    ++ran;
    clock->schedule([&] { ++ran; });
  });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(clock->pendingTasks(), 1u);
  clock->runPending();
  EXPECT_EQ(ran, 2);
}

TEST(VirtualScheduler, SuspendMovesOnlyTheBootClock) {
  auto clock = VirtualScheduler::create();
  const auto mono = clock->now(ClockKind::monotonic);
  const auto boot = clock->now(ClockKind::boottime);
  const auto wall = clock->wallNow();
  int monoFired = 0, bootFired = 0, ticks = 0;
  std::vector<Duration> tickAt;
  Timer m = clock->scheduleAfter(10min, [&] { ++monoFired; }, ClockKind::monotonic);
  Timer b = clock->scheduleAfter(10min, [&] { ++bootFired; }, ClockKind::boottime);
  Timer r = clock->scheduleRepeating(1s, [&] {
    ++ticks;
    tickAt.push_back(clock->now(ClockKind::boottime) - boot);
  }, ClockKind::boottime);
  clock->suspend(1h + 500ms);
  EXPECT_EQ(bootFired, 1);
  EXPECT_EQ(monoFired, 0);
  EXPECT_EQ(ticks, 1);  // the sleep's missed ticks collapse into one on waking
  clock->advance(500ms);
  EXPECT_EQ(ticks, 2);  // then back on its grid
  EXPECT_EQ(tickAt, (std::vector<Duration>{1h + 500ms, 1h + 1s}));
  EXPECT_EQ(clock->now(ClockKind::monotonic), mono + 500ms);
  EXPECT_EQ(clock->now(ClockKind::boottime), boot + 1h + 1s);
  EXPECT_EQ(clock->wallNow(), wall + 1h + 1s);
  clock->advance(10min);
  EXPECT_EQ(monoFired, 1);
}

TEST(VirtualScheduler, WallClockCanBeSetBackwards) {
  auto clock = VirtualScheduler::create();
  const auto t0 = clock->wallNow();
  clock->advance(5s);
  EXPECT_EQ(clock->wallNow(), t0 + 5s);
  const auto mono = clock->now();
  int fired = 0;
  Timer t = clock->scheduleAfter(1s, [&] { ++fired; });
  clock->setWallClock(t0 - 24h);
  EXPECT_EQ(clock->wallNow(), t0 - 24h);
  EXPECT_EQ(clock->now(), mono);  // the kernel clocks do not follow the date
  EXPECT_EQ(fired, 0);
  const WallClock& asWall = *clock;
  EXPECT_EQ(asWall.wallNow(), t0 - 24h);
}

TEST(VirtualScheduler, CancelStopsTimersAnywhere) {
  auto clock = VirtualScheduler::create();
  int a = 0, b = 0, c = 0;
  Timer ta = clock->scheduleRepeating(1s, [&] { ++a; });
  Timer tb;
  tb = clock->scheduleRepeating(1s, [&] {
    if (++b == 3) tb.cancel();  // from its own callback
  });
  {
    Timer tc = clock->scheduleAfter(1s, [&] { ++c; });
  }  // dropped handle cancels
  clock->advance(5s);
  ta.cancel();
  clock->advance(5s);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(VirtualScheduler, KnowsItsOwnCallbacksAndRefusesReentry) {
  auto clock = VirtualScheduler::create();
  bool inside = false;
  bool reentryRefused = false;
  Timer t = clock->scheduleAfter(1s, [&] {
    inside = clock->isCurrent();
    try {
      clock->advance(1s);
    } catch (const std::logic_error&) {
      reentryRefused = true;
    }
  });
  EXPECT_FALSE(clock->isCurrent());
  clock->advance(1s);
  EXPECT_TRUE(inside);
  EXPECT_TRUE(reentryRefused);
  EXPECT_THROW(clock->advance(-1s), std::invalid_argument);
}

TEST(VirtualScheduler, TimerMayOutliveItsScheduler) {
  Timer t;
  {
    auto clock = VirtualScheduler::create();
    t = clock->scheduleAfter(1s, [] {});
  }
  t.cancel();
  SUCCEED();
}

TEST(VirtualScheduler, MaximalDelayMeansNever) {
  auto clock = VirtualScheduler::create();
  int fired = 0;
  Timer t = clock->scheduleAfter(Duration::max(), [&] { ++fired; }, ClockKind::boottime);
  clock->advance(24h);
  clock->suspend(24h);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock->pendingTimers(), 1u);
}
