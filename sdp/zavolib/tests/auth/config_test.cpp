// The pushed configuration document: defaults, top-level and nested keys,
// rollout parameters with their precedence and special rules, merging and
// masking of the bypass seed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <zavo/paths/test_root.hpp>

#include "rollout/gp_value_parser.hpp"
#include "tunnel_commands/secret_mask.hpp"
#include "auth/zavo_config.hpp"
#include "zavolib/zavo_log.h"

extern "C" int zavolib_config_c_check(void);

using zavo::platform::GPValueParser;
using zavo::platform::OSPlatform;
using zavo::zavolib::ZavoConfig;

namespace {

std::vector<std::string> g_lines;
void sink(const log_desc*, int level, const char*, int, const char* msg) {
  g_lines.push_back(std::to_string(level) + " " + msg);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    set_file_log_level(0);
  }
  void TearDown() override {
    zavo_register_log_file_callback(nullptr);
    set_file_log_level(1);
  }
  static GPValueParser linuxParser(std::optional<uint32_t> user = std::nullopt) {
    return GPValueParser(OSPlatform::Linux, std::nullopt, user, zavo::zavolib::rolloutLogToZavoapi());
  }
  static std::unique_ptr<ZavoConfig> make(const std::string& text, const std::string& merge = "") {
    return std::make_unique<ZavoConfig>(text, merge, linuxParser());
  }
  static bool logged(const std::string& part) {
    for (const auto& l : g_lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static int countLogged(const std::string& part) {
    int n = 0;
    for (const auto& l : g_lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

constexpr uint32_t U32MAX = 4294967295u;

TEST(ConfigHeader, CompilesAsC) { EXPECT_EQ(zavolib_config_c_check(), 0); }

TEST_F(ConfigTest, EmptyDocumentGivesEveryDefault) {
  auto cfg = make("{}");
  const auto& c = *cfg->record();
  EXPECT_EQ(c.revision_account, 0u);
  EXPECT_EQ(c.revision_site, 0u);
  EXPECT_EQ(c.worker_thread_id, -1);
  EXPECT_EQ(c.enable_pqc, -1);
  EXPECT_EQ(c.disable_tcp_connection, -1);
  EXPECT_EQ(c.force_tcp_connection, -1);
  EXPECT_EQ(c.vpn_upgrade_mode, 1);
  EXPECT_TRUE(c.show_connection_timer_enabled);
  EXPECT_FALSE(c.feedback_enabled);  // no account_configuration
  EXPECT_EQ(c.always_on, nullptr);
  EXPECT_EQ(c.split_tunnel, nullptr);
  EXPECT_EQ(c.dns, nullptr);
  EXPECT_EQ(c.domain_hosts, nullptr);
  EXPECT_EQ(c.support, nullptr);
  EXPECT_EQ(c.co_branding_logo, nullptr);
  EXPECT_EQ(c.detected_networks_config, nullptr);
  EXPECT_EQ(c.pac_file_url, nullptr);
  EXPECT_EQ(c.segment_uuid[0], '\0');
  // Rollout defaults.
  EXPECT_EQ(c.poor_wifi_warning.wifi_sample_seconds, -1);
  EXPECT_EQ(c.poor_wifi_warning.wifi_min_samples, -1);
  EXPECT_TRUE(c.poor_wifi_warning.office_mode);
  EXPECT_FALSE(c.poor_wifi_warning.show_balloon_signal);
  EXPECT_EQ(c.poor_wifi_warning.wifi_threshold_dbm, nullptr);
  EXPECT_TRUE(c.network_info_wifi_enabled);
  EXPECT_EQ(c.enable_steering, -1);
  EXPECT_EQ(c.steering_segment_update_interval_minutes, U32MAX);
  EXPECT_EQ(c.steering_n_candidates, U32MAX);
  EXPECT_EQ(c.steering_n_candidates_usa, 0u);
  EXPECT_EQ(c.steering_distance_weight_0_to_100, -1);
  EXPECT_EQ(c.steering_probe_retries, 3);
  EXPECT_EQ(c.steering_reconnect_distance_km, 200);
  EXPECT_EQ(c.captive_portal_max_wait_minutes, U32MAX);
  EXPECT_TRUE(c.recovery_mode_on_blacklist_enabled);
  EXPECT_TRUE(c.site_blacklist_enabled);
  EXPECT_TRUE(c.restart_preflight_on_network_change);
  EXPECT_TRUE(c.posture_config_change_report_only);
  EXPECT_EQ(c.dev_posture_anti_malware_rtp_policy, 1);
  EXPECT_EQ(c.dp_max_wait_on_running_collection_sec, 60u);
  EXPECT_EQ(c.tunnelless_posture_login_delay_sec, U32MAX);
  EXPECT_FALSE(c.block_ipv6_permit_localhost_set_by_gp);
  EXPECT_EQ(c.default_block_ipv6_for_always_on, -1);
  EXPECT_EQ(c.dem_traceroute_enable, -1);
  EXPECT_EQ(c.vpn_client_upgrade_max_snooze_count, -1);
  EXPECT_TRUE(c.preferred_interface_changes);
  EXPECT_TRUE(c.include_apns_in_tunnel);
  EXPECT_TRUE(c.old_bypass_mode_enabled_mac);
  EXPECT_TRUE(c.run_steering_after_wake);
  EXPECT_EQ(c.sleep_inactivity_timeout_min, 15);
  EXPECT_TRUE(c.force_dns_in_office_mode_test);
  EXPECT_TRUE(c.dns_relay_promote_other_tunnels);
  EXPECT_TRUE(c.lan_masking_enabled_apple);
  EXPECT_TRUE(c.process_watchdog_enable_mac);
  EXPECT_EQ(c.conn_cache_validity_period, 604800u);
  EXPECT_EQ(c.upload_logs_max_retries, U32MAX);
  EXPECT_EQ(c.crash_upload_interval, 86400u);
  EXPECT_EQ(c.keep_local_proxy_mac, -1);
  EXPECT_EQ(c.prefer_ipv4_dns_prefix_policy, -1);
  EXPECT_FALSE(c.vpn_upgrade_config_snooze_enabled);
  EXPECT_TRUE(logged("4 received NULL configuration"));
}

TEST_F(ConfigTest, TextThatIsNotJsonThrows) {
  try {
    make("{not json");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "received invalid configuration from server");
  }
  EXPECT_TRUE(logged("4 received invalid configuration from server"));
}

TEST_F(ConfigTest, TopLevelKeysAndNestedRecords) {
  auto cfg = make(R"({
    "revision_account": 18446744073709551615, "revision_site": "42", "worker_thread_id": "7",
    "pac_file_url": "http://pac", "enable_pqc": "x", "vpn_upgrade_mode": 5, "vpn_lan_blocking_enabled": "true",
    "pending_packets_queue_size": -3, "revision_tunnel": 9, "telemetry_state": 2,
    "support_config": {"support_type": 2, "contact_support_mgs": "call us"},
    "domain_joined_hosts": {"domains": ["a.example", "", 3, "b.example"]},
    "dns": {"servers": ["10.0.0.1", "nope", 5, "10.0.0.2"], "domains": ["corp"]},
    "alt_dtls_enabled": true, "alt_dtls_enabled_countries": ["US", "USA", "de"],
    "regional_config": {"client_upgrade_service_url": "https://up", "client_feedback_service_url": ""},
    "detected_networks": [1], "posture_products_bitmask": 6
  })");
  const auto& c = *cfg->record();
  EXPECT_EQ(c.revision_site, 42u);
  EXPECT_EQ(c.worker_thread_id, 7);
  EXPECT_STREQ(c.pac_file_url, "http://pac");
  EXPECT_EQ(c.enable_pqc, -1);         // mistyped: default
  EXPECT_EQ(c.vpn_upgrade_mode, 1);    // out of the enumeration: default
  EXPECT_EQ(c.lan_blocking_enabled, 1);
  EXPECT_EQ(c.pending_packets_queue_size, -3);
  EXPECT_EQ(c.revision_tunnel, 9u);
  EXPECT_EQ(c.telemetry_state, 2);
  ASSERT_NE(c.support, nullptr);
  EXPECT_EQ(c.support->support_type, 2);
  EXPECT_STREQ(c.support->contact_support_mgs, "call us");
  ASSERT_NE(c.domain_hosts, nullptr);
  ASSERT_EQ(c.domain_hosts->domains.count, 2);
  EXPECT_STREQ(c.domain_hosts->domains.items[1], "b.example");
  ASSERT_NE(c.dns, nullptr);
  ASSERT_EQ(c.dns->num_servers, 2);
  EXPECT_STREQ(c.dns->servers[0].str, "10.0.0.1");
  EXPECT_STREQ(c.dns->servers[1].str, "10.0.0.2");
  EXPECT_EQ(c.dns->servers[1].num, htonl(0x0A000002));
  EXPECT_EQ(countLogged("3 ignoring bad IP nope"), 1);
  EXPECT_TRUE(c.alt_dtls_port_config.alt_dtls_enabled);
  EXPECT_STREQ(c.alt_dtls_port_config.alt_dtls_enabled_countries[0], "US");
  EXPECT_STREQ(c.alt_dtls_port_config.alt_dtls_enabled_countries[1], "");
  EXPECT_STREQ(c.alt_dtls_port_config.alt_dtls_enabled_countries[2], "de");
  EXPECT_EQ(countLogged("4 Country array format error"), 1);
  EXPECT_STREQ(c.region_config.client_upgrade_url, "https://up");
  EXPECT_EQ(c.region_config.client_feedback_upload_url, nullptr);
  EXPECT_TRUE(c.detected_networks_is_managed);
  EXPECT_EQ(c.posture_config.posture_products_bitmask, 6u);
}

TEST_F(ConfigTest, TwelveCountriesFillTenSlots) {
  auto cfg = make(R"({"alt_dtls_enabled_countries": ["AA","BB","CC","DD","EE","FF","GG","HH","II","JJ","KK","LL"]})");
  EXPECT_STREQ(cfg->record()->alt_dtls_port_config.alt_dtls_enabled_countries[9], "JJ");
  EXPECT_FALSE(logged("Country array format error"));
}

TEST_F(ConfigTest, BlockIpv6NeedsTheUserFlag) {
  const struct {
    const char* doc;
    int want;
  } cases[] = {
      {R"({"block_ipv6": true})", 0},
      {R"({"block_ipv6_set_by_user": true})", 1},
      {R"({"block_ipv6_set_by_user": true, "block_ipv6": false})", 1},
      {R"({"block_ipv6_set_by_user": "true", "block_ipv6": true})", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(make(c.doc)->record()->block_ipv6, c.want) << c.doc;
}

TEST_F(ConfigTest, AlwaysOnPolicy) {
  auto none = make(R"({"always_on": {"enabled_linux": true, "allow_bypass": "1"}})");
  ASSERT_NE(none->record()->always_on, nullptr);
  const auto& a = *none->record()->always_on;
  EXPECT_EQ(a.enabled_linux, 1);
  EXPECT_EQ(a.allow_bypass, 1);
  EXPECT_EQ(a.has_bypass_policy, 0);
  EXPECT_EQ(a.bypass_requires_code, 1);
  EXPECT_EQ(a.bypass_duration_sec, 900u);
  EXPECT_EQ(a.bypass_seed, nullptr);

  auto withPolicy =
      make(R"({"always_on": {"policy": {"allow_user_bypass": true, "bypass_duration_sec": 60, "allow_fail_open": true}}})");
  const auto& b = *withPolicy->record()->always_on;
  EXPECT_EQ(b.has_bypass_policy, 1);
  EXPECT_EQ(b.bypass_requires_code, 0);
  EXPECT_EQ(b.bypass_duration_sec, 60u);
  EXPECT_EQ(b.allow_fail_open, 1);
}

// The seed reaches the record; no text of the document and no log line
// carries it, wherever in the document (or the merge) it appears.
TEST_F(ConfigTest, SeedIsMaskedEverywhereInTheText) {
  const std::string seed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  const std::string doc = R"({"always_on": {"enabled": true, "bypass_seed": ")" + seed +
                          R"("}, "user_properties": {"nested": {"bypass_seed": "other-)" + seed +
                          R"("}}, "list": [{"bypass_seed": "x)" + seed + R"("}], "note": "bypass_seed"})";
  const std::string merge = R"({"extra": {"bypass_seed": "merged-)" + seed + R"("}})";
  auto cfg = std::make_unique<ZavoConfig>(doc, merge, linuxParser());
  ASSERT_NE(cfg->record()->always_on, nullptr);
  EXPECT_EQ(cfg->record()->always_on->bypass_seed, seed);
  const std::string& text = cfg->text();
  EXPECT_EQ(text.find(seed), std::string::npos) << text;
  const std::string mask(zavo::zavolib::commands::kMaskedSecretText);
  size_t n = 0;
  for (size_t p = text.find(mask); p != std::string::npos; p = text.find(mask, p + 1)) ++n;
  EXPECT_EQ(n, 4u);
  EXPECT_NE(text.find("\"note\":\t\"bypass_seed\""), std::string::npos);
  for (const auto& l : g_lines) EXPECT_EQ(l.find(seed), std::string::npos) << l;
}

TEST(RedactText, BlanksEveryTextValueInPlace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"bypass_seed": "0123456789abcdef0123456789abcdef"})",
       R"({"bypass_seed": ")" + std::string(32, '_') + R"("})"},
      {R"({"bypass_seed": 12345})", R"({"bypass_seed": 12345})"},
      {R"({"a":{"bypass_seed" : "ab"},"b":[{"bypass_seed":"c\"d"}]})", R"({"a":{"bypass_seed" : "__"},"b":[{"bypass_seed":"____"}]})"},
      {R"({"note": "bypass_seed", "x": "y"})", R"({"note": "bypass_seed", "x": "y"})"},
      {R"({"bypass\u005fseed": "zz"})", R"({"bypass\u005fseed": "__"})"},
      {R"({"bypass_seed": "unterminated)", R"({"bypass_seed": "____________)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    zavo_redact_config_json(buf.data());
    EXPECT_EQ(std::string(buf.data()), c.want) << c.in;
  }
  zavo_redact_config_json(nullptr);
}

TEST_F(ConfigTest, MergeDocuments) {
  auto deleted = make(R"({"a": 1, "b": 2})", R"({"a": "__DELETE__"})");
  EXPECT_EQ(deleted->text().find("\"a\""), std::string::npos);
  auto moved = make(R"({"a": 1, "b": 2})", R"({"a": 3})");
  EXPECT_LT(moved->text().find("\"b\""), moved->text().find("\"a\":\t3"));
  auto patch = make(R"({"a": 1, "o": {"x": 1, "y": 2}})", R"({"__MERGE__": true, "a": null, "o": {"y": null, "z": 3}})");
  EXPECT_EQ(patch->text().find("\"a\""), std::string::npos);
  EXPECT_EQ(patch->text().find("\"y\""), std::string::npos);
  EXPECT_NE(patch->text().find("\"z\":\t3"), std::string::npos);
  EXPECT_NE(patch->text().find("\"x\":\t1"), std::string::npos);
  EXPECT_TRUE(logged("2 merging with RFC merge"));
  // A merge that changes a read key changes the record.
  auto rev = make(R"({"revision_account": 1})", R"({"revision_account": 5})");
  EXPECT_EQ(rev->record()->revision_account, 5u);

  g_lines.clear();
  auto bad = make(R"({"revision_account": 1})", "{broken");
  EXPECT_EQ(bad->record()->revision_account, 1u);
  EXPECT_TRUE(logged("3 received invalid merge configuration JSON, ignoring"));
  auto notObject = make(R"({"revision_account": 1})", "[1]");
  EXPECT_TRUE(logged("3 merging custom configuration: objects expected"));
}

TEST_F(ConfigTest, AccountConfiguration) {
  auto cfg = make(R"({"account_configuration": {
    "client_branding": {"images": [{"element_type": "ICON", "file_name": "i"},
                                   {"element_type": "LOGO", "file_name": "logo.png", "modification_time": 1700000000123}]},
    "sdp_segment": {"id": 12, "uuid": "seg-uuid"},
    "trustedNetworksPredicates": [{"ssid": "office"}],
    "vpn_client_show_connection_timer": false,
    "client_status_notification_enabled": true,
    "dns_reserved_address": ["10.1.1.1", 5],
    "follow_idp_token": true, "early_reauth_before_expiry_sec": 120, "fail_open_watchdog_timeout_sec": 30,
    "posture_config_version": 4, "posture_configs": [{"k": 1}]
  }})");
  const auto& c = *cfg->record();
  ASSERT_NE(c.co_branding_logo, nullptr);
  EXPECT_STREQ(c.co_branding_logo->logo_asset_url, "logo.png");
  EXPECT_EQ(c.co_branding_logo->timestamp, 1700000000123u);
  EXPECT_EQ(c.segment_id, 12u);
  EXPECT_STREQ(c.segment_uuid, "seg-uuid");
  ASSERT_NE(c.detected_networks_config, nullptr);
  EXPECT_NE(std::string(c.detected_networks_config).find("office"), std::string::npos);
  EXPECT_TRUE(c.feedback_enabled);
  EXPECT_FALSE(c.show_connection_timer_enabled);
  EXPECT_TRUE(c.client_status_notification_enabled);
  EXPECT_EQ(c.dns_reserved_addresses.count, 1);
  EXPECT_TRUE(c.early_reauth_browser);
  EXPECT_EQ(c.early_reauth_before_expiry_sec, 120);
  EXPECT_EQ(c.fail_open_watchdog_timeout_sec, 30u);
  EXPECT_EQ(c.posture_config.posture_config_version, 4u);
  ASSERT_NE(c.posture_config.posture_checks_json_str, nullptr);

  auto longUuid = make(R"({"account_configuration": {"sdp_segment": {"uuid": ")" + std::string(200, 'u') + R"("}}})");
  EXPECT_STREQ(longUuid->record()->segment_uuid, "");
}

// ----------------------------------------------------------- rollout keys

TEST_F(ConfigTest, RolloutPrecedenceUserOverAccount) {
  auto both = make(R"({"account_properties": {"vpn_client_steering_probe_retries": 5},
                       "user_properties": {"vpn_client_steering_probe_retries": 2}})");
  EXPECT_EQ(both->record()->steering_probe_retries, 2);
  auto badUser = make(R"({"account_properties": {"vpn_client_steering_probe_retries": 5},
                          "user_properties": {"vpn_client_steering_probe_retries": "x"}})");
  EXPECT_EQ(badUser->record()->steering_probe_retries, 5);
  // GP key: the user's text is the one the parser sees.
  auto gp = make(R"({"account_properties": {"vpn_client_sa_pop_selection_interval_mins": "10"},
                     "user_properties": {"vpn_client_sa_pop_selection_interval_mins": "20"}})");
  EXPECT_EQ(gp->record()->sa_pop_selection_interval_mins, 20u);
  // A JSON number is not in the rollout map.
  auto number = make(R"({"account_properties": {"vpn_client_enable_tdt_login": 1}})");
  EXPECT_FALSE(number->record()->enable_tdt_login);
  // Text reader: the user's object when it holds the key, even with an unusable value.
  auto text = make(R"({"account_properties": {"vpn_client_steering_url": "https://acc"},
                       "user_properties": {"vpn_client_geoinfo_url": "https://geo", "vpn_client_steering_url": ""}})");
  EXPECT_EQ(text->record()->steering_url, nullptr);
  EXPECT_STREQ(text->record()->geoinfo_url, "https://geo");
}

TEST_F(ConfigTest, RolloutQualifiedKeysFollowTheDevice) {
  const std::string doc = R"({"account_properties": {"vpn_client_enable_tdt_login": "false",
                                                      "vpn_client_enable_tdt_login.linux": "true",
                                                      "vpn_client_enable_tdt_login.mac": "false",
                                                      "vpn_client_dns_relay_binding_strategy.linux-6.1": "4",
                                                      "vpn_client_dns_relay_binding_strategy.linux-5.0": "3"}})";
  ZavoConfig onLinux(doc, "", GPValueParser(OSPlatform::Linux, std::string("6.5"), 7u, zavo::zavolib::rolloutLogToZavoapi()));
  EXPECT_TRUE(onLinux.record()->enable_tdt_login);
  EXPECT_EQ(onLinux.record()->dns_relay_binding_strategy, 4);
  ZavoConfig onOldLinux(doc, "", GPValueParser(OSPlatform::Linux, std::string("5.10"), 7u, zavo::zavolib::rolloutLogToZavoapi()));
  EXPECT_EQ(onOldLinux.record()->dns_relay_binding_strategy, 3);
  ZavoConfig onMac(doc, "", GPValueParser(OSPlatform::Mac, std::nullopt, 7u, zavo::zavolib::rolloutLogToZavoapi()));
  EXPECT_FALSE(onMac.record()->enable_tdt_login);
  EXPECT_EQ(onMac.record()->dns_relay_binding_strategy, -1);
}

TEST_F(ConfigTest, RolloutSpecialRules) {
  auto cfg = make(R"({"account_properties": {
      "vpn_client_network_info_wifi_threshold_dbm": "-70",
      "vpn_client_network_info_wifi_hysteresis": "3.5dB",
      "vpn_client_network_info_wifi_sample_seconds": "0",
      "vpn_client_network_info_wifi_min_samples": "4",
      "vpn_client_device_posture_anti_malware_rtp_policy": 5,
      "vpn_client_block_ipv6_permit_localhost": 0,
      "vpn_client_steering_distance_weight_0_to_100": 300,
      "vpn_client_enable_steering_mac": 1,
      "vpn_client_enable_dummy_dns_for_pop_ip": "1",
      "vpn_client_old_bypass_mode_enabled_mac": false,
      "vpn_client_use_direct_tunnel_fd": "true"},
    "user_properties": {"vpn_client_enable_steering_mac": "x"}})");
  const auto& c = *cfg->record();
  EXPECT_STREQ(c.poor_wifi_warning.wifi_threshold_dbm, "-70");
  EXPECT_EQ(c.poor_wifi_warning.wifi_hysteresis, nullptr);
  EXPECT_EQ(c.poor_wifi_warning.wifi_sample_seconds, -1);
  EXPECT_EQ(c.poor_wifi_warning.wifi_min_samples, 4);
  EXPECT_EQ(c.dev_posture_anti_malware_rtp_policy, 1);
  EXPECT_TRUE(logged("4 device posture anti malware rtp policy has undefined value: 5, will use default value"));
  EXPECT_FALSE(c.block_ipv6_permit_localhost);
  EXPECT_TRUE(c.block_ipv6_permit_localhost_set_by_gp);
  EXPECT_EQ(c.steering_distance_weight_0_to_100, 44);
  EXPECT_EQ(c.enable_steering, -1);  // the user's object holds the key and its value is unusable
  EXPECT_TRUE(c.enable_dummy_dns_for_pop_ip);
  EXPECT_FALSE(c.old_bypass_mode_enabled_mac);
  EXPECT_TRUE(c.use_direct_tunnel_fd);

  const struct {
    const char* value;
    bool kept;
  } dbm[] = {{"-70", true}, {"70", false}, {"-70dBm", false}, {"nan", false}, {"-inf", false}};
  for (const auto& d : dbm) {
    auto one = make(std::string(R"({"user_properties": {"vpn_client_network_info_wifi_threshold_dbm": ")") + d.value + "\"}}");
    EXPECT_EQ(one->record()->poor_wifi_warning.wifi_threshold_dbm != nullptr, d.kept) << d.value;
  }
  // A rollout text for the direct descriptor is decided by the rollout map.
  auto gpOnly = make(R"({"user_properties": {"vpn_client_use_direct_tunnel_fd.linux": "True"}})");
  EXPECT_TRUE(gpOnly->record()->use_direct_tunnel_fd);
  // The newer key of the old bypass mode wins when usable.
  auto oldBypass = make(R"({"account_properties": {"vpn_client_old_bypass_mode_enabled_mac": true},
                            "user_properties": {"vpn_client_old_bypass_mode_enabled_mac_5_11": false}})");
  EXPECT_FALSE(oldBypass->record()->old_bypass_mode_enabled_mac);
}

TEST_F(ConfigTest, AllowDisableVpnNeedsACompatibleSplitTunnel) {
  auto refused = make(R"({"proto.SplitTunnelConfig": {"force_remote_conf": true,
                            "include": [{"ip": "10.0.0.0", "mask": "255.0.0.0"}]},
                          "account_properties": {"vpn_client_allow_disable_vpn_mac": true,
                                                 "vpn_client_allow_disable_vpn_ranges": "10.0.0.0/8"}})");
  ASSERT_NE(refused->record()->split_tunnel, nullptr);
  EXPECT_FALSE(refused->record()->split_tunnel->allow_user_disable_vpn);
  EXPECT_EQ(refused->record()->split_tunnel->disable_private_access_ranges.num_subnets, 0);
  EXPECT_TRUE(logged("split tunnel configuration incompatible with 'allow user disable vpn'"));

  auto accepted = make(R"({"proto.SplitTunnelConfig": {"force_remote_conf": true},
                           "account_properties": {"vpn_client_allow_disable_vpn_mac": true,
                                                  "vpn_client_allow_disable_vpn_ranges": "10.0.0.0/8"},
                           "user_properties": {"vpn_client_allow_disable_vpn_ranges": "192.168.0.0/16;172.16.0.0/12"}})");
  const auto* st = accepted->record()->split_tunnel;
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->allow_user_disable_vpn);
  ASSERT_EQ(st->disable_private_access_ranges.num_subnets, 2);
  EXPECT_EQ(st->disable_private_access_ranges.subnets[1].prefix_len, 12);

  // Without a split tunnel the keys are not read.
  auto noSplit = make(R"({"account_properties": {"vpn_client_allow_disable_vpn_mac": true}})");
  EXPECT_EQ(noSplit->record()->split_tunnel, nullptr);
}

TEST_F(ConfigTest, LastKeyIsReadAfterTheRolloutReset) {
  auto cfg = make(R"({"vpn_upgrade_config_snooze_enabled": true, "account_properties": {}})");
  EXPECT_TRUE(cfg->record()->vpn_upgrade_config_snooze_enabled);
}

TEST_F(ConfigTest, SettingsFollowTheRecord) {
  auto cfg = make(R"({"account_configuration": {"sdp_segment": {"id": 3, "uuid": "u"}},
                      "account_properties": {"vpn_client_steering_probe_retries": 6,
                                             "vpn_client_steering_url": "https://steer",
                                             "vpn_client_enable_tdt_login": "true"}})");
  const auto u = zavo::zavolib::settingsUpdateFromConfig(*cfg->record());
  EXPECT_EQ(u.segment_id, 3u);
  EXPECT_STREQ(u.segment_uuid, "u");
  EXPECT_STREQ(u.steering_url, "https://steer");
  EXPECT_EQ(u.steering_probe_retries, 6);
  EXPECT_TRUE(u.enable_tdt_login);
  zavo::zavolib::ZavoSettings s;
  EXPECT_TRUE(s.updateByConfig(u));
  EXPECT_EQ(s.text("steering_segment_url"), "https://steer");
  EXPECT_EQ(s.number("steering_probe_retries"), 6);
}

TEST_F(ConfigTest, ManualMergeFileMustBeRootOwnedAndNotWritableByOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and chown the file";
  zavo::paths::ScopedTestRoot root;
  const std::string dir = root.path().string();
  const std::string path = dir + "/manual_config_merge.json";
  EXPECT_EQ(zavo::zavolib::readManualConfigMerge(dir), "");
  std::ofstream(path) << R"({"a": 1})";
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(zavo::zavolib::readManualConfigMerge(dir), R"({"a": 1})");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(zavo::zavolib::readManualConfigMerge(dir), "");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
  EXPECT_EQ(zavo::zavolib::readManualConfigMerge(dir), "");
  EXPECT_TRUE(logged("not a root-owned file writable only by its owner"));
}

}  // namespace
