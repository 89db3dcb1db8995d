#include <zavo/dispatch/group.hpp>
#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/semaphore.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace zavo::dispatch;

namespace {
constexpr auto kWait = 5s;  // bound on every wait; reached only when broken
}

TEST(Queue, SerialRunsInOrderOneAtATime) {
  auto q = Queue::serial("test.serial");
  std::vector<int> seen;
  std::atomic<int> inside{0};
  bool overlapped = false;
  Semaphore done;
  for (int i = 0; i < 1000; ++i) {
    q->async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inside.fetch_sub(1);
      if (i == 999) done.signal();
    });
  }
  ASSERT_TRUE(done.wait(kWait));
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Queue, ConcurrentRunsTasksAtTheSameTime) {
  auto q = Queue::concurrent("test.concurrent", 4);
  // Each task waits until all four have started: only true parallelism passes.
  std::atomic<int> started{0};
  Semaphore allIn, finished;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    q->async([&] {
      if (started.fetch_add(1) == 3)
        for (int j = 0; j < 4; ++j) allIn.signal();
      if (allIn.wait(kWait)) ok.fetch_add(1);
      finished.signal();
    });
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(finished.wait(kWait));
  EXPECT_EQ(ok.load(), 4);
}

TEST(Queue, SyncReturnsValueAndPassesExceptions) {
  auto q = Queue::serial("test.sync");
  EXPECT_EQ(q->sync([] { return 42; }), 42);
  EXPECT_THROW(q->sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // From the queue's own thread sync runs at once instead of deadlocking.
  EXPECT_EQ(q->sync([&] { return q->sync([] { return 7; }) + 1; }), 8);
}

TEST(Queue, KnowsWhetherItIsCurrent) {
  auto a = Queue::serial("test.a");
  auto b = Queue::concurrent("test.b", 2);
  EXPECT_FALSE(a->isCurrent());
  EXPECT_EQ(a->label(), "test.a");
  EXPECT_TRUE(a->sync([&] { return a->isCurrent() && !b->isCurrent(); }));
  EXPECT_TRUE(b->sync([&] { return b->isCurrent() && !a->isCurrent(); }));
  // Nested: a task of `a` waiting on `b` is on `b` inside, on `a` after.
  EXPECT_TRUE(a->sync([&] {
    bool inner = b->sync([&] { return b->isCurrent() && !a->isCurrent(); });
    return inner && a->isCurrent();
  }));
}

TEST(Queue, ThrowingTaskDoesNotStopTheQueue) {
  auto q = Queue::serial("test.throw");
  q->async([] { throw std::runtime_error("task failure"); });
  EXPECT_EQ(q->sync([] { return 1; }), 1);
}

TEST(Queue, ExecutorPostsToTheQueue) {
  auto q = Queue::serial("test.executor");
  Executor run = q->executor();
  Semaphore done;
  std::atomic<bool> onQueue{false};
  run([&] {
    onQueue = q->isCurrent();
    done.signal();
  });
  ASSERT_TRUE(done.wait(kWait));
  EXPECT_TRUE(onQueue);
}

TEST(Queue, DestroyRunsWhatWasSubmitted) {
  std::atomic<int> ran{0};
  {
    auto q = Queue::serial("test.drain");
    for (int i = 0; i < 100; ++i) q->async([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(Queue, LastOwnerMayLetGoFromItsOwnTask) {
  Semaphore released, destroyed;
  struct Signal {
    std::optional<Semaphore> s;
    ~Signal() {
      if (s) s->signal();
    }
  };
  // Members go in reverse order: the queue first, then the signal.
  struct Holder {
    Signal signal;
    std::shared_ptr<Queue> queue;
  };
  auto q = Queue::serial("test.self");
  auto holder = std::make_shared<Holder>();
  holder->signal.s = destroyed;
  holder->queue = q;
  q->async([holder = std::move(holder), &released]() mutable {
    EXPECT_TRUE(released.wait(kWait));
    holder.reset();  // drops the last owner on the queue's own thread
  });
  q.reset();
  released.signal();
  ASSERT_TRUE(destroyed.wait(kWait));
}

TEST(Queue, AsyncAfterRunsOnTheQueue) {
  auto q = Queue::serial("test.after");
  Semaphore done;
  std::atomic<bool> onQueue{false};
  for (auto clock : {ClockKind::monotonic, ClockKind::boottime}) {
    const auto start = clockNow(clock);
    Duration elapsed{};
    q->asyncAfter(2ms, [&, clock] {
      elapsed = clockNow(clock) - start;
      onQueue = q->isCurrent();
      done.signal();
    }, clock);
    ASSERT_TRUE(done.wait(kWait));
    EXPECT_GE(elapsed, 2ms);
    EXPECT_TRUE(onQueue);
  }
}

TEST(Queue, DelayedWorkOfAGoneQueueIsDropped) {
  std::atomic<bool> ran{false};
  {
    auto gone = Queue::serial("test.gone");
    gone->asyncAfter(1ms, [&] { ran = true; });
  }
  // The timer thread serves deadlines in order: once the later one has run,
  // the earlier one has been handled (and dropped).
  auto q = Queue::serial("test.marker");
  Semaphore marker;
  q->asyncAfter(20ms, [&] { marker.signal(); });
  ASSERT_TRUE(marker.wait(kWait));
  EXPECT_FALSE(ran);
}

TEST(Queue, MainQueueRunsOnTheThreadThatRunsIt) {
  auto main = Queue::main();
  std::thread::id runner;
  std::atomic<bool> wasCurrent{false};
  std::atomic<int> ran{0};
  main->async([&] {
    wasCurrent = main->isCurrent();
    ran.fetch_add(1);
  });
  std::thread other([&] {
    for (int i = 0; i < 10; ++i) main->async([&] { ran.fetch_add(1); });
    main->async([] { Queue::stopMain(); });
  });
  runner = std::this_thread::get_id();
  Queue::runMain();  // returns once the stop task has run
  other.join();
  EXPECT_EQ(ran.load(), 11);
  EXPECT_TRUE(wasCurrent);
  EXPECT_FALSE(main->isCurrent());

  // It can run again; a task queued while it was stopped waits for that.
  std::atomic<bool> later{false};
  main->async([&] { later = true; });
  EXPECT_FALSE(later);
  main->async([] { Queue::stopMain(); });
  Queue::runMain();
  EXPECT_TRUE(later);
}

TEST(Queue, MainQueueCanBeStoppedFromAnotherThread) {
  auto worker = Queue::serial("test.stopper");
  Semaphore running;
  Queue::main()->async([&] { running.signal(); });
  worker->async([&] {
    if (running.wait(kWait)) Queue::stopMain();
  });
  Queue::runMain();
  SUCCEED();
}
