// The settings cache file: its exact content for every kind of value, the
// load with the active-user overlay, secrets left out, failures that keep
// what was there, and a writer killed half-way.
#include <TunnelExtension/SettingsCacheFile.hpp>
#include <ZavoSharedUtils/AppProvidedTunnelOptions.hpp>
#include <sys/stat.h>
#include <zavo/testing/child.hpp>

#include <fstream>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using namespace std::chrono_literals;
using Mode = FakeAppLink::Mode;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The expected file, or (with ZAVO_UPDATE_GOLDEN=1) the one written now.
void expectGolden(const fs::path& file, const std::string& goldenName) {
  const fs::path golden = fs::path(ZAVO_GOLDEN_DIR) / goldenName;
  const std::string actual = readFile(file);
  if (const char* update = std::getenv("ZAVO_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, readFile(golden)) << goldenName;
}

class SettingsCacheFile : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    app->setMode(Mode::absent);
    file = *provider->cacheUserDefaultsFileURL;
  }
  void put(const std::string& key, std::optional<plist::Value> v) { provider->setUserDefaults(key, std::move(v)); }
  fs::path file;
};

TEST_F(SettingsCacheFile, AnEmptyMapHoldsTheFourDates) {
  provider->writeUserDefaultsToCache();
  expectGolden(file, "cache_empty.json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsCacheFile, EveryKindOfValueHasItsForm) {
  put("aString", plist::Value("text"));
  put("anInteger", plist::Value(-42));
  put("aBig", plist::Value(std::uint64_t{18446744073709551615u}));
  put("aReal", plist::Value(2.5));
  put("aBool", plist::Value(true));
  put("anArray", plist::Value(plist::Array{plist::Value(1), plist::Value("x")}));
  put("aDictionary", plist::Value(plist::Dictionary{{"k", plist::Value("v")}, {"n", plist::Value(false)}}));
  put("someData", plist::Value(plist::Data{0, 1, 2, 250, 255}));
  put("nothing", std::nullopt);
  put("lastDisconnectionTime", plist::Value(plist::Date::fromSecondsSince1970(1797500000.25)));
  put("lastKnowTime", plist::Value(12345));  // not a date: null
  put("includeRoutes", plist::Value(settingscache::archiveRoutes({{{"ip", "198.18.4.0"}, {"mask", "255.255.255.0"}},
                                                                 {{"ip", "198.18.5.1"}, {"mask", "255.255.255.255"}}})));
  put("excludeRoutes", plist::Value(plist::Data{'n', 'o', 't'}));  // undecodable: null
  put("token", plist::Value("eyJhbGciOiJIUzI1NiJ9.secret"));          // a secret: never written
  put("eppAgentToken", plist::Value("agent-secret"));
  put("enableEPPTokenEntry", plist::Value(true));  // a switch names no secret
  provider->writeUserDefaultsToCache();
  expectGolden(file, "cache_all_kinds.json");
  const std::string content = readFile(file);
  EXPECT_EQ(content.find("secret"), std::string::npos);
  EXPECT_EQ(content.find("\"token\""), std::string::npos);
}

TEST_F(SettingsCacheFile, WrittenValuesLoadBackAsTheyWere) {
  const auto when = plist::Date::fromSecondsSince1970(1797500000.123456);
  const plist::Data bytes{9, 8, 7, 0, 255};
  const RouteList routes{{{"ip", "198.18.4.0"}, {"mask", "255.255.255.0"}}};
  put("lastDisconnectionTime", plist::Value(when));
  put("someData", plist::Value(bytes));
  put("includeRoutes", plist::Value(settingscache::archiveRoutes(routes)));
  put("excludeRoutes", plist::Value(plist::Data{'?'}));
  put("nothing", std::nullopt);
  put("siteId", plist::Value("from-file"));
  put("accountId", plist::Value("acct-from-file"));
  put("aNumber", plist::Value(7));
  provider->writeUserDefaultsToCache();

  auto fresh = makeProvider();
  fresh->loadUserDefaultsFromCache(plist::Dictionary{{"siteId", plist::Value("from-options")}});
  auto map = fresh->cacheUserDefaults();
  ASSERT_TRUE(map.at("lastDisconnectionTime"));
  EXPECT_NEAR(map.at("lastDisconnectionTime")->asDate()->secondsSince1970(), when.secondsSince1970(), 1e-5);
  EXPECT_EQ(map.at("someData"), plist::Value(bytes));
  ASSERT_TRUE(map.at("includeRoutes"));
  EXPECT_EQ(settingscache::unarchiveRoutes(*map.at("includeRoutes")->asData()), routes);
  ASSERT_TRUE(map.contains("excludeRoutes"));
  EXPECT_EQ(map.at("excludeRoutes"), std::nullopt);
  ASSERT_TRUE(map.contains("nothing"));
  EXPECT_EQ(map.at("nothing"), std::nullopt);
  EXPECT_EQ(map.at("aNumber"), plist::Value(7));
  // The active user's eight keys come from the options, never the file.
  EXPECT_EQ(map.at("siteId"), plist::Value("from-options"));
  ASSERT_TRUE(map.contains("accountId"));
  EXPECT_EQ(map.at("accountId"), std::nullopt);
  for (auto key : AppProvidedTunnelOptions::activeUserKeys) EXPECT_TRUE(map.contains(std::string(key))) << key;
  // The settings access answers from the loaded map.
  EXPECT_EQ(fresh->getUserDefaultsValue("aNumber"), plist::Value(7));
}

TEST_F(SettingsCacheFile, HandWrittenFilesLoadByTheFormatRules) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"a": {"__zavo_data_base64__": 5}, "b": {"__zavo_data_base64__": "AQI="},
    "c": {"__zavo_data_base64__": "not base64!"}, "bypassModeEndTime": 1797500000,
    "includeRoutes": [{"ip": "198.18.0.0", "mask": "255.254.0.0"}], "excludeRoutes": [{"ip": 1}]})";
  provider->loadUserDefaultsFromCache({});
  auto map = provider->cacheUserDefaults();
  EXPECT_EQ(map.at("a"), plist::Value(plist::Dictionary{{"__zavo_data_base64__", plist::Value(5)}}));
  EXPECT_EQ(map.at("b"), plist::Value(plist::Data{1, 2}));
  EXPECT_TRUE(map.at("c")->asDictionary());
  EXPECT_EQ(map.at("bypassModeEndTime"), plist::Value(plist::Date::fromSecondsSince1970(1797500000)));
  EXPECT_TRUE(map.at("includeRoutes")->asData());
  EXPECT_TRUE(map.at("excludeRoutes")->asArray());

  // A top level that is not an object: only the eight active-user keys.
  std::ofstream(file, std::ios::trunc) << "[1, 2]";
  provider->loadUserDefaultsFromCache({});
  EXPECT_EQ(provider->cacheUserDefaults().size(), AppProvidedTunnelOptions::activeUserKeys.size());
}

TEST_F(SettingsCacheFile, LoadAfterEmptyingLogsTheParseErrorAndKeepsTheMap) {
  put("kept", plist::Value("yes"));
  provider->deleteUserDefaultsCache();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  provider->loadUserDefaultsFromCache({});
  EXPECT_EQ(log.countContaining("Unable to read user defaults from file: "), 1);
  EXPECT_EQ(provider->cacheUserDefaults().at("kept"), plist::Value("yes"));
  EXPECT_EQ(log.count("at deleteUserDefaultsCache"), 1);
}

TEST_F(SettingsCacheFile, AnUnwritableValueKeepsThePreviousFile) {
  put("aString", plist::Value("first"));
  provider->writeUserDefaultsToCache();
  const std::string before = readFile(file);
  put("whenever", plist::Value(plist::Date::fromSecondsSince1970(1)));
  provider->writeUserDefaultsToCache();
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(log.count("cachedUserDefaults is not a valid JSON, don't write it to cache, invalid key: whenever (type: date)"),
            1);
  // Binary data nested in a container is not representable either.
  put("whenever", std::nullopt);
  put("nested", plist::Value(plist::Array{plist::Value(plist::Data{1})}));
  provider->writeUserDefaultsToCache();
  EXPECT_EQ(log.countContaining("invalid key: nested (type: array)"), 1);
}

TEST_F(SettingsCacheFile, AWriterKilledHalfWayLeavesTheOldOrTheNewFile) {
  fs::create_directories(file.parent_path());
  const std::size_t sizeA = 3 << 20, sizeB = 5 << 20;
  const std::string contentA = "{\"fill\": \"" + std::string(sizeA, 'a') + "\"}";
  const std::string contentB = "{\"fill\": \"" + std::string(sizeB, 'b') + "\"}";
  for (int round = 0; round < 5; ++round) {
    zavo::testing::Child writer({ZAVO_CACHE_WRITER, file.string(), std::to_string(sizeA), std::to_string(sizeB)});
    for (int i = 0; i < 2 + round; ++i) ASSERT_EQ(writer.readLine(30000ms), "wrote");
    writer.kill(SIGKILL);
    EXPECT_EQ(writer.wait(10000ms), 128 + SIGKILL);
    const std::string now = readFile(file);
    EXPECT_TRUE(now == contentA || now == contentB) << "round " << round << ": " << now.size() << " bytes";
  }
  // What a killed writer leaves beside the file is replaced by the next write.
  provider->writeUserDefaultsToCache();
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_NO_THROW(settingscache::decode(readFile(file)));
}

TEST(SettingsCacheRoutes, ArchiveIsTheJsonArrayAndOnlyStringObjectsDecode) {
  const RouteList routes{{{"ip", "198.18.1.0"}, {"mask", "255.255.255.0"}}};
  auto data = settingscache::archiveRoutes(routes);
  EXPECT_EQ(std::string(data.begin(), data.end()), R"([{"ip":"198.18.1.0","mask":"255.255.255.0"}])");
  EXPECT_EQ(settingscache::unarchiveRoutes(data), routes);
  for (std::string bad : {"", "{}", "[1]", R"([{"ip":1}])", "[", R"([{"ip":"a"},"b"])"})
    EXPECT_FALSE(settingscache::unarchiveRoutes(plist::Data(bad.begin(), bad.end()))) << bad;
  EXPECT_EQ(settingscache::unarchiveRoutes(plist::Data{'[', ']'}), RouteList{});
}

}  // namespace
}  // namespace zavo::testing_provider
