#include <zavo/combine/combine.hpp>
#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/semaphore.hpp>
#include <zavo/dispatch/virtual_scheduler.hpp>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using namespace zavo::combine;
using zavo::dispatch::Queue;
using zavo::dispatch::Semaphore;
using zavo::dispatch::VirtualScheduler;

TEST(Operators, MapAndRemoveDuplicates) {
  CurrentValueSubject<int> subject(1);
  std::vector<std::string> got;
  auto s = subject.map([](int v) { return v / 2; })
               .removeDuplicates()
               .map([](int v) { return "#" + std::to_string(v); })
               .sink([&](const std::string& v) { got.push_back(v); });
  for (int v : {1, 2, 3, 3, 4, 1}) subject.send(v);
  // 1->0, 1->0 (dup), 2->1, 3->1 (dup), 3->1 (dup), 4->2, 1->0
  EXPECT_EQ(got, (std::vector<std::string>{"#0", "#1", "#2", "#0"}));
}

TEST(Operators, RemoveDuplicatesWithPredicate) {
  PassthroughSubject<std::string> subject;
  std::vector<std::string> got;
  auto sameLength = [](const std::string& a, const std::string& b) { return a.size() == b.size(); };
  auto s = subject.removeDuplicates(sameLength).sink([&](const std::string& v) { got.push_back(v); });
  for (const char* v : {"a", "b", "cc", "dd", "e"}) subject.send(v);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "cc", "e"}));
}

TEST(Debounce, PassesTheLastValueAfterAQuietPeriod) {
  auto clock = VirtualScheduler::create();
  PassthroughSubject<int> subject;
  std::vector<std::pair<int, long>> got;  // value, virtual ms since start
  const auto start = clock->now();
  auto s = subject.debounce(300ms, clock).sink([&](int v) {
    EXPECT_TRUE(clock->isCurrent());
    got.emplace_back(v, (clock->now() - start) / 1ms);
  });
  subject.send(1);
  clock->advance(100ms);
  subject.send(2);
  clock->advance(299ms);
  EXPECT_TRUE(got.empty());  // each value restarts the wait
  clock->advance(1ms);
  subject.send(3);
  clock->advance(400ms);
  subject.send(4);
  clock->advance(1s);
  EXPECT_EQ(got, (std::vector<std::pair<int, long>>{{2, 400}, {3, 700}, {4, 1100}}));
}

TEST(Debounce, CancelDropsThePendingValue) {
  auto clock = VirtualScheduler::create();
  PassthroughSubject<int> subject;
  int got = 0;
  auto s = subject.debounce(1s, clock).sink([&](int v) { got = v; });
  subject.send(9);
  EXPECT_EQ(clock->pendingTimers(), 1u);
  s.cancel();
  EXPECT_EQ(clock->pendingTimers(), 0u);
  clock->advance(1h);
  EXPECT_EQ(got, 0);
}

TEST(Debounce, OnARealQueue) {
  auto queue = Queue::serial("test.debounce");
  // No current value: on a loaded machine its own debounce timer could fire
  // before the burst.
  PassthroughSubject<int> subject;
  Semaphore delivered;
  std::vector<int> got;
  auto s = subject.debounce(2ms, queue).sink([&](int v) {
    EXPECT_TRUE(queue->isCurrent());
    got.push_back(v);
    delivered.signal();
  });
  // The burst is sent from a task of the queue, so no timer can deliver
  // before the last value: only it arrives.
  queue->sync([&] {
    for (int v = 1; v <= 5; ++v) subject.send(v);
  });
  ASSERT_TRUE(delivered.wait(5s));
  EXPECT_EQ(queue->sync([&] { return got; }), std::vector<int>{5});
}

TEST(CombineLatest, WaitsForEveryoneThenTracksTheLatest) {
  PassthroughSubject<int> a;
  CurrentValueSubject<std::string> b("x");
  std::vector<std::tuple<int, std::string>> got;
  auto s = a.combineLatest(b).sink([&](const std::tuple<int, std::string>& v) { got.push_back(v); });
  EXPECT_TRUE(got.empty());  // `a` has no value yet
  a.send(1);
  b.send("y");
  a.send(2);
  EXPECT_EQ(got, (std::vector<std::tuple<int, std::string>>{{1, "x"}, {1, "y"}, {2, "y"}}));
  s.cancel();
  EXPECT_EQ(b.subscriberCount(), 0u);
  EXPECT_EQ(a.subscriberCount(), 0u);
}

TEST(CombineLatest, ThreeSources) {
  CurrentValueSubject<int> a(1);
  CurrentValueSubject<bool> b(false);
  CurrentValueSubject<double> c(0.5);
  std::vector<std::tuple<int, bool, double>> got;
  auto s = combineLatest(a.eraseToAnyPublisher(), b.eraseToAnyPublisher(), c.eraseToAnyPublisher())
               .sink([&](const auto& v) { got.push_back(v); });
  b.send(true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.back(), std::make_tuple(1, true, 0.5));
}

TEST(Merge, InterleavesSourcesAndCancelsBoth) {
  PassthroughSubject<int> a, b, c;
  std::vector<int> got;
  auto s = merge<int>(a, b, c).sink([&](int v) { got.push_back(v); });
  a.send(1);
  b.send(2);
  c.send(3);
  a.send(4);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  s.cancel();
  EXPECT_EQ(a.subscriberCount() + b.subscriberCount() + c.subscriberCount(), 0u);
}

TEST(ReceiveOn, DeliversThroughTheExecutor) {
  auto clock = VirtualScheduler::create();
  PassthroughSubject<int> subject;
  std::vector<int> got;
  auto s = subject.receive(clock).sink([&](int v) {
    EXPECT_TRUE(clock->isCurrent());
    got.push_back(v);
  });
  subject.send(1);
  subject.send(2);
  EXPECT_TRUE(got.empty());
  clock->runPending();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  subject.send(3);
  s.cancel();  // queued but not yet delivered: dropped
  clock->runPending();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(ReceiveOn, ARealQueue) {
  auto queue = Queue::serial("test.receive");
  CurrentValueSubject<int> subject(0);
  Semaphore lastSeen;
  std::vector<int> got;
  auto s = subject.receive(queue->executor()).sink([&](int v) {
    EXPECT_TRUE(queue->isCurrent());
    got.push_back(v);
    if (v == 3) lastSeen.signal();
  });
  subject.send(1);
  subject.send(2);
  subject.send(3);
  ASSERT_TRUE(lastSeen.wait(5s));
  EXPECT_EQ(queue->sync([&] { return got; }), (std::vector<int>{0, 1, 2, 3}));
}
