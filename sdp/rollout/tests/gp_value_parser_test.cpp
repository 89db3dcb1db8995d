#include "rollout/gp_value_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using zavo::platform::GPLogLevel;
using zavo::platform::GPValueParser;
using zavo::platform::OSPlatform;

namespace {

struct Log {
  std::vector<std::string> warnings;
  std::vector<std::string> debug;
  zavo::platform::GPLogFn fn() {
    return [this](GPLogLevel l, const std::string& s) { (l == GPLogLevel::warning ? warnings : debug).push_back(s); };
  }
  bool has(const std::string& part) const {
    for (const auto& w : warnings)
      if (w.find(part) != std::string::npos) return true;
    return false;
  }
};

const std::string B = "vpn_client_x";

}  // namespace

// Reference values printed by a program built against libc++ (std::hash<std::string>),
// one per length class of the algorithm.
TEST(CityHash, MatchesLibcxxStringHash) {
  const struct {
    const char* in;
    uint64_t want;
  } cases[] = {
      {"", 0x9ae16a3b2f90404fULL},
      {"a", 0x2420662cd003acfaULL},
      {"abc", 0x3a912f483a4ece31ULL},
      {"abcd", 0x7c9d3ea77898749fULL},
      {"vpn_x:42", 0xb0519c267a72324bULL},
      {"abcdefghijklmnop", 0xb7c60922803552c1ULL},
      {"vpn_x:123456789012", 0x7a9df0994b226137ULL},
      {"vpn_client_enable_tdt_login:7", 0xce8d1c525fa6e0c0ULL},
      {"vpn_client_enable_tdt_login:12345", 0x031c5f740a668e51ULL},
      {"vpn_client_sa_pop_selection_enabled:1001", 0xc925080959fe3bdbULL},
      {"vpn_client_steering_probe_retries:4294967295 and a long tail that goes past sixty-four bytes for sure",
       0x3b694edbf984b36cULL},
      {"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "012345678901234567890123456789-end",
       0xab1784dd90584f7aULL},
  };
  for (const auto& c : cases) EXPECT_EQ(zavo::platform::libcxxCityHash64(c.in), c.want) << c.in;
}

TEST(GPVersion, ParsingRules) {
  const struct {
    const char* text;
    int count;  // 0: invalid
    uint32_t c0, c1, c2;
  } cases[] = {
      {"14.2", 2, 14, 2, 0},      {"10.15.7", 3, 10, 15, 7}, {"14.0beta", 2, 14, 0, 0}, {"014.002", 2, 14, 2, 0},
      {"1.2.3.4.5", 4, 1, 2, 3},  {"14", 0, 0, 0, 0},        {"14..2", 0, 0, 0, 0},     {"x.1", 0, 0, 0, 0},
      {"14.", 0, 0, 0, 0},        {"", 0, 0, 0, 0},          {"4294967296.1", 0, 0, 0, 0}, {"1.4294967295", 2, 1, 4294967295u, 0},
  };
  for (const auto& c : cases) {
    auto v = zavo::platform::parseGPVersion(c.text);
    if (c.count == 0) {
      EXPECT_FALSE(v.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->count, c.count) << c.text;
    EXPECT_EQ(v->c[0], c.c0);
    EXPECT_EQ(v->c[1], c.c1);
    EXPECT_EQ(v->c[2], c.c2);
  }
}

TEST(GPValueParser, InvalidMachineVersionThrows) {
  Log log;
  EXPECT_THROW(GPValueParser(OSPlatform::Mac, std::string("14"), std::nullopt, log.fn()), std::invalid_argument);
  GPValueParser ok(OSPlatform::Linux, std::string("6.1"), 5u, log.fn());
  ASSERT_EQ(log.debug.size(), 1u);
  EXPECT_EQ(log.debug[0], "GPValueParser: initialized with os=linux, version=6.1, user_id=5");
}

TEST(GPValueParser, OsAndVersionSpecificity) {
  Log log;
  GPValueParser mac145(OSPlatform::Mac, std::string("14.5"), std::nullopt, log.fn());
  GPValueParser mac136(OSPlatform::Mac, std::string("13.6"), std::nullopt, log.fn());
  GPValueParser noOs(std::nullopt, log.fn());
  GPValueParser linux(OSPlatform::Linux, std::nullopt, std::nullopt, log.fn());

  EXPECT_EQ(mac145.getValue(B, {{B, "1"}, {B + ".mac", "0"}}), "0");
  EXPECT_EQ(linux.getValue(B, {{B, "1"}, {B + ".mac", "0"}}), "1");

  const GPValueParser::Map versions{{B + ".mac-13.0", "13"}, {B + ".mac-14.0", "14"}};
  EXPECT_EQ(mac145.getValue(B, versions), "14");
  EXPECT_EQ(mac136.getValue(B, versions), "13");
  EXPECT_EQ(noOs.getValue(B, versions), std::nullopt);
  // Without a machine version, a version token does not exclude the key.
  EXPECT_EQ(linux.getValue(B, {{B + ".linux-99.0", "v"}}), "v");

  // Case-insensitive OS and percentage tokens; "B.mac-" is "B.mac"; "B." is "B".
  EXPECT_EQ(mac145.getValue(B, {{B + ".MAC", "up"}}), "up");
  EXPECT_EQ(mac145.getValue(B, {{B + ".Mac-100P", "p"}}), "p");
  EXPECT_EQ(mac145.getValue(B, {{B + ".mac-", "d"}}), "d");
  EXPECT_EQ(mac145.getValue(B, {{B + ".", "dot"}}), "dot");
  // A longer base name is not a key of B.
  EXPECT_EQ(mac145.getValue(B, {{B + "_other", "o"}, {B + "x.mac", "o"}}), std::nullopt);
  EXPECT_TRUE(log.warnings.empty());
}

TEST(GPValueParser, MalformedKeysAreSkippedWithWarnings) {
  const struct {
    std::string key;
    const char* warning;
  } cases[] = {
      {B + ".mac-14", "unrecognised token '14'"},
      {B + ".14.0", "version without OS"},
      {B + ".101p", "ends with 'p' but is not a valid percentage"},
      {B + ".p", "unrecognised token 'p'"},
      {B + ".mac--14.0", "empty token"},
      {B + ".-mac", "empty token"},
      {B + ".mac-linux", "duplicate OS token"},
      {B + ".10p-20p", "duplicate pct token"},
      {B + ".mac-14.0-15.0", "duplicate version token"},
  };
  for (const auto& c : cases) {
    Log log;
    GPValueParser p(OSPlatform::Mac, std::string("14.5"), 1u, log.fn());
    EXPECT_EQ(p.getValue(B, {{c.key, "bad"}, {B, "good"}}), "good") << c.key;
    EXPECT_TRUE(log.has(c.warning)) << c.key;
  }
  Log log;
  GPValueParser p(OSPlatform::Mac, std::nullopt, 1u, log.fn());
  EXPECT_EQ(p.getValue(B, {{B + ".101p", "x"}}), std::nullopt);
  EXPECT_TRUE(log.has("unrecognised token '101p'"));
  Log log2;
  GPValueParser p2(OSPlatform::Mac, std::nullopt, 1u, log2.fn());
  p2.getValue(B, {{B + ".p", "x"}});
  EXPECT_FALSE(log2.has("valid percentage"));
}

TEST(GPValueParser, PercentageBucketsAndTies) {
  // Bucket of "vpn_client_enable_tdt_login:7" is 44 (libc++ hash % 100).
  const std::string tdt = "vpn_client_enable_tdt_login";
  EXPECT_EQ(GPValueParser::bucketOf(tdt, 7), 44u);
  EXPECT_EQ(GPValueParser::bucketOf(tdt, 8), 57u);
  Log log;
  GPValueParser u7(OSPlatform::Linux, std::nullopt, 7u, log.fn());
  EXPECT_EQ(u7.getValue(tdt, {{tdt + ".44p", "x"}}), std::nullopt);
  EXPECT_EQ(u7.getValue(tdt, {{tdt + ".45p", "x"}}), "x");
  EXPECT_EQ(u7.getValue(tdt, {{tdt + ".0p", "x"}}), std::nullopt);
  EXPECT_EQ(u7.getValue(tdt, {{tdt + ".100p", "x"}}), "x");
  GPValueParser noUser(OSPlatform::Linux, std::nullopt, std::nullopt, log.fn());
  EXPECT_EQ(noUser.getValue(tdt, {{tdt + ".0p", "x"}}), "x");

  // B.linux and B.linux-100p tie: the earlier key in key order stays.
  log.warnings.clear();
  EXPECT_EQ(u7.getValue(B, {{B + ".linux", "a"}, {B + ".linux-100p", "b"}}), "a");
  ASSERT_EQ(log.warnings.size(), 1u);
  EXPECT_EQ(log.warnings[0], "GPValueParser: tie between equally-specific GP keys '" + B + ".linux' and '" + B +
                                 ".linux-100p' for base name '" + B + "'; keeping '" + B + ".linux'");
}

TEST(GPValueParser, Conversions) {
  Log log;
  GPValueParser p(OSPlatform::Linux, std::nullopt, std::nullopt, log.fn());
  auto b = [&](const char* v) { return p.getValueAsBool(B, {{B, v}}); };
  EXPECT_EQ(b("True"), true);
  EXPECT_EQ(b("1"), true);
  EXPECT_EQ(b("False"), false);
  EXPECT_EQ(b("0"), false);
  EXPECT_EQ(b("TRUE"), std::nullopt);
  EXPECT_TRUE(log.has("cannot convert value 'TRUE' to bool for GP '" + B + "'"));

  auto i = [&](const char* v) { return p.getValueAsInt(B, {{B, v}}); };
  auto u = [&](const char* v) { return p.getValueAsUint32(B, {{B, v}}); };
  EXPECT_EQ(i("-5"), -5);
  EXPECT_EQ(i("007"), 7);
  EXPECT_EQ(i("-2147483648"), INT32_MIN);
  EXPECT_EQ(i("2147483648"), std::nullopt);
  EXPECT_EQ(i(" 5"), std::nullopt);
  EXPECT_EQ(i("+5"), std::nullopt);
  EXPECT_EQ(i("5a"), std::nullopt);
  EXPECT_EQ(i(""), std::nullopt);
  EXPECT_EQ(u("-5"), std::nullopt);
  EXPECT_EQ(u("4294967295"), UINT32_MAX);
  EXPECT_EQ(u("4294967296"), std::nullopt);
  EXPECT_TRUE(log.has("cannot convert value '5a' to numeric for GP '" + B + "'"));
  EXPECT_EQ(p.getValueAsInt(B, {}), std::nullopt);
}

namespace {
class CaptureLogger final : public zavo::rt::ILogger {
 public:
  void vlog(zavo::rt::LogLevel level, const char*, int, const char* fmt, va_list ap) override {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    lines.emplace_back(level, buf);
  }
  std::vector<std::pair<zavo::rt::LogLevel, std::string>> lines;
};
}  // namespace

TEST(GPValueParser, NativeConstructorsWriteToTheLogger) {
  using zavo::rt::LogLevel;
  auto logger = std::make_shared<CaptureLogger>();
  GPValueParser p(OSPlatform::Linux, std::string("6.1"), 7u, logger);
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0],
            std::make_pair(LogLevel::debug, std::string("GPValueParser: initialized with os=linux, version=6.1, user_id=7")));
  // The golden bucket of user 7 does not move through this constructor.
  const std::string tdt = "vpn_client_enable_tdt_login";
  EXPECT_EQ(p.getValue(tdt, {{tdt + ".44p", "x"}}), std::nullopt);
  EXPECT_EQ(p.getValue(tdt, {{tdt + ".45p", "x"}}), "x");
  EXPECT_EQ(p.getValueAsBool(B, {{B + ".linux-7.0", "1"}, {B, "TRUE"}}), std::nullopt);
  ASSERT_EQ(logger->lines.size(), 2u);
  EXPECT_EQ(logger->lines[1], std::make_pair(LogLevel::warning, "GPValueParser: cannot convert value 'TRUE' to bool for GP '" + B + "'"));
  p.getValue(B, {{B + ".mac-14", "x"}});
  ASSERT_EQ(logger->lines.size(), 3u);
  EXPECT_EQ(logger->lines[2].first, LogLevel::warning);

  auto noOsLog = std::make_shared<CaptureLogger>();
  GPValueParser noOs(std::nullopt, noOsLog);
  ASSERT_EQ(noOsLog->lines.size(), 1u);
  EXPECT_EQ(noOsLog->lines[0],
            std::make_pair(LogLevel::debug, std::string("GPValueParser: initialized without OS context, user_id=none")));
  // The parser owns its logger; an empty one writes nothing.
  std::weak_ptr<CaptureLogger> weak = noOsLog;
  noOsLog.reset();
  EXPECT_FALSE(weak.expired());
  GPValueParser silent(OSPlatform::Mac, std::nullopt, std::nullopt, std::shared_ptr<zavo::rt::ILogger>());
  EXPECT_EQ(silent.getValueAsInt(B, {{B, "x"}}), std::nullopt);
  GPValueParser none(OSPlatform::Mac, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(none.getValue(B, {{B, "x"}}), "x");
}

TEST(GPValueParser, TokenOrderAndIndependentBuckets) {
  Log log;
  GPValueParser mac(OSPlatform::Mac, std::string("14.5"), 7u, log.fn());
  // Tokens come in any order.
  EXPECT_EQ(mac.getValue(B, {{B + ".100p-14.0-mac", "v"}}), "v");
  EXPECT_TRUE(log.warnings.empty());
  // The same user and base name always share a bucket; two base names spread
  // the same users differently.
  int differ = 0;
  for (uint32_t user = 0; user < 50; ++user) {
    EXPECT_EQ(GPValueParser::bucketOf("a_flag", user), GPValueParser::bucketOf("a_flag", user));
    if (GPValueParser::bucketOf("a_flag", user) != GPValueParser::bucketOf("b_flag", user)) ++differ;
  }
  EXPECT_GT(differ, 40);
}
