// The configuration pull's decisions and kept state, keepalive timing, the
// logout retry and the re-authentication body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/zavo_config_pull.hpp"
#include "zavolib/zavo_log.h"

using namespace zavo::zavolib;

namespace {

std::vector<std::string> g_lines;
void sink(const log_desc*, int level, const char*, int, const char* msg) {
  g_lines.push_back(std::to_string(level) + " " + msg);
}

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    set_file_log_level(0);
    zavo_log_zavotdt.level = 0;
  }
  void TearDown() override {
    zavo_register_log_file_callback(nullptr);
    set_file_log_level(1);
    zavo_log_zavotdt.level = 2;
  }
  static bool logged(const std::string& part) {
    for (const auto& l : g_lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  ConfigPullState state;
};

TEST_F(PullTest, RevisionCheckDecidesTheDownload) {
  EXPECT_EQ(state.revisionRequestPath(),
            "/api_v1/get_configuration_revision.json?client_last_revision_site=0&client_last_revision_account=0"
            "&client_supports_git=true");
  EXPECT_FALSE(state.needsDownload(R"({"revision_account": 0, "revision_site": 0})"));
  EXPECT_TRUE(state.needsDownload(R"({"revision_account": 0, "revision_site": 0, "bypass_seed_uid": "u1"})"));
  EXPECT_FALSE(state.needsDownload(R"({"revision_account": 3})"));
  EXPECT_TRUE(logged("no revision at the JSON"));
  EXPECT_FALSE(state.needsDownload("[1]"));
  EXPECT_FALSE(state.needsDownload("nope"));
  EXPECT_FALSE(state.needsDownload(nullptr));

  auto cfg = state.onConfiguration(R"({"revision_account": 3, "revision_site": "4", "revision_tunnel": 5,
                                       "bypass_seed_uid": "u1", "always_on": {"bypass_seed": "SEEDSEEDSEEDSEED"}})",
                                   "", makeRolloutParser(3, "5.2.1", 77), 1000);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(state.revisionAccount(), 3u);
  EXPECT_EQ(state.revisionTunnel(), 5u);
  EXPECT_EQ(state.bypassSeedUid(), "u1");
  const auto info = state.info();
  EXPECT_EQ(info.revision_site, 4u);
  EXPECT_EQ(info.last_full_update_timestamp, 1000);
  EXPECT_NE(state.revisionRequestPath().find("client_last_revision_site=4&client_last_revision_account=3"),
            std::string::npos);
  EXPECT_FALSE(state.needsDownload(R"({"revision_account": 3, "revision_site": 4})"));
  EXPECT_FALSE(state.needsDownload(R"({"revision_account": 3, "revision_site": 4, "revision_tunnel": 5, "bypass_seed_uid": "u1"})"));
  EXPECT_TRUE(state.needsDownload(R"({"revision_account": 3, "revision_site": 4, "revision_tunnel": 6})"));
  EXPECT_TRUE(state.needsDownload(R"({"revision_account": 3, "revision_site": 4, "bypass_seed_uid": "u2"})"));

  // No revisions: applied, revisions kept.
  auto bare = state.onConfiguration(R"({"pac_file_url": "x"})", "", makeRolloutParser(3, nullptr, 0xFFFFFFFFu), 2000);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(state.revisionAccount(), 3u);
  EXPECT_EQ(state.info().last_full_update_timestamp, 1000);
  EXPECT_TRUE(logged("4 tdt_got_full_configuration_file - no revision at the JSON"));

  EXPECT_EQ(state.onConfiguration("{bad", "", makeRolloutParser(3, nullptr, 1), 3000), nullptr);
  EXPECT_TRUE(logged("failed to parse JSON: received invalid configuration from server"));
  for (const auto& l : g_lines) EXPECT_EQ(l.find("SEEDSEEDSEEDSEED"), std::string::npos) << l;

  state.reset();
  EXPECT_EQ(state.revisionAccount(), 0u);
  EXPECT_EQ(state.bypassSeedUid(), "");
}

TEST_F(PullTest, RolloutParserFollowsTheDevice) {
  const std::string doc = R"({"account_properties": {"vpn_client_enable_tdt_login.linux": "true",
                                                      "vpn_client_sa_pop_selection_enabled.android": "true"}})";
  ConfigPullState s;
  EXPECT_TRUE(s.onConfiguration(doc, "", makeRolloutParser(3, "5.2", 1), 0)->record()->enable_tdt_login);
  auto chrome = s.onConfiguration(doc, "", makeRolloutParser(8, nullptr, 1), 0);
  EXPECT_FALSE(chrome->record()->enable_tdt_login);
  EXPECT_TRUE(chrome->record()->sa_pop_selection_enabled);
  EXPECT_FALSE(s.onConfiguration(doc, "", makeRolloutParser(9, nullptr, 1), 0)->record()->enable_tdt_login);
  EXPECT_THROW(makeRolloutParser(3, "not-a-version", 1), std::invalid_argument);
}

TEST_F(PullTest, KeepaliveAndLogoutRetry) {
  KeepaliveTracker k;
  EXPECT_TRUE(k.shouldSend(10000));
  EXPECT_FALSE(k.shouldSend(11000));
  EXPECT_TRUE(logged("Keepalive already recently sent (1000ms ago), ignoring"));
  EXPECT_TRUE(k.shouldSend(13000));
  EXPECT_EQ(k.onAnswer(13500), 3500u);  // counts from the first send
  EXPECT_EQ(k.onAnswer(14000), std::nullopt);
  EXPECT_TRUE(k.shouldSend(20000));
  k.onFailure();
  EXPECT_TRUE(k.shouldSend(20001));

  LogoutRetry l;
  EXPECT_TRUE(l.onFailure());
  EXPECT_FALSE(l.onFailure());
  EXPECT_EQ(l.failures(), 0);
  EXPECT_TRUE(l.onFailure());
  l.onAnswer();
  EXPECT_TRUE(l.onFailure());
}

TEST_F(PullTest, AuthenticationAnswerAndReauthBody) {
  EXPECT_EQ(authenticationResult("success"), 0);
  EXPECT_EQ(authenticationResult("success\n"), -5);
  EXPECT_EQ(authenticationResult(nullptr), -5);

  const uint8_t data[] = {0xfb, 0xff, 0x00};
  EXPECT_EQ(reauthTokenAndDataBody("a b&c=d/é", true, data, sizeof data),
            "state=a%20b%26c%3Dd%2F%C3%A9&device_posture=%2B%2F8A");
  EXPECT_EQ(reauthTokenAndDataBody("t", false, data, sizeof data), "state=t&device_cert=%2B%2F8A");
  EXPECT_EQ(reauthTokenAndDataBody("", false, data, sizeof data), std::nullopt);
  EXPECT_EQ(reauthTokenAndDataBody("t", false, nullptr, 0), std::nullopt);
  const std::string longToken(4096, 'k');
  EXPECT_EQ(reauthTokenAndDataBody(longToken, false, data, sizeof data), std::nullopt);
  EXPECT_EQ(reauthTokenAndDataBody(longToken.substr(1), false, data, sizeof data)->size(), 4095u + 6 + 13 + 8);
  for (const auto& l : g_lines) EXPECT_EQ(l.find("kkkkkkkk"), std::string::npos) << l;
}

TEST(ConfigInfo, FlatCopyOfTheProcessState) {
  ConfigPullState::process().markRevisionCheckSent(1234);
  zavo_configuration_info info{};
  tdt_get_configuration_info(&info);
  EXPECT_EQ(info.last_check_timestamp, 1234);
  tdt_get_configuration_info(nullptr);
}

}  // namespace
