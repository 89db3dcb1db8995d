// Sequence statistics, user notifications and the detected-networks report.

#include "test_support.hpp"

#include <tunnel_commands/reports.hpp>

#include <gtest/gtest.h>

#include "dtls_cmd_v2.pb.h"

namespace zavo::zavolib::commands::test {
namespace {

std::vector<uint8_t> bytesOf(const google::protobuf::Message& m) {
  const std::string s = m.SerializeAsString();
  return {s.begin(), s.end()};
}

TEST(GetStats, EchoesTheRequestWithClientCountersFilled) {
  proto::dtls_cmd_v2::VpnStats req;
  req.mutable_zavod_stats()->set_incoming_seq(100);
  req.mutable_zavod_stats()->set_missing_seq(3);
  // A client_stats the PoP sent is replaced, not merged.
  req.mutable_client_stats()->set_incoming_seq(999);
  const RouteAnswer a = handleGetStats(bytesOf(req), SeqCounters{50, 0, 2});
  EXPECT_EQ(a.status, 200);
  proto::dtls_cmd_v2::VpnStats resp;
  ASSERT_TRUE(resp.ParseFromString(a.body));
  EXPECT_EQ(resp.zavod_stats().incoming_seq(), 100u);
  EXPECT_EQ(resp.zavod_stats().missing_seq(), 3u);
  EXPECT_FALSE(resp.zavod_stats().has_ofo_seq());
  EXPECT_EQ(resp.client_stats().incoming_seq(), 50u);
  EXPECT_TRUE(resp.client_stats().has_missing_seq());
  EXPECT_EQ(resp.client_stats().missing_seq(), 0u);
  EXPECT_EQ(resp.client_stats().ofo_seq(), 2u);
}

TEST(GetStats, EmptyBodyGetsClientStatsOnlyAndJunkA400) {
  const RouteAnswer a = handleGetStats({}, SeqCounters{1, 2, 3});
  proto::dtls_cmd_v2::VpnStats resp;
  ASSERT_TRUE(resp.ParseFromString(a.body));
  EXPECT_FALSE(resp.has_zavod_stats());
  EXPECT_EQ(resp.client_stats().ofo_seq(), 3u);
  LogCapture logs;
  const RouteAnswer bad = handleGetStats(std::vector<uint8_t>{0x0a, 0xff}, {});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.empty());
  EXPECT_TRUE(logs.has("warning", "failed unpacking getstats.pb request body to VpnStats protobuf"));
}

TEST(UserNotification, CapabilityGateDecodingAndEmptyNotifications) {
  proto::dtls_cmd_v2::UserNotification n;
  n.set_title("Maintenance");
  n.set_body("Tonight at 22:00");
  LogCapture logs;
  auto without = handleUserNotification(bytesOf(n), false);
  EXPECT_EQ(without.answer.status, 200);
  EXPECT_TRUE(without.answer.body.empty());  // no "OK"
  EXPECT_FALSE(without.notification);
  EXPECT_TRUE(logs.has("warning", "Unexpected notification was received"));

  auto with = handleUserNotification(bytesOf(n), true);
  EXPECT_EQ(with.answer.body, "OK");
  ASSERT_TRUE(with.notification);
  EXPECT_EQ(with.notification->title, "Maintenance");
  EXPECT_EQ(with.notification->body, "Tonight at 22:00");

  auto empty = handleUserNotification(std::vector<uint8_t>{}, true);
  EXPECT_EQ(empty.answer.body, "OK");
  ASSERT_TRUE(empty.notification);
  EXPECT_TRUE(empty.notification->empty());
  EXPECT_TRUE(logs.has("warning", "Got empty title and body in service notification"));

  auto bad = handleUserNotification(std::vector<uint8_t>{0x0a, 0x05, 'a'}, true);
  EXPECT_EQ(bad.answer.status, 400);
  EXPECT_FALSE(bad.notification);
}

TEST(UserNotification, TestRoute) {
  auto no = handleUserNotificationTest("t", "b", false);
  EXPECT_EQ(no.answer.status, 400);
  EXPECT_FALSE(no.notification);
  auto yes = handleUserNotificationTest("only title", std::nullopt, true);
  EXPECT_EQ(yes.answer.body, "OK");
  ASSERT_TRUE(yes.notification);
  EXPECT_EQ(yes.notification->title, "only title");
  EXPECT_EQ(yes.notification->body, "");
}

TEST(DetectedNetworks, ReportAndAnswer) {
  proto::dtls_cmd_v2::DetectedNetworksReport r;
  const auto none = buildDetectedNetworksReport(17, {});
  ASSERT_TRUE(r.ParseFromArray(none.data(), static_cast<int>(none.size())));
  EXPECT_TRUE(r.has_revision());
  EXPECT_EQ(r.revision(), 17u);
  EXPECT_EQ(r.detectednetworkids_size(), 0);
  const auto two = buildDetectedNetworksReport(18, {5, 1ull << 40});
  ASSERT_TRUE(r.ParseFromArray(two.data(), static_cast<int>(two.size())));
  ASSERT_EQ(r.detectednetworkids_size(), 2);
  EXPECT_EQ(r.detectednetworkids(1), 1ull << 40);

  proto::dtls_cmd_v2::DevicePostureReportResp resp;
  resp.set_result(proto::dtls_cmd_v2::POSTURE_ALLOWED);
  EXPECT_EQ(readDetectedNetworksResponse(bytesOf(resp)), 0);
  EXPECT_EQ(readDetectedNetworksResponse(std::vector<uint8_t>{0xff}), std::nullopt);
}

}  // namespace
}  // namespace zavo::zavolib::commands::test
