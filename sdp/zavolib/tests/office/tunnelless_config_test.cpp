// The office-information document: the value rules and edge cases as one
// table, plus the callbacks and the split-tunnel ranges.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "office/tunnelless_config.hpp"
#include "zavolib/zavo_log.h"

using namespace zavo::zavolib;
using nlohmann::json;

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_lines;

void sink(const log_desc*, int, const char*, int, const char* message) {
  std::lock_guard<std::mutex> l(g_logMutex);
  g_lines.emplace_back(message);
}

bool logged(const std::string& part) {
  std::lock_guard<std::mutex> l(g_logMutex);
  for (const auto& s : g_lines)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    zavo_register_log_file_callback(sink);
    register_log_desc(&zavo_log_tnlss);
    set_file_log_level(0);
    set_ld_level("tnlss", 0);
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

// A complete internal document; cases patch it.
json internalDoc() {
  return {{"is_internal", true},
          {"is_vpn", false},
          {"enable_ua_agent", true},
          {"gw_ip", "198.18.0.1"},
          {"gw_alt_ip", "198.18.0.2"},
          {"acc", 1234},
          {"account_name", "acme"},
          {"vpn_upgrade_mode", 1},
          {"enable_tunnelless_office_mode", true},
          {"enable_office_mode", true},
          {"enable_device_posture_check", true},
          {"enable_certificate_check", false},
          {"device_posture_collect_period", 300},
          {"device_posture_cache_enabled", true},
          {"valid_report_ids", true},
          {"pop_group", "production"}};
}

struct Parsed {
  int rc = -1;
  tunnelless_config_t cfg{};
  tunnelless_split_tunnel_config_t split{};
  int edgelet = 0;
  int rejected = 0;
  bool lastInternal = false;
  bool woke = false;
  ~Parsed() { zavo_free_subnet_array(split.excluded_ranges, split.excluded_ranges_count); }
};

void parse(Parsed& p, const std::string& body, bool vdi = false) {
  {
    std::lock_guard<std::mutex> l(g_logMutex);
    g_lines.clear();
  }
  TunnellessParseState st;
  st.config = &p.cfg;
  st.split = &p.split;
  st.parseVdiSplitConfig = vdi;
  st.lastIsInternal = &p.lastInternal;
  st.wokeFromSleep = &p.woke;
  st.onEdgeletChanged = [&p](bool) { ++p.edgelet; };
  st.onRejectedReportIds = [&p] { ++p.rejected; };
  p.rc = parseTunnellessConfiguration(body, st);
}

struct Case {
  const char* name;
  std::function<json()> doc;
  int rc;
  std::function<void(const tunnelless_config_t&)> check;
  const char* logLine;  // a line the parse must log, or nullptr
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

json patched(json d, const json& patch) {
  d.merge_patch(patch);
  return d;
}

const std::string k200(200, 'n');
const std::string url255 = "https://" + std::string(247, 'u');
const std::string url256 = url255 + "x";

const Case kCases[] = {
    {"not_internal_defaults", [] { return json{{"is_internal", false}}; }, 0,
     [](const tunnelless_config_t& c) {
       EXPECT_FALSE(c.is_internal);
       EXPECT_EQ(c.dp_collect_period, 600u);
       EXPECT_TRUE(c.gprops.enable_ua_prt_for_hybrid);
       EXPECT_EQ(c.gprops.tunnelless_posture_login_delay_sec, 4294967295u);
       EXPECT_FALSE(c.show_self_service_portal);
     },
     "Tunnelless config had missing parameters"},
    {"boolean_texts_accepted_number_refused",
     [] { return patched(internalDoc(), {{"is_internal", "True"}, {"is_vpn", "0"}, {"enable_ua_agent", 1}}); },
     77, [](const tunnelless_config_t& c) { EXPECT_FALSE(c.is_vpn); },
     "cannot get 'enable_ua_agent' property"},
    {"account_eleven_digit_text", [] { return patched(internalDoc(), {{"acc", "12345678901"}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(c.account_id, 12345678901ull); }, nullptr},
    {"account_negative", [] { return patched(internalDoc(), {{"acc", -1}}); }, 77, nullptr,
     "cannot get 'acc' property"},
    {"account_float", [] { return patched(internalDoc(), {{"acc", 1.5}}); }, 77, nullptr, nullptr},
    {"account_text_without_digits", [] { return patched(internalDoc(), {{"acc", "-5"}}); }, 77, nullptr, nullptr},
    {"account_name_missing", [] { json d = internalDoc(); d.erase("account_name"); return d; }, 77, nullptr,
     "cannot get 'account name' property"},
    {"upgrade_mode_out_of_range", [] { return patched(internalDoc(), {{"vpn_upgrade_mode", 7}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(c.upgrade_mode, 0u); }, nullptr},
    {"upgrade_mode_text", [] { return patched(internalDoc(), {{"vpn_upgrade_mode", "2"}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(c.upgrade_mode, 2u); }, nullptr},
    {"account_name_cut_to_128", [] { return patched(internalDoc(), {{"account_name", k200}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(std::string(c.account_name), k200.substr(0, 128)); }, nullptr},
    {"regional_url_255_whole",
     [] { return patched(internalDoc(), {{"regional_config", {{"client_telemetry_service_url", url255}}}}); }, 0,
     [](const tunnelless_config_t& c) {
       EXPECT_EQ(std::string(c.regional_config.multi_region_client_telemetry_url), url255);
       EXPECT_FALSE(logged("too long"));
     },
     nullptr},
    {"regional_url_256_cut",
     [] { return patched(internalDoc(), {{"regional_config", {{"client_upgrade_service_url", url256}}}}); }, 0,
     [](const tunnelless_config_t& c) {
       EXPECT_EQ(std::string(c.regional_config.multi_region_client_upgrade_url), url255);
     },
     "regional config URL is too long"},
    {"rtp_policy_text_2",
     [] { return patched(internalDoc(), {{"account_configuration", {{"vpn_client_device_posture_anti_malware_rtp_policy", "2"}}}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(c.gprops.dev_posture_anti_malware_rtp_policy, 2u); }, nullptr},
    {"rtp_policy_3_undefined",
     [] { return patched(internalDoc(), {{"account_configuration", {{"vpn_client_device_posture_anti_malware_rtp_policy", 3}}}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(c.gprops.dev_posture_anti_malware_rtp_policy, 1u); },
     "with undefined value: 3"},
    {"rtp_policy_0_legacy",
     [] { return patched(internalDoc(), {{"account_configuration", {{"vpn_client_device_posture_anti_malware_rtp_policy", 0}}}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(c.gprops.dev_posture_anti_malware_rtp_policy, 1u); },
     "using legacy value"},
    {"login_delay_too_large",
     [] { return patched(internalDoc(), {{"account_configuration", {{"vpn_client_tunnelless_posture_login_delay_sec", 4294967296ull}}}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(c.gprops.tunnelless_posture_login_delay_sec, 4294967295u); }, nullptr},
    {"gp_section_present_defaults_and_numbers",
     [] { return patched(internalDoc(), {{"account_configuration", {{"vpn_client_posture_spawn_process", 1},
                                                                    {"vpn_client_ua_prt_hybrid_enabled", "False"},
                                                                    {"vpn_client_dp_max_wait_on_running_collection_sec", "90"},
                                                                    {"vpn_client_tunnelless_posture_login_delay_sec", "30"}}}}); }, 0,
     [](const tunnelless_config_t& c) {
       EXPECT_TRUE(c.gprops.posture_spawn_process);
       EXPECT_FALSE(c.gprops.enable_ua_prt_for_hybrid);
       EXPECT_EQ(c.gprops.dp_max_wait_on_running_collection_sec, 90u);
       EXPECT_EQ(c.gprops.tunnelless_posture_login_delay_sec, 30u);
       EXPECT_TRUE(c.gprops.enable_collect_event_log);  // default in a present section
     },
     nullptr},
    {"gp_section_missing",
     [] { return internalDoc(); }, 0,
     [](const tunnelless_config_t& c) {
       EXPECT_EQ(c.gprops.dev_posture_anti_malware_rtp_policy, 0u);
       EXPECT_FALSE(c.gprops.enable_collect_event_log);
     },
     "Missing account configuration GPs section"},
    {"ip_as_number_and_text",
     [] { return patched(internalDoc(), {{"gw_ip", 16909060}, {"gw_alt_ip", "10.1.2.3"}}); }, 0,
     [](const tunnelless_config_t& c) {
       EXPECT_EQ(c.gw_ip, 16909060u);
       EXPECT_EQ(c.gw_alt_ip, inet_addr("10.1.2.3"));
     },
     nullptr},
    {"optional_defaults",
     [] {
       json d = internalDoc();
       for (const char* k : {"enable_office_mode", "enable_certificate_check", "device_posture_collect_period",
                             "pop_group", "vpn_upgrade_mode"})
         d.erase(k);
       return d;
     },
     0,
     [](const tunnelless_config_t& c) {
       EXPECT_FALSE(c.global_disable_office_mode);
       EXPECT_TRUE(c.enable_cert);  // follows enable_dp
       EXPECT_EQ(c.dp_collect_period, 600u);
       EXPECT_EQ(c.pop_group, FORMATION_UNKNOWN);
     },
     "Tunnelless config had missing parameters"},
    {"office_mode_off", [] { return patched(internalDoc(), {{"enable_office_mode", "false"}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_TRUE(c.global_disable_office_mode); }, nullptr},
    {"negative_period_unusable", [] { return patched(internalDoc(), {{"device_posture_collect_period", -5}}); }, 0,
     [](const tunnelless_config_t& c) { EXPECT_EQ(c.dp_collect_period, 600u); }, nullptr},
    {"is_internal_missing", [] { return json{{"is_vpn", false}}; }, 77, nullptr,
     "cannot get 'is_internal' property"},
};

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, Case) {
  const Case& c = GetParam();
  Parsed p;
  tunnellessConfigDefaults(p.cfg);
  parse(p, c.doc().dump());
  EXPECT_EQ(p.rc, c.rc);
  if (c.check) c.check(p.cfg);
  if (c.logLine != nullptr) {
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, ParseTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TunnellessParse, InvalidJsonLeavesRecordUntouched) {
  Parsed p;
  tunnellessConfigDefaults(p.cfg);
  p.cfg.account_id = 42;
  parse(p, "{\"is_internal\": tru");
  EXPECT_EQ(p.rc, 77);
  EXPECT_EQ(p.cfg.account_id, 42u);
  EXPECT_TRUE(logged("Exception parsing JSON"));
}

TEST(TunnellessParse, BodyEndsAtFirstNul) {
  Parsed p;
  parse(p, std::string("{\"is_internal\": false}\0garbage", 30));
  EXPECT_EQ(p.rc, 0);
}

TEST(TunnellessParse, NotInternalResetsAndKeepsFields) {
  Parsed p;
  parse(p, internalDoc().dump());
  ASSERT_EQ(p.rc, 0);
  ASSERT_EQ(p.cfg.account_id, 1234u);
  parse(p, json{{"is_internal", false}, {"show_self_service_portal", "true"}}.dump());
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.cfg.account_id, 0u);
  EXPECT_EQ(p.cfg.account_name[0], '\0');
  EXPECT_TRUE(p.cfg.show_self_service_portal);
  EXPECT_EQ(p.cfg.gw_ip, inet_addr("198.18.0.1"));   // kept
  EXPECT_EQ(p.cfg.pop_group, FORMATION_PRODUCTION);  // kept
  EXPECT_FALSE(logged("had missing parameters"));
}

TEST(TunnellessParse, EdgeletCallbacksOnlyOnChange) {
  Parsed p;
  parse(p, internalDoc().dump());
  parse(p, internalDoc().dump());
  EXPECT_EQ(p.edgelet, 1);
  parse(p, json{{"is_internal", false}}.dump());
  EXPECT_EQ(p.edgelet, 2);
  EXPECT_FALSE(p.lastInternal);
}

TEST(TunnellessParse, RejectedReportIds) {
  {
    Parsed p;
    parse(p, patched(internalDoc(), {{"valid_report_ids", false}}).dump());
    EXPECT_EQ(p.rejected, 1);
    EXPECT_TRUE(logged("Received 'valid_report_ids=false'"));
  }
  {
    Parsed p;
    parse(p, patched(internalDoc(), {{"valid_report_ids", false}, {"is_vpn", true}}).dump());
    EXPECT_EQ(p.rejected, 0);
  }
  {
    Parsed p;  // woken from sleep: once, and the flag is cleared
    p.woke = true;
    parse(p, patched(internalDoc(), {{"valid_report_ids", false}}).dump());
    EXPECT_EQ(p.rejected, 1);
    EXPECT_FALSE(p.woke);
  }
}

json vdiDoc(const json& hosts) { return patched(internalDoc(), {{"vdi_split_conf", {{"host_conf", hosts}}}}); }

TEST(TunnellessParse, VdiRanges) {
  {
    Parsed p;
    parse(p,
          vdiDoc(json::array({{{"excluded_ranges", {"10.0.0.0/0", "198.18.1.0/24", "bad"}}},
                              {{"excluded_ranges", {"198.18.2.7/32", 5}}}}))
              .dump(),
          true);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.split.excluded_ranges_count, 2);
    EXPECT_STREQ(p.split.excluded_ranges[0].ip.str, "198.18.1.0");
    EXPECT_STREQ(p.split.excluded_ranges[0].mask.str, "255.255.255.0");
    EXPECT_EQ(p.split.excluded_ranges[0].prefix_len, 24);
    EXPECT_EQ(p.split.excluded_ranges[0].ip.num, inet_addr("198.18.1.0"));
    EXPECT_EQ(p.split.excluded_ranges[0].mask.num, inet_addr("255.255.255.0"));
    EXPECT_STREQ(p.split.excluded_ranges[1].ip.str, "198.18.2.7");
    EXPECT_TRUE(logged("ignoring subnet entry with invalid prefix '10.0.0.0/0'"));
    EXPECT_TRUE(logged("ignoring bad subnet entry 'bad'"));
  }
  {
    json ranges = json::array();
    for (int i = 0; i < 600; ++i) ranges.push_back("198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32");
    Parsed p;
    parse(p, vdiDoc(json::array({{{"excluded_ranges", ranges}}})).dump(), true);
    EXPECT_EQ(p.split.excluded_ranges_count, 500);
    EXPECT_TRUE(logged("subnet array is too large (600), using only 500 elements"));
    // Not asked for: the previous ranges are dropped.
    parse(p, vdiDoc(json::array()).dump(), true);
    EXPECT_EQ(p.split.excluded_ranges_count, 0);
    EXPECT_EQ(p.split.excluded_ranges, nullptr);
  }
}

}  // namespace
