// Thread utilization buckets on hand-driven time points, and the registry.
#include <gtest/gtest.h>

#include <thread>

#include "base/thread_utilization.hpp"

using namespace zavo::rt;
using namespace std::chrono_literals;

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
