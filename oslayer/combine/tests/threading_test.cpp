// Sends, subscriptions and cancels from several threads at once. These run
// under ThreadSanitizer as well.
#include <zavo/combine/combine.hpp>
#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/semaphore.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using namespace zavo::combine;
using zavo::dispatch::Queue;
using zavo::dispatch::Semaphore;

namespace {
constexpr auto kWait = 5s;
constexpr int kThreads = 4;
constexpr int kPerThread = 500;

// A callback that notes when it runs on two threads at once.
struct OverlapCheck {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  void enter() {
    if (inside.fetch_add(1) != 0) overlapped = true;
  }
  void leave() { inside.fetch_sub(1); }
};
}  // namespace

TEST(Threading, SendsFromSeveralThreadsReachTheSinkOneAtATime) {
  PassthroughSubject<std::pair<int, int>> subject;  // (thread, sequence)
  OverlapCheck check;
  std::map<int, int> lastPerThread;  // touched by the callback only
  bool outOfOrder = false;
  int count = 0;
  auto s = subject.sink([&](const std::pair<int, int>& v) {
    check.enter();
    auto [it, fresh] = lastPerThread.try_emplace(v.first, -1);
    if (v.second <= it->second) outOfOrder = true;
    it->second = v.second;
    ++count;
    check.leave();
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) subject.send({t, i});
    });
  for (auto& t : senders) t.join();
  s.cancel();  // waits for a delivery still under way
  EXPECT_FALSE(check.overlapped);
  EXPECT_FALSE(outOfOrder);
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST(Threading, CurrentValueSubscribersEndOnTheCurrentValue) {
  CurrentValueSubject<int> subject(-1);
  std::atomic<int> lastA{-2}, lastB{-2};
  auto a = subject.sink([&](int v) { lastA = v; });
  auto b = subject.removeDuplicates().map([](int v) { return v; }).sink([&](int v) { lastB = v; });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) subject.send(t * kPerThread + i);
    });
  for (auto& t : senders) t.join();
  a.cancel();
  b.cancel();
  EXPECT_EQ(lastA.load(), subject.value());
  EXPECT_EQ(lastB.load(), subject.value());
}

TEST(Threading, CombineLatestEndsOnBothLatestValues) {
  CurrentValueSubject<int> x(0), y(0);
  std::tuple<int, int> last{-1, -1};
  auto s = x.combineLatest(y).sink([&](const std::tuple<int, int>& v) { last = v; });
  std::thread tx([&] {
    for (int i = 1; i <= 1000; ++i) x.send(i);
  });
  std::thread ty([&] {
    for (int i = 1; i <= 1000; ++i) y.send(-i);
  });
  tx.join();
  ty.join();
  s.cancel();
  EXPECT_EQ(last, std::make_tuple(1000, -1000));
}

TEST(Threading, CancelWaitsForTheCallbackRunningElsewhere) {
  PassthroughSubject<int> subject;
  Semaphore inside, proceed, cancelReturned;
  std::atomic<bool> callbackDone{false};
  std::atomic<int> calls{0};
  auto s = subject.sink([&](int) {
    calls.fetch_add(1);
    inside.signal();
    EXPECT_TRUE(proceed.wait(kWait));
    callbackDone = true;
  });
  std::thread sender([&] { subject.send(1); });
  ASSERT_TRUE(inside.wait(kWait));
  std::atomic<bool> doneWhenCancelReturned{false};
  std::thread canceller([&] {
    s.cancel();
    doneWhenCancelReturned = callbackDone.load();
    cancelReturned.signal();
  });
  EXPECT_FALSE(cancelReturned.wait(20ms));  // still held by the running callback
  proceed.signal();
  ASSERT_TRUE(cancelReturned.wait(kWait));
  sender.join();
  canceller.join();
  EXPECT_TRUE(doneWhenCancelReturned);
  subject.send(2);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Threading, SubscribeAndCancelWhileOthersSend) {
  CurrentValueSubject<int> subject(0);
  PassthroughSubject<int> other;
  std::atomic<long> delivered{0};
  // Senders send a fixed number of values: a thread that finds a subscriber
  // idle delivers what others queue meanwhile, so an endless flood could keep
  // a subscribing thread busy delivering for as long as it lasts.
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) (t == 0 ? other.send(i) : subject.send(i));
    });
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t)
    churn.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        AnyCancellable nested;
        auto s = merge<int>(subject.map([](int v) { return v + 1; }), other).sink([&](int v) {
          delivered.fetch_add(1);
          // Subscribing from inside a callback must not deadlock.
          if (v % 50 == 0) nested = subject.sink([&](int) { delivered.fetch_add(1); });
        });
        if (round % 2) s.cancel();
      }
    });
  for (auto& t : churn) t.join();
  for (auto& t : senders) t.join();
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(subject.subscriberCount(), 0u);
  EXPECT_EQ(other.subscriberCount(), 0u);
}

TEST(Threading, ReceiveOnAConcurrentQueueStillOneAtATime) {
  auto queue = Queue::concurrent("test.receive.concurrent", 4);
  PassthroughSubject<int> subject;
  OverlapCheck check;
  std::atomic<int> count{0};
  Semaphore all;
  auto s = subject.receive(queue->executor()).sink([&](int) {
    check.enter();
    std::this_thread::yield();
    check.leave();
    if (count.fetch_add(1) + 1 == 1000) all.signal();
  });
  for (int i = 0; i < 1000; ++i) subject.send(i);
  ASSERT_TRUE(all.wait(kWait));
  s.cancel();
  EXPECT_FALSE(check.overlapped);
}
