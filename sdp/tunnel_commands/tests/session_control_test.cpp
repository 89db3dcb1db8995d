// DisconnectReq over both carriers, ConfigurationUpdateReq and the always-on
// bypass report.

#include "test_support.hpp"

#include <gtest/gtest.h>

#include "dtls_cmd_v2.pb.h"

#include <nlohmann/json.hpp>

namespace zavo::zavolib::commands::test {
namespace {

using proto::dtls_cmd_v2::DisconnectReq;

std::vector<uint8_t> bytesOf(const google::protobuf::Message& m) {
  const std::string s = m.SerializeAsString();
  return {s.begin(), s.end()};
}

struct DisconnectRow {
  const char* name;
  std::optional<int> reason;
  std::optional<int64_t> timeToExpire;
  bool grace;
  // tunnel command
  Result commandCode;
  SessionAction commandAction;
  bool eventRecorded;
  // "logout_notify.pb"
  int routeStatus;
  const char* routeBody;
  std::optional<SessionAction> routeAction;
};

const DisconnectRow kDisconnect[] = {
    {"SsoWillExpire", 11, 3600, false, Result::ERR_SSO_SESSION_WILL_EXPIRE, SessionAction::announceExpiry, false,
     200, "OK", SessionAction::announceExpiry},
    {"SsoWillExpireInGrace", 11, 3600, true, Result::ERR_SSO_SESSION_WILL_EXPIRE, SessionAction::none, false, 200,
     "OK", SessionAction::endSession},
    {"MfaWillExpireNoTime", 10, std::nullopt, false, Result::ERR_MFA_SESSION_WILL_EXPIRE, SessionAction::none,
     false, 200, "OK", SessionAction::endSession},
    {"MfaWillExpireNegativeTime", 10, -5, false, Result::ERR_MFA_SESSION_WILL_EXPIRE, SessionAction::none, false,
     200, "OK", SessionAction::endSession},
    {"CertRequiredWithTime", 6, 3600, false, Result::ERR_CERT_NEEDED, SessionAction::endSession, true, 200, "OK",
     SessionAction::announceExpiry},
    {"DeviceRevoked", 2, std::nullopt, false, Result::ERR_MFA_DEVICE_REVOKED, SessionAction::endSession, true, 200,
     "OK", SessionAction::endSession},
    {"MfaCookieExpired", 1, std::nullopt, false, Result::ERR_MFA_COOKIE_EXPIRED, SessionAction::endSession, false,
     200, "OK", SessionAction::endSession},
    {"EdgeletUnassigned", 4, std::nullopt, false, Result::ERR_UNKNOWN, SessionAction::endSession, true, 200, "OK",
     SessionAction::endSession},
    {"PolicyChanged", 12, std::nullopt, false, Result::ERR_POLICY_DECISION_CHANGED, SessionAction::endSession,
     false, 200, "OK", SessionAction::endSession},
    {"PostureConfigChanged", 13, std::nullopt, false, Result::ERR_POSTURE_CONFIG_VERSION_CHANGED,
     SessionAction::endSession, false, 200, "OK", SessionAction::endSession},
    {"ReasonWithoutName", 40, std::nullopt, false, Result::ERR_UNKNOWN, SessionAction::endSession, true, 200, "OK",
     SessionAction::endSession},
    {"NoReason", std::nullopt, 3600, false, Result::ERR_UNKNOWN, SessionAction::endSession, false, 200, "",
     std::nullopt},
};

class DisconnectCarriers : public ::testing::TestWithParam<DisconnectRow> {};

std::vector<uint8_t> disconnectBytes(const DisconnectRow& row) {
  Proto__DtlsCmdV2__DisconnectReq m;
  proto__dtls_cmd_v2__disconnect_req__init(&m);
  if (row.reason) {
    m.has_reason = 1;
    m.reason = static_cast<Proto__DtlsCmdV2__DisconnectReason>(*row.reason);
  }
  if (row.timeToExpire) {
    m.has_time_to_expire_sec = 1;
    m.time_to_expire_sec = *row.timeToExpire;
  }
  if (row.grace) {
    m.has_grace_time = 1;
    m.grace_time = 1;
  }
  m.has_sdp_host_access_level = 1;
  m.sdp_host_access_level = PROTO__ACCESS_LEVEL__INTERNET_ONLY;
  m.access_policy_message = const_cast<char*>("limited access");
  return pack(m);
}

TEST_P(DisconnectCarriers, TunnelCommand) {
  const DisconnectRow& row = GetParam();
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  const auto payload = disconnectBytes(row);
  const HandleResult r = d.handle(command(22, 0, 3, &payload));
  EXPECT_EQ(r.result, Result::ERR_OK);
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->code, row.commandCode) << resultName(r.outcome->code);
  EXPECT_EQ(r.outcome->action, row.commandAction);
  EXPECT_TRUE(host.written.empty());
  if (row.eventRecorded) {
    ASSERT_EQ(host.steps.size(), 1u);
    EXPECT_EQ(host.steps[0].category, "ServerCommand");
    EXPECT_EQ(host.steps[0].function, "handle_tun_cmd_v2_disconnect_req");
    const char* name = enumName(proto__dtls_cmd_v2__disconnect_reason__descriptor, *row.reason);
    EXPECT_EQ(host.steps[0].text, std::string("disconnect_reason=") + name);
    EXPECT_EQ(host.steps[0].code, toPositiveCode(row.commandCode));
  } else {
    EXPECT_TRUE(host.steps.empty());
  }
  if (row.reason) {
    EXPECT_EQ(r.outcome->details.access_policy_message, "limited access");
    EXPECT_EQ(r.outcome->details.sdp_host_access_level, 1u);
    EXPECT_EQ(r.outcome->details.time_to_expire_sec, row.timeToExpire);
  } else {
    // Nothing is taken from a message without reason.
    EXPECT_FALSE(r.outcome->details.time_to_expire_sec);
    EXPECT_TRUE(r.outcome->details.access_policy_message.empty());
  }
}

TEST_P(DisconnectCarriers, LogoutNotifyRoute) {
  const DisconnectRow& row = GetParam();
  const LogoutRouteResult r = handleLogoutNotify(disconnectBytes(row));
  EXPECT_EQ(r.answer.status, row.routeStatus);
  EXPECT_EQ(r.answer.body, row.routeBody);
  ASSERT_EQ(r.outcome.has_value(), row.routeAction.has_value());
  if (r.outcome) {
    EXPECT_EQ(r.outcome->action, *row.routeAction);
    EXPECT_EQ(r.outcome->code, row.commandCode);
  }
}

INSTANTIATE_TEST_SUITE_P(Reasons, DisconnectCarriers, ::testing::ValuesIn(kDisconnect),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Disconnect, LogLineNamesReasonAndLevels) {
  LogCapture logs;
  DisconnectReq m;
  m.set_reason(proto::dtls_cmd_v2::SSO_SESSION_WILL_EXPIRE);
  m.set_sdp_host_confidence_level(proto::LOW);
  m.set_sdp_host_access_level(proto::WAN_ONLY);
  m.set_grace_time(true);
  m.set_access_policy_message("be careful");
  handleLogoutNotify(bytesOf(m));
  EXPECT_TRUE(logs.has("info", "Got logout, reason 11 "));
  EXPECT_TRUE(logs.contains("handling disconnect request reason=SSO_SESSION_WILL_EXPIRE, CnfLvl: LOW, "
                            "AccLlvl: WAN_ONLY, AccLvl4HCL: UNKNOWN, grace: true, msg: \"be careful\""))
      << logs.text();
}

TEST(Disconnect, UndecodableRouteBodyIsA400) {
  LogCapture logs;
  const auto r = handleLogoutNotify(std::vector<uint8_t>{0xff, 0x01});
  EXPECT_EQ(r.answer.status, 400);
  EXPECT_TRUE(r.answer.body.empty());
  EXPECT_FALSE(r.outcome);
  EXPECT_TRUE(logs.has("warning", "failed unpacking logout.pb request body"));
  const auto none = handleLogoutNotify(std::vector<uint8_t>{});
  EXPECT_EQ(none.answer.status, 200);
  EXPECT_FALSE(none.outcome);
  EXPECT_TRUE(logs.has("warning", "Got logout without any reason! Failed"));
}

// ---- configuration update ---------------------------------------------

struct ConfRow {
  const char* name;
  uint32_t osType;
  std::optional<bool> generic, macos, linux_, android;
  bool enabled;
};

const ConfRow kConf[] = {
    {"LinuxOwnFlag", 3, std::nullopt, std::nullopt, true, std::nullopt, true},
    {"LinuxIgnoresOtherFlags", 3, true, true, std::nullopt, true, false},
    {"LinuxFlagFalse", 3, true, std::nullopt, false, std::nullopt, false},
    {"MacOnlyGeneric", 5, true, std::nullopt, std::nullopt, std::nullopt, false},
    {"MacOwnFlag", 5, std::nullopt, true, false, std::nullopt, true},
    {"WindowsGeneric", 4, true, false, false, false, true},
    {"ChromeUsesAndroid", 8, std::nullopt, std::nullopt, std::nullopt, true, true},
    {"UnknownPlatform", 0, true, true, true, true, false},
};

class ConfigurationUpdateTest : public ::testing::TestWithParam<ConfRow> {};

TEST_P(ConfigurationUpdateTest, FlagOfTheDevicePlatformDecides) {
  const ConfRow& row = GetParam();
  FakeClock clock;
  FakeHost host;
  host.osType = row.osType;
  CommandDispatcher d(host, clock);
  proto::dtls_cmd_v2::ConfigurationUpdateReq m;
  if (row.generic) m.set_never_off_enabled(*row.generic);
  if (row.macos) m.set_never_off_enabled_macos(*row.macos);
  if (row.linux_) m.set_never_off_enabled_linux(*row.linux_);
  if (row.android) m.set_never_off_enabled_android(*row.android);
  const auto payload = bytesOf(m);
  const auto r = d.handle(command(24, 0, 1, &payload));
  EXPECT_EQ(r.result, Result::ERR_OK);
  EXPECT_FALSE(r.outcome);
  ASSERT_EQ(host.configurations.size(), 1u);
  const auto& c = host.configurations[0].configuration;
  EXPECT_EQ(c.enabled, row.enabled);
  EXPECT_EQ(c.flags.enabled_generic, row.generic);
  EXPECT_EQ(c.flags.enabled_macos, row.macos);
  EXPECT_EQ(c.flags.enabled_linux, row.linux_);
  auto j = nlohmann::json::parse(host.configurations[0].text);
  EXPECT_EQ(j["always_on"]["enabled"], row.enabled);
  EXPECT_TRUE(host.written.empty());
}

INSTANTIATE_TEST_SUITE_P(Platforms, ConfigurationUpdateTest, ::testing::ValuesIn(kConf),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigurationUpdate, AlwaysOnTextWithTheSeedMasked) {
  const std::string seed = "S3cr3tSeedValue!";
  LogCapture logs;
  proto::dtls_cmd_v2::ConfigurationUpdateReq m;
  m.set_never_off_enabled_linux(true);
  m.set_never_off_bypass_seed(seed);
  m.set_connect_on_boot(true);
  m.set_start_minimized(true);
  FakeClock clock;
  FakeHost host;
  CommandDispatcher d(host, clock);
  const auto payload = bytesOf(m);
  d.handle(command(24, 0, 1, &payload));
  ASSERT_EQ(host.configurations.size(), 1u);
  const auto& u = host.configurations[0];
  EXPECT_EQ(u.text,
            "{\n   \"always_on\": {\n     \"enabled\" : true,\n     \"bypass_seed\" : \"________________\",\n"
            "     \"connect_on_boot\": false,\n     \"start_minimized\": true,\n     \"allow_bypass\": false\n   }\n}");
  EXPECT_EQ(u.configuration.bypass_seed, seed);
  EXPECT_FALSE(u.configuration.connect_on_boot);
  EXPECT_TRUE(u.configuration.start_minimized);
  EXPECT_FALSE(u.configuration.allow_bypass);
  EXPECT_TRUE(u.configuration.bypass_requires_code);
  EXPECT_EQ(u.configuration.bypass_duration_sec, 900u);
  EXPECT_EQ(u.configuration.dem_hw_enable, -1);
  // The seed is in no log line; its length is.
  EXPECT_EQ(logs.text().find(seed), std::string::npos);
  EXPECT_TRUE(logs.contains("bypass seed <16 bytes hidden>")) << logs.text();
}

// ---- bypass report -----------------------------------------------------

TEST(BypassReport, OneEntryWithAllFourFieldsAndAShortenedReason) {
  FakeClock clock;
  // 198 ASCII bytes then a 2-byte character: 200 bytes, cut before it.
  std::string reason(198, 'r');
  reason += "\xc3\xa9";
  auto req = prepareBypassReport(BypassEvent{1'700'000'123, 2, 600, reason}, clock);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->commandId, PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass);
  auto c = writtenCommand(req->message);
  ASSERT_TRUE(c);
  proto::dtls_cmd_v2::ReportNeverOffBypassReq m;
  ASSERT_TRUE(m.ParseFromArray(c->command_payload.data, static_cast<int>(c->command_payload.len)));
  EXPECT_EQ(m.timestamps_size(), 0);
  ASSERT_EQ(m.bypass_requests_size(), 1);
  const auto& e = m.bypass_requests(0);
  EXPECT_EQ(e.bypass_timestamp(), 1'700'000'123);
  EXPECT_EQ(e.bypass_method(), proto::RECOVERY_MODE);
  EXPECT_EQ(e.bypass_duration_sec(), 600u);
  EXPECT_EQ(e.bypass_reason(), std::string(198, 'r'));
}

}  // namespace
}  // namespace zavo::zavolib::commands::test
