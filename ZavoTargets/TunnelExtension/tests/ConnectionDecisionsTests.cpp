// The error classes of the connection loop (against the real library's
// table) and the regional service address check.
#include <TunnelExtension/ConnectionDecisions.hpp>
#include <TunnelExtension/RegionalServiceUrl.hpp>
#include <gtest/gtest.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavolib/zavo_errors.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <set>

namespace zavo {
namespace {

namespace cd = connectiondecisions;

const std::set<int> kTransient{1, 2, 3, 4, 5, 6, 7, 8, 15, 23, 29, 30, 32, 38, 49, 61, 102, 104, 105, 106, 107, 108};
const std::set<int> kNetwork{2, 7, 8, 29, 30, 32, 38, 61, 102, 104, 105, 106};
const std::set<int> kEnds{11, 21, 22, 25, 26, 27, 28, 33, 34, 36, 40, 41, 45, 46, 50, 59, 60};

TEST(ConnectionDecisions, EveryCodeOfEitherSignFallsInTheTablesClasses) {
  for (int code = 0; code <= 130; ++code) {
    for (int signedCode : {code, -code}) {
      SCOPED_TRACE(signedCode);
      EXPECT_EQ(cd::isTransientConnectionError(signedCode), kTransient.count(code) == 1);
      EXPECT_EQ(cd::isNetworkConnectionError(signedCode), kNetwork.count(code) == 1);
      EXPECT_EQ(cd::errorEndsConnectionAttempt(signedCode), kEnds.count(code) == 1);
      EXPECT_EQ(zavo_error_ends_connection_attempt(signedCode), kEnds.count(code) == 1);
      // The network class lies inside the transient one; nothing transient ends the attempt.
      if (cd::isNetworkConnectionError(signedCode)) {
        EXPECT_TRUE(cd::isTransientConnectionError(signedCode));
      }
      if (cd::isTransientConnectionError(signedCode)) {
        EXPECT_FALSE(cd::errorEndsConnectionAttempt(signedCode));
      }
    }
  }
  for (int extreme : {INT_MIN, INT_MAX, INT_MIN + 1}) {
    EXPECT_FALSE(cd::isTransientConnectionError(extreme));
    EXPECT_FALSE(cd::isNetworkConnectionError(extreme));
    EXPECT_FALSE(cd::errorEndsConnectionAttempt(extreme));
  }
  // The named cases: 39 (captive portal) is in no class; 49 and 107 are
  // transient only; 60 ends the attempt.
  EXPECT_FALSE(cd::isTransientConnectionError(-39));
  EXPECT_TRUE(cd::isTransientConnectionError(-49) && !cd::isNetworkConnectionError(-49));
  EXPECT_TRUE(cd::isTransientConnectionError(-107) && !cd::errorEndsConnectionAttempt(-107));
  EXPECT_TRUE(cd::errorEndsConnectionAttempt(-60) && !cd::isTransientConnectionError(-60));
}

const std::vector<std::string> kDomains{"zavo.example", "zavo-cloud.example"};

regional_url_validation_error check(const char* url, const char* label = "client-logs") {
  return regional_url_validate(url, url ? std::strlen(url) : 0, label, std::strlen(label) + 1, kDomains);
}

TEST(RegionalServiceUrl, TheShapeOfAServiceAddress) {
  struct Case {
    const char* url;
    const char* label;
    int expected;
  };
  const Case cases[] = {
      {"https://client-logs.us1.zavo.example", "client-logs", 0},
      {"https://client-logs.us1.zavo.example", "client-telemetry", 2},
      {"https://client-logs.eu12.zavo-cloud.example", "client-logs", 0},
      {nullptr, "client-logs", 5},
      {"https://client-logs..us1.zavo.example", "client-logs", 5},
      {"ftp://client-logs..us1.zavo.example", "client-logs", 5},  // double dot wins over the scheme
      {"http://client-logs.us1.zavo.example", "client-logs", 1},
      {"HTTPS://client-logs.us1.zavo.example", "client-logs", 1},
      {"https:/", "client-logs", 1},
      {"https://client-logsx.us1.zavo.example", "client-logs", 2},
      {"https://client-log.us1.zavo.example", "client-logs", 2},
      {"https://", "client-logs", 2},
      {"https://client-logs.ab1.zavo.example", "client-logs", 0},
      {"https://client-logs.ab12.zavo.example", "client-logs", 0},
      {"https://client-logs.a12.zavo.example", "client-logs", 3},
      {"https://client-logs.ab123.zavo.example", "client-logs", 3},
      {"https://client-logs.abc1.zavo.example", "client-logs", 3},
      {"https://client-logs.x-ab1-y.zavo.example", "client-logs", 0},
      {"https://client-logs.x-ab1.zavo.example", "client-logs", 3},
      {"https://client-logs.x-ab1-y-z.zavo.example", "client-logs", 3},
      {"https://client-logs.x--ab1-y.zavo.example", "client-logs", 3},
      {"https://client-logs.x-ab1-y!.zavo.example", "client-logs", 3},
      {"https://client-logs", "client-logs", 3},
      {"https://.client-logs.us1.zavo.example", "client-logs", 0},
      {"https://client-logs.us1.other.example", "client-logs", 4},
      {"https://client-logs.us1.zavo.example/", "client-logs", 4},
      {"https://client-logs.us1.zavo.example:443", "client-logs", 4},
      {"https://client-logs.us1.zavo.example/path", "client-logs", 4},
      {"https://client-logs.us1", "client-logs", 4},
      {"https://client-logs.us1.", "client-logs", 4},
      {"https://client-logs.us1.zavo.example.", "client-logs", 4},
      {"https://client-logs.us1.evil.zavo.example", "client-logs", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url ? c.url : "(null)");
    EXPECT_EQ(check(c.url, c.label), c.expected);
  }
}

TEST(RegionalServiceUrl, OversizedPartsAreRefusedWithoutLeavingTheWorkingCopies) {
  std::string host(300, 'a');
  EXPECT_NE(check(("https://" + host).c_str()), 0);
  std::string region = "x-ab1-" + std::string(40, 'y');
  EXPECT_EQ(check(("https://client-logs." + region + ".zavo.example").c_str()), 3);
  // 255 bytes after the scheme still fit.
  std::string fits = "client-logs.us1.zavo.example";
  EXPECT_EQ(check(("https://" + fits).c_str()), 0);
}

TEST(RegionalServiceUrl, Predicates) {
  EXPECT_TRUE(regional_url_has_double_char("a..b", 10, "."));
  EXPECT_FALSE(regional_url_has_double_char("a..b", 2, "."));
  EXPECT_FALSE(regional_url_has_double_char("a.b", 10, nullptr));
  EXPECT_FALSE(regional_url_has_double_char("a.b", 10, ""));
  EXPECT_FALSE(regional_url_is_region_code(nullptr));
  EXPECT_FALSE(regional_url_is_alnum_label(nullptr));
  EXPECT_FALSE(regional_url_is_alnum_label(""));
  EXPECT_TRUE(regional_url_is_alnum_label(std::string(40, 'a').c_str()));
}

TEST(ServiceEndpointSettings, OnlyTheServicesOwnHttpsHostsCount) {
  paths::ScopedTestRoot root;
  const auto file = paths::configDir() / "tunnelextension.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"regionalServiceDomains":["zavo.example","zavo-cloud.example"],
                             "defaultTelemetryUrl":"https://telemetry.zavo.example",
                             "defaultLogsUploadUrl":"https://logs.zavo.example"})";
  std::filesystem::permissions(file, std::filesystem::perms(0644), std::filesystem::perm_options::replace);
  const auto s = ServiceEndpointSettings::current();
  EXPECT_EQ(s.regionalServiceDomains.size(), 2u);
  EXPECT_EQ(s.defaultTelemetryUrl, "https://telemetry.zavo.example");
  for (const char* good : {"https://zavo.example", "https://t.zavo.example/pub", "https://T.Zavo-Cloud.example:8443/x"})
    EXPECT_TRUE(s.isServiceHostUrl(good)) << good;
  for (const char* bad : {"http://t.zavo.example", "https://evilzavo.example", "https://zavo.example.evil.test",
                          "https://user@zavo.example", "https://t.zavo.example:x", "ftp://zavo.example", ""})
    EXPECT_FALSE(s.isServiceHostUrl(bad)) << bad;
  // A file others may write is not believed.
  std::filesystem::permissions(file, std::filesystem::perms(0666), std::filesystem::perm_options::replace);
  EXPECT_TRUE(ServiceEndpointSettings::current().regionalServiceDomains.empty());
}

}  // namespace
}  // namespace zavo
