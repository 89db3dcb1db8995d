// The provider's settings access on the virtual clock: the source of each
// read, the typed readings, the bounded wait for the application, and the
// root-written keys the provider reads and writes itself.
#include <zavo/testing/child.hpp>

#include <fstream>
#include <thread>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using namespace std::chrono_literals;
using Mode = FakeAppLink::Mode;

using SettingsAccess = ProviderFixture;

// A value as the tables write it.
std::string describe(const std::optional<plist::Value>& v) { return v ? v->toJSON() : "none"; }
std::string describe(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }
std::string describe(const std::optional<plist::Data>& v) { return v ? std::to_string(v->size()) + " bytes" : "none"; }

struct Reads {
  std::string value, boolean, number, data;
};

Reads readAll(PacketTunnelProvider& p, const std::string& key) {
  Reads r;
  p.getUserDefaults(key, [&](std::optional<plist::Value> v) { r.value = describe(v); });
  p.getUserDefaultsBool(key, [&](std::optional<bool> v) { r.boolean = describe(v); });
  p.getUserDefaultsNumber(key, [&](std::optional<plist::Value> v) { r.number = describe(v); });
  p.getUserDefaultsData(key, [&](std::optional<plist::Data> v) { r.data = describe(v); });
  return r;
}

TEST_F(SettingsAccess, SourceTimesTypedReadTimesStoredKind) {
  const std::string key = "officeModeUserConfigurable";  // a user-written key
  struct Row {
    const char* kind;
    std::optional<plist::Value> stored;
    Reads fromCopy;  // no application registered: the provider's own copy
    Reads fromApp;   // application registered: its answers, unchanged
  };
  const std::vector<Row> rows = {
      {"\"yes\"", plist::Value("yes"), {"\"yes\"", "true", "none", "none"}, {"\"yes\"", "true", "none", "none"}},
      {"1", plist::Value(1), {"1", "true", "1", "none"}, {"1", "true", "1", "none"}},
      {"0", plist::Value(0), {"0", "false", "0", "none"}, {"0", "false", "0", "none"}},
      {"2", plist::Value(2), {"2", "none", "2", "none"}, {"2", "true", "2", "none"}},
      {"data", plist::Value(plist::Data{1, 2, 3}), {"{\"$data\":\"AQID\"}", "none", "none", "3 bytes"},
       {"{\"$data\":\"AQID\"}", "false", "none", "3 bytes"}},
      {"missing", std::nullopt, {"none", "none", "none", "none"}, {"none", "false", "none", "none"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    app = std::make_shared<FakeAppLink>(clock);
    provider = makeProvider();
    app->setMode(Mode::absent);
    if (row.stored) provider->setUserDefaults(key, row.stored);
    auto fromCopy = readAll(*provider, key);
    EXPECT_EQ(fromCopy.value, row.fromCopy.value);
    EXPECT_EQ(fromCopy.boolean, row.fromCopy.boolean);
    EXPECT_EQ(fromCopy.number, row.fromCopy.number);
    EXPECT_EQ(fromCopy.data, row.fromCopy.data);
    EXPECT_EQ(app->reads(), 0);

    app->setMode(Mode::present);
    app->setAppSetting(key, row.stored);
    auto fromApp = readAll(*provider, key);
    EXPECT_EQ(fromApp.value, row.fromApp.value);
    EXPECT_EQ(fromApp.boolean, row.fromApp.boolean);
    EXPECT_EQ(fromApp.number, row.fromApp.number);
    EXPECT_EQ(fromApp.data, row.fromApp.data);
    EXPECT_EQ(app->reads(), 4);
  }
}

TEST_F(SettingsAccess, StandardStringReadingOfCachedTexts) {
  app->setMode(Mode::absent);
  const std::pair<const char*, bool> table[] = {
      {"YES", true}, {"y", true}, {"true", true}, {"T", true}, {"  +007", true}, {"-1", true}, {"0009", true},
      {"no", false}, {"false", false}, {"0", false}, {"", false}, {"  ", false}, {"000", false}, {"abc", false},
  };
  for (auto [text, expected] : table) {
    provider->setUserDefaults("k", plist::Value(text));
    std::optional<bool> got;
    provider->getUserDefaultsBool("k", [&](std::optional<bool> v) { got = v; });
    EXPECT_EQ(got, std::optional<bool>(expected)) << "\"" << text << "\"";
  }
}

TEST_F(SettingsAccess, TunnelOptionComesFirstAndIsRecorded) {
  app->setMode(Mode::present);
  app->setAppSetting("serverAddress", plist::Value("from-app"));
  provider->setTunnelOptions(plist::Dictionary{{"serverAddress", plist::Value("from-options")}});
  EXPECT_EQ(provider->getUserDefaultsValue("serverAddress"), plist::Value("from-options"));
  EXPECT_EQ(app->reads(), 0);
  EXPECT_EQ(provider->cacheUserDefaults().at("serverAddress"), plist::Value("from-options"));
  // Forced: the application's answer replaces the option.
  EXPECT_EQ(provider->getUserDefaultsValue("serverAddress", true), plist::Value("from-app"));
  EXPECT_EQ(app->reads(), 1);
}

TEST_F(SettingsAccess, AnswersWithinTheWaitCountLaterOnesDoNot) {
  app->setMode(Mode::present);
  app->setAppSetting("localDNSServer", plist::Value("198.18.0.53"));

  // Answer after 0.2 s: within the 1 s wait.
  app->setReplyDelay(200ms);
  {
    std::optional<plist::Value> result;
    std::thread reader([&] { result = provider->getUserDefaultsValue("localDNSServer"); });
    ASSERT_TRUE(app->waitForReads(1));
    clock->advance(1s);
    reader.join();
    EXPECT_EQ(result, plist::Value("198.18.0.53"));
  }

  // Answer after 2 s: the read gives no value at 1 s; the late answer
  // changes nothing, and the entry keeps what it held.
  app->setReplyDelay(2s);
  app->setAppSetting("localDNSServer", plist::Value("198.18.9.9"));
  {
    std::optional<plist::Value> result = plist::Value("unset");
    std::thread reader([&] { result = provider->getUserDefaultsValue("localDNSServer", true); });
    ASSERT_TRUE(app->waitForReads(2));
    clock->advance(1s);
    reader.join();
    EXPECT_EQ(result, std::nullopt);
    clock->advance(2s);  // the late answer arrives
    EXPECT_EQ(provider->cacheUserDefaults().at("localDNSServer"), plist::Value("198.18.0.53"));
  }
}

TEST_F(SettingsAccess, ForcedReadTimeOutKeepsTheEntryAndTheFile) {
  app->setMode(Mode::present);
  app->setAppSetting("runSteeringAfterWake", plist::Value(true));
  EXPECT_EQ(provider->getUserDefaultsValue("runSteeringAfterWake", true), plist::Value(true));
  const auto file = *provider->cacheUserDefaultsFileURL;
  ASSERT_TRUE(std::filesystem::exists(file));
  auto contentBefore = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(contentBefore.find("\"runSteeringAfterWake\": true"), std::string::npos) << contentBefore;

  app->setReplyDelay(5s);
  std::optional<plist::Value> result = plist::Value("unset");
  std::thread reader([&] { result = provider->getUserDefaultsValue("runSteeringAfterWake", true); });
  ASSERT_TRUE(app->waitForReads(2));
  clock->advance(1s);
  reader.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(provider->cacheUserDefaults().at("runSteeringAfterWake"), plist::Value(true));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contentBefore);
  clock->advance(10s);
}

TEST_F(SettingsAccess, CallFailureStoresNoValueAndDataReadsDoNotConvertTexts) {
  app->setMode(Mode::callError);
  provider->setTunnelOptions(plist::Dictionary{{"includeRoutes", plist::Value("not data")}});
  EXPECT_EQ(provider->getUserDefaultsDataValue("includeRoutes"), std::nullopt);
  // A forced read whose call fails: no value, recorded as such.
  EXPECT_EQ(provider->getUserDefaultsValue("userName", true), std::nullopt);
  auto cache = provider->cacheUserDefaults();
  ASSERT_TRUE(cache.contains("userName"));
  EXPECT_EQ(cache.at("userName"), std::nullopt);
}

TEST_F(SettingsAccess, WritesGoToTheAppTheCopyAndTheOptions) {
  app->setMode(Mode::present);
  provider->setTunnelOptions(plist::Dictionary{{"siteId", plist::Value("s1")}});
  provider->setUserDefaults("siteId", std::nullopt);
  auto cache = provider->cacheUserDefaults();
  ASSERT_TRUE(cache.contains("siteId"));
  EXPECT_EQ(cache.at("siteId"), std::nullopt);
  EXPECT_FALSE(provider->tunnelOptions()->contains("siteId"));
  provider->setUserDefaults("siteId", plist::Value("s2"));
  EXPECT_EQ(provider->tunnelOptions()->at("siteId"), plist::Value("s2"));
  ASSERT_EQ(app->writes().size(), 2u);
  EXPECT_EQ(app->writes()[1].second, plist::Value("s2"));
}

TEST_F(SettingsAccess, RootWrittenKeysComeFromTheSuiteNeverFromTheApp) {
  ASSERT_TRUE(provider->isRootWrittenSetting("failOpenAllowed"));
  ASSERT_FALSE(provider->isRootWrittenSetting("officeModeUserConfigurable"));
  app->setMode(Mode::present);
  app->setAppSetting("failOpenAllowed", plist::Value(false));
  suite->set("failOpenAllowed", plist::Value(true));

  EXPECT_EQ(provider->getUserDefaultsValue("failOpenAllowed"), plist::Value(true));
  EXPECT_EQ(provider->getUserDefaultsValue("failOpenAllowed", true), plist::Value(true));
  std::optional<bool> b;
  provider->getUserDefaultsBool("failOpenAllowed", [&](std::optional<bool> v) { b = v; });
  EXPECT_EQ(b, true);
  EXPECT_EQ(app->reads(), 0);

  // A tunnel option still comes first.
  provider->setTunnelOptions(plist::Dictionary{{"failOpenAllowed", plist::Value(false)}});
  EXPECT_EQ(provider->getUserDefaultsValue("failOpenAllowed"), plist::Value(false));
  provider->setTunnelOptions(std::nullopt);

  // Missing in the suite: the suite's answer (the Boolean false), not the app's.
  suite->remove("failOpenAllowed");
  app->setAppSetting("failOpenAllowed", plist::Value(true));
  provider->getUserDefaultsBool("failOpenAllowed", [&](std::optional<bool> v) { b = v; });
  EXPECT_EQ(b, false);
  EXPECT_EQ(app->reads(), 0);
}

TEST_F(SettingsAccess, ProviderWritesRootWrittenKeysIntoTheRootPartForEveryProcess) {
  app->setMode(Mode::present);
  provider->setUserDefaults("failOpenActive", plist::Value(true));
  EXPECT_TRUE(app->writes().empty()) << "the application cannot write it: not asked";
  EXPECT_TRUE(std::filesystem::exists(paths::groupContainerDir() / "defaults" / "suites" / "QX7WD2RM5T.group" / "root" /
                                      "failOpenActive"));
  zavo::testing::Child reader({ZAVO_SETTINGS_READER, "failOpenActive"});
  auto line = reader.readLine(10000ms);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "true");
  EXPECT_EQ(reader.wait(10000ms), 0);

  provider->setUserDefaults("failOpenActive", std::nullopt);
  zavo::testing::Child again({ZAVO_SETTINGS_READER, "failOpenActive"});
  EXPECT_EQ(again.readLine(10000ms), "absent");
}

#ifndef NDEBUG
TEST_F(SettingsAccess, SynchronousReadOnTheSettingsQueueIsCaught) {
  // The provider's queues are threads: the child must start afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(provider->userDefaultsQueue->sync([&] { (void)provider->getUserDefaultsValue("k"); }),
               "settings access called on userDefaultsQueue");
}
#endif

}  // namespace
}  // namespace zavo::testing_provider
