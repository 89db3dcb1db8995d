// Bounded replies, main-thread helpers, debounced trigger, timer publisher
// and timed sequence, on real queues and on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <zavo/combine/combine.hpp>
#include <zavo/dispatch/dispatch.hpp>

#include "ZavoSharedUtils/CallbackReply.hpp"
#include "ZavoSharedUtils/DebouncedLatestTrigger.hpp"
#include "ZavoSharedUtils/DispatchTimerPublisher.hpp"
#include "ZavoSharedUtils/MainActorBlocking.hpp"
#include "ZavoSharedUtils/StringUtils.hpp"
#include "ZavoSharedUtils/TimedSequence.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;
using dispatch::VirtualScheduler;

// Waits (bounded) until `pred` holds.
template <class P>
bool waitFor(P pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Outcomes {
  std::mutex m;
  std::vector<Result<int>> list;
  std::function<void(Result<int>)> sink() {
    return [this](Result<int> r) {
      std::lock_guard l(m);
      list.push_back(std::move(r));
    };
  }
  size_t size() {
    std::lock_guard l(m);
    return list.size();
  }
  Result<int> at(size_t i) {
    std::lock_guard l(m);
    return list.at(i);
  }
};

// ---- withCallbackReply

TEST(CallbackReply, ReplyBeforeTimeOutWins) {
  auto clock = VirtualScheduler::create();
  Outcomes out;
  std::function<void(int)> reply;
  withCallbackReply<int>(CancellationToken(), 5.0, -1, [&](auto r) { reply = r; }, out.sink(), clock);
  EXPECT_EQ(out.size(), 0u);
  reply(3);
  reply(4);
  clock->advance(10s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at(0).value(), 3);
}

TEST(CallbackReply, TimeOutGivesFallbackAndLateReplyIsDropped) {
  auto clock = VirtualScheduler::create();
  Outcomes out;
  std::function<void(int)> reply;
  withCallbackReply<int>(CancellationToken(), 5.0, -1, [&](auto r) { reply = r; }, out.sink(), clock);
  clock->advance(4999ms);
  EXPECT_EQ(out.size(), 0u);
  clock->advance(1ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at(0).value(), -1);
  reply(3);
  EXPECT_EQ(out.size(), 1u);
}

TEST(CallbackReply, SynchronousReplyCompletesAtOnce) {
  auto clock = VirtualScheduler::create();
  Outcomes out;
  withCallbackReply<int>(CancellationToken(), 5.0, -1, [](auto r) { r(8); }, out.sink(), clock);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at(0).value(), 8);
}

TEST(CallbackReply, CancellationWhileWaiting) {
  auto clock = VirtualScheduler::create();
  Outcomes out;
  CancellationToken token;
  std::function<void(int)> reply;
  withCallbackReply<int>(token, 5.0, -1, [&](auto r) { reply = r; }, out.sink(), clock);
  token.cancel();
  reply(1);
  clock->advance(10s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out.at(0).errorAs<CancellationError>().has_value());
}

TEST(CallbackReply, AlreadyCancelledNeverCallsTheBody) {
  auto clock = VirtualScheduler::create();
  Outcomes out;
  CancellationToken token;
  token.cancel();
  bool bodyCalled = false;
  withCallbackReply<int>(token, 5.0, -1, [&](auto) { bodyCalled = true; }, out.sink(), clock);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out.at(0).errorAs<CancellationError>().has_value());
  EXPECT_FALSE(bodyCalled);
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

// Reply, time-out (0 s on the real global queue) and cancellation race;
// every call completes exactly once.
TEST(CallbackReply, ReplyTimeOutAndCancellationRaceExactlyOnce) {
  constexpr int kRounds = 10000;
  std::atomic<int> completions{0}, replies{0}, fallbacks{0}, cancels{0};
  std::barrier sync(3);
  std::vector<CancellationToken> tokens(kRounds);
  std::vector<std::function<void(int)>> replyFns(kRounds);
  std::thread canceller([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      tokens[i].cancel();
    }
  });
  std::thread replier([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      replyFns[i](1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    withCallbackReply<int>(
        tokens[i], 0.0, -1, [&, i](auto r) { replyFns[i] = r; },
        [&](Result<int> r) {
          if (!r.isSuccess()) cancels++;
          else (r.value() == 1 ? replies : fallbacks)++;
          completions++;
        });
    sync.arrive_and_wait();
  }
  canceller.join();
  replier.join();
  EXPECT_TRUE(waitFor([&] { return completions.load() >= kRounds; }));
  // Late time-outs on the global queue must not complete anything twice.
  auto drained = std::make_shared<std::atomic<bool>>(false);
  globalDefaultQueue()->asyncAfter(20ms, [drained] { *drained = true; });
  EXPECT_TRUE(waitFor([&] { return drained->load(); }));
  EXPECT_EQ(completions.load(), kRounds);
  EXPECT_EQ(replies + fallbacks + cancels, kRounds);
}

// ---- main thread

class MainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = std::thread([] { dispatch::Queue::runMain(); });
  }
  void TearDown() override {
    dispatch::Queue::stopMain();
    main_.join();
  }
  // Waits until the main queue has run everything queued before.
  void drainMain() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    dispatch::Queue::main()->async([done] { *done = true; });
    ASSERT_TRUE(waitFor([&] { return done->load(); }));
  }
  std::thread main_;
};

TEST_F(MainThreadTest, RunOnMainFromAnotherThread) {
  std::atomic<bool> onMain{false}, ran{false};
  runOnMain(false, [&] {
    onMain = isMainThread();
    ran = true;
  });
  EXPECT_TRUE(waitFor([&] { return ran.load(); }));
  EXPECT_TRUE(onMain.load());
}

TEST_F(MainThreadTest, RunOnMainOnTheMainThread) {
  std::atomic<int> order{0};
  std::atomic<int> syncAt{-1}, asyncAt{-1}, returnedAt{-1};
  std::atomic<bool> done{false};
  dispatch::Queue::main()->async([&] {
    runOnMain(false, [&] { syncAt = order++; });
    runOnMain(true, [&] {
      asyncAt = order++;
      done = true;
    });
    returnedAt = order++;
  });
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  EXPECT_EQ(syncAt.load(), 0);
  EXPECT_EQ(returnedAt.load(), 1);
  EXPECT_EQ(asyncAt.load(), 2);
}

TEST_F(MainThreadTest, BlockingCallAnswersValueOrError) {
  auto r = runOnMainActorBlocking([] { return isMainThread() ? 42 : 0; }, 5.0);
  ASSERT_TRUE(r.isSuccess());
  EXPECT_EQ(r.value(), 42);
  auto e = runOnMainActorBlocking([]() -> int { throw StringError("work failed"); }, 5.0);
  ASSERT_FALSE(e.isSuccess());
  EXPECT_EQ(e.errorAs<StringError>()->str, "work failed");
  EXPECT_FALSE(e.errorAs<MainActorBlockingError>());
  auto v = runOnMainActorBlocking([] {}, 5.0);
  EXPECT_TRUE(v.isSuccess());
}

TEST_F(MainThreadTest, OnTheMainThreadRunsInPlaceEvenWithZeroTimeOut) {
  std::atomic<bool> done{false};
  std::optional<Result<int>> got;
  dispatch::Queue::main()->async([&] {
    got = runOnMainActorBlocking([]() -> int { throw StringError("x"); }, 0.0);
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  EXPECT_EQ(got->errorAs<StringError>()->str, "x");
}

TEST_F(MainThreadTest, BusyMainThreadTimesOutAndTheWorkNeverRunsLater) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> blocking{false};
  dispatch::Queue::main()->async([&] {
    blocking = true;
    std::unique_lock l(m);
    cv.wait_for(l, 10s, [&] { return release; });
  });
  ASSERT_TRUE(waitFor([&] { return blocking.load(); }));
  std::atomic<bool> workRan{false};
  const auto start = std::chrono::steady_clock::now();
  auto r = runOnMainActorBlocking([&] {
    workRan = true;
    return 1;
  }, 0.05);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_FALSE(r.isSuccess());
  EXPECT_EQ(r.errorAs<MainActorBlockingError>(), MainActorBlockingError::timedOut());
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  drainMain();
  EXPECT_FALSE(workRan.load());
}

// ---- DebouncedLatestTrigger

struct TriggerFixture {
  std::shared_ptr<VirtualScheduler> clock = VirtualScheduler::create();
  combine::PassthroughSubject<int> source;
  std::shared_ptr<DebouncedLatestTrigger<int>> trigger = DebouncedLatestTrigger<int>::create();
  std::vector<int> runs;
  std::vector<std::function<void()>> completions;
  int skipped = 0;
  std::function<bool(const int&)> accept = [](const int& v) { return v >= 0; };

  void start() {
    trigger->start(source, 2.0, clock, [this](const int& v) { return accept(v); }, [this] { ++skipped; },
                   [this](const int& v, std::function<void()> done) {
                     runs.push_back(v);
                     completions.push_back(std::move(done));
                   });
  }
  void send(int v) {
    source.send(v);
    clock->advance(100ms);
  }
  void settle() { clock->advance(3s); }
};

TEST(DebouncedLatestTrigger, QuickValuesGiveOneRunWithTheLast) {
  TriggerFixture f;
  f.start();
  f.send(1);
  f.send(1);
  f.send(1);
  f.settle();
  EXPECT_EQ(f.runs, std::vector<int>{1});
  f.completions.back()();
  f.send(2);
  f.send(3);
  f.send(1);
  f.settle();
  EXPECT_EQ(f.runs, (std::vector<int>{1, 1}));
  f.completions.back()();
  // A value equal to the one just before it is never handled.
  f.send(1);
  f.settle();
  EXPECT_EQ(f.runs, (std::vector<int>{1, 1}));
}

TEST(DebouncedLatestTrigger, ValuesDuringARunGiveExactlyOneMoreRunWithTheLast) {
  TriggerFixture f;
  f.start();
  f.send(1);
  f.settle();
  f.send(2);
  f.settle();
  f.send(3);
  f.settle();
  EXPECT_EQ(f.runs, std::vector<int>{1});
  EXPECT_EQ(f.skipped, 2);
  f.completions[0]();
  EXPECT_EQ(f.runs, (std::vector<int>{1, 3}));
  f.completions[0]();  // a second call of the same completion changes nothing
  EXPECT_EQ(f.trigger->stateForTesting().first, true);
  f.completions[1]();
  EXPECT_EQ(f.trigger->stateForTesting(), std::make_pair(false, std::optional<int>()));
}

TEST(DebouncedLatestTrigger, PredicateOnArrivalAndWhenTaken) {
  TriggerFixture f;
  f.start();
  f.send(1);
  f.settle();
  f.send(-5);  // rejected on arrival: no pending value, no skipped call
  f.settle();
  EXPECT_EQ(f.skipped, 0);
  EXPECT_EQ(f.trigger->stateForTesting().second, std::nullopt);
  f.send(7);
  f.settle();
  EXPECT_EQ(f.skipped, 1);
  f.accept = [](const int& v) { return v != 7; };  // 7 is rejected when taken
  f.completions[0]();
  EXPECT_EQ(f.runs, std::vector<int>{1});
  EXPECT_EQ(f.trigger->stateForTesting(), std::make_pair(false, std::optional<int>()));
}

TEST(DebouncedLatestTrigger, ReleasedTriggerStopsAndItsCompletionDoesNothing) {
  TriggerFixture f;
  f.start();
  f.send(1);
  f.settle();
  std::weak_ptr<DebouncedLatestTrigger<int>> weak = f.trigger;
  f.trigger.reset();
  EXPECT_TRUE(weak.expired());
  f.completions[0]();
  f.send(2);
  f.settle();
  EXPECT_EQ(f.runs, std::vector<int>{1});
}

// Values and completions from many threads: every run ends, the trigger
// comes back to Idle and the last accepted value is the last one run.
TEST(DebouncedLatestTrigger, ConcurrentCompletionsAndValues) {
  auto queue = dispatch::Queue::serial("trigger.test");
  combine::PassthroughSubject<int> source;
  auto trigger = DebouncedLatestTrigger<int>::create();
  std::mutex m;
  std::vector<int> runs;
  auto worker = dispatch::Queue::concurrent("trigger.work", 4);
  trigger->start(source, 0.0, queue, [](const int&) { return true; }, nullptr,
                 [&](const int& v, std::function<void()> done) {
                   {
                     std::lock_guard l(m);
                     runs.push_back(v);
                   }
                   worker->async(done);
                 });
  for (int i = 1; i <= 2000; ++i) source.send(i);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(m);
    return !runs.empty() && runs.back() == 2000 && !trigger->stateForTesting().first;
  }));
}

// ---- DispatchTimerPublisher

TEST(DispatchTimerPublisher, TicksAtOnceThenEveryIntervalUntilCancelled) {
  auto clock = VirtualScheduler::create();
  DispatchTimerPublisher timer(30.0, clock);
  int ticks = 0;
  auto sub = timer.sink([&](const Void&) { ++ticks; });
  clock->runPending();
  clock->advance(0ns);
  EXPECT_EQ(ticks, 1);
  clock->advance(29s);
  EXPECT_EQ(ticks, 1);
  clock->advance(1s);
  EXPECT_EQ(ticks, 2);
  clock->advance(60s);
  EXPECT_EQ(ticks, 4);
  sub.cancel();
  clock->advance(60s);
  EXPECT_EQ(ticks, 4);
  sub.cancel();
  EXPECT_EQ(timer.interval, 30.0);
}

// ---- TimedSequence

TEST(TimedSequence, FirstAtOnceThenAfterEachRequestUntilCancelled) {
  auto clock = VirtualScheduler::create();
  TimedSequence seq(10s, clock);
  auto it = seq.makeAsyncIterator();
  CancellationToken token;
  std::vector<std::optional<Void>> got;
  auto record = [&](std::optional<Void> t) { got.push_back(t); };
  it.next(token, record);
  ASSERT_EQ(got.size(), 1u);
  it.next(token, record);
  clock->advance(9s);
  EXPECT_EQ(got.size(), 1u);
  clock->advance(1s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].has_value());
  // Time between requests does not pile up ticks.
  clock->advance(1min);
  it.next(token, record);
  EXPECT_EQ(got.size(), 2u);
  token.cancel();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[2].has_value());
  it.next(CancellationToken(), record);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[3].has_value());
  clock->advance(1min);
  EXPECT_EQ(got.size(), 4u);
  // A new iterator starts with its own immediate tick.
  seq.makeAsyncIterator().next(CancellationToken(), record);
  EXPECT_TRUE(got.back().has_value());
}

}  // namespace
}  // namespace zavo
