// Resume-once continuations, the single-flight gate and synchronous results.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>
#include <vector>

#include "ZavoSharedUtils/SafeContinuation.hpp"
#include "ZavoSharedUtils/SyncResult.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

template <class T>
SafeContinuation<T> continuation(std::function<void(Result<T>)> f) {
  return SafeContinuation<T>(std::make_unique<CheckedContinuation<T>>("test", std::move(f)));
}

std::string errorText(const Result<int>& r) {
  if (auto e = r.errorAs<StringError>()) return e->str;
  return "<other>";
}

TEST(SafeContinuation, OnlyTheFirstResumeCounts) {
  std::vector<int> got;
  auto c = continuation<int>([&](Result<int> r) { got.push_back(r.isSuccess() ? r.value() : -1); });
  c.resumeReturning(1);
  c.resumeReturning(2);
  c.resumeThrowing(StringError("late"));
  EXPECT_EQ(got, std::vector<int>{1});
  EXPECT_TRUE(c.isSpent());

  int voids = 0;
  auto v = continuation<Void>([&](Result<Void> r) { voids += r.isSuccess(); });
  v.resume();
  v.resume();
  EXPECT_EQ(voids, 1);
}

// Persistent threads released together by a barrier race on one
// continuation per round.
TEST(SafeContinuation, ManyThreadsResumeExactlyOnce) {
  constexpr int kThreads = 4, kRounds = 10000;
  std::atomic<int> completions{0};
  std::vector<SafeContinuation<int>> rounds;
  rounds.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) rounds.push_back(continuation<int>([&](Result<int>) { completions++; }));
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        sync.arrive_and_wait();
        if (t % 2) rounds[i].resumeReturning(t);
        else rounds[i].resumeThrowing(StringError("e"));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(completions.load(), kRounds);
}

TEST(CancellableContinuation, CancelWhileWaitingThrowsAndLateResumeIsIgnored) {
  CancellationToken token;
  std::optional<SafeContinuation<int>> kept;
  std::vector<Result<int>> results;
  withCancellableCheckedSafeThrowingContinuation<int>(
      token, [&](SafeContinuation<int> c) { kept = c; }, [&](Result<int> r) { results.push_back(r); });
  EXPECT_TRUE(results.empty());
  token.cancel();
  kept->resumeReturning(5);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(errorText(results[0]), "Cancellable task cancelled");
}

TEST(CancellableContinuation, ValueWhenResumedFirst) {
  CancellationToken token;
  std::vector<Result<int>> results;
  withCancellableCheckedSafeThrowingContinuation<int>(
      token, [](SafeContinuation<int> c) { c.resumeReturning(7); }, [&](Result<int> r) { results.push_back(r); });
  token.cancel();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value(), 7);
}

TEST(CancellableContinuation, AlreadyCancelledTaskIsNeverLeftWaiting) {
  CancellationToken token;
  token.cancel();
  bool operationCalled = false;
  std::vector<Result<int>> results;
  withCancellableCheckedSafeThrowingContinuation<int>(
      token, [&](SafeContinuation<int>) { operationCalled = true; }, [&](Result<int> r) { results.push_back(r); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(errorText(results[0]), "Cancellable task cancelled");
  EXPECT_FALSE(operationCalled);
}

TEST(CancellableContinuation, CancelRacesResumeExactlyOnce) {
  constexpr int kRounds = 10000;
  std::atomic<int> completions{0}, values{0}, cancels{0};
  std::barrier sync(2);
  std::vector<CancellationToken> tokens(kRounds);
  std::vector<std::optional<SafeContinuation<int>>> conts(kRounds);
  for (int i = 0; i < kRounds; ++i)
    withCancellableCheckedSafeThrowingContinuation<int>(
        tokens[i], [&, i](SafeContinuation<int> c) { conts[i] = c; },
        [&](Result<int> r) {
          completions++;
          (r.isSuccess() ? values : cancels)++;
        });
  std::thread canceller([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      tokens[i].cancel();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    conts[i]->resumeReturning(i);
  }
  canceller.join();
  EXPECT_EQ(completions.load(), kRounds);
  EXPECT_EQ(values.load() + cancels.load(), kRounds);
}

TEST(SingleFlightGate, AdmitsOneAtATime) {
  SingleFlightGate gate;
  EXPECT_TRUE(gate.tryBegin());
  EXPECT_FALSE(gate.tryBegin());
  EXPECT_TRUE(gate.isBusyForTesting());
  gate.end();
  EXPECT_FALSE(gate.isBusyForTesting());
  gate.end();
  EXPECT_FALSE(gate.isBusyForTesting());
  EXPECT_TRUE(gate.tryBegin());

  // Under contention exactly one of many threads gets in.
  SingleFlightGate g2;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { admitted += g2.tryBegin(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

TEST(SyncResult, ValueSetBeforeOrWhileWaiting) {
  SyncResult<int> early(-1);
  early.setValue(3);
  early.setValue(4);
  EXPECT_EQ(early.getValue(5.0), 4);
  EXPECT_EQ(early.getValue(0.0), 4);  // still there for this request

  SyncResult<int> blocking(-1);
  std::thread setter([&] { blocking.setValue(9); });
  EXPECT_EQ(blocking.getValue(), 9);
  setter.join();

  SyncResult<std::optional<std::string>> empty;
  EXPECT_EQ(empty.getValue(0.0), std::nullopt);
}

TEST(SyncResult, ATimedOutRequestNeverAnswersALateValue) {
  SyncResult<int> r(-1);
  // 0.0004 s is 0 ms: no wait at all.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.getValue(0.0004), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  r.setValue(5);  // the late answer of the request that gave up
  EXPECT_EQ(r.getValue(0.0), -1);
  EXPECT_EQ(r.getValue(), -1);
}

TEST(SyncResult, TimeOutWaitsThenGivesTheDefault) {
  SyncResult<int> r(-1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.getValue(0.05), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
}  // namespace zavo
