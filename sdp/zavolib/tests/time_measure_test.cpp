// Connect-time measure (text output, sleep accounting) and thread
// utilization buckets, on a hand-driven clock.
#include <gtest/gtest.h>

#include <thread>

#include "zavolib/thread_utilization.hpp"
#include "zavolib/time_measure.hpp"

using namespace zavo::rt;
using namespace std::chrono_literals;

namespace {
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};
}  // namespace

TEST(TimeMeasure, TextOfTimepointsAndDurations) {
  FakeClock c;
  TimeMeasure m([&] { return c.now; });
  EXPECT_EQ(m.toString(), "(empty)\n");
  m.setNameFunction(connect_time_event_name_fn);
  m.addTimepoint(1);
  EXPECT_EQ(m.toString(), "1.  CONNECT_TIME_ID_START - start time measure\n");
  c.now += 120ms;
  m.addTimepoint(3);
  c.now += 300ms;
  m.addDuration(8, 300ms);
  c.now += 5ms;
  m.addTimepoint(31);  // no name
  EXPECT_EQ(m.toString(),
            "1.  CONNECT_TIME_ID_START - start time measure\n"
            "3.  CONNECT_TIME_ID_CONNECTING_START reached after 120ms from timepoint 1. CONNECT_TIME_ID_START\n"
            "8.  CONNECT_TIME_ID_TUNNEL_HANDSHAKE with duration: 300ms\n"
            "31.  reached after 5ms from timepoint 8. CONNECT_TIME_ID_TUNNEL_HANDSHAKE\n"
            "Total duration: 425ms\n");
}

TEST(TimeMeasure, DurationFirstAndNestedMeasure) {
  FakeClock c;
  TimeMeasure m([&] { return c.now; });
  m.addDuration(8, 50ms);
  auto sub = std::make_shared<TimeMeasure>([&] { return c.now; });
  sub->addTimepoint(2);
  m.addNested(9, sub);
  EXPECT_EQ(m.toString(),
            "8.  with duration: 50ms\n"
            "9.  reached after 0ms from timepoint 8.\n"
            "    9.2.  - start time measure for submodule\n"
            "Total duration: 0ms\n");
}

TEST(TimeMeasure, SleepAccounting) {
  FakeClock c;
  TimeMeasure m([&] { return c.now; });
  m.addTimepoint(1);
  c.now += 5s;
  m.sleepEnd();  // a wake without a recorded sleep: all of it slept
  EXPECT_EQ(m.totalSleepDuration(), 5s);
  m.sleepStart();
  c.now += 2s;
  EXPECT_EQ(m.totalSleepDuration(), 7s);  // still asleep
  m.sleepEnd();
  c.now += 1s;
  EXPECT_EQ(m.totalSleepDuration(), 7s);
  m.addTimepoint(3);
  EXPECT_NE(m.toString().find("Total duration: 8000ms (sleep: 7000ms)"), std::string::npos) << m.toString();
  EXPECT_FALSE(m.includesUserInteraction());
  m.updateUserInteractionRequired();
  EXPECT_TRUE(m.includesUserInteraction());
}

TEST(ThreadUtilization, BusyShareOfClosedBuckets) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  SingleThreadUtilization u(0, t0);
  u.reportIdleTimeStart(t0);
  u.reportIdleTimeEnd(t0 + 2s);
  EXPECT_EQ(u.utilization(), 0);  // inactive: ignored
  u.setActive(true);
  u.reportIdleTimeStart(t0);  // activation: bucket t0..t0+1s
  u.reportIdleTimeEnd(t0 + 250ms);
  u.reportIdleTimeStart(t0 + 1100ms);  // closes the first bucket
  EXPECT_EQ(u.utilization(), 75);
  u.reportIdleTimeEnd(t0 + 1101ms);
  u.reportIdleTimeStart(t0 + 2500ms);  // 1 ms idle in the second bucket
  EXPECT_EQ(u.utilization(), 99);
  u.reportIdleTimeEnd(t0 + 4200ms);  // idle from 2.5 s: half of the third bucket; the fourth is skipped
  EXPECT_EQ(u.utilization(), 50);
  u.reportIdleTimeStart(t0 + 4300ms);
  u.reportIdleTimeEnd(t0 + 5100ms);  // bucket 4 s .. 5 s: idle 4.0-4.2 (the long idle) and 4.3-5.0
  EXPECT_EQ(u.utilization(), 10);
  u.setActive(false);
  u.reportIdleTimeStart(t0 + 6s);
  EXPECT_EQ(u.utilization(), 0);
}

TEST(ThreadUtilization, RegisteringTwiceRenamesTheOneEntry) {
  std::thread([] {
    auto* a = ThreadUtilization::instance().registerThread("a");
    auto* b = ThreadUtilization::instance().registerThread("b");
    EXPECT_EQ(a, b);
    int named = 0;
    for (const auto& e : ThreadUtilization::instance().entries()) {
      if (e.record == a) {
        ++named;
        EXPECT_EQ(e.name, "b");
      }
    }
    EXPECT_EQ(named, 1);
  }).join();
}
