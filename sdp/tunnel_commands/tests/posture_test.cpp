// Posture report: products, operating-system information, JSON form, packing
// and the service's verdict.

#include "test_support.hpp"

#include <tunnel_commands/posture.hpp>

#include <gtest/gtest.h>

namespace zavo::zavolib::commands::test {
namespace {

using namespace posture;
namespace pb = proto::dtls_cmd_v2;

KitProduct kit(uint32_t type, uint32_t vendorId, uint32_t productId, std::string name, std::string version,
               bool enabled, bool running = false, bool skipped = false) {
  KitProduct k;
  k.type = type;
  k.vendor_id = vendorId;
  k.product_id = productId;
  k.product_name = std::move(name);
  k.version = std::move(version);
  k.enabled = enabled;
  k.running = running;
  k.realTimeCheckSkipped = skipped;
  return k;
}

std::vector<uint8_t> bytesOf(const google::protobuf::Message& m) {
  const std::string s = m.SerializeAsString();
  return {s.begin(), s.end()};
}

TEST(PostureReport, OsInfoNumbersOnlyFromDecimalTexts) {
  DeviceOsInfo in;
  in.os_name = "Debian GNU/Linux";
  in.os_full_version = "12 (bookworm)";
  in.major = "14";
  in.minor = "2a";
  in.patch = "";
  in.build_num = "99999999999";  // beyond 32 bits
  pb::OsInfo out;
  fillOsInfo(in, out);
  EXPECT_EQ(out.major(), 14u);
  EXPECT_FALSE(out.has_minor());
  EXPECT_FALSE(out.has_patch());
  EXPECT_FALSE(out.has_build_num());
  EXPECT_EQ(out.name(), "Debian GNU/Linux");
  EXPECT_FALSE(out.has_host_name());
}

TEST(PostureReport, DiskEncryptionPerLocationAtMost25) {
  Report r;
  KitProduct k;
  k.type = proto::disk_encryption;
  k.vendor_id = 7;
  k.product_id = 8;
  k.product_name = "LUKS";
  k.fully_encrypted = true;
  for (int i = 0; i < 30; ++i)
    k.locations.push_back({"/dev/sda" + std::to_string(i), i == 0 ? std::optional<std::string>("encrypted")
                                                                  : i == 1 ? std::optional<std::string>("weird")
                                                                           : std::nullopt});
  addKitProduct(r, k);
  ASSERT_EQ(r.products_size(), 25);
  const auto& first = r.products(0);
  EXPECT_EQ(first.vendor_id(), 7u);
  ASSERT_EQ(first.properties_size(), 1);
  EXPECT_EQ(first.properties(0).id(), pb::encrypted_partition);
  EXPECT_EQ(first.properties(0).value(), "/dev/sda0");
  EXPECT_EQ(std::vector<uint32_t>(first.attributes().begin(), first.attributes().end()),
            (std::vector<uint32_t>{pb::fully_encrypted, pb::state_encrypted}));
  EXPECT_EQ(r.products(1).attributes(1), static_cast<uint32_t>(pb::state_unknown));
  EXPECT_EQ(r.products(24).attributes(1), static_cast<uint32_t>(pb::state_unknown));

  Report once;
  k.locations.clear();
  k.encryption_active = true;
  addKitProduct(once, k);
  ASSERT_EQ(once.products_size(), 1);
  EXPECT_EQ(once.products(0).attributes_size(), 2);
}

TEST(PostureReport, AttributesByProductType) {
  Report r;
  addKitProduct(r, kit(proto::antimalware, 1, 2, "AV", "1.0", /*enabled*/ false, /*running*/ true, /*skipped*/ true));
  addKitProduct(r, kit(proto::firewall, 3, 4, "nftables", "", /*enabled*/ true));
  addKitProduct(r, kit(proto::dlp, 5, 6, "", "", /*enabled*/ true, /*running*/ false));
  CustomCheck plist{proto::plist, 0, 0, "", "pref", "", false, true, false};
  addCustomCheck(r, plist);
  ASSERT_EQ(r.products_size(), 4);
  EXPECT_EQ(r.products(0).attributes(0), static_cast<uint32_t>(pb::enabled));
  EXPECT_EQ(r.products(0).properties(0).id(), pb::version);
  EXPECT_EQ(r.products(1).attributes(0), static_cast<uint32_t>(pb::fw_enabled));
  EXPECT_EQ(r.products(2).attributes_size(), 0);
  EXPECT_EQ(r.products(3).attributes(0), static_cast<uint32_t>(pb::plist_value_found));
}

TEST(PostureReport, ClientProductsFollowTheDevicePlatform) {
  for (uint32_t os : {3u, 5u}) {
    DeviceInfo d;
    d.os_type = os;
    d.client_version_name = "5.1.2";
    d.os_version = "6.1.0";
    d.os_info.os_name = os == 3 ? "Linux" : "macOS";
    Report r;
    setDevice(r, d);
    addClientProducts(r, d);
    EXPECT_EQ(static_cast<uint32_t>(r.os_type()), os);
    ASSERT_EQ(r.products_size(), 2);
    EXPECT_EQ(r.products(0).type(), proto::client_sdp);
    EXPECT_EQ(r.products(0).vendor_name(), "Zavo Networks");
    EXPECT_EQ(r.products(0).product_name(), "Zavo Client");
    EXPECT_EQ(r.products(0).product_id(), os);
    EXPECT_EQ(r.products(0).properties(0).value(), "5.1.2");
    EXPECT_EQ(r.products(1).vendor_name(), "OS");
    EXPECT_EQ(r.products(1).product_name(), d.os_info.os_name);
    EXPECT_FALSE(r.products(1).has_product_id());
  }
}

TEST(PostureReport, JsonUsesSchemaNamesAndRefusesUnknownFields) {
  Report r;
  r.set_os_type(proto::OS_MAC);
  r.set_oesis_version("4.3");
  r.set_posture_config_id(1ull << 40);
  addKitProduct(r, kit(proto::firewall, 3, 4, "pf", "", true));
  const std::string json = toJson(r, false);
  EXPECT_NE(json.find("\"os_type\":\"OS_MAC\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"oesis_version\""), std::string::npos);
  EXPECT_NE(json.find("\"type\":\"firewall\""), std::string::npos);
  EXPECT_NE(json.find("\"posture_config_id\":\"1099511627776\""), std::string::npos);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_NE(toJson(r, true).find('\n'), std::string::npos);

  auto back = fromJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SerializeAsString(), r.SerializeAsString());

  EXPECT_TRUE(fromJson(R"({"osType":"OS_LINUX"})"));
  LogCapture logs;
  EXPECT_FALSE(fromJson(R"({"os_type":"OS_LINUX","favourite_colour":"blue"})"));
  EXPECT_TRUE(logs.has("error", "Failed parsing ComplianceWorker JSON output"));
  EXPECT_FALSE(fromJson(R"({"products":[{"properties":[{"id":"version"}]}]})"));  // value missing
  EXPECT_FALSE(fromJson(std::string(kMaxReportJsonSize + 1, ' ')));
}

TEST(PostureReport, IncompletePropertyCannotBePacked) {
  Report r;
  r.add_products()->add_properties()->set_id(pb::version);
  EXPECT_TRUE(packReport(r).empty());
  uint8_t buf[64];
  std::size_t len = 0;
  EXPECT_EQ(packReportToBuffer(r, buf, len), Result::ERR_ARG);
  Report ok;
  ok.set_oesis_version(std::string(100, 'v'));
  EXPECT_EQ(packReportToBuffer(ok, buf, len), Result::ERR_BUFFER_SPACE);
  ok.set_oesis_version("v");
  EXPECT_EQ(packReportToBuffer(ok, buf, len), Result::ERR_OK);
  EXPECT_EQ(len, ok.ByteSizeLong());
}

TEST(PostureVerdict, EachResult) {
  pb::DevicePostureReportResp resp;
  auto none = readVerdict(bytesOf(resp), true, false);
  EXPECT_FALSE(none.result);
  EXPECT_FALSE(none.postureState);
  EXPECT_FALSE(none.stopTunnel || none.reconnect);

  resp.set_result(pb::POSTURE_ALLOWED);
  auto allowed = readVerdict(bytesOf(resp), true, false);
  EXPECT_EQ(allowed.result, 0);
  EXPECT_FALSE(allowed.blocked);

  resp.set_result(pb::POSTURE_BLOCKED);
  auto blocked = readVerdict(bytesOf(resp), true, false);
  EXPECT_TRUE(blocked.blocked);
  EXPECT_FALSE(blocked.message);  // still blocks without a text
  EXPECT_TRUE(blocked.stopTunnel);
  EXPECT_FALSE(blocked.reconnect);
  EXPECT_EQ(blocked.postureState, Result::ERR_POSTURE_REPORT_FAILED);
  resp.set_result_msg("Install the firewall");
  auto alwaysOn = readVerdict(bytesOf(resp), true, true);
  EXPECT_TRUE(alwaysOn.reconnect);
  EXPECT_FALSE(alwaysOn.stopTunnel);
  EXPECT_EQ(alwaysOn.message, "Install the firewall");
  auto offline = readVerdict(bytesOf(resp), false, false);
  EXPECT_TRUE(offline.reportToHost);
  EXPECT_FALSE(offline.reconnect || offline.stopTunnel);

  resp.set_result(pb::POSTURE_CONFIG_CHANGED);
  auto changed = readVerdict(bytesOf(resp), true, false);
  EXPECT_TRUE(changed.forceFreshCollection && changed.askConfigurationRevision);
  EXPECT_FALSE(changed.blocked);

  auto junk = readVerdict(std::vector<uint8_t>{0xff}, true, false);
  EXPECT_EQ(junk.postureState, Result::ERR_TDT_NETWORK_FAILED);
}

}  // namespace
}  // namespace zavo::zavolib::commands::test
