// Always-on bypass keeper on virtual time (boot, uptime and wall clocks of a
// VirtualScheduler) with its state in real defaults suites under a test root.
#include <ZavoSharedUtils/AlwaysOnBypassManager.hpp>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/semaphore.hpp>
#include <zavo/dispatch/virtual_scheduler.hpp>
#include <zavo/paths/test_root.hpp>

#include <atomic>

#include <zavo/testing/log_capture.hpp>

using namespace std::chrono_literals;
using zavo::AlwaysOnBypassManager;
using zavo::DefaultsBypassSettingsStore;
using WallTime = AlwaysOnBypassManager::WallTime;

namespace {

bool contains(const std::vector<zavo::testing::LogRecord>& records, const std::string& text) {
  for (const auto& r : records)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

zavo::plist::Date date(WallTime t) { return {std::chrono::time_point_cast<std::chrono::microseconds>(t)}; }

class BypassTest : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;
  std::shared_ptr<zavo::dispatch::VirtualScheduler> clock = zavo::dispatch::VirtualScheduler::create();
  // The shared suite holds the baseline; the helper's standard store the bypass.
  std::shared_ptr<DefaultsBypassSettingsStore> suite = std::make_shared<DefaultsBypassSettingsStore>();
  std::shared_ptr<DefaultsBypassSettingsStore> helper =
      std::make_shared<DefaultsBypassSettingsStore>("PrivilegedHelper", true);
  int opens = 0;
  std::vector<std::optional<WallTime>> mirrored;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the bypass keys are root-written: needs root";
  }

  std::shared_ptr<AlwaysOnBypassManager> make(bool withStore = true) {
    auto m = AlwaysOnBypassManager::create(clock, suite, [this] { ++opens; });
    if (withStore) m->setPersistenceStore(helper);
    m->setClockTamperBaselineMirror([this](std::optional<WallTime> t) { mirrored.push_back(t); });
    clock->runPending();
    return m;
  }
  WallTime wall() const { return clock->wallNow(); }
  std::optional<WallTime> stored(std::string_view key, const std::shared_ptr<DefaultsBypassSettingsStore>& s) {
    auto v = s->object(key);
    if (!v || !v->asDate()) return std::nullopt;
    return WallTime(v->asDate()->time);
  }
  std::optional<WallTime> persistedEnd() { return stored(AlwaysOnBypassManager::kDefaultPersistenceKey, helper); }
  std::optional<WallTime> baseline() { return stored(AlwaysOnBypassManager::kBaselineKey, suite); }
  void persist(WallTime start, double duration, WallTime end, std::optional<WallTime> lastKnown) {
    helper->set(AlwaysOnBypassManager::kStartTimeKey, date(start));
    helper->set(AlwaysOnBypassManager::kDurationKey, duration);
    helper->set(AlwaysOnBypassManager::kDefaultPersistenceKey, date(end));
    if (lastKnown) suite->set(AlwaysOnBypassManager::kBaselineKey, date(*lastKnown));
  }
  void expectIdle(const AlwaysOnBypassManager& m) {
    EXPECT_FALSE(m.bypassModeEndTime());
    EXPECT_FALSE(m.hasExpiryTimer());
    EXPECT_FALSE(m.hasClockCheckTimer());
    EXPECT_FALSE(persistedEnd());
    EXPECT_FALSE(helper->object(AlwaysOnBypassManager::kStartTimeKey));
    EXPECT_FALSE(helper->object(AlwaysOnBypassManager::kDurationKey));
    EXPECT_FALSE(baseline());
  }
};

TEST_F(BypassTest, SixtySecondBypassPersistsAndExpires) {
  auto m = make();
  zavo::testing::LogCapture logs;
  const WallTime start = wall();
  m->bypassModeActivate(60);
  clock->runPending();
  EXPECT_EQ(m->bypassModeEndTime(), start + 60s);
  EXPECT_EQ(persistedEnd(), start + 60s);
  EXPECT_EQ(stored(AlwaysOnBypassManager::kStartTimeKey, helper), start);
  EXPECT_EQ(helper->object(AlwaysOnBypassManager::kDurationKey)->asReal(), 60.0);
  EXPECT_EQ(baseline(), start);
  EXPECT_TRUE(m->hasExpiryTimer());
  EXPECT_TRUE(m->hasClockCheckTimer());
  EXPECT_TRUE(contains(logs.at(spdlog::level::debug), "bypassModeActivate: bypass mode duration time: 60.000000"));
  EXPECT_TRUE(contains(logs.at(spdlog::level::info), "Activating bypass expiry timer with duration 60.000000 seconds"));

  clock->advance(59s);
  EXPECT_TRUE(m->bypassModeEndTime());
  clock->advance(1s);
  EXPECT_TRUE(contains(logs.at(spdlog::level::info), "Bypass time ended, deactivate"));
  EXPECT_TRUE(contains(logs.at(spdlog::level::info),
                       "bypassModeDeactivate: newMacBypass=1, hasExpiryTimer=1, hasEndTime=1, hasPersistenceStore=1"));
  expectIdle(*m);
  EXPECT_EQ(opens, 1);  // the client, in the background
  // Baseline at activation and at the timer start, then none.
  ASSERT_EQ(mirrored.size(), 3u);
  EXPECT_EQ(mirrored[0], start);
  EXPECT_EQ(mirrored[1], start);
  EXPECT_EQ(mirrored[2], std::nullopt);
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(BypassTest, OlderModeRunsTheOwnersClosure) {
  auto m = make(false);
  int closures = 0;
  m->setNewMacBypass(false);
  m->setBypassModeDeactivateClosure([&] { ++closures; });
  m->bypassModeActivate(30);
  clock->advance(30s);
  EXPECT_EQ(closures, 1);
  EXPECT_EQ(opens, 0);
  // Deactivation is unconditional: also when idle.
  m->bypassModeDeactivate();
  clock->runPending();
  EXPECT_EQ(closures, 2);
}

TEST_F(BypassTest, ClockSetBackEndsTheBypassAtTheNextCheck) {
  auto m = make();
  m->bypassModeActivate(600);
  clock->advance(60s);  // a check: the baseline moves to now
  EXPECT_EQ(baseline(), wall());
  zavo::testing::LogCapture logs;
  clock->setWallClock(wall() - 2min);
  clock->advance(59s);
  EXPECT_TRUE(m->bypassModeEndTime());
  clock->advance(1s);
  const auto warnings = logs.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind("Detected that clock has jumped back last known time Optional(2026-", 0), 0u);
  expectIdle(*m);
  EXPECT_EQ(opens, 1);
}

TEST_F(BypassTest, ClockCheckLeeway) {
  auto m = make();
  m->checkTimeValidForBypass();  // without a bypass: only refreshes the baseline
  clock->runPending();
  const WallTime b = wall();
  EXPECT_EQ(baseline(), b);
  EXPECT_TRUE(m->isClockConsistentForBypass(b - 10s));
  EXPECT_FALSE(m->isClockConsistentForBypass(b - 10s - 1ms));
  EXPECT_TRUE(m->isClockConsistentForBypass(b + 1h));

  m->bypassModeActivate(600);
  clock->advance(60s);
  clock->setWallClock(wall() - 10s - 60s);  // exactly 10 s before the baseline at the next check
  clock->advance(60s);
  EXPECT_TRUE(m->bypassModeEndTime());
  EXPECT_EQ(baseline(), wall());
  EXPECT_EQ(opens, 0);
}

TEST_F(BypassTest, ClockSetForwardEndsTheBypassAtTheNextCheck) {
  auto m = make();
  m->bypassModeActivate(600);
  clock->advance(10s);
  clock->setWallClock(wall() + 1h);
  clock->advance(50s);
  expectIdle(*m);
  EXPECT_EQ(opens, 1);
}

TEST_F(BypassTest, SecondActivationReplacesTheFirst) {
  auto m = make();
  const WallTime start = wall();
  m->bypassModeActivate(60);
  clock->advance(30s);
  m->bypassModeActivate(120);
  clock->runPending();
  EXPECT_EQ(persistedEnd(), start + 150s);
  clock->advance(100s);
  EXPECT_TRUE(m->bypassModeEndTime());
  EXPECT_EQ(opens, 0);
  clock->advance(20s);
  expectIdle(*m);
  EXPECT_EQ(opens, 1);
}

TEST_F(BypassTest, ZeroDurationEndsAtOnce) {
  auto m = make();
  m->bypassModeActivate(0);
  clock->advance(0s);
  expectIdle(*m);
  EXPECT_EQ(opens, 1);
}

TEST_F(BypassTest, RestoreReArmsTheRemainingTime) {
  const WallTime now = wall();
  persist(now - 58s, 60, now + 2s, now - 30s);
  auto m = make();
  zavo::testing::LogCapture logs;
  m->restoreOnStartup();
  clock->runPending();
  EXPECT_TRUE(contains(logs.at(spdlog::level::info), "restoreOnStartup: restoring bypass, 2s remaining"));
  EXPECT_EQ(m->bypassModeEndTime(), now + 2s);
  EXPECT_EQ(persistedEnd(), now + 2s);  // not rewritten
  EXPECT_EQ(baseline(), now);
  clock->advance(1900ms);
  EXPECT_TRUE(m->bypassModeEndTime());
  clock->advance(100ms);
  expectIdle(*m);
  EXPECT_EQ(opens, 1);
}

TEST_F(BypassTest, RestoreOfAnExpiredBypassDeactivates) {
  for (std::chrono::seconds end : {1s, std::chrono::seconds(-5min)}) {
    const WallTime now = wall();
    persist(now - 10s, 10, now + end, now - 1s);
    opens = 0;
    auto m = make();
    zavo::testing::LogCapture logs;
    m->restoreOnStartup();
    clock->runPending();
    EXPECT_TRUE(contains(logs.at(spdlog::level::info), "restoreOnStartup: persisted bypass already expired; deactivating"));
    expectIdle(*m);
    EXPECT_EQ(opens, 1);
  }
}

TEST_F(BypassTest, RestoreWithNothingUsableChangesNothing) {
  {
    auto m = make(false);  // no store
    zavo::testing::LogCapture logs;
    m->restoreOnStartup();
    clock->runPending();
    EXPECT_TRUE(contains(logs.at(spdlog::level::info), "restoreOnStartup: no persisted bypass to restore"));
  }
  helper->set(AlwaysOnBypassManager::kDefaultPersistenceKey, "tomorrow");
  auto m = make();
  zavo::testing::LogCapture logs;
  m->restoreOnStartup();
  clock->runPending();
  EXPECT_TRUE(contains(logs.at(spdlog::level::info), "restoreOnStartup: no persisted bypass to restore"));
  EXPECT_FALSE(m->bypassModeEndTime());
  EXPECT_TRUE(helper->object(AlwaysOnBypassManager::kDefaultPersistenceKey));  // left as it was
  EXPECT_EQ(opens, 0);
}

TEST_F(BypassTest, RestoreWithoutAConsistentGrantEndsIt) {
  const WallTime now = wall();
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"no duration", [&] { helper->remove(AlwaysOnBypassManager::kDurationKey); }},
      {"duration as text", [&] { helper->set(AlwaysOnBypassManager::kDurationKey, "60"); }},
      {"start as number", [&] { helper->set(AlwaysOnBypassManager::kStartTimeKey, 5.0); }},
      {"end past start + duration", [&] { helper->set(AlwaysOnBypassManager::kDurationKey, 10.0); }},
  };
  for (const auto& c : cases) {
    persist(now - 10s, 60, now + 50s, now - 5s);
    c.damage();
    opens = 0;
    auto m = make();
    zavo::testing::LogCapture logs;
    m->restoreOnStartup();
    clock->runPending();
    EXPECT_TRUE(contains(logs.at(spdlog::level::warn), "restoreOnStartup: persisted bypass has no consistent start"))
        << c.name;
    expectIdle(*m);
    EXPECT_EQ(opens, 1) << c.name;
  }
}

TEST_F(BypassTest, ClockSetBackWhileNotRunningNeverLengthensTheBypass) {
  const WallTime now = wall();
  {
    // Set back far beyond the leeway: the bypass ends.
    persist(now + 5min - 60s, 600, now + 5min - 60s + 600s, now + 5min);
    auto m = make();
    zavo::testing::LogCapture logs;
    m->restoreOnStartup();
    clock->runPending();
    EXPECT_TRUE(contains(logs.at(spdlog::level::warn), "restoreOnStartup: clock has jumped back last known time"));
    expectIdle(*m);
  }
  {
    // Set back by 8 s, inside the leeway: what was left at the last check
    // (30 s), not the 38 s the date now suggests; the record is cut to match.
    persist(now + 8s - 570s, 600, now + 8s + 30s, now + 8s);
    auto m = make();
    m->restoreOnStartup();
    clock->runPending();
    EXPECT_EQ(m->bypassModeEndTime(), now + 30s);
    EXPECT_EQ(persistedEnd(), now + 30s);
    clock->advance(29s);
    EXPECT_TRUE(m->bypassModeEndTime());
    clock->advance(1s);
    expectIdle(*m);
  }
  {
    // No baseline at all and a date before the start: never more than the
    // granted duration.
    const WallTime later = wall();
    persist(later + 1h, 60, later + 1h + 60s, std::nullopt);
    suite->remove(AlwaysOnBypassManager::kBaselineKey);
    auto m = make();
    m->restoreOnStartup();
    clock->runPending();
    EXPECT_EQ(m->bypassModeEndTime(), later + 60s);
    clock->advance(60s);
    expectIdle(*m);
  }
}

TEST_F(BypassTest, ARestartAfterARestoreGrantsNoMore) {
  // Activated, the keeper restarts twice; the bypass still ends on time.
  const WallTime start = wall();
  {
    auto m = make();
    m->bypassModeActivate(300);
    clock->advance(100s);
  }
  for (int restart = 0; restart < 2; ++restart) {
    auto m = make();
    m->restoreOnStartup();
    clock->runPending();
    EXPECT_EQ(m->bypassModeEndTime(), start + 300s);
    clock->advance(50s);
  }
  auto m = make();
  m->restoreOnStartup();
  clock->advance(99s);
  EXPECT_TRUE(m->bypassModeEndTime());
  clock->advance(1s);
  expectIdle(*m);
}

TEST(BypassRealQueueTest, OperationsAndTimersRunOnTheOneQueue) {
  if (geteuid() != 0) GTEST_SKIP() << "the bypass keys are root-written: needs root";
  zavo::paths::ScopedTestRoot root;
  auto queue = zavo::dispatch::Queue::serial("bypass-test");
  zavo::dispatch::Semaphore ended;
  std::atomic<bool> onQueue{false};
  auto m = AlwaysOnBypassManager::create(queue, std::make_shared<DefaultsBypassSettingsStore>(), [&] {
    onQueue = queue->isCurrent();
    ended.signal();
  });
  m->bypassModeActivate(0.05);
  ASSERT_TRUE(ended.wait(20s));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(m->bypassModeEndTime());
  // A compound step runs as one task on the queue.
  zavo::dispatch::Semaphore done;
  queue->async([&] {
    if (!m->bypassModeEndTime()) m->bypassModeActivate(600);
    EXPECT_TRUE(m->bypassModeEndTime());  // ran at once, on the queue
    done.signal();
  });
  ASSERT_TRUE(done.wait(20s));
}

}  // namespace
