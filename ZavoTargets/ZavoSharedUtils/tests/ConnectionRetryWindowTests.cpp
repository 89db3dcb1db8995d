// Retry window on virtual time: the loop thread blocks in the window while
// the test moves the virtual boot clock.
#include <ZavoSharedUtils/ConnectionRetryWindow.hpp>
#include <ZavoSharedUtils/testing/VirtualMonitorClock.hpp>
#include <gtest/gtest.h>

#include <future>

#include <zavo/testing/log_capture.hpp>

using namespace std::chrono_literals;
using zavo::ConnectionFailureRecoveryAction;
using zavo::ConnectionRetryWindow;
using zavo::dispatch::ClockKind;
using zavo::dispatch::Duration;
using Budget = ConnectionRetryWindow::RetryBudget;

namespace {

class RetryWindowTest : public ::testing::Test {
 protected:
  std::shared_ptr<zavo::testing::VirtualMonitorClock> clock = std::make_shared<zavo::testing::VirtualMonitorClock>();
  // The tunnel extension's values.
  ConnectionRetryWindow window{20s, 5s, 1s, 300ms, clock};

  Duration now() const { return clock->now(ClockKind::boottime); }

  struct Wait {
    std::future<bool> answer;
    std::shared_ptr<Duration> endedAt = std::make_shared<Duration>();
  };
  // Runs a blocking call on its own thread, noting the virtual time it ends.
  template <class F>
  Wait start(F f) {
    Wait w;
    w.answer = std::async(std::launch::async, [this, f, at = w.endedAt] {
      const bool r = f();
      *at = now();
      return r;
    });
    return w;
  }
  Wait startRetry(Budget b) {
    return start([this, b] { return window.waitBeforeRetry(b); });
  }
  void blocked() { ASSERT_TRUE(clock->waitForWaiters(1)); }
  static bool ended(Wait& w) { return w.answer.wait_for(10s) == std::future_status::ready; }
};

TEST_F(RetryWindowTest, NetworkRecoveryWindowLastsTwentySecondsInOneSecondSteps) {
  window.reset();
  const Duration t0 = now();
  for (int k = 1; k <= 20; ++k) {
    auto w = startRetry(Budget::networkRecovery);
    blocked();
    clock->advance(1s);
    ASSERT_TRUE(ended(w));
    EXPECT_EQ(w.answer.get(), k < 20) << "attempt " << k;
    EXPECT_EQ(*w.endedAt - t0, std::chrono::seconds(k));
  }
  // Past the deadline: false at once, no wait.
  EXPECT_FALSE(window.waitBeforeRetry(Budget::networkRecovery));
  EXPECT_FALSE(window.isOpen());
  // A new episode measures a new window.
  window.reset();
  EXPECT_TRUE(window.isOpen());
  auto w = startRetry(Budget::networkRecovery);
  blocked();
  clock->advance(1s);
  ASSERT_TRUE(ended(w));
  EXPECT_TRUE(w.answer.get());
}

TEST_F(RetryWindowTest, PopFailureBudgetCountsFromTheAttemptStart) {
  ASSERT_EQ(window.attemptStarted(), ConnectionRetryWindow::AttemptStart::started);
  const Duration attempt = now();
  clock->advance(4s);
  auto w = startRetry(Budget::popFailure);
  blocked();
  clock->advance(1s);
  ASSERT_TRUE(ended(w));
  EXPECT_FALSE(w.answer.get());
  EXPECT_EQ(*w.endedAt - attempt, 5s);
}

TEST_F(RetryWindowTest, NetworkComingBackShortensTheWaitToTheMinimumInterval) {
  window.reset();
  {
    auto w = startRetry(Budget::networkRecovery);
    blocked();
    const Duration begin = now();
    clock->advance(200ms);
    const auto gen = clock->generation();
    window.networkBecameAvailable();
    ASSERT_TRUE(clock->waitForNewWait(gen));  // woke, and waits again for the early end
    clock->advance(100ms);
    ASSERT_TRUE(ended(w));
    EXPECT_TRUE(w.answer.get());
    EXPECT_EQ(*w.endedAt - begin, 300ms);
  }
  {
    // The early end has already passed: the wait ends at once.
    auto w = startRetry(Budget::networkRecovery);
    blocked();
    const Duration begin = now();
    clock->advance(500ms);
    window.networkBecameAvailable();
    ASSERT_TRUE(ended(w));
    EXPECT_TRUE(w.answer.get());
    EXPECT_EQ(*w.endedAt - begin, 500ms);
  }
}

TEST_F(RetryWindowTest, PauseWakesTheWaiterAndCountsOnce) {
  auto w = startRetry(Budget::networkRecovery);
  blocked();
  EXPECT_TRUE(window.pause());
  ASSERT_TRUE(ended(w));
  EXPECT_FALSE(w.answer.get());
  EXPECT_FALSE(window.pause());
  EXPECT_TRUE(window.wasInterruptedBySleep());
  EXPECT_FALSE(window.waitBeforeRetry(Budget::networkRecovery));  // paused: no wait

  // The next attempt waits for the wake, then reports that it resumes.
  auto a = std::async(std::launch::async, [&] { return window.attemptStarted(); });
  blocked();
  window.reset();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), ConnectionRetryWindow::AttemptStart::resumed);
  EXPECT_FALSE(window.wasInterruptedBySleep());
  EXPECT_EQ(window.attemptStarted(), ConnectionRetryWindow::AttemptStart::started);
}

TEST_F(RetryWindowTest, CancelEndsWaitsAndPausedWaits) {
  auto w = startRetry(Budget::networkRecovery);
  blocked();
  window.cancel();
  ASSERT_TRUE(ended(w));
  EXPECT_FALSE(w.answer.get());

  window.reset();
  ASSERT_TRUE(window.pause());
  auto c = std::async(std::launch::async, [&] { return window.claimTerminalFailure(); });
  blocked();
  window.cancel();
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(c.get(), ConnectionRetryWindow::FailureDisposition::cancelled);
}

TEST_F(RetryWindowTest, TerminalFailureIsClaimedExactlyOnce) {
  using D = ConnectionRetryWindow::FailureDisposition;
  window.attemptStarted();
  ASSERT_TRUE(window.pause());
  window.reset();
  EXPECT_EQ(window.claimTerminalFailure(), D::retryAfterWake);  // slept during the attempt
  EXPECT_EQ(window.attemptStarted(), ConnectionRetryWindow::AttemptStart::resumed);

  // Two threads race for the claim: exactly one wins.
  auto a = std::async(std::launch::async, [&] { return window.claimTerminalFailure(); });
  auto b = std::async(std::launch::async, [&] { return window.claimTerminalFailure(); });
  const D ra = a.get(), rb = b.get();
  EXPECT_EQ((ra == D::claimed) + (rb == D::claimed), 1);
  EXPECT_EQ((ra == D::cancelled) + (rb == D::cancelled), 1);
  EXPECT_FALSE(window.isOpen());
  EXPECT_FALSE(window.wasInterruptedBySleep());

  // reset() after the claim changes nothing; only a new tunnel reopens.
  window.reset();
  EXPECT_FALSE(window.isOpen());
  EXPECT_EQ(window.attemptStarted(), ConnectionRetryWindow::AttemptStart::cancelled);
  EXPECT_FALSE(window.pause());
  window.beginNewTunnel();
  EXPECT_TRUE(window.isOpen());
  EXPECT_EQ(window.attemptStarted(), ConnectionRetryWindow::AttemptStart::started);

  window.cancel();
  EXPECT_EQ(window.claimTerminalFailure(), D::cancelled);
}

TEST_F(RetryWindowTest, WaitForNetwork) {
  EXPECT_FALSE(window.waitForNetwork(0s));
  auto w = start([&] { return window.waitForNetwork(5s); });
  blocked();
  clock->advance(2s);
  window.networkBecameAvailable();
  ASSERT_TRUE(ended(w));
  EXPECT_TRUE(w.answer.get());

  auto t = start([&] { return window.waitForNetwork(5s); });
  blocked();
  const Duration begin = now();
  clock->advance(5s);
  ASSERT_TRUE(ended(t));
  EXPECT_FALSE(t.answer.get());
  EXPECT_EQ(*t.endedAt - begin, 5s);
}

TEST_F(RetryWindowTest, SuspendCountsTowardsTheWindowButNotTowardsTheMissedWakeBound) {
  window.reset();
  // The boot clock runs through a suspend: a wait begun before it ends on
  // resume, and the window closes on time.
  auto w = startRetry(Budget::networkRecovery);
  blocked();
  clock->suspend(30s);
  ASSERT_TRUE(ended(w));
  EXPECT_FALSE(w.answer.get());

  // Paused for an hour of sleep: still waiting for the wake.
  window.reset();
  ASSERT_TRUE(window.pause());
  auto a = std::async(std::launch::async, [&] { return window.waitForWakeIfNeeded(); });
  blocked();
  const auto gen = clock->generation();
  clock->suspend(1h);
  ASSERT_TRUE(clock->waitForNewWait(gen));
  // Two minutes awake without a wake notice: it gives up, with an error.
  zavo::testing::LogCapture logs;
  clock->advance(2min);
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(a.get());
  ASSERT_EQ(logs.at(spdlog::level::err).size(), 1u);
}

TEST(RetryWindowRealClock, WaitsOnTheBootClock) {
  ConnectionRetryWindow window(200ms, 100ms, 20ms, 5ms);
  const auto begin = zavo::dispatch::clockNow(ClockKind::boottime);
  EXPECT_TRUE(window.waitBeforeRetry(Budget::networkRecovery));
  EXPECT_GE(zavo::dispatch::clockNow(ClockKind::boottime) - begin, 20ms);
}

TEST(ConnectionFailureRecoveryActionTest, DecisionTable) {
  using A = ConnectionFailureRecoveryAction;
  struct Case {
    bool previous, usable, eligible, open;
    A::Value expected;
  } cases[] = {
      {true, true, false, true, A::stop},     {true, true, true, false, A::fullSteering},
      {true, true, true, true, A::fullSteering}, {true, false, true, true, A::retry},
      {false, true, true, true, A::retry},    {false, false, true, false, A::stop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(A::decide(c.previous, c.usable, c.eligible, c.open), c.expected)
        << c.previous << c.usable << c.eligible << c.open;
  EXPECT_TRUE(A::shouldRetryUsingCache(true, true, true));
  EXPECT_FALSE(A::shouldRetryUsingCache(true, true, false));
  EXPECT_FALSE(A::shouldRetryUsingCache(true, false, true));
  EXPECT_FALSE(A::shouldRetryUsingCache(false, true, true));
}

}  // namespace
