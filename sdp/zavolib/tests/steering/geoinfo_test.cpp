// Geolocation: the record and its files, the downloader and the refresh of a
// steering run against a loopback HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include "support/https_test_server.hpp"
#include "support/log_capture_support.hpp"
#include "base/deployment_config.hpp"
#include "steering/geoinfo.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_errors.h"

namespace fs = std::filesystem;
using namespace zavo;
using zavolib::GeoInfo;
using nlohmann::json;

namespace {

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void ageFile(const fs::path& p, long seconds) {
  utimbuf t{};
  t.actime = t.modtime = time(nullptr) - seconds;
  utime(p.c_str(), &t);
}

// ------------------------------------------------------------- the record

TEST(GeoInfoRecord, ParseTable) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"country":"IL","loc":"32.066,34.777"})", true},
      {R"({"country":"il","loc":" -90 , 180 ","test":true,"ip":"203.0.113.9","timestamp":1700000000})", true},
      {R"({"loc":"1,2"})", false},
      {R"({"country":5,"loc":"1,2"})", false},
      {R"({"country":"ISR","loc":"1,2"})", false},
      {R"({"country":"I1","loc":"1,2"})", false},
      {R"({"country":"I","loc":"1,2"})", false},
      {R"({"country":"IL"})", false},
      {R"({"country":"IL","loc":"90.1,0"})", false},
      {R"({"country":"IL","loc":"0,-180.5"})", false},
      {R"({"country":"IL","loc":"1;2"})", false},
      {R"({"country":"IL","loc":"1,2x"})", false},
      {R"({"country":"IL","loc":"nan,2"})", false},
      {R"({"country":"IL","loc":"1,2","test":"yes"})", false},  // type error
      {R"([1,2])", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    GeoInfo g("US", 1, 1);
    EXPECT_EQ(GeoInfo::parseJson(std::string(c.text), g), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_STREQ(g.country, "US") << "a refused answer leaves the record as it was";
    }
  }
  GeoInfo g;
  ASSERT_TRUE(GeoInfo::parseJson(
      std::string(R"({"country":"il","loc":"-90,180","test":true,"ip":"203.0.113.9","timestamp":1700000000})"), g));
  EXPECT_STREQ(g.country, "il");
  EXPECT_DOUBLE_EQ(g.latitude, -90);
  EXPECT_DOUBLE_EQ(g.longitude, 180);
  EXPECT_TRUE(g.test);
  EXPECT_STREQ(g.external_ip, "203.0.113.9");
  EXPECT_EQ(g.timestamp, 1700000000u);
}

TEST(GeoInfoRecord, OddValuesAreBounded) {
  GeoInfo g;
  const std::string longIp(60, '7');
  ASSERT_TRUE(GeoInfo::parseJson(json{{"country", "DE"}, {"loc", "1,2"}, {"ip", longIp}, {"timestamp", -5.0}}, g));
  EXPECT_EQ(std::string(g.external_ip), longIp.substr(0, 45));
  EXPECT_EQ(g.timestamp, 0u);  // a negative time is no time
  ASSERT_TRUE(GeoInfo::parseJson(json{{"country", "DE"}, {"loc", "1,2"}, {"timestamp", 1e300}}, g));
  EXPECT_EQ(g.timestamp, 0u);
}

TEST(GeoInfoRecord, InitValidates) {
  EXPECT_TRUE(GeoInfo("FR", 48.85, 2.35).valid);
  EXPECT_FALSE(GeoInfo("FRA", 48.85, 2.35).valid);
  EXPECT_FALSE(GeoInfo("F1", 48.85, 2.35).valid);
  EXPECT_FALSE(GeoInfo("FR", 91, 0).valid);
  EXPECT_FALSE(GeoInfo(nullptr, 0, 0).valid);
}

TEST(GeoInfoRecord, JsonForm) {
  GeoInfo g("FR", 48.8566, 2.3522);
  EXPECT_EQ(g.toJson(true), json({{"country", "FR"}, {"loc", "48.857,2.352200"}}));
  g.test = true;
  std::strcpy(g.external_ip, "198.51.100.1");
  g.timestamp = 77;
  EXPECT_EQ(g.toJson(true), json({{"country", "FR"}, {"loc", "48.857,2.352200"}, {"test", true},
                                  {"ip", "198.51.100.1"}, {"timestamp", 77}}));
  EXPECT_FALSE(g.toJson(false).contains("timestamp"));
}

// The record's log block: one line per field, the address and the test mark
// only when present, an invalid record marked FALSE.
TEST(GeoInfoRecord, LogBlock) {
  using zavolib::logcapture_detail::lines;
  struct Case {
    bool valid, test;
    const char* ip;
    std::vector<std::string> want;
  };
  const std::string close(33, '=');
  const Case cases[] = {
      {true, false, "", {"========== geo info ==========", "ok         : TRUE", "coords     : 48.857,2.352200",
                         "country    : FR", close}},
      {false, true, "198.51.100.1", {"========== geo info ==========", "ok         : FALSE",
                                     "coords     : 48.857,2.352200", "country    : FR", "external_ip: 198.51.100.1",
                                     "test       : TRUE", close}},
  };
  for (const auto& c : cases) {
    GeoInfo g("FR", 48.8566, 2.3522);
    g.valid = c.valid;
    g.test = c.test;
    std::strcpy(g.external_ip, c.ip);
    zavolib::captureLibraryLog();
    g.log(2);
    zavo_register_log_file_callback(nullptr);
    std::lock_guard l(zavolib::logcapture_detail::mutex);
    EXPECT_EQ(lines, c.want);
  }
}

TEST(GeoInfoRecord, IsClose) {
  GeoInfo tlv("IL", 32.0853, 34.7818), ta2("il", 32.0853, 34.7818), jlm("IL", 31.7683, 35.2137), nyc("US", 40.7, -74);
  EXPECT_TRUE(tlv.isClose(&ta2, 0));  // identical coordinates: distance 0, case-insensitive country
  EXPECT_FALSE(tlv.isClose(&jlm, 20));
  EXPECT_TRUE(tlv.isClose(&jlm, 60));
  EXPECT_FALSE(tlv.isClose(&nyc, 100000));
  EXPECT_FALSE(tlv.isClose(nullptr, 100));
}

// --------------------------------------------------------------- the files

class GeoFiles : public ::testing::Test {
 protected:
  paths::ScopedTestRoot root;
  fs::path dir = root.path();
  std::string primary, backup;
  void SetUp() override { ASSERT_TRUE(GeoInfo::generateFilePaths(dir.string(), primary, backup)); }
};

TEST_F(GeoFiles, PathsWithAndWithoutSlash) {
  std::string p2, b2;
  GeoInfo::generateFilePaths(dir.string() + "/", p2, b2);
  EXPECT_EQ(primary, p2);
  EXPECT_EQ(backup, b2);
  EXPECT_EQ(fs::path(primary).filename(), "geoinfo.json");
  EXPECT_EQ(fs::path(backup).filename(), "geoinfo-backup.json");
  std::string lp, lb;
  EXPECT_FALSE(GeoInfo::generateFilePaths(std::string(1020, 'a'), lp, lb));
}

TEST_F(GeoFiles, SaveAndLoadTakeTheTimeFromTheFile) {
  GeoInfo g("FR", 48.8566, 2.3522);
  g.timestamp = 5;
  ASSERT_EQ(g.saveFile(primary), 0);
  EXPECT_FALSE(json::parse(readAll(primary)).contains("timestamp"));
  EXPECT_NE(readAll(primary).find("\n    \""), std::string::npos);  // four-space indentation
  ageFile(primary, 600);
  GeoInfo back;
  ASSERT_EQ(back.loadFile(primary), 0);
  EXPECT_NEAR(static_cast<double>(back.timestamp), static_cast<double>(time(nullptr) - 600), 5);
  EXPECT_EQ(back.loadFile(dir / "none.json"), ERR_BAD_GEOINFO_FILE);
  writeFile(dir / "bad.json", R"({"country":"FRA","loc":"1,2"})");
  EXPECT_EQ(back.loadFile(dir / "bad.json"), ERR_BAD_GEOINFO_FILE);
  EXPECT_EQ(g.saveFile((dir / "no-dir" / "x.json").string()), ERR_OS);
}

TEST_F(GeoFiles, ReadFromFilesFallsBackAndBacksUp) {
  GeoInfo g("FR", 48.8566, 2.3522);
  ASSERT_EQ(g.saveFile(primary), 0);
  GeoInfo r;
  bool usedBackup = true;
  ASSERT_EQ(r.readFromFiles(primary, backup, usedBackup), 0);
  EXPECT_FALSE(usedBackup);
  EXPECT_TRUE(fs::exists(backup));  // made from the primary
  writeFile(primary, "garbage");
  ASSERT_EQ(r.readFromFiles(primary, backup, usedBackup), 0);
  EXPECT_TRUE(usedBackup);
  EXPECT_STREQ(r.country, "FR");
  fs::remove(backup);
  EXPECT_EQ(r.readFromFiles(primary, backup, usedBackup), ERR_BAD_GEOINFO_FILE);
  EXPECT_EQ(zavolib::steering_save_geoinfo(dir.c_str(), &g), 0);
  EXPECT_EQ(readAll(primary), readAll(backup));
  EXPECT_EQ(zavolib::steering_save_geoinfo(nullptr, &g), ERR_INTERNAL);
}

struct Telemetry : zavolib::ISteeringTelemetry {
  struct Geo {
    std::string url;
    long code, timeout;
    int kind;
  };
  std::vector<Geo> geo;
  std::vector<std::pair<bool, GeoInfo>> events;  // (had old, new)
  void sendGeoinfoReport(const std::string& url, long code, long timeout, int kind) override {
    geo.push_back({url, code, timeout, kind});
  }
  void sendGeoInfoUpdateEvent(const GeoInfo* old, const GeoInfo& fresh) override {
    events.emplace_back(old != nullptr, fresh);
  }
  void sendSegmentReport(const std::string&, int, int) override {}
  void sendCountryLimitationsReport(const zavolib::country_limitations_report&) override {}
};

TEST_F(GeoFiles, HostUpdateTable) {
  GeoInfo stored("IL", 32.0853, 34.7818);
  std::strcpy(stored.external_ip, "203.0.113.1");
  struct Case {
    const char* name;
    GeoInfo fresh;
    const char* ip;
    long ageSec;
    bool changed, reconnect;
  } cases[] = {
      {"same place, no address", GeoInfo("IL", 32.0853, 34.7818), "", 0, false, false},
      {"same place, same address", GeoInfo("IL", 32.09, 34.78), "203.0.113.1", 0, false, false},
      {"same place, new address", GeoInfo("IL", 32.09, 34.78), "203.0.113.2", 0, true, false},
      {"stored file too old", GeoInfo("IL", 32.0853, 34.7818), "", 3 * 3600, true, false},
      {"30 km away", GeoInfo("IL", 31.7683, 35.2137), "", 0, true, false},
      {"other country", GeoInfo("US", 40.7, -74.0), "", 0, true, true},
  };
  for (auto& c : cases) {
    ASSERT_EQ(stored.backup(primary, backup), 0);
    ageFile(primary, c.ageSec);
    std::strcpy(c.fresh.external_ip, c.ip);
    Telemetry t;
    bool changed = false, reconnect = false;
    ASSERT_EQ(c.fresh.update(dir.c_str(), 60, 500, &changed, &reconnect, &t), 0) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(reconnect, c.reconnect) << c.name;
    EXPECT_EQ(t.events.size(), c.changed ? 1u : 0u) << c.name;
    GeoInfo now;
    bool usedBackup = false;
    ASSERT_EQ(now.readFromFiles(primary, backup, usedBackup), 0);
    EXPECT_STREQ(now.country, c.changed ? c.fresh.country : stored.country) << c.name;
    EXPECT_EQ(readAll(primary), readAll(backup)) << c.name;
  }
}

TEST_F(GeoFiles, HostUpdateWithoutStoredFileAndBadArguments) {
  GeoInfo fresh("DE", 52.52, 13.4);
  bool changed = false;
  Telemetry t;
  ASSERT_EQ(fresh.update(dir.c_str(), 60, 500, &changed, nullptr, &t), 0);
  EXPECT_TRUE(changed);
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_FALSE(t.events[0].first);
  EXPECT_EQ(fresh.update(nullptr, 60, 500, &changed, nullptr), ERR_INTERNAL);
  EXPECT_EQ(fresh.update(dir.c_str(), 60, 500, nullptr, nullptr), ERR_INTERNAL);
  // An unusable record is refused and the stored one is kept.
  changed = false;
  EXPECT_EQ(GeoInfo().update(dir.c_str(), 60, 500, &changed, nullptr), ERR_BAD_GEOINFO_FILE);
  EXPECT_FALSE(changed);
  GeoInfo now;
  ASSERT_EQ(now.loadFile(primary), 0);
  EXPECT_STREQ(now.country, "DE");
}

// ------------------------------------------------- downloads and refresh

struct Storage : zavolib::IGeoInfoStorage {
  std::optional<json> value;
  std::vector<json> saved;
  bool saveGeoInfo(const json& g) override {
    saved.push_back(g);
    return true;
  }
  std::optional<json> loadGeoInfo() override { return value; }
};

struct Sleeper : zavolib::ICancellableSleep {
  std::vector<uint32_t> calls;
  bool interrupted = false;
  bool cancellableSleep(uint32_t s) override {
    calls.push_back(s);
    return !interrupted;
  }
};

class GeoRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    zavo_curl_init();
    dir = root.path();
    server = std::make_unique<test::HttpsTestServer>(dir / "ca.pem", [this](const test::HttpRequest& r) {
      std::lock_guard<std::mutex> l(m);
      const bool external = r.target == "/external";
      auto& q = external ? externalAnswers : answers;
      if (q.empty()) return test::HttpResponse{500, {}, "", {}};
      auto a = q.front();
      if (q.size() > 1) q.erase(q.begin());
      return a;
    });
    paths::ensureDirectory(paths::configDir());
    const fs::path cfg = paths::configDir() / "zavolib.json";
    writeFile(cfg, json({{"https_ca_file", (dir / "ca.pem").string()},
                         {"geoinfo_external_url", server->url("/external")}})
                       .dump());
    chmod(cfg.c_str(), 0600);
    zavolib::reloadDeploymentConfig();
    GeoInfo::generateFilePaths(dir.string(), primary, backup);
    args.workFolder = dir.string();
    args.geoinfoUrl = server->url("/pub/getMyLocation");
    args.userAgent = "ZavoTest/1.0";
    args.updateIntervalMinutes = 60;
    args.sleeper = &sleeper;
    args.telemetry = &telemetry;
  }
  void TearDown() override {
    server.reset();
    fs::remove(paths::configDir() / "zavolib.json");
    zavolib::reloadDeploymentConfig();
  }
  void answer(std::vector<test::HttpResponse> a) { answers = std::move(a); }
  size_t requestsTo(const std::string& path) {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.target == path;
    return n;
  }
  static test::HttpResponse ok(const std::string& body) { return {200, {}, body, {}}; }

  paths::ScopedTestRoot root;
  fs::path dir;
  std::string primary, backup;
  std::mutex m;
  std::vector<test::HttpResponse> answers, externalAnswers;
  std::unique_ptr<test::HttpsTestServer> server;
  Sleeper sleeper;
  Telemetry telemetry;
  zavolib::GeoSteeringArgs args;
};

const std::string kParis = R"({"country":"FR","loc":"48.857,2.352","ip":"203.0.113.7"})";

TEST_F(GeoRefresh, DownloaderSendsTheUserAgentAndCapsTheAnswer) {
  answer({ok(kParis), ok(std::string(4095, ' ')), ok(std::string(4096, ' '))});
  zavolib::GeoinfoDownloader d;
  long code = -1, status = -1;
  bool retry = true;
  ASSERT_TRUE(d.requestInfo(args.geoinfoUrl, "ZavoTest/1.0", 5, nullptr, &code, &status, &retry));
  EXPECT_EQ(std::string(d.text()), kParis);
  EXPECT_EQ(server->requests()[0].headers.at("user-agent"), "ZavoTest/1.0");
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(retry);
  EXPECT_TRUE(d.requestInfo(args.geoinfoUrl, nullptr, 5, nullptr, &code, &status, &retry));  // 4,095 bytes + 0 fit
  EXPECT_EQ(d.size(), 4095u);
  EXPECT_FALSE(d.requestInfo(args.geoinfoUrl, nullptr, 5, nullptr, &code, &status, &retry));
  EXPECT_EQ(code, CURLE_WRITE_ERROR);
  EXPECT_EQ(d.size(), 0u);
}

TEST_F(GeoRefresh, DownloaderBindsTheSourceAddress) {
  answer({ok(kParis)});
  sockaddr_storage src{};
  auto* in = reinterpret_cast<sockaddr_in*>(&src);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
  zavolib::GeoinfoDownloader d;
  long code = 0, status = 0;
  bool retry = false;
  EXPECT_TRUE(d.requestInfo(args.geoinfoUrl, nullptr, 5, &src, &code, &status, &retry));
  // An address that is not on this machine cannot carry the request.
  inet_pton(AF_INET, "198.18.250.250", &in->sin_addr);
  EXPECT_FALSE(d.requestInfo(args.geoinfoUrl, nullptr, 5, &src, &code, &status, &retry));
  EXPECT_EQ(code, CURLE_INTERFACE_FAILED);
}

TEST_F(GeoRefresh, FreshFileIsUsedWithoutARequest) {
  GeoInfo("FR", 48.857, 2.352).backup(primary, backup);
  zavolib::SteeringGeoinfo s(args);
  GeoInfo out;
  ASSERT_EQ(s.updateAndLoadGeoinfo(&out), 0);
  EXPECT_STREQ(out.country, "FR");
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(GeoRefresh, ExpiredFileIsRefreshedAndStored) {
  GeoInfo("DE", 52.5, 13.4).backup(primary, backup);
  ageFile(primary, 2 * 3600);
  Storage storage;
  args.storage = &storage;
  answer({ok(kParis)});
  zavolib::SteeringGeoinfo s(args);
  GeoInfo out;
  ASSERT_EQ(s.updateAndLoadGeoinfo(&out), 0);
  EXPECT_STREQ(out.country, "FR");
  EXPECT_NEAR(static_cast<double>(out.timestamp), static_cast<double>(time(nullptr)), 5);
  GeoInfo onDisk;
  ASSERT_EQ(onDisk.loadFile(backup), 0);
  EXPECT_STREQ(onDisk.country, "FR");
  ASSERT_EQ(storage.saved.size(), 1u);
  EXPECT_EQ(storage.saved[0]["country"], "FR");
  EXPECT_TRUE(storage.saved[0].contains("timestamp"));
  EXPECT_TRUE(telemetry.geo.empty());
}

TEST_F(GeoRefresh, StorageDecidesWhenItHasALocation) {
  Storage storage;
  args.storage = &storage;
  storage.value = json{{"country", "JP"}, {"loc", "35.68,139.69"}, {"timestamp", time(nullptr) - 60}};
  zavolib::SteeringGeoinfo s(args);
  GeoInfo out;
  ASSERT_EQ(s.updateAndLoadGeoinfo(&out), 0);
  EXPECT_STREQ(out.country, "JP");
  EXPECT_TRUE(server->requests().empty());
  // Stale in the storage: refreshed even though a fresh file exists.
  GeoInfo("DE", 52.5, 13.4).backup(primary, backup);
  storage.value = json{{"country", "JP"}, {"loc", "35.68,139.69"}, {"timestamp", time(nullptr) - 7200}};
  answer({ok(kParis)});
  ASSERT_EQ(zavolib::SteeringGeoinfo(args).updateAndLoadGeoinfo(&out), 0);
  EXPECT_STREQ(out.country, "FR");
  EXPECT_EQ(requestsTo("/pub/getMyLocation"), 1u);
}

TEST_F(GeoRefresh, RetryOnceAfterA503WithoutData) {
  answer({{503, {}, "", {}}, ok(kParis)});
  zavolib::SteeringGeoinfo s(args);
  s.retryDelay = [] { return 2u; };
  GeoInfo out;
  ASSERT_EQ(s.updateAndLoadGeoinfo(&out), 0);
  EXPECT_STREQ(out.country, "FR");
  EXPECT_EQ(sleeper.calls, std::vector<uint32_t>{2});
  ASSERT_EQ(telemetry.geo.size(), 1u);  // the first failure
  EXPECT_EQ(telemetry.geo[0].code, 503);
  EXPECT_EQ(telemetry.geo[0].timeout, 5);
  EXPECT_EQ(requestsTo("/pub/getMyLocation"), 2u);
}

TEST_F(GeoRefresh, NoRetryWithDataAndOutdatedLocationIsUsed) {
  GeoInfo("DE", 52.5, 13.4).backup(primary, backup);
  ageFile(primary, 2 * 3600);
  answer({{503, {}, "", {}}});
  zavolib::SteeringGeoinfo s(args);
  GeoInfo out;
  ASSERT_EQ(s.updateAndLoadGeoinfo(&out), 0);
  EXPECT_STREQ(out.country, "DE");
  EXPECT_TRUE(sleeper.calls.empty());
  ASSERT_EQ(telemetry.geo.size(), 2u);
  EXPECT_EQ(telemetry.geo[0].timeout, 3);  // with data: 3 s
  EXPECT_EQ(telemetry.geo[1].kind, zavolib::GEOINFO_REPORT_OUTDATED_FB);
}

TEST_F(GeoRefresh, InterruptedRetrySleepAbortsWhenAsked) {
  answer({{503, {}, "", {}}, ok(kParis)});
  sleeper.interrupted = true;
  args.abortOnInterruptedSleep = true;
  args.enableExternalGeoinfoServer = true;
  zavolib::SteeringGeoinfo s(args);
  s.retryDelay = [] { return 1u; };
  GeoInfo out;
  EXPECT_EQ(s.updateAndLoadGeoinfo(&out), ERR_USER_INTERRUPTED);
  EXPECT_EQ(requestsTo("/pub/getMyLocation"), 1u);
  EXPECT_EQ(requestsTo("/external"), 0u);
}

TEST_F(GeoRefresh, UnusableAnswerThenExternalFallback) {
  answer({ok(R"({"country":"FRA","loc":"1,2"})")});
  externalAnswers = {ok(R"({"country":"ES","loc":"40.4,-3.7"})")};
  args.enableExternalGeoinfoServer = true;
  zavolib::SteeringGeoinfo s(args);
  GeoInfo out;
  ASSERT_EQ(s.updateAndLoadGeoinfo(&out), 0);
  EXPECT_STREQ(out.country, "ES");
  ASSERT_EQ(telemetry.geo.size(), 2u);
  EXPECT_EQ(telemetry.geo[0].kind, zavolib::GEOINFO_REPORT_INVALID_FILE);
  EXPECT_EQ(telemetry.geo[1].kind, zavolib::GEOINFO_REPORT_EXTERNAL_FB);
  EXPECT_TRUE(server->requests().back().headers.count("user-agent") == 0);
  EXPECT_TRUE(sleeper.calls.empty());  // an unusable answer is not retried
}

TEST_F(GeoRefresh, EverythingFailsWithoutData) {
  answer({{404, {}, "", {}}});
  zavolib::SteeringGeoinfo s(args);
  GeoInfo out("US", 1, 1);
  EXPECT_EQ(s.updateAndLoadGeoinfo(&out), ERR_SERVER_NOT_RESPONDING);
  EXPECT_FALSE(out.valid);
  ASSERT_EQ(telemetry.geo.size(), 2u);
  EXPECT_EQ(telemetry.geo[0].code, 404);
  EXPECT_EQ(telemetry.geo[1].kind, zavolib::GEOINFO_REPORT_HARDCODED_FB);
}

TEST_F(GeoRefresh, GeoRetryDoneIgnoresTheOldLocation) {
  GeoInfo("DE", 52.5, 13.4).backup(primary, backup);
  ageFile(primary, 2 * 3600);
  args.geoRetryDone = true;
  answer({{503, {}, "", {}}, ok(kParis)});
  zavolib::SteeringGeoinfo s(args);
  s.retryDelay = [] { return 3u; };
  GeoInfo out;
  ASSERT_EQ(s.updateAndLoadGeoinfo(&out), 0);
  EXPECT_STREQ(out.country, "FR");
  EXPECT_EQ(sleeper.calls, std::vector<uint32_t>{3});
  EXPECT_EQ(telemetry.geo[0].timeout, 5);
}

TEST(GeoUrl, ByFormation) {
  paths::ScopedTestRoot root;
  zavolib::reloadDeploymentConfig();
  EXPECT_EQ(zavolib::geoinfoUrlForFormation(0), "https://geo.zavonetworks.com/pub/getMyLocation");
  EXPECT_EQ(zavolib::geoinfoUrlForFormation(1), zavolib::geoinfoUrlForFormation(0));
  EXPECT_EQ(zavolib::geoinfoUrlForFormation(10), "https://geo.dev.zavonetworks.com/pub/getMyLocation");
  for (formation_t f : {12u, 13u, 18u})
    EXPECT_EQ(zavolib::geoinfoUrlForFormation(f), "https://geo.staging.zavonetworks.com/pub/getMyLocation");
  EXPECT_EQ(zavolib::geoinfoUrlForFormation(19), "https://geo.stability.zavonetworks.com/pub/getMyLocation");
  EXPECT_EQ(zavolib::geoinfoUrlForFormation(2), "");
}

}  // namespace
