// The collector's instance life, stored configuration, getters and callback
// tables, without a network; and its lock under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "zavolib/tunnelless.h"
#include "office/tunnelless_config.hpp"

namespace {

tunnelless_config_t officeConfig() {
  tunnelless_config_t c;
  zavo::zavolib::tunnellessConfigDefaults(c);
  c.is_internal = true;
  c.is_vpn = false;
  c.enable_ua = true;
  c.enable_dp = true;
  c.enable_cert = true;
  c.dp_collect_period = 900;
  c.device_posture_cache_enabled = true;
  c.account_id = 0x100000007ull;
  c.pop_group = 3;
  c.gprops.dev_posture_anti_malware_rtp_policy = 2;
  c.gprops.posture_spawn_process = true;
  c.gprops.dp_max_wait_on_running_collection_sec = 30;
  c.gprops.enable_ua_prt_for_hybrid = false;
  return c;
}

TEST(TunnellessCollector, MissingInstanceAndParameters) {
  EXPECT_EQ(tunnelless_create(nullptr, nullptr), 77);
  tunnelless_collector_instance* out = nullptr;
  EXPECT_EQ(tunnelless_clone(nullptr, &out), 77);
  EXPECT_EQ(tunnelless_add_ref(nullptr), 77);
  tunnelless_release(nullptr);
  EXPECT_EQ(tunnelless_set_not_behind_edgelet(nullptr), 77);
  EXPECT_EQ(tunnelless_fetch_configuration(nullptr), 77);
  EXPECT_EQ(tunnelless_get_configuration(nullptr, nullptr), 77);
  EXPECT_EQ(tunnelless_register_on_edgelet_changed_callback(nullptr, nullptr, nullptr), 77);
  bool hybrid = true;
  EXPECT_FALSE(tunnelless_get_ua_enabled(nullptr, &hybrid));
  EXPECT_FALSE(tunnelless_get_dp_enabled(nullptr));
  EXPECT_FALSE(tunnelless_get_cert_enabled(nullptr));
  EXPECT_EQ(tunnelless_get_dp_collect_period(nullptr), 0u);
  EXPECT_FALSE(tunnelless_get_dp_cache_enabled(nullptr));
  EXPECT_EQ(tunnelless_get_account_id(nullptr), 0u);
  EXPECT_EQ(tunnelless_get_pop_group(nullptr), 24u);
  EXPECT_EQ(tunnelless_get_dev_posture_rtp_policy(nullptr), 1u);
  EXPECT_FALSE(tunnelless_get_posture_spawn_process(nullptr));
  EXPECT_EQ(tunnelless_get_dp_max_wait_on_running_collection_sec(nullptr), 60u);
}

TEST(TunnellessCollector, StoredConfigurationAndOfficeGetters) {
  tunnelless_collector_instance* t = nullptr;
  ASSERT_EQ(tunnelless_create(nullptr, &t), 0);
  tunnelless_config_t got{};
  EXPECT_EQ(tunnelless_get_configuration(t, &got), 78);
  EXPECT_FALSE(tunnelless_get_dp_enabled(t));

  const tunnelless_config_t cfg = officeConfig();
  ASSERT_EQ(tunnelless_set_configuration(t, &cfg), 0);
  ASSERT_EQ(tunnelless_get_configuration(t, &got), 0);
  EXPECT_EQ(std::memcmp(&got, &cfg, sizeof cfg), 0);
  bool hybrid = true;
  EXPECT_TRUE(tunnelless_get_ua_enabled(t, &hybrid));
  EXPECT_FALSE(hybrid);
  EXPECT_TRUE(tunnelless_get_dp_enabled(t));
  EXPECT_TRUE(tunnelless_get_cert_enabled(t));
  EXPECT_EQ(tunnelless_get_dp_collect_period(t), 900u);
  EXPECT_TRUE(tunnelless_get_dp_cache_enabled(t));
  EXPECT_EQ(tunnelless_get_account_id(t), 7u);  // low 32 bits
  EXPECT_EQ(tunnelless_get_pop_group(t), 3u);
  EXPECT_EQ(tunnelless_get_dev_posture_rtp_policy(t), 2u);
  EXPECT_TRUE(tunnelless_get_posture_spawn_process(t));
  EXPECT_EQ(tunnelless_get_dp_max_wait_on_running_collection_sec(t), 30u);

  // Behind a VPN the office answers go; the unconditional ones stay.
  tunnelless_config_t vpn = cfg;
  vpn.is_vpn = true;
  tunnelless_set_configuration(t, &vpn);
  EXPECT_FALSE(tunnelless_get_dp_enabled(t));
  EXPECT_EQ(tunnelless_get_account_id(t), 0u);
  EXPECT_EQ(tunnelless_get_pop_group(t), 3u);

  tunnelless_set_configuration(t, &cfg);
  EXPECT_EQ(tunnelless_set_not_behind_edgelet(t), 0);
  EXPECT_EQ(tunnelless_get_configuration(t, &got), 78);
  EXPECT_FALSE(tunnelless_get_ua_enabled(t, nullptr));
  tunnelless_set_configuration(t, &cfg);
  tunnelless_set_configuration(t, nullptr);
  EXPECT_EQ(tunnelless_get_configuration(t, &got), 78);
  tunnelless_release(t);
}

TEST(TunnellessCollector, CloneCopiesArgumentsOnlyAndReferencesCount) {
  tunnelless_collector_args_t args{};
  args.adapter_ip = "198.18.0.1";
  args.adapter_dns_servers = "";
  tunnelless_collector_instance* t = nullptr;
  ASSERT_EQ(tunnelless_create(&args, &t), 0);
  const tunnelless_config_t cfg = officeConfig();
  tunnelless_set_configuration(t, &cfg);

  tunnelless_collector_instance* c = nullptr;
  ASSERT_EQ(tunnelless_clone(t, &c), 0);
  tunnelless_config_t got{};
  EXPECT_EQ(tunnelless_get_configuration(c, &got), 78);
  tunnelless_release(c);

  ASSERT_EQ(tunnelless_add_ref(t), 0);
  tunnelless_release(t);  // one reference left: still usable
  EXPECT_EQ(tunnelless_get_configuration(t, &got), 0);
  EXPECT_EQ(got.account_id, cfg.account_id);
  tunnelless_release(t);
}

int g_rejected = 0;
void onRejected(void*) { ++g_rejected; }
void onRejected2(void*) {}
void onEdgelet(void*, bool) {}

TEST(TunnellessCollector, CallbackTables) {
  tunnelless_collector_instance* t = nullptr;
  ASSERT_EQ(tunnelless_create(nullptr, &t), 0);
  for (int i = 0; i < TUNNELLESS_REJECTED_CALLBACKS; ++i)
    EXPECT_EQ(tunnelless_register_on_rejected_report_ids_callback(t, i == 2 ? onRejected2 : onRejected, nullptr), 0);
  EXPECT_EQ(tunnelless_register_on_rejected_report_ids_callback(t, onRejected, nullptr), 77);  // full
  EXPECT_EQ(tunnelless_unregister_on_rejected_report_ids_callback(t, onRejected2), 0);
  EXPECT_EQ(tunnelless_unregister_on_rejected_report_ids_callback(t, onRejected2), 77);  // not found
  EXPECT_EQ(tunnelless_register_on_rejected_report_ids_callback(t, onRejected2, nullptr), 0);  // the freed slot

  int ctx[TUNNELLESS_EDGELET_CALLBACKS + 1];
  for (int i = 0; i < TUNNELLESS_EDGELET_CALLBACKS; ++i)
    EXPECT_EQ(tunnelless_register_on_edgelet_changed_callback(t, onEdgelet, &ctx[i]), 0);
  EXPECT_EQ(tunnelless_register_on_edgelet_changed_callback(t, onEdgelet, &ctx[10]), 77);
  EXPECT_EQ(tunnelless_unregister_on_edgelet_changed_callback(t, &ctx[4]), 0);
  EXPECT_EQ(tunnelless_unregister_on_edgelet_changed_callback(t, &ctx[4]), 77);
  EXPECT_EQ(tunnelless_unregister_on_edgelet_changed_callback(nullptr, &ctx[4]), 77);
  tunnelless_release(t);
}

// Setters, getters and fetches from several threads: the fetch fails at once
// (nothing listens on 127.0.0.1:443 of this machine's loopback for it, or the
// certificate does not match) and the lock keeps every field consistent.
TEST(TunnellessCollector, ConcurrentCallersShareTheLock) {
  tunnelless_collector_args_t args{};
  args.resolved_api_ip = "127.0.0.1";
  args.single_attempt = true;
  args.connect_timeout_sec = 1;
  args.timeout_sec = 2;
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);  // loopback only
  tunnelless_collector_instance* t = nullptr;
  ASSERT_EQ(tunnelless_create(&args, &t), 0);
  const tunnelless_config_t cfg = officeConfig();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) EXPECT_NE(tunnelless_fetch_configuration(t), 0);
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) EXPECT_NE(tunnelless_fetch_configuration(t), 0);  // a second fetch waits its turn
  });
  threads.emplace_back([&] {
    int32_t n = 0;
    while (!stop) {
      tunnelless_set_ua_report_id(t, ++n);
      tunnelless_set_dp_report_id(t, n);
      tunnelless_set_cert_report_id(t, n);
      tunnelless_set_configuration(t, &cfg);
      tunnelless_set_not_behind_edgelet(t);
      tunnelless_set_office_detect_mode(t);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      ASSERT_EQ(tunnelless_add_ref(t), 0);
      (void)tunnelless_get_dp_enabled(t);
      (void)tunnelless_get_account_id(t);
      tunnelless_config_t got{};
      if (tunnelless_get_configuration(t, &got) == 0) {
        EXPECT_EQ(got.dp_collect_period, 900u);
      }
      tunnelless_release(t);
    }
  });
  for (auto& th : threads) th.join();
  tunnelless_release(t);
}

}  // namespace
