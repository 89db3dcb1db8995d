// Split-tunnel policy: lists, modes, allow-disable-VPN and its ranges.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zavolib/zavo_log.h"
#include "auth/zavo_split_tunnel.hpp"

using zavo::zavolib::ZavoSplitTunnelConfig;

namespace {

std::vector<std::string> g_lines;
void sink(const log_desc*, int level, const char*, int, const char* msg) {
  g_lines.push_back(std::to_string(level) + " " + msg);
}

class SplitTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    set_file_log_level(0);
  }
  void TearDown() override {
    zavo_register_log_file_callback(nullptr);
    set_file_log_level(1);
    for (cJSON* d : docs_) cJSON_Delete(d);
  }
  std::unique_ptr<ZavoSplitTunnelConfig> parse(const std::string& json) {
    cJSON* d = cJSON_Parse(json.c_str());
    EXPECT_NE(d, nullptr) << json;
    docs_.push_back(d);
    return std::make_unique<ZavoSplitTunnelConfig>(d);
  }
  static bool logged(const std::string& part) {
    for (const auto& l : g_lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<cJSON*> docs_;
};

TEST_F(SplitTunnelTest, ForceRemoteConfGatesEverything) {
  auto missing = parse(R"({"include": [{"ip": "10.0.0.0", "mask": "255.0.0.0"}], "mode": 1})");
  EXPECT_EQ(missing->record()->force_remote_conf, 0);
  EXPECT_EQ(missing->record()->include.num_subnets, 0);
  EXPECT_TRUE(logged("3 missing or invalid force_remote_conf"));

  auto off = parse(R"({"force_remote_conf": false, "include": [{"ip": "10.0.0.0", "mask": "255.0.0.0"}], "mode": 2})");
  EXPECT_EQ(off->record()->include.num_subnets, 0);
  EXPECT_EQ(off->record()->mode, SPLIT_TUNNEL_MODE_UNSPECIFIED);

  auto text = parse(R"({"force_remote_conf": "true", "mode": 2, "coverage": "all"})");
  EXPECT_EQ(text->record()->force_remote_conf, 1);
  EXPECT_EQ(text->record()->mode, SPLIT_TUNNEL_MODE_DEFAULT_OUT);
  EXPECT_STREQ(text->record()->coverage, "all");
}

TEST_F(SplitTunnelTest, SubnetsKeepValidEntriesWithPrefixFromLeadingOnes) {
  auto st = parse(R"({"force_remote_conf": true, "include": [
      {"ip": "10.1.0.0", "mask": "255.255.255.0"},
      {"ip": "10.2.0.0", "mask": "255.255.0.255"},
      {"ip": "bad", "mask": "255.0.0.0"},
      {"ip": "10.3.0.0", "mask": "nope"},
      {"ip": "10.4.0.0"}, 7,
      {"ip": "0.0.0.0", "mask": "0.0.0.0"}],
    "exclude": []})");
  const auto& inc = st->record()->include;
  ASSERT_EQ(inc.num_subnets, 3);
  EXPECT_EQ(inc.subnets[0].prefix_len, 24);
  EXPECT_STREQ(inc.subnets[0].ip.str, "10.1.0.0");
  EXPECT_EQ(inc.subnets[0].ip.num, htonl(0x0A010000));
  EXPECT_EQ(inc.subnets[1].prefix_len, 16);
  EXPECT_EQ(inc.subnets[2].prefix_len, 0);
  EXPECT_EQ(st->record()->exclude.num_subnets, 0);
  EXPECT_TRUE(logged("3 ignoring bad IP bad"));
  EXPECT_TRUE(logged("3 ignoring bad mask nope for IP 10.3.0.0"));
  EXPECT_EQ(zavo::zavolib::maskPrefixLength(htonl(0xFF00FF00)), 8);
}

TEST_F(SplitTunnelTest, StringArraysAndTheirLimit) {
  std::string many = "[";
  for (int i = 0; i < 501; ++i) many += (i ? ",\"h" : "\"h") + std::to_string(i) + "\"";
  many += "]";
  auto st = parse(R"({"force_remote_conf": true, "include_fqdn": )" + many +
                  R"(, "exclude_fqdn": ["a", "", 3, "b"], "dnsRelayConfig": {"suffix": ["corp"], "mode": "SPLIT_TUNNEL_MODE_DEFAULT_TO_ZAVO"}})");
  const auto& r = *st->record();
  ASSERT_EQ(r.include_fqdns.count, 500);
  EXPECT_STREQ(r.include_fqdns.items[499], "h499");
  EXPECT_TRUE(logged("3 include_fqdn array is too large (501), using only 500 elements"));
  EXPECT_EQ(r.exclude_fqdns.count, 2);
  EXPECT_TRUE(logged("3 ignoring bad string item in exclude_fqdn"));
  EXPECT_TRUE(logged("3 missing or invalid include_rx_list array"));
  ASSERT_EQ(r.dns_relay_suffixes.count, 1);
  EXPECT_EQ(r.dns_relay_mode, SPLIT_TUNNEL_MODE_DEFAULT_TO_ZAVO);
}

TEST_F(SplitTunnelTest, ModeByNumberOrName) {
  const struct {
    const char* mode;
    split_tunnel_mode_t want;
    const char* warning;
  } cases[] = {
      {R"("SPLIT_TUNNEL_MODE_DEFAULT_OUT")", SPLIT_TUNNEL_MODE_DEFAULT_OUT, nullptr},
      {R"("split_tunnel_mode_default_out")", SPLIT_TUNNEL_MODE_UNSPECIFIED,
       "3 unrecognized SplitTunnelConfig.mode 'split_tunnel_mode_default_out', treating as unspecified"},
      {"7", SPLIT_TUNNEL_MODE_UNSPECIFIED, "3 unrecognized SplitTunnelConfig.mode value 7, treating as unspecified"},
      {"-1", SPLIT_TUNNEL_MODE_UNSPECIFIED, "value -1"},
      {R"("2")", SPLIT_TUNNEL_MODE_DEFAULT_OUT, nullptr},
      {"1", SPLIT_TUNNEL_MODE_DEFAULT_TO_ZAVO, nullptr},
  };
  for (const auto& c : cases) {
    g_lines.clear();
    auto st = parse(std::string(R"({"force_remote_conf": true, "mode": )") + c.mode + "}");
    EXPECT_EQ(st->record()->mode, c.want) << c.mode;
    if (c.warning != nullptr) {
      EXPECT_TRUE(logged(c.warning)) << c.mode;
    }
  }
}

TEST_F(SplitTunnelTest, AllowUserDisableVpn) {
  auto withInclude = parse(R"({"force_remote_conf": true, "include": [{"ip": "10.0.0.0", "mask": "255.0.0.0"}]})");
  withInclude->setAllowUserDisableVpn(true);
  EXPECT_FALSE(withInclude->record()->allow_user_disable_vpn);
  withInclude->setAllowUserDisableVpnRanges("10.0.0.0/8");
  EXPECT_EQ(withInclude->record()->disable_private_access_ranges.num_subnets, 0);
  EXPECT_TRUE(logged("4 allow_user_disable_vpn is false -- shouldn't happen!"));

  auto ok = parse(R"({"force_remote_conf": true})");
  ok->setAllowUserDisableVpn(true);
  EXPECT_TRUE(ok->record()->allow_user_disable_vpn);
  ok->setAllowUserDisableVpnRanges("10.0.0.0/8;192.168.1.0,255.255.255.0;;word");
  const auto& r = ok->record()->disable_private_access_ranges;
  ASSERT_EQ(r.num_subnets, 2);
  EXPECT_EQ(r.subnets[0].prefix_len, 8);
  EXPECT_STREQ(r.subnets[0].mask.str, "255.0.0.0");
  EXPECT_EQ(r.subnets[0].mask.num, htonl(0xFF000000));
  EXPECT_EQ(r.subnets[1].prefix_len, 24);
  EXPECT_STREQ(r.subnets[1].ip.str, "192.168.1.0");
  EXPECT_TRUE(logged("2 disable_private_access_ranges has 2 entries"));
  // Set twice: the second list replaces the first.
  ok->setAllowUserDisableVpnRanges("1.2.3.4/32");
  EXPECT_EQ(ok->record()->disable_private_access_ranges.num_subnets, 1);
  ok->setAllowUserDisableVpn(false);
  EXPECT_FALSE(ok->record()->allow_user_disable_vpn);
}

TEST(DisableVpnRanges, PiecesAreCheckedOneByOne) {
  const struct {
    const char* text;
    int count;
    int prefix0;
  } cases[] = {
      {"10.0.0.0/33", 0, 0},
      {"1234567890123456/8", 0, 0},
      {"10.0.0.0/", 1, 0},
      {"10.0.0.0/0", 1, 0},
      {"bogus/16", 1, 16},
      {" 10.0.0.0/8", 1, 8},
      {"10.0.0.0,255.255.0.0", 1, 16},
      {"", 0, 0},
      {";;;", 0, 0},
  };
  for (const auto& c : cases) {
    zavo_subnet_entry* e = nullptr;
    int32_t n = -1;
    ZavoSplitTunnelConfig::parseDisableVpnRanges(c.text, &e, &n);
    EXPECT_EQ(n, c.count) << c.text;
    if (n > 0) {
      EXPECT_EQ(e[0].prefix_len, c.prefix0) << c.text;
    }
    zavo_free_subnet_array(e, n);
  }
  zavo_subnet_entry* e = nullptr;
  int32_t n = 0;
  ZavoSplitTunnelConfig::parseDisableVpnRanges("bogus/16", &e, &n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(e[0].ip.num, 0u);  // not an address: value 0, text kept
  EXPECT_STREQ(e[0].ip.str, "bogus");
  zavo_free_subnet_array(e, n);
  zavo_free_subnet_array(nullptr, 3);
}

}  // namespace
