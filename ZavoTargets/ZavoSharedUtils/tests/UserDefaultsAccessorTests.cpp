// The typed settings accessor: read and write rules, publication, observation
// of other writers, overrides, log lines, a missing container, corrupt files
// and keys that only root may write.
#include <ZavoSharedUtils/UserDefaults.hpp>
#include <gtest/gtest.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include <zavo/testing/child.hpp>
#include <zavo/testing/staging.hpp>
#include <zavo/testing/log_capture.hpp>

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using defaults::Suite;

const std::string kProbe = ZAVO_SETTINGS_PROBE;

template <class T>
class Recorder {
 public:
  void operator()(const T& v) {
    std::lock_guard l(m_);
    values_.push_back(v);
    cv_.notify_all();
  }
  bool waitFor(std::function<bool(const std::vector<T>&)> done, std::chrono::milliseconds bound = 10s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, bound, [&] { return done(values_); });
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

class UserDefaultsAccessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::resetForTesting();
    fs::create_directories(paths::groupContainerDir());
    suite_ = std::make_shared<Suite>("accessor.tests");
  }
  void TearDown() override { UserDefaults::resetForTesting(); }

  paths::ScopedTestRoot root_;
  std::shared_ptr<Suite> suite_;
};

// One rule of reading and writing: what is stored before, what is written,
// what is read, stored and published afterwards.
struct RuleCase {
  const char* name;
  std::function<void(const std::shared_ptr<Suite>&)> run;
};

template <class T>
void checkRule(const std::shared_ptr<Suite>& suite, std::optional<plist::Value> storedBefore, T defaultValue,
               std::optional<T> write, T expectRead, std::optional<plist::Value> expectStored,
               std::vector<T> expectPublished) {
  const std::string key = "k";
  if (storedBefore) suite->set(key, *storedBefore);
  PublishedUserDefault<T> accessor(key, defaultValue, suite);
  Recorder<T> seen;
  auto sub = accessor.projectedValue().sink(std::ref(seen));
  if (write) accessor.setWrappedValue(*write);
  EXPECT_EQ(accessor.wrappedValue(), expectRead);
  EXPECT_EQ(suite->object(key), expectStored);
  auto published = seen.values();
  ASSERT_FALSE(published.empty());
  published.erase(published.begin());  // the current value handed to a new subscriber
  EXPECT_EQ(published, expectPublished);
  suite->remove(key);
}

TEST_F(UserDefaultsAccessorTest, ReadAndWriteRules) {
  using OptString = std::optional<std::string>;
  using OptInt = std::optional<std::int64_t>;
  const RuleCase cases[] = {
      {"absent bool reads its default",
       [](auto& s) { checkRule<bool>(s, std::nullopt, true, std::nullopt, true, std::nullopt, {}); }},
      {"absent optional reads no value whatever its default",
       [](auto& s) { checkRule<OptString>(s, std::nullopt, OptString("x"), std::nullopt, std::nullopt, std::nullopt, {}); }},
      {"string under an integer key reads the default",
       [](auto& s) { checkRule<std::int64_t>(s, plist::Value("12"), 7, std::nullopt, 7, plist::Value("12"), {}); }},
      {"writing an integer replaces the mistyped value and publishes",
       [](auto& s) { checkRule<std::int64_t>(s, plist::Value("12"), 7, 7, 7, plist::Value(7), {7}); }},
      {"mistyped optional reads the default",
       [](auto& s) { checkRule<OptInt>(s, plist::Value(true), OptInt(3), std::nullopt, OptInt(3), plist::Value(true), {}); }},
      {"int32 out of range reads the default",
       [](auto& s) { checkRule<std::int32_t>(s, plist::Value(std::int64_t{1} << 40), 1, std::nullopt, 1,
                                             plist::Value(std::int64_t{1} << 40), {}); }},
      {"uint64 holds all 64 bits",
       [](auto& s) { checkRule<std::uint64_t>(s, std::nullopt, UINT64_MAX, std::uint64_t{5}, 5, plist::Value(5), {5}); }},
      {"double reads a stored integer",
       [](auto& s) { checkRule<double>(s, plist::Value(600), 900.0, std::nullopt, 600.0, plist::Value(600), {}); }},
      {"writing the stored value writes and publishes nothing",
       [](auto& s) { checkRule<bool>(s, plist::Value(false), true, false, false, plist::Value(false), {}); }},
      {"no value to an absent optional writes and publishes nothing",
       [](auto& s) { checkRule<OptString>(s, std::nullopt, std::nullopt, OptString(), std::nullopt, std::nullopt, {}); }},
      {"no value to a present optional removes it and publishes no value",
       [](auto& s) { checkRule<OptString>(s, plist::Value("a"), std::nullopt, OptString(), std::nullopt, std::nullopt,
                                          {std::nullopt}); }},
      {"the default of an absent key is stored and published",
       [](auto& s) { checkRule<bool>(s, std::nullopt, true, true, true, plist::Value(true), {true}); }},
      {"string map with a non-string entry reads the default",
       [](auto& s) {
         plist::Dictionary d{{"a", plist::Value(1)}};
         checkRule<UserDefaultsStringMap>(s, plist::Value(d), {}, std::nullopt, {}, plist::Value(d), {});
       }},
      {"string list round trip",
       [](auto& s) {
         using L = std::optional<UserDefaultsStringList>;
         checkRule<L>(s, std::nullopt, std::nullopt, L({"a.example", "b"}), L({"a.example", "b"}),
                      plist::Value(plist::Array{plist::Value("a.example"), plist::Value("b")}),
                      {L({"a.example", "b"})});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(suite_);
  }
}

TEST_F(UserDefaultsAccessorTest, NewSubscriberGetsTheCurrentValueAndEachWriteIsPublishedOnce) {
  PublishedUserDefault<std::int64_t> accessor("count", 0, suite_);
  accessor.setWrappedValue(4);
  Recorder<std::int64_t> seen;
  auto sub = accessor.projectedValue().sink(std::ref(seen));
  EXPECT_EQ(seen.values(), std::vector<std::int64_t>{4});
  accessor.setWrappedValue(5);
  accessor.modifyWrappedValue([](std::int64_t& v) { v += 1; });
  // Another writer of the suite, seen through the store's observation.
  Suite other("accessor.tests");
  other.set("count", plist::Value(9));
  ASSERT_TRUE(seen.waitFor([](auto& v) { return !v.empty() && v.back() == 9; }));
  // The observation of our own writes does not publish them again.
  EXPECT_EQ(seen.values(), (std::vector<std::int64_t>{4, 5, 6, 9}));
}

TEST_F(UserDefaultsAccessorTest, ObservationSkipsValuesThatDoNotConvertAndRemovalsOfNonOptionals) {
  PublishedUserDefault<bool> flag("flag", false, suite_);
  PublishedUserDefault<std::optional<std::string>> name("name", std::nullopt, suite_);
  Recorder<bool> flags;
  Recorder<std::optional<std::string>> names;
  auto s1 = flag.projectedValue().sink(std::ref(flags));
  auto s2 = name.projectedValue().sink(std::ref(names));
  Suite other("accessor.tests");
  other.set("flag", plist::Value(true));
  other.set("name", plist::Value("n"));
  ASSERT_TRUE(flags.waitFor([](auto& v) { return v.size() == 2; }));
  ASSERT_TRUE(names.waitFor([](auto& v) { return v.size() == 2; }));
  other.set("flag", plist::Value("yes"));  // another type: not published
  other.remove("flag");                    // removal of a non-optional: not published
  other.remove("name");                    // removal of an optional: no value
  ASSERT_TRUE(names.waitFor([](auto& v) { return v.size() == 3; }));
  EXPECT_EQ(names.values().back(), std::nullopt);
  other.set("flag", plist::Value(false));
  ASSERT_TRUE(flags.waitFor([](auto& v) { return v.size() >= 3; }));
  EXPECT_EQ(flags.values(), (std::vector<bool>{false, true, false}));
}

TEST_F(UserDefaultsAccessorTest, ReloadPublishesOnlyADifferentValue) {
  PublishedUserDefault<std::int64_t> accessor("n", 1, suite_);
  Recorder<std::int64_t> seen;
  auto sub = accessor.projectedValue().sink(std::ref(seen));
  accessor.reload();
  EXPECT_EQ(seen.values(), std::vector<std::int64_t>{1});
  suite_->set("n", plist::Value(2));
  accessor.reload();
  ASSERT_TRUE(seen.waitFor([](auto& v) { return v.size() >= 2; }));
  // Observation and reload both see 2; it is published once.
  Suite other("accessor.tests");
  other.set("n", plist::Value(3));
  ASSERT_TRUE(seen.waitFor([](auto& v) { return v.back() == 3; }));
  EXPECT_EQ(seen.values(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(UserDefaultsAccessorTest, OverrideInTheStandardStoreWinsAndIsLoggedOnEveryRead) {
  testing::LogCapture logs;
  UserDefaults::standard()->set("demHwEnabled", plist::Value(false));
  UserDefaults::shared()->set("demHwEnabled", plist::Value(true));
  EXPECT_FALSE(UserDefaults::demHwEnabled().wrappedValue());
  EXPECT_FALSE(UserDefaults::demHwEnabled().wrappedValue());
  EXPECT_TRUE(UserDefaults::_demHwEnabled().wrappedValue());
  auto info = logs.at(spdlog::level::info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].message, "DEM Hardware metrics enabled set to: 0");
  EXPECT_EQ(info[0].function, "demHwEnabled");
  EXPECT_EQ(info[0].file, "ZavoSharedUtils/UserDefaults+Extension");

  UserDefaults::standard()->set("demHwDataUploadIntervals", plist::Value(45));
  EXPECT_EQ(UserDefaults::demHwDataUploadIntervals().wrappedValue(), 45);
  EXPECT_EQ(logs.at(spdlog::level::info).back().message, "DEM Hardware metrics upload interval set to: 45");

  // An override of another type does not count; writes go to the suite only.
  UserDefaults::standard()->set("demPopProbeEnabled", plist::Value("no"));
  UserDefaults::demPopProbeEnabledOutOfTunnel().setWrappedValue(true);
  EXPECT_TRUE(UserDefaults::demPopProbeEnabledOutOfTunnel().wrappedValue());
  EXPECT_EQ(UserDefaults::shared()->boolean("demPopProbeEnabled"), true);
  EXPECT_EQ(UserDefaults::standard()->string("demPopProbeEnabled"), "no");

  UserDefaults::standard()->set("oldBypassModeEnabled", plist::Value(false));
  UserDefaults::shared()->set("oldBypassModeEnabled", plist::Value(true));
  EXPECT_FALSE(UserDefaults::oldBypassModeEnabled().wrappedValue());
  EXPECT_TRUE(UserDefaults::_oldBypassModeEnabled().wrappedValue());
}

TEST_F(UserDefaultsAccessorTest, ServerAddressAndReferenceIdLogEveryWrite) {
  testing::LogCapture logs;
  UserDefaults::serverAddress().setWrappedValue(std::nullopt);
  UserDefaults::serverAddress().setWrappedValue(std::string("198.18.0.7"));
  UserDefaults::sssReferenceId().setWrappedValue(0);  // unchanged: logged all the same
  UserDefaults::sssReferenceId().setWrappedValue(4000000000u);
  auto debug = logs.at(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[0].message, "didSet serverAddress (static ip):default");
  EXPECT_EQ(debug[0].function, "serverAddress");
  EXPECT_EQ(debug[1].message, "didSet serverAddress (static ip):198.18.0.7");
  EXPECT_EQ(debug[2].message, "didSet sssReferenceId:0");
  EXPECT_EQ(debug[3].message, "didSet sssReferenceId:4000000000");
}

TEST_F(UserDefaultsAccessorTest, MissingContainerFallsBackToTheStandardStore) {
  UserDefaults::resetForTesting();
  fs::remove_all(paths::groupContainerDir());
  EXPECT_EQ(UserDefaults::shared(), nullptr);
  EXPECT_TRUE(UserDefaults::runSteeringAfterWake().wrappedValue());
  UserDefaults::hideConnectionTimer().setWrappedValue(true);
  EXPECT_TRUE(UserDefaults::hideConnectionTimer().wrappedValue());
  EXPECT_EQ(UserDefaults::hideConnectionTimer().container(), UserDefaults::standard());
  EXPECT_EQ(UserDefaults::standard()->boolean("hideConnectionTimer"), true);
  // The suite was not made on the way.
  EXPECT_FALSE(fs::exists(paths::groupContainerDir() / "defaults" / "suites"));
}

TEST_F(UserDefaultsAccessorTest, CorruptValueFileReadsAsTheDefaultAndIsLogged) {
  testing::LogCapture logs;
  auto suite = UserDefaults::shared();
  suite->set("sleepInactivityTimeoutMin", plist::Value(20));
  const fs::path file = suite->directory() / "user" / "sleepInactivityTimeoutMin";
  ASSERT_TRUE(fs::exists(file));
  std::ofstream(file, std::ios::trunc) << "{\"$date\": 12";
  EXPECT_EQ(UserDefaults::sleepInactivityTimeoutMin().wrappedValue(), 15);
  EXPECT_FALSE(logs.at(spdlog::level::warn).empty() && logs.at(spdlog::level::err).empty());
  // A write replaces the corrupt file.
  UserDefaults::sleepInactivityTimeoutMin().setWrappedValue(15);
  EXPECT_EQ(suite->integer("sleepInactivityTimeoutMin"), 15);
}

TEST_F(UserDefaultsAccessorTest, NonRootWriteOfARootWrittenKeyIsRefusedAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the other process as another user";
  UserDefaults::alwaysOnEnabled().setWrappedValue(false);  // root may
  fs::permissions(root_.path(), fs::perms(0755));
  testing::StagingDir stage;
  if (auto why = stage.unavailable()) GTEST_SKIP() << *why;
  auto result = testing::run({stage.stage(kProbe), "write-always-on"}, stage.as(65534));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.rfind("rootWritten: ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("\nfalse\n"), std::string::npos) << result.out;  // it still reads the value
  EXPECT_FALSE(UserDefaults::alwaysOnEnabled().wrappedValue());
  EXPECT_EQ(UserDefaults::shared()->boolean("isAlwaysOnEnabled"), false);

  // Root itself writes it.
  auto asRoot = testing::run({kProbe, "write-always-on"});
  EXPECT_EQ(asRoot.out, "written\ntrue\n");
}

TEST_F(UserDefaultsAccessorTest, SupportTypeRawValues) {
  EXPECT_EQ(UserDefaults::supportType(0), UserDefaults::SupportType::disabled);
  EXPECT_EQ(UserDefaults::supportType(1), UserDefaults::SupportType::zavoSupportForm);
  EXPECT_EQ(UserDefaults::supportType(2), UserDefaults::SupportType::customMessage);
  EXPECT_EQ(UserDefaults::supportType(3), std::nullopt);
  EXPECT_EQ(UserDefaults::supportType(-1), std::nullopt);
  EXPECT_EQ(UserDefaults::rawValue(UserDefaults::SupportType::customMessage), 2);
}

}  // namespace
}  // namespace zavo
