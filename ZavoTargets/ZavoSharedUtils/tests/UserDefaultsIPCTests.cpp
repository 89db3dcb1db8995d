// Announced settings across processes: a write that changes the value reaches
// the other process's publisher once; an unchanged write is not announced.
#include <ZavoSharedUtils/UserDefaults.hpp>
#include <gtest/gtest.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include <zavo/testing/child.hpp>

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProbe = ZAVO_SETTINGS_PROBE;

// A bound on delivery to another process. The 100 ms target is a speed figure
// (UserDefaultsBench measures it); a test asserting it would fail on a loaded
// machine without any fault, so this only bounds the wait.
constexpr auto kDeliveryBound = 10s;

template <class T>
class Recorder {
 public:
  void operator()(const T& v) {
    std::lock_guard l(m_);
    values_.push_back(v);
    cv_.notify_all();
  }
  bool waitForCount(size_t n, std::chrono::milliseconds bound = kDeliveryBound) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, bound, [&] { return values_.size() >= n; });
  }
  std::vector<T> values() {
    std::lock_guard l(m_);
    return values_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

class UserDefaultsIPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::resetForTesting();
    fs::create_directories(paths::groupContainerDir());
  }
  void TearDown() override { UserDefaults::resetForTesting(); }

  std::uint64_t generation(const std::string& key) {
    return center_.generation(std::string(userdefaults::kNotificationPrefix) + key);
  }

  paths::ScopedTestRoot root_;
  notify::Center center_;
};

TEST_F(UserDefaultsIPCTest, AnnouncedWriteReachesTheOtherProcessOnceAndUnchangedWritesReachNobody) {
  testing::Child watcher({kProbe, "watch-doorbell"});
  ASSERT_EQ(watcher.readLine(10s), "0");  // current value first
  ASSERT_EQ(watcher.readLine(10s), "ready");

  auto& doorbell = UserDefaults::officeModeWsDoorbell();
  doorbell.setWrappedValue(5);
  EXPECT_EQ(watcher.readLine(kDeliveryBound), "5");
  EXPECT_EQ(generation("officeModeWsDoorbell"), 1u);

  // Unchanged: nothing posted, so no process reloads.
  doorbell.setWrappedValue(5);
  EXPECT_EQ(generation("officeModeWsDoorbell"), 1u);

  // The next line the watcher prints is the next change: the first write
  // reached it exactly once and the unchanged one not at all.
  testing::Child writer({kProbe, "write-doorbell", "6"});
  EXPECT_EQ(writer.finish(10s).status, 0);
  EXPECT_EQ(watcher.readLine(kDeliveryBound), "6");
  EXPECT_EQ(generation("officeModeWsDoorbell"), 2u);
  EXPECT_EQ(watcher.readLine(200ms), std::nullopt);
}

TEST_F(UserDefaultsIPCTest, WritingTheValueAlreadyReadWritesFlushesAndPostsNothing) {
  auto& enabled = UserDefaults::officeModeEnabledByUser();  // default true, absent
  enabled.setWrappedValue(true);
  EXPECT_EQ(generation("officeModeEnabledByUser"), 0u);
  EXPECT_EQ(UserDefaults::shared()->object("officeModeEnabledByUser"), std::nullopt);

  enabled.setWrappedValue(false);
  EXPECT_EQ(generation("officeModeEnabledByUser"), 1u);
  EXPECT_EQ(UserDefaults::shared()->boolean("officeModeEnabledByUser"), false);

  enabled.modifyWrappedValue([](bool& v) { v = !v; });
  EXPECT_EQ(generation("officeModeEnabledByUser"), 2u);
  EXPECT_TRUE(enabled.wrappedValue());
}

TEST_F(UserDefaultsIPCTest, RemovingDataIsAnnouncedAndOtherHoldersPublishNoValue) {
  using Value = std::optional<plist::Data>;
  auto& config = UserDefaults::dnsRelayConfig();
  config.setWrappedValue(plist::Data{'{', '}'});

  // Another holder of the key (as in another process).
  IPCPublishedUserDefault<Value> other(UserDefaultsKeys::dnsRelayConfig, std::nullopt);
  Recorder<Value> seen;
  auto sub = other.projectedValue().sink(std::ref(seen));
  ASSERT_TRUE(seen.waitForCount(1));
  EXPECT_EQ(seen.values().front(), Value(plist::Data{'{', '}'}));

  config.setWrappedValue(std::nullopt);
  EXPECT_EQ(UserDefaults::shared()->object("dnsRelayConfig"), std::nullopt);
  EXPECT_EQ(generation("dnsRelayConfig"), 2u);
  ASSERT_TRUE(seen.waitForCount(2));
  EXPECT_EQ(seen.values().back(), Value(std::nullopt));
}

// A reload queued for an accessor that is then destroyed finds it gone.
TEST_F(UserDefaultsIPCTest, ReloadQueuedForADestroyedAccessorDoesNothing) {
  Recorder<bool> seen;
  combine::AnyCancellable sub;
  {
    IPCPublishedUserDefault<bool> accessor("officeModeWsEnabled", false);
    sub = accessor.projectedValue().sink(std::ref(seen));
    UserDefaults::shared()->set("officeModeWsEnabled", plist::Value(true));
    for (int i = 0; i < 50; ++i) accessor.handleRemoteChange();
  }
  // The stored value may have been published before the accessor went; the
  // reloads still queued must find it gone (the sanitizer builds catch a use
  // after free here).
  ASSERT_FALSE(seen.values().empty());
  EXPECT_FALSE(seen.values().front());
  EXPECT_LE(seen.values().size(), 2u);
}

}  // namespace
}  // namespace zavo
