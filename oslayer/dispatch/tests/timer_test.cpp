#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/semaphore.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;
using namespace zavo::dispatch;

namespace {
constexpr auto kWait = 5s;
}

TEST(Clock, BootClockIncludesSuspendSoNeverBehindMonotonic) {
  const auto mono = clockNow(ClockKind::monotonic);
  const auto boot = clockNow(ClockKind::boottime);
  EXPECT_GE(boot, mono);
  const auto wall = systemWallClock()->wallNow();
  EXPECT_LE(std::chrono::abs(wall - std::chrono::system_clock::now()), 1min);
}

class RealTimer : public ::testing::TestWithParam<ClockKind> {};

TEST_P(RealTimer, OneShotFiresOnceOnItsQueue) {
  auto q = Queue::serial("test.timer");
  Semaphore fired;
  std::atomic<int> runs{0};
  const auto start = q->now(GetParam());
  Duration at{};
  Timer t = q->scheduleAfter(3ms, [&] {
    at = q->now(GetParam()) - start;
    EXPECT_TRUE(q->isCurrent());
    runs.fetch_add(1);
    fired.signal();
  }, GetParam());
  EXPECT_TRUE(t.isActive());
  ASSERT_TRUE(fired.wait(kWait));
  EXPECT_GE(at, 3ms);
  EXPECT_FALSE(t.isActive());
  // A later marker on the same queue: the one-shot did not run again.
  Semaphore marker;
  q->asyncAfter(10ms, [&] { marker.signal(); }, GetParam());
  ASSERT_TRUE(marker.wait(kWait));
  EXPECT_EQ(runs.load(), 1);
}

TEST_P(RealTimer, RepeatingFiresUntilCancelled) {
  auto q = Queue::serial("test.repeat");
  Semaphore thirdRun;
  std::atomic<int> runs{0};
  Timer t = q->scheduleRepeating(1ms, [&] {
    if (runs.fetch_add(1) + 1 == 3) thirdRun.signal();
  }, GetParam());
  ASSERT_TRUE(thirdRun.wait(kWait));
  q->sync([&] { t.cancel(); });
  const int atCancel = runs.load();
  EXPECT_FALSE(t.isActive());
  Semaphore marker;
  q->asyncAfter(10ms, [&] { marker.signal(); }, GetParam());
  ASSERT_TRUE(marker.wait(kWait));
  EXPECT_EQ(runs.load(), atCancel);
}

INSTANTIATE_TEST_SUITE_P(Clocks, RealTimer, ::testing::Values(ClockKind::monotonic, ClockKind::boottime),
                         [](const auto& info) {
                           return info.param == ClockKind::boottime ? std::string("boottime")
                                                                    : std::string("monotonic");
                         });

TEST(Timer, CancelFromInsideItsCallback) {
  auto q = Queue::serial("test.selfcancel");
  std::atomic<int> runs{0};
  Timer t;
  Semaphore first;
  q->sync([&] {
    t = q->scheduleRepeating(1ms, [&] {
      runs.fetch_add(1);
      t.cancel();
      first.signal();
    });
  });
  ASSERT_TRUE(first.wait(kWait));
  Semaphore marker;
  q->asyncAfter(10ms, [&] { marker.signal(); });
  ASSERT_TRUE(marker.wait(kWait));
  EXPECT_EQ(runs.load(), 1);
}

TEST(Timer, HandleCancelsWhenDestroyedOrReplaced) {
  auto q = Queue::serial("test.raii");
  std::atomic<bool> dropped{false}, replaced{false}, kept{false};
  Semaphore keptRan;
  Timer t;
  // Inside a task of the queue: even if the timers fall due meanwhile, their
  // runs wait behind this task and find them cancelled.
  q->sync([&] {
    { Timer gone = q->scheduleAfter(1ms, [&] { dropped = true; }); }
    t = q->scheduleAfter(1ms, [&] { replaced = true; });
    t = q->scheduleAfter(2ms, [&] {
      kept = true;
      keptRan.signal();
    });
  });
  ASSERT_TRUE(keptRan.wait(kWait));
  Semaphore marker;
  q->asyncAfter(10ms, [&] { marker.signal(); });
  ASSERT_TRUE(marker.wait(kWait));
  EXPECT_FALSE(dropped);
  EXPECT_FALSE(replaced);
  EXPECT_TRUE(kept);
}

TEST(Timer, CancelReleasesWhatTheCallbackHolds) {
  auto q = Queue::serial("test.release");
  auto held = std::make_shared<int>(1);
  Timer t = q->scheduleAfter(1h, [held] {});
  EXPECT_EQ(held.use_count(), 2);
  t.cancel();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Timer, FireInDeadlineOrder) {
  auto q = Queue::serial("test.order");
  std::vector<int> order;
  Semaphore last;
  std::vector<Timer> timers;
  for (int i = 5; i >= 1; --i) {
    timers.push_back(q->scheduleAfter(std::chrono::milliseconds(i * 20), [&, i] {
      order.push_back(i);
      if (i == 5) last.signal();
    }));
  }
  ASSERT_TRUE(last.wait(kWait));
  EXPECT_EQ(q->sync([&] { return order; }), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Timer, RepeatingNeedsPositiveInterval) {
  auto q = Queue::serial("test.interval");
  EXPECT_THROW(q->scheduleRepeating(0ms, [] {}), std::invalid_argument);
}

TEST(Timer, MaximalDelayMeansNever) {
  // The deadline saturates instead of wrapping round into the past.
  auto q = Queue::serial("test.never");
  std::atomic<bool> fired{false};
  Timer t = q->scheduleAfter(Duration::max(), [&] { fired = true; }, ClockKind::boottime);
  Timer r = q->scheduleRepeating(Duration::max(), [&] { fired = true; });
  Semaphore marker;
  q->asyncAfter(5ms, [&] { marker.signal(); }, ClockKind::boottime);
  ASSERT_TRUE(marker.wait(kWait));
  q->asyncAfter(1ms, [&] { marker.signal(); });
  ASSERT_TRUE(marker.wait(kWait));
  EXPECT_FALSE(fired);
  EXPECT_TRUE(t.isActive());
}

TEST(Timer, RunsOfARepeatingTimerDoNotPileUpBehindABusyQueue) {
  auto q = Queue::serial("test.busy");
  auto other = Queue::serial("test.unblocker");
  std::atomic<int> runs{0};
  std::atomic<int> runsBeforeCheck{-1};
  Semaphore unblock, checked;
  Timer t = q->scheduleRepeating(1ms, [&] { runs.fetch_add(1); });
  // Keep the queue busy for ~20 ticks; the unblocking comes from a timer.
  q->async([&] {
    EXPECT_TRUE(unblock.wait(kWait));
    // Queued behind whatever ticks were posted while busy.
    q->async([&] {
      runsBeforeCheck = runs.load();
      checked.signal();
    });
  });
  other->asyncAfter(20ms, [&] { unblock.signal(); });
  ASSERT_TRUE(checked.wait(kWait));
  EXPECT_EQ(runsBeforeCheck.load(), 1);
}
