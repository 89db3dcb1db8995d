// Country limitations: parsing and validation, the result for a client
// country, the China rule, and the load with its fallbacks against a
// loopback HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include "support/https_test_server.hpp"
#include "steering/country_limitations.hpp"
#include "base/deployment_config.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_errors.h"

namespace fs = std::filesystem;
using namespace zavo;
using zavolib::CountryLimitation;
using zavolib::LocationRestrictions;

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

// A minimal valid set plus the given rules in front.
std::string rulesWith(const std::string& extra) {
  return "[" + extra + R"({"from":["CN"],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])";
}

LocationRestrictions resultFor(const char* cc, const std::string& text = zavolib::country_limitations_hardcoded_text()) {
  std::vector<CountryLimitation> rules;
  EXPECT_EQ(zavolib::country_limitations_load_from_string(text, rules), 0);
  LocationRestrictions lr;
  EXPECT_EQ(zavolib::country_limitations_to_location_restrictions(cc, rules, &lr), 0) << cc;
  return lr;
}

bool allowed(const LocationRestrictions& lr, const char* pop) {
  bool a = false;
  EXPECT_EQ(lr.isLocationAllowed(pop, &a), 0);
  return a;
}

TEST(CountryLimitations, ParseRefusals) {
  const char* bad[] = {
      "not json",
      R"({"from":["CN"]})",
      "[]",
      R"([5])",
      R"([{"to":["CN"],"action":"allow"}])",
      R"([{"from":"CN","to":["CN"],"action":"allow"}])",
      R"([{"from":["CN"],"action":"allow"}])",
      R"([{"from":["CN"],"to":["CN"]}])",
      R"([{"from":["CN"],"to":["CN"],"action":7}])",
      R"([{"from":["CN"],"to":["CN"],"action":"allowed"}])",
      R"([{"from":["CHN"],"to":["CN"],"action":"allow"}])",
      R"([{"from":["C1"],"to":["CN"],"action":"allow"}])",
      R"([{"from":[3],"to":["CN"],"action":"allow"}])",
      R"([{"from":["**"],"to":["CN"],"action":"allow"}])",
      // Only the wildcard block: the China-allows-China rule is missing.
      R"([{"from":["*"],"to":["CN"],"action":"block"}])",
      // Only China allows China.
      R"([{"from":["CN"],"to":["CN"],"action":"allow"}])",
      // One rule cannot count for both checks.
      R"([{"from":["*"],"to":["*"],"action":"allow"}])",
  };
  for (const char* t : bad) {
    std::vector<CountryLimitation> rules;
    EXPECT_EQ(zavolib::country_limitations_load_from_string(t, rules), ERR_BAD_STEERING_FILE) << t;
    EXPECT_TRUE(rules.empty()) << t;
  }
  std::vector<CountryLimitation> rules;
  std::string many = "[";
  for (int i = 0; i < 301; ++i) many += std::string(i ? "," : "") + "\"US\"";
  many += "]";
  EXPECT_EQ(zavolib::country_limitations_load_from_string(
                rulesWith(R"({"from":["US"],"action":"block","to":)" + many + "},"), rules),
            ERR_BAD_STEERING_FILE);
  EXPECT_EQ(zavolib::country_limitations_load_from_string(rulesWith(R"({"from":["US"],"action":"ALLOW","to":[]},)"),
                                                          rules),
            0);
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].action, zavolib::CL_ACTION_ALLOW);
}

TEST(CountryLimitations, BuiltInSetExamples) {
  auto il = resultFor("IL");
  EXPECT_EQ(il.action, zavolib::CL_ACTION_BLOCK);
  EXPECT_FALSE(allowed(il, "CN"));
  EXPECT_FALSE(allowed(il, "TR"));
  EXPECT_TRUE(allowed(il, "FR"));
  auto fr = resultFor("FR");
  EXPECT_FALSE(allowed(fr, "CN"));
  EXPECT_FALSE(allowed(fr, "vn"));
  EXPECT_TRUE(allowed(fr, "IL"));
  EXPECT_EQ(fr.to_count, 2u);
  auto ir = resultFor("IR");
  EXPECT_EQ(ir.to_count, 0u);
  EXPECT_FALSE(allowed(ir, "IR"));
  EXPECT_FALSE(allowed(ir, "DE"));
  auto cn = resultFor("cn");  // CN allow and "*" block both apply: the specific rule wins
  EXPECT_TRUE(allowed(cn, "CN"));
  EXPECT_FALSE(allowed(cn, "HK"));
  auto vn = resultFor("VN");
  EXPECT_TRUE(allowed(vn, "JP"));
  EXPECT_FALSE(allowed(vn, "US"));
}

TEST(CountryLimitations, PrecedenceOfLaterRules) {
  // Specific beats wildcard even when the wildcard rule comes first.
  auto de = resultFor("DE", R"([{"from":["*"],"action":"block","to":["CN"]},{"from":["DE"],"action":"block","to":["RU"]},
                              {"from":["CN"],"action":"allow","to":["CN"]}])");
  EXPECT_TRUE(allowed(de, "CN"));
  EXPECT_FALSE(allowed(de, "RU"));
  // Among equally specific rules an allow beats a block; a later block does not beat an allow.
  auto us = resultFor("US", rulesWith(R"({"from":["US"],"action":"block","to":["RU"]},{"from":["US"],"action":"allow","to":["US"]},
                                        {"from":["US"],"action":"block","to":["FR"]},)"));
  EXPECT_EQ(us.action, zavolib::CL_ACTION_ALLOW);
  EXPECT_TRUE(allowed(us, "US"));
  EXPECT_FALSE(allowed(us, "FR"));
  // No rule for the country.
  std::vector<CountryLimitation> rules;
  ASSERT_EQ(zavolib::country_limitations_load_from_string(
                R"([{"from":["CN"],"action":"allow","to":["CN"]},{"from":["*", "US"],"action":"block","to":["CN"]}])", rules),
            0);
  rules.pop_back();
  LocationRestrictions lr;
  EXPECT_EQ(zavolib::country_limitations_to_location_restrictions("DE", rules, &lr), ERR_BAD_STEERING_FILE);
  EXPECT_EQ(zavolib::country_limitations_to_location_restrictions(nullptr, rules, &lr), ERR_INTERNAL);
  bool a;
  LocationRestrictions none;
  EXPECT_EQ(none.isLocationAllowed("US", &a), ERR_INTERNAL);  // no action
  EXPECT_EQ(resultFor("US").isLocationAllowed(nullptr, &a), ERR_INTERNAL);
}

TEST(CountryLimitations, ChinaRule) {
  EXPECT_EQ(steering_location_restrictions_hardcoded_is_candidate_allowed("CN", "HK"), 0);
  EXPECT_EQ(steering_location_restrictions_hardcoded_is_candidate_allowed("US", "CN"), 0);
  EXPECT_EQ(steering_location_restrictions_hardcoded_is_candidate_allowed("cn", "CN"), 1);
  EXPECT_EQ(steering_location_restrictions_hardcoded_is_candidate_allowed("US", "DE"), 1);
  EXPECT_EQ(steering_location_restrictions_hardcoded_is_candidate_allowed("CNX", "DE"), 1);
}

struct Telemetry : zavolib::ISteeringTelemetry {
  std::vector<zavolib::country_limitations_report> reports;
  void sendGeoinfoReport(const std::string&, long, long, int) override {}
  void sendGeoInfoUpdateEvent(const zavolib::GeoInfo*, const zavolib::GeoInfo&) override {}
  void sendSegmentReport(const std::string&, int, int) override {}
  void sendCountryLimitationsReport(const zavolib::country_limitations_report& r) override { reports.push_back(r); }
};

class CountryLimitationsLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    zavo_curl_init();
    dir = root.path();
    server = std::make_unique<test::HttpsTestServer>(dir / "ca.pem", [this](const test::HttpRequest&) {
      return test::HttpResponse{status, {}, body, {}};
    });
    primary = dir / "country-limitations.json";
    backup = dir / "country-limitations-backup.json";
    url = server->url("/country_limitation.json");
  }
  int get(const char* cc, std::unique_ptr<LocationRestrictions>& out, bool sendReport = true) {
    return LocationRestrictions::get(dir.c_str(), 0, url.c_str(), cc, 60, nullptr, (dir / "ca.pem").c_str(),
                                     sendReport, out, &telemetry);
  }

  paths::ScopedTestRoot root;
  fs::path dir, primary, backup;
  std::string url;
  int status = 200;
  std::string body;
  std::unique_ptr<test::HttpsTestServer> server;
  Telemetry telemetry;
};

const std::string kServerRules = rulesWith(R"({"from":["FR"],"action":"block","to":["DE"]},)");
const std::string kOldRules = rulesWith(R"({"from":["FR"],"action":"block","to":["ES"]},)");

TEST_F(CountryLimitationsLoad, FreshFileWithoutRequestAndBackupMade) {
  writeFile(primary, kOldRules);
  std::unique_ptr<LocationRestrictions> lr;
  ASSERT_EQ(get("FR", lr), 0);
  EXPECT_FALSE(allowed(*lr, "ES"));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(readAll(backup), kOldRules);
  EXPECT_TRUE(telemetry.reports.empty());
}

TEST_F(CountryLimitationsLoad, ExpiredFileIsRefreshed) {
  writeFile(primary, kOldRules);
  writeFile(backup, kOldRules);
  ageFile(primary, 2 * 3600);
  body = kServerRules;
  std::unique_ptr<LocationRestrictions> lr;
  ASSERT_EQ(get("FR", lr), 0);
  EXPECT_FALSE(allowed(*lr, "DE"));
  EXPECT_TRUE(allowed(*lr, "ES"));
  EXPECT_EQ(readAll(primary), kServerRules);
  EXPECT_EQ(readAll(backup), kServerRules);
  EXPECT_TRUE(telemetry.reports.empty());
}

TEST_F(CountryLimitationsLoad, FailedRefreshUsesTheOutdatedFileAndKeepsIt) {
  writeFile(primary, kOldRules);
  ageFile(primary, 2 * 3600);
  status = 500;
  std::unique_ptr<LocationRestrictions> lr;
  ASSERT_EQ(get("FR", lr), 0);
  EXPECT_FALSE(allowed(*lr, "ES"));
  EXPECT_EQ(readAll(primary), kOldRules);  // not destroyed by the failed download
  ASSERT_EQ(telemetry.reports.size(), 1u);
  EXPECT_TRUE(telemetry.reports[0].outdated_fb);
  EXPECT_EQ(telemetry.reports[0].server_error_code, CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(telemetry.reports[0].url, url);
}

TEST_F(CountryLimitationsLoad, InvalidDownloadFallsBackToTheBackup) {
  writeFile(primary, "garbage");
  writeFile(backup, kOldRules);
  body = R"([{"from":["*"],"action":"block","to":["CN"]}])";  // fails validation
  std::unique_ptr<LocationRestrictions> lr;
  ASSERT_EQ(get("FR", lr), 0);
  EXPECT_FALSE(allowed(*lr, "ES"));
  ASSERT_EQ(telemetry.reports.size(), 1u);
  EXPECT_TRUE(telemetry.reports[0].invalid_file);
  EXPECT_TRUE(telemetry.reports[0].outdated_fb);
  EXPECT_FALSE(fs::exists(dir / "country-limitations.json.download"));
}

TEST_F(CountryLimitationsLoad, NothingAnywhereUsesTheBuiltInSet) {
  status = 404;
  std::unique_ptr<LocationRestrictions> lr;
  ASSERT_EQ(get("IL", lr), 0);
  EXPECT_FALSE(allowed(*lr, "TR"));
  ASSERT_EQ(telemetry.reports.size(), 1u);
  EXPECT_TRUE(telemetry.reports[0].hardcoded_fb);
  EXPECT_FALSE(fs::exists(primary));
  // The report is sent only when asked.
  ASSERT_EQ(get("IL", lr, false), 0);
  EXPECT_EQ(telemetry.reports.size(), 1u);
}

TEST_F(CountryLimitationsLoad, WildcardCoversEveryCountryAndBadArguments) {
  body = R"([{"from":["CN"],"action":"allow","to":["CN"]},{"from":["*"],"action":"block","to":["CN"]}])";
  writeFile(primary, body);
  std::unique_ptr<LocationRestrictions> lr;
  EXPECT_EQ(get("FR", lr), 0);  // "*" covers every country
  EXPECT_EQ(LocationRestrictions::get(nullptr, 0, url.c_str(), "FR", 60, nullptr, nullptr, true, lr), ERR_INTERNAL);
  EXPECT_EQ(LocationRestrictions::get(dir.c_str(), 0, url.c_str(), nullptr, 60, nullptr, nullptr, true, lr),
            ERR_INTERNAL);
}

TEST(CountryLimitationsUrl, ByFormation) {
  paths::ScopedTestRoot root;
  zavolib::reloadDeploymentConfig();
  EXPECT_EQ(zavolib::countryLimitationsUrlForFormation(0), "https://segmentation.zavonetworks.com/country_limitation.json");
  EXPECT_EQ(zavolib::countryLimitationsUrlForFormation(1), zavolib::countryLimitationsUrlForFormation(0));
  EXPECT_EQ(zavolib::countryLimitationsUrlForFormation(10),
            "https://segmentation.dev.zavonetworks.com/country_limitation.json");
  EXPECT_EQ(zavolib::countryLimitationsUrlForFormation(13),
            "https://segmentation.staging.zavonetworks.com/country_limitation.json");
  EXPECT_EQ(zavolib::countryLimitationsUrlForFormation(19),
            "https://segmentation.stability.zavonetworks.com/stability/country_limitation.json");
  EXPECT_EQ(zavolib::countryLimitationsUrlForFormation(18), "");  // autodev has none
}

}  // namespace
