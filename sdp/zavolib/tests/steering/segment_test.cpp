// Segments: parsing with its address cap, file names, the refresh with its
// backup, the fallback chain and the DNS servers, against a loopback HTTPS
// server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include "support/https_test_server.hpp"
#include "base/deployment_config.hpp"
#include "steering/segment.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_errors.h"

namespace fs = std::filesystem;
using namespace zavo;
using nlohmann::json;
using zavolib::SegmentSteeringArgs;
using zavolib::SteeringSegment;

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
std::string ip(uint32_t n) {
  char b[INET_ADDRSTRLEN];
  in_addr a{n};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

json location(const std::string& name, json targets, const std::string& cc = "FR") {
  return {{"name", name}, {"country", cc}, {"coordinates", {{"lat", 48.8}, {"long", 2.3}}}, {"targets", targets}};
}
// One target of the given address texts (spelled out: a braced pair of
// strings would read as a JSON object).
json oneTarget(std::vector<std::string> texts) { return json::array({json(texts)}); }
json segmentWith(json loc) { return {{"locations", json::array({loc})}, {"state", "ignored"}}; }

TEST(Segment, TargetsExpandInOrder) {
  SteeringSegment s;
  ASSERT_EQ(SteeringSegment::fromJson(segmentWith(location("Paris", oneTarget({"10.1.1.0/30", "  10.1.1.9 ", "10.1.2.1-10.1.2.2"}))), s), 0);
  ASSERT_EQ(s.locations.size(), 1u);
  std::vector<std::string> got;
  for (uint32_t a : s.locations[0].targets[0].ips) got.push_back(ip(a));
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.1.0", "10.1.1.1", "10.1.1.2", "10.1.1.3", "10.1.1.9", "10.1.2.1",
                                           "10.1.2.2"}));
  EXPECT_EQ(s.getLocation("Paris"), &s.locations[0]);
  EXPECT_EQ(s.getLocation("Lyon"), nullptr);
  EXPECT_EQ(s.location(1), nullptr);
}

TEST(Segment, OneTargetExpandsToAtMost256Addresses) {
  SteeringSegment s;
  EXPECT_EQ(SteeringSegment::fromJson(segmentWith(location("A", {{"10.0.0.0/24"}})), s), 0);
  EXPECT_EQ(s.locations[0].targets[0].ips.size(), 256u);
  for (const char* wide : {"0.0.0.0/0", "10.0.0.0/23", "10.0.0.0-10.0.1.0", "0.0.0.0-255.255.255.255"}) {
    SteeringSegment w;
    EXPECT_EQ(SteeringSegment::fromJson(segmentWith(location("A", {{wide}})), w), ERR_BAD_STEERING_FILE) << wide;
  }
  // The cap is on the whole target, not on each text.
  EXPECT_EQ(SteeringSegment::fromJson(segmentWith(location("A", oneTarget({"10.0.0.0/24", "10.0.9.9"}))), s),
            ERR_BAD_STEERING_FILE);
}

TEST(Segment, Refusals) {
  json many = json::array();
  for (int i = 0; i < 101; ++i) many.push_back({"10.0.0.1"});
  json withBonus = location("A", {{"10.0.0.1"}});
  withBonus["bonus_rtt"] = "fast";
  json noCoords = location("A", {{"10.0.0.1"}});
  noCoords.erase("coordinates");
  json badLat = location("A", {{"10.0.0.1"}});
  badLat["coordinates"]["lat"] = "north";
  const json cases[] = {
      json::array(),
      json{{"locations", json::array()}},
      json{{"locations", json::array({5})}},
      segmentWith(location("A", many)),
      segmentWith(location("A", {{"10.0.0.9-10.0.0.1"}})),
      segmentWith(location("A", {{"10.0.0.1"}}, "FRA")),
      segmentWith(location("A", json::array())),
      segmentWith(location("A", {json::array()})),
      segmentWith(location("A", {{5}})),
      segmentWith(location("A", {{"10.0.0"}})),
      segmentWith(location("A", {"10.0.0.1"})),
      segmentWith(noCoords),
      segmentWith(badLat),
      segmentWith(withBonus),
  };
  for (const auto& c : cases) {
    SteeringSegment s;
    EXPECT_EQ(SteeringSegment::fromJsonString(c.dump(), s), ERR_BAD_STEERING_FILE) << c.dump().substr(0, 200);
  }
  json hundred = json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back({"10.0.0.1"});
  json ok = location("A", hundred);
  ok["bonus_rtt"] = 15;
  ok["is_private"] = true;
  ok["localization_cc"] = true;
  SteeringSegment s;
  ASSERT_EQ(SteeringSegment::fromJson(segmentWith(ok), s), 0);
  EXPECT_EQ(s.locations[0].bonus_rtt, 15u);
  EXPECT_EQ(s.locations[0].is_private, 1);
  EXPECT_EQ(s.locations[0].localization_cc, 1);
  EXPECT_EQ(SteeringSegment::fromJsonString("{broken", s), ERR_BAD_STEERING_FILE);
}

TEST(Segment, FileNames) {
  std::string p, b, p2, b2;
  ASSERT_TRUE(zavolib::steering_generate_segment_file_paths("/w", 5, 7, std::nullopt, 0, p, b));
  EXPECT_EQ(p, "/w/7-4294967295-segment.json");
  EXPECT_EQ(b, "/w/7-4294967295-segment-backup.json");
  ASSERT_TRUE(zavolib::steering_generate_segment_file_paths("/w/", 5, 7, std::nullopt, 0, p2, b2));
  EXPECT_EQ(p, p2);
  zavolib::steering_generate_segment_file_paths("/w", 5, 7, 3u, 10, p, b);
  EXPECT_EQ(p, "/w/dev-7-3-segment.json");
  zavolib::steering_generate_segment_file_paths("/w", 0, 7, 3u, 10, p, b);
  EXPECT_EQ(p, "/w/dev-segment.json");
  zavolib::steering_generate_segment_file_paths("/w", 0, 7, 3u, 0, p, b);
  EXPECT_EQ(p, "/w/segment.json");
  EXPECT_FALSE(zavolib::steering_generate_segment_file_paths(std::string(1010, 'a'), 0, 7, 3u, 0, p, b));
}

TEST(Segment, ServerUrl) {
  paths::ScopedTestRoot root;
  zavolib::reloadDeploymentConfig();
  SegmentSteeringArgs a;
  a.segmentId = 4;
  a.segmentUuid = "abc-123";
  EXPECT_EQ(zavolib::steering_segment_url(a), "https://segments.zavonetworks.com/production/abc-123.json");
  a.formation = 18;
  a.segmentId = 0;
  EXPECT_EQ(zavolib::steering_segment_url(a), "https://segments.test.zavonetworks.com/autodev/default.json");
  a.segmentUrl = "https://override.test/s.json";
  EXPECT_EQ(zavolib::steering_segment_url(a), "https://override.test/s.json");
}

TEST(Segment, HardcodedSegments) {
  const std::pair<formation_t, size_t> sizes[] = {{0, 124}, {1, 1}, {10, 8}, {12, 1}, {13, 2}, {18, 3}, {19, 2}};
  for (const auto& [f, n] : sizes) {
    SteeringSegment s;
    ASSERT_EQ(SteeringSegment::loadHardcodedSegment(f, s), 0) << f;
    EXPECT_EQ(s.locations.size(), n) << f;
    if (f == 0) {
      for (const auto& l : s.locations) EXPECT_EQ(l.targets.size(), 2u) << l.name;
    }
  }
  SteeringSegment s;
  EXPECT_EQ(SteeringSegment::loadHardcodedSegment(2, s), ERR_BAD_STEERING_FILE);
}

struct Telemetry : zavolib::ISteeringTelemetry {
  std::vector<std::tuple<std::string, int, int>> segment;
  void sendGeoinfoReport(const std::string&, long, long, int) override {}
  void sendGeoInfoUpdateEvent(const zavolib::GeoInfo*, const zavolib::GeoInfo&) override {}
  void sendSegmentReport(const std::string& url, int code, int kind) override { segment.emplace_back(url, code, kind); }
  void sendCountryLimitationsReport(const zavolib::country_limitations_report&) override {}
};

class SegmentLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    zavo_curl_init();
    dir = root.path();
    server = std::make_unique<test::HttpsTestServer>(dir / "ca.pem", [this](const test::HttpRequest& r) {
      std::lock_guard<std::mutex> l(m);
      auto it = answers.find(r.target);
      return it == answers.end() ? test::HttpResponse{404, {}, "", {}} : test::HttpResponse{200, {}, it->second, {}};
    });
    paths::ensureDirectory(paths::configDir());
    const fs::path cfg = paths::configDir() / "zavolib.json";
    writeFile(cfg, json({{"segment_servers", {{"production", "https://127.0.0.1:" + std::to_string(server->port())}}}})
                       .dump());
    chmod(cfg.c_str(), 0600);
    zavolib::reloadDeploymentConfig();
    args.workFolder = dir.string();
    args.segmentId = 7;
    args.segmentUuid = "seg-7";
    args.accountId = 7;
    args.segmentUpdateIntervalMinutes = 60;
    args.caPath = (dir / "ca.pem").string();
    args.telemetry = &telemetry;
    zavolib::steering_generate_segment_file_paths(args.workFolder, 7, 7, std::nullopt, 0, primary, backup);
    zavolib::steering_generate_segment_file_paths(args.workFolder, 0, 7, std::nullopt, 0, defPrimary, defBackup);
  }
  void TearDown() override {
    server.reset();
    fs::remove(paths::configDir() / "zavolib.json");
    zavolib::reloadDeploymentConfig();
  }
  void serve(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> l(m);
    answers[path] = body;
  }
  size_t requests() { return server->requests().size(); }

  paths::ScopedTestRoot root;
  fs::path dir;
  std::string primary, backup, defPrimary, defBackup;
  std::mutex m;
  std::map<std::string, std::string> answers;
  std::unique_ptr<test::HttpsTestServer> server;
  Telemetry telemetry;
  SegmentSteeringArgs args;
};

const std::string kOld = segmentWith(location("Old", {{"10.0.0.1"}})).dump();
const std::string kNew = segmentWith(location("New", {{"10.0.0.2"}})).dump();

TEST_F(SegmentLoad, FreshPrimaryIsUsedAndBackedUp) {
  writeFile(primary, kOld);
  SteeringSegment s;
  ASSERT_EQ(SteeringSegment::updateAndLoad(args, nullptr, s), 0);
  EXPECT_EQ(s.locations[0].name, "Old");
  EXPECT_FALSE(s.isOutdated());
  EXPECT_EQ(readAll(backup), kOld);
  EXPECT_EQ(requests(), 0u);
  // Forced: downloaded again even though the file is fresh.
  serve("/production/seg-7.json", kNew);
  args.forceSegmentUpdate = true;
  ASSERT_EQ(SteeringSegment::updateAndLoad(args, nullptr, s), 0);
  EXPECT_EQ(s.locations[0].name, "New");
  EXPECT_EQ(readAll(primary), kNew);
  EXPECT_EQ(readAll(backup), kNew);
}

TEST_F(SegmentLoad, BackupOnlyIsRefreshedOrMarkedOutdated) {
  writeFile(backup, kOld);
  SteeringSegment s;
  ASSERT_EQ(SteeringSegment::updateAndLoad(args, nullptr, s), 0);
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(s.isOutdated());
  EXPECT_EQ(s.locations[0].name, "Old");
  ASSERT_EQ(telemetry.segment.size(), 1u);
  EXPECT_EQ(std::get<1>(telemetry.segment[0]), CURLE_HTTP_RETURNED_ERROR);
  serve("/production/seg-7.json", kNew);
  ASSERT_EQ(SteeringSegment::updateAndLoad(args, nullptr, s), 0);
  EXPECT_FALSE(s.isOutdated());
  EXPECT_EQ(s.locations[0].name, "New");
}

TEST_F(SegmentLoad, BadDownloadKeepsTheExpiredFile) {
  writeFile(primary, kOld);
  writeFile(backup, kOld);
  ageFile(primary, 2 * 3600);
  serve("/production/seg-7.json", R"({"locations":[]})");
  SteeringSegment s;
  ASSERT_EQ(SteeringSegment::updateAndLoad(args, nullptr, s), 0);
  EXPECT_TRUE(s.isOutdated());
  EXPECT_EQ(readAll(primary), kOld);
  ASSERT_EQ(telemetry.segment.size(), 1u);
  EXPECT_EQ(std::get<2>(telemetry.segment[0]), zavolib::SEGMENT_REPORT_INVALID_FILE);
}

TEST_F(SegmentLoad, FallbackChain) {
  // Account segment unreachable, default segment served: id 0 from then on.
  serve("/production/default.json", kNew);
  zavolib::SteeringSegments chain(args);
  SteeringSegment s;
  ASSERT_EQ(chain.getSegment(nullptr, s), 0);
  EXPECT_EQ(s.locations[0].name, "New");
  EXPECT_EQ(chain.args().segmentId, 0u);
  EXPECT_EQ(std::get<2>(telemetry.segment.back()), zavolib::SEGMENT_REPORT_DEFAULT_FB);
  EXPECT_TRUE(fs::exists(defPrimary));
  // Nothing anywhere: the compiled-in segment.
  fs::remove(defPrimary);
  fs::remove(defBackup);
  serve("/production/default.json", "nope");
  zavolib::SteeringSegments chain2(args);
  ASSERT_EQ(chain2.getSegment(nullptr, s), 0);
  EXPECT_EQ(s.locations.size(), 124u);
  EXPECT_EQ(std::get<2>(telemetry.segment.back()), zavolib::SEGMENT_REPORT_HARDCODED_FB);
}

TEST_F(SegmentLoad, OutdatedReportOnlyOutsideTheStandaloneSelection) {
  writeFile(backup, kOld);
  for (bool standalone : {false, true}) {
    telemetry.segment.clear();
    args.standaloneSelection = standalone;
    zavolib::SteeringSegments chain(args);
    SteeringSegment s;
    ASSERT_EQ(chain.getSegment(nullptr, s), 0);
    const bool outdatedReported =
        !telemetry.segment.empty() && std::get<2>(telemetry.segment.back()) == zavolib::SEGMENT_REPORT_OUTDATED_FB;
    EXPECT_EQ(outdatedReported, !standalone);
  }
}

TEST_F(SegmentLoad, DnsServersFromTheFiles) {
  json locs = json::array();
  for (int i = 0; i < 12; ++i)
    locs.push_back(location("L" + std::to_string(i), oneTarget({"10.9." + std::to_string(i) + ".1", "10.9.9.9"})));
  writeFile(defPrimary, json{{"locations", locs}}.dump());
  uint32_t addrs[10];
  uint32_t count = 0;
  ASSERT_EQ(zavolib::steering_load_dns_servers(args, addrs, &count), 0);  // account files missing: default ones
  ASSERT_EQ(count, 10u);
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(ip(addrs[i]), "10.9." + std::to_string(i) + ".1");
  EXPECT_EQ(requests(), 0u);  // never downloads
  fs::remove(defPrimary);
  fs::remove(defBackup);
  ASSERT_EQ(zavolib::steering_load_dns_servers(args, addrs, &count), 0);  // compiled-in
  EXPECT_EQ(count, 10u);
  args.formation = 2;
  EXPECT_EQ(zavolib::steering_load_dns_servers(args, addrs, &count), ERR_BAD_STEERING_FILE);
}

}  // namespace
