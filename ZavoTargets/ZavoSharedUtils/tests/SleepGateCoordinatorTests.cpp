// Sleep gate and captive-portal stop coordinator, on real threads (these
// tests also run under ThreadSanitizer, which checks the lock order).
#include <ZavoSharedUtils/CaptivePortalStopCoordinator.hpp>
#include <ZavoSharedUtils/ConnectionSleepGate.hpp>
#include <ZavoSharedUtils/testing/VirtualMonitorClock.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <zavo/testing/log_capture.hpp>

using namespace std::chrono_literals;
using zavo::CaptivePortalCheckOutcome;
using zavo::CaptivePortalStopCoordinator;
using zavo::ConnectionSleepGate;
using Wake = ConnectionSleepGate::WakeResult;
using Cont = CaptivePortalStopCoordinator::WakeContinuationResult;

namespace {

class SleepGateTest : public ::testing::Test {
 protected:
  std::shared_ptr<zavo::testing::VirtualMonitorClock> clock = std::make_shared<zavo::testing::VirtualMonitorClock>();
  ConnectionSleepGate gate{clock};

  std::future<Wake> waitAsync() {
    auto f = std::async(std::launch::async, [this] { return gate.waitUntilAwake(); });
    EXPECT_TRUE(clock->waitForWaiters(1));  // blocked at the gate
    return f;
  }
};

TEST_F(SleepGateTest, Transitions) {
  EXPECT_EQ(gate.waitUntilAwake(), Wake::alreadyAwake);
  EXPECT_TRUE(gate.sleep());
  EXPECT_FALSE(gate.sleep());
  gate.wake();
  EXPECT_TRUE(gate.sleep());
  gate.cancel();
  EXPECT_FALSE(gate.sleep());
  gate.wake();  // a cancelled gate stays cancelled
  EXPECT_EQ(gate.state(), ConnectionSleepGate::State::cancelled);
  EXPECT_EQ(gate.waitUntilAwake(), Wake::cancelled);
  gate.beginNewTunnel();
  EXPECT_EQ(gate.waitUntilAwake(), Wake::alreadyAwake);
}

TEST_F(SleepGateTest, WaiterReleasedByWakeOrCancel) {
  ASSERT_TRUE(gate.sleep());
  auto a = waitAsync();
  gate.wake();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), Wake::resumed);

  ASSERT_TRUE(gate.sleep());
  auto b = waitAsync();
  gate.cancel();
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.get(), Wake::cancelled);
}

TEST_F(SleepGateTest, WaitForAMissedWakeIsBounded) {
  ASSERT_TRUE(gate.sleep());
  auto a = waitAsync();
  const auto gen = clock->generation();
  clock->suspend(3h);  // asleep: no awake time passes
  ASSERT_TRUE(clock->waitForNewWait(gen));
  zavo::testing::LogCapture logs;
  clock->advance(ConnectionSleepGate::kDefaultMaxSleepingWait);
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), Wake::cancelled);
  EXPECT_EQ(logs.at(spdlog::level::err).size(), 1u);
}

TEST(CaptivePortalCheckOutcomeTest, PermitsFurtherCandidateAttempts) {
  EXPECT_TRUE(permitsFurtherCandidateAttempts(CaptivePortalCheckOutcome::notChecked));
  EXPECT_TRUE(permitsFurtherCandidateAttempts(CaptivePortalCheckOutcome::notDetected));
  EXPECT_FALSE(permitsFurtherCandidateAttempts(CaptivePortalCheckOutcome::loggedIn));
  EXPECT_FALSE(permitsFurtherCandidateAttempts(CaptivePortalCheckOutcome::loginPending));
  EXPECT_FALSE(permitsFurtherCandidateAttempts(CaptivePortalCheckOutcome::interrupted));
}

TEST(CaptivePortalStopCoordinatorTest, StopBlocksLaterWorkUntilANewTunnel) {
  CaptivePortalStopCoordinator c;
  int runs = 0;
  EXPECT_TRUE(c.performUnlessStopped([&] { ++runs; }));
  bool stopped = false;
  c.requestStop([&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(c.performUnlessStopped([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  c.beginNewTunnel();
  EXPECT_TRUE(c.performUnlessStopped([&] { ++runs; }));
  EXPECT_EQ(runs, 2);
}

TEST(CaptivePortalStopCoordinatorTest, WakeContinuationFollowsTheGate) {
  CaptivePortalStopCoordinator c;
  ConnectionSleepGate gate;
  int runs = 0;
  auto op = [&] { ++runs; };
  EXPECT_EQ(c.performAfterWakeIfCurrent(gate, op), Cont::performed);
  gate.sleep();
  EXPECT_EQ(c.performAfterWakeIfCurrent(gate, op), Cont::sleeping);
  gate.cancel();
  EXPECT_EQ(c.performAfterWakeIfCurrent(gate, op), Cont::stopped);
  EXPECT_EQ(runs, 1);
  gate.beginNewTunnel();
  c.requestStop({});
  EXPECT_EQ(c.performAfterWakeIfCurrent(gate, op), Cont::stopped);
  EXPECT_EQ(runs, 1);
}

TEST(CaptivePortalStopCoordinatorTest, StopWaitsForTheRunningClosure) {
  CaptivePortalStopCoordinator c;
  std::promise<void> entered, release;
  std::atomic<bool> workDone{false};
  std::atomic<bool> stopSawWorkDone{false};
  std::thread worker([&] {
    c.performUnlessStopped([&] {
      entered.set_value();
      release.get_future().wait_for(10s);
      workDone = true;
    });
  });
  entered.get_future().wait();
  std::atomic<bool> stopCalling{false};
  std::thread stopper([&] {
    stopCalling = true;
    c.requestStop([&] { stopSawWorkDone = workDone.load(); });
  });
  while (!stopCalling) std::this_thread::yield();
  release.set_value();
  stopper.join();
  worker.join();
  EXPECT_TRUE(stopSawWorkDone);
  EXPECT_FALSE(c.performUnlessStopped([] {}));
}

TEST(CaptivePortalStopCoordinatorTest, CallingBackFromAClosureIsRefused) {
  CaptivePortalStopCoordinator c;
  EXPECT_THROW(c.performUnlessStopped([&] { c.requestStop({}); }), std::logic_error);
  // The lock was released on the way out.
  EXPECT_TRUE(c.performUnlessStopped([] {}));
}

// Every party of the tunnel extension at once: continuations that read the
// gate under the coordinator's lock, sleep/wake handlers, stop requests and a
// waiter at the gate. ThreadSanitizer reports any lock-order inversion.
TEST(CaptivePortalStopCoordinatorTest, NoDeadlockUnderConcurrentUse) {
  CaptivePortalStopCoordinator c;
  ConnectionSleepGate gate;
  std::atomic<bool> done{false};
  std::atomic<int> performed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      while (!done)
        if (c.performAfterWakeIfCurrent(gate, [&] {
              (void)gate.state();  // the gate's lock inside the coordinator's: the allowed order
              ++performed;
            }) == Cont::performed) {
        }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      gate.sleep();
      gate.wake();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      c.requestStop([&] { (void)gate.state(); });
      c.beginNewTunnel();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) (void)gate.waitUntilAwake();
  });
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  done = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(gate.waitUntilAwake(), Wake::alreadyAwake);
  SUCCEED() << performed.load() << " continuations ran";
}

}  // namespace
