// The provider's log facade: level bits, value texts, one-line values,
// redaction, the hand-over to the process's logger; the crash-identity
// adapters.
#include <TunnelExtension/CrashReportAdapters.hpp>
#include <TunnelExtension/ProviderLogTexts.hpp>
#include <spdlog/sinks/base_sink.h>
#include <zavo/crash/crash_reporter.hpp>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

namespace T = ProviderLogTexts;

int formatted = 0;
std::string counted(std::string text) {
  ++formatted;
  return text;
}

TEST(ProviderLogFacade, AFilteredLineIsNeverBuilt) {
  LogCapture log;
  formatted = 0;
  const struct {
    std::uint32_t level;
    LogFlag flag;
    bool passes;
  } table[] = {
      {0xFFFFFFFFu, LogFlag::verbose, true}, {31u, LogFlag::error, true},  {0u, LogFlag::error, false},
      {1u, LogFlag::error, true},            {1u, LogFlag::warning, false}, {4u | 8u, LogFlag::debug, true},
      {4u | 8u, LogFlag::verbose, false},    {16u, LogFlag::verbose, true}, {31u & ~8u, LogFlag::debug, false},
  };
  for (const auto& row : table) {
    ProviderLog::setDynamicLevel(row.level);
    formatted = 0;
    log.clear();
    ZV_PROVIDER_LOG(row.flag, fn::startTunnel, "value:", counted("x"));
    EXPECT_EQ(formatted, row.passes ? 1 : 0) << row.level << "/" << static_cast<int>(row.flag);
    EXPECT_EQ(log.records().size(), row.passes ? 1u : 0u);
  }
  ProviderLog::setDynamicLevel(0xFFFFFFFFu);
}

TEST(ProviderLogFacade, ValuesAreWrittenInTheirFixedForms) {
  LogCapture log;
  ProviderLog::setDynamicLevel(0xFFFFFFFFu);
  ZV_PROVIDER_LOG(LogFlag::debug, fn::startTunnel, T::usingSteering, true);
  ZV_PROVIDER_LOG(LogFlag::debug, fn::startTunnel, T::usingSteering, false);
  ZV_PROVIDER_LOG(LogFlag::info, fn::receivedConf, T::telemetryState, std::uint32_t{4294967295u});
  ZV_PROVIDER_LOG(LogFlag::info, fn::connectionLoop, T::popName, std::string("fra1"), T::popId, std::int32_t{-7},
                  T::popGroup, std::string("N/A"));
  ZV_PROVIDER_LOG(LogFlag::info, fn::startTunnel, "ratio:", 0.5);
  ZV_PROVIDER_LOG(LogFlag::info, fn::handleAppMessage, T::gotMessage, std::string("getAuthServerIpStr 100%"));
  ZV_PROVIDER_LOG(LogFlag::info, fn::handleAppMessage, "100% literal ", ProviderState::SLEEP);
  ZV_PROVIDER_LOG(LogFlag::debug, fn::receivedConf, T::updatedConfiguration, oneLine("{\n  \"a\":\t1,\r\n\n \"b\": 2\n}"));
  const std::vector<std::string> expected = {
      "using steering:1",
      "using steering:0",
      "telemetryState:4294967295",
      "popName:fra1, popId:-7, popGroup:N/A",
      "ratio:0.500000",
      "handleAppMessage: got message:getAuthServerIpStr 100%",
      "100% literal SLEEP",
      "updated configuration: { \"a\": 1, \"b\": 2 }",
  };
  auto records = log.records();
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(records[i].text, expected[i]);
  // The record: flag, provider file, function signature, line, format with
  // one specifier per value and literal percent signs escaped.
  EXPECT_EQ(records[0].file, "TunnelExtension/PacketTunnelProvider");
  EXPECT_EQ(records[0].function, "startTunnel(options:completionHandler:)");
  EXPECT_GT(records[0].line, 0);
  EXPECT_EQ(records[3].format, "popName:%@, popId:%@, popGroup:%@");
  EXPECT_EQ(records[6].format, "100%% literal %@");
  EXPECT_EQ(records[2].flag, LogFlag::info);
}

TEST(ProviderLogFacade, MarkedValuesAreRedacted) {
  LogCapture log;
  ProviderLog::setDynamicLevel(0xFFFFFFFFu);
  const std::string message = "onAuthFailed___:{\"token\":\"eyJhbGciOiJIUzI1NiJ9.secretpart\",\"user\":\"a\"}___:x";
  ZV_PROVIDER_LOG(LogFlag::info, fn::handleAppMessage, T::invalidOnAuthFailed, redacted(message));
  const std::string config = "{\"bypass_seed\": \"s3cr3t-seed\",\n \"password\": \"hunter2\"}";
  ZV_PROVIDER_LOG(LogFlag::debug, fn::receivedConf, T::updatedConfiguration, redacted(oneLine(config)));
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text.rfind("invalid onAuthFailed request: ", 0), 0u);
  EXPECT_EQ(records[0].text.find("secretpart"), std::string::npos) << records[0].text;
  EXPECT_EQ(records[1].text.find("hunter2"), std::string::npos) << records[1].text;
  EXPECT_EQ(records[1].text.find('\n'), std::string::npos);
}

// A sink that keeps what the default logger hands it.
class KeepingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string text, file, function;
    int line;
    spdlog::level::level_enum level;
  };
  std::vector<Line> lines;
  int flushes = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines.push_back({std::string(m.payload.data(), m.payload.size()), m.source.filename ? m.source.filename : "",
                     m.source.funcname ? m.source.funcname : "", m.source.line, m.level});
  }
  void flush_() override { ++flushes; }
};

TEST(ProviderLogFacade, HandsOverSynchronouslyToEverySinkWhateverTheLoggerLevel) {
  auto sink = std::make_shared<KeepingSink>();
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("provider-test", sink);
  logger->set_level(spdlog::level::err);  // the logger's own level does not filter provider lines
  spdlog::set_default_logger(logger);
  ProviderLog::setDynamicLevel(0xFFFFFFFFu);
  ZV_PROVIDER_LOG(LogFlag::warning, fn::openTunnel, T::authServerIs, std::string("0.0.0.0"), T::dontIncludeIt);
  ASSERT_EQ(sink->lines.size(), 1u);  // before the call returned
  EXPECT_EQ(sink->lines[0].text, "auth server is 0.0.0.0 don't include it");
  EXPECT_EQ(sink->lines[0].file, "TunnelExtension/PacketTunnelProvider");
  EXPECT_EQ(sink->lines[0].function, "openTunnel(serviceGroup:completion:)");
  EXPECT_EQ(sink->lines[0].level, spdlog::level::warn);
  ProviderLog::flush();
  EXPECT_EQ(sink->flushes, 1);
  spdlog::set_default_logger(previous);
}

using CrashIdentity = ProviderFixture;

TEST_F(CrashIdentity, AdaptersForwardToTheCrashReporter) {
  crashreport::setCustomValue("acct-77", "account_id");
  crashreport::setUserID("site-5");
  EXPECT_EQ(crash::CrashReporter::customValue("account_id"), "acct-77");
  EXPECT_EQ(crash::CrashReporter::userID(), "site-5");
}

TEST_F(CrashIdentity, SettingsThenRegisterResponseSetTheIdentity) {
  crash::CrashReporter::setCustomValue("", "account_id");
  crash::CrashReporter::setCustomValue("", "user_id");
  crash::CrashReporter::setUserID("");
  // accountId set, siteId absent: only "account_id".
  provider->setTunnelOptions(plist::Dictionary{{"accountId", plist::Value("acc-1")}});
  provider->updateCrashReportIdentity();
  EXPECT_EQ(crash::CrashReporter::customValue("account_id"), "acc-1");
  EXPECT_EQ(crash::CrashReporter::customValue("user_id"), std::nullopt);
  EXPECT_EQ(crash::CrashReporter::userID(), "");

  // A number under accountId counts as empty: what was set stays.
  provider->setTunnelOptions(
      plist::Dictionary{{"accountId", plist::Value(42)}, {"siteId", plist::Value("site-2")}});
  provider->updateCrashReportIdentity(std::nullopt);
  EXPECT_EQ(crash::CrashReporter::customValue("account_id"), "acc-1");
  EXPECT_EQ(crash::CrashReporter::customValue("user_id"), "site-2");
  EXPECT_EQ(crash::CrashReporter::userID(), "site-2");

  // A response without the fields changes nothing; with them it wins.
  provider->updateCrashReportIdentity(RegisterResponse{});
  EXPECT_EQ(crash::CrashReporter::customValue("account_id"), "acc-1");
  RegisterResponse response;
  response.account_id = "acc-9";
  response.site_id = "site-9";
  provider->updateCrashReportIdentity(response);
  EXPECT_EQ(crash::CrashReporter::customValue("account_id"), "acc-9");
  EXPECT_EQ(crash::CrashReporter::userID(), "site-9");
}

}  // namespace
}  // namespace zavo::testing_provider
