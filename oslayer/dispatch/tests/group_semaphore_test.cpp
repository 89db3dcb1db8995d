#include <zavo/dispatch/group.hpp>
#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/semaphore.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using namespace zavo::dispatch;

namespace {
constexpr auto kWait = 5s;
}

TEST(Group, WaitIsBoundedAndEndsWhenDrained) {
  Group g;
  EXPECT_TRUE(g.wait(0ms));  // empty group
  g.enter();
  g.enter();
  EXPECT_FALSE(g.wait(5ms));
  auto q = Queue::serial("test.group");
  q->async([g]() mutable {
    g.leave();
    g.leave();
  });
  EXPECT_TRUE(g.wait(kWait));
}

TEST(Group, NotifyRunsOnceAfterAllWork) {
  auto work = Queue::concurrent("test.work", 4);
  auto target = Queue::serial("test.notify");
  Group g;
  std::atomic<int> done{0};
  std::atomic<int> seenAtNotify{-1};
  std::atomic<int> notifications{0};
  Semaphore notified;
  g.enter();  // keep it from draining while the work is still being added
  for (int i = 0; i < 100; ++i) g.async(*work, [&] { done.fetch_add(1); });
  g.notify(*target, [&] {
    seenAtNotify = done.load();
    notifications.fetch_add(1);
    EXPECT_TRUE(target->isCurrent());
    notified.signal();
  });
  g.leave();
  ASSERT_TRUE(notified.wait(kWait));
  EXPECT_EQ(seenAtNotify.load(), 100);
  // Draining again later does not repeat the notification.
  g.async(*work, [] {});
  ASSERT_TRUE(g.wait(kWait));
  EXPECT_EQ(target->sync([&] { return notifications.load(); }), 1);
}

TEST(Group, NotifyOnEmptyGroupRunsAtOnce) {
  Group g;
  bool ran = false;
  g.notify([](Task t) { t(); }, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Group, LeaveWithoutEnterIsAnError) {
  Group g;
  EXPECT_THROW(g.leave(), std::logic_error);
  g.enter();
  g.leave();
  EXPECT_THROW(g.leave(), std::logic_error);
}

TEST(Group, TaskThatThrowsStillLeaves) {
  auto q = Queue::serial("test.group.throw");
  Group g;
  g.async(*q, [] { throw std::runtime_error("fails"); });
  EXPECT_TRUE(g.wait(kWait));
}

TEST(Semaphore, TimedWaitAndSignal) {
  Semaphore s;
  EXPECT_FALSE(s.tryWait());
  EXPECT_FALSE(s.wait(5ms));
  std::thread t([&] { s.signal(); });
  EXPECT_TRUE(s.wait(kWait));
  t.join();
  EXPECT_FALSE(s.tryWait());
}

TEST(Semaphore, CountsUnits) {
  Semaphore s(2);
  EXPECT_TRUE(s.tryWait());
  EXPECT_TRUE(s.wait(0ms));
  EXPECT_FALSE(s.tryWait());
  s.signal();
  s.signal();
  EXPECT_TRUE(s.tryWait());
  EXPECT_TRUE(s.tryWait());
  EXPECT_FALSE(s.tryWait());
}

TEST(Semaphore, LimitsConcurrency) {
  auto q = Queue::concurrent("test.sem", 8);
  Semaphore slots(2);
  Group g;
  std::atomic<int> inside{0}, most{0};
  for (int i = 0; i < 64; ++i) {
    g.async(*q, [&] {
      ASSERT_TRUE(slots.wait(kWait));
      int now = inside.fetch_add(1) + 1;
      int prev = most.load();
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::yield();
      inside.fetch_sub(1);
      slots.signal();
    });
  }
  ASSERT_TRUE(g.wait(kWait));
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
}
