// The authentication life of a whole session against the service simulator
// on loopback: a bypass report made before the login is sent and
// acknowledged after it, the configuration is pulled once the host reports
// the login and handed over once, a disconnect notice logs the tunnel out
// through the authentication server, and a blocked posture verdict stops the
// session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>

#include <tunnel_commands/posture.hpp>

#include "zavolib/always_on_bypass.h"
#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "channel/worker_pipe.hpp"
#include "auth/zavo_auth_state.hpp"
#include "posture/zavo_dev_posture_config.hpp"
#include "zavolib/zavo_dev_posture_config.h"
#include "auth/zavo_bypass_report.hpp"
#include "zavolib/zavo_config.h"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_session.h"

using namespace zavo::zavolib;
using zavo::testbed::waitFor;
using nlohmann::json;

namespace {

constexpr const char* kSeed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

struct Seen {
  std::mutex m;
  int confs = 0, logouts = 0, authEntered = 0;
  std::string confText, confSeed;
  int enabledLinux = -1;
};
Seen* g_seen = nullptr;

int onConnected(context*) { return 0; }
void onDisconnected(context*, int, uint8_t) {}
int onData(const uint8_t*, size_t, void*) { return 0; }
void onConf(const char* text, size_t len, const zavo_configuration_update* c, void*) {
  std::lock_guard l(g_seen->m);
  ++g_seen->confs;
  g_seen->confText.assign(text, len);
  g_seen->confSeed = c->always_on && c->always_on->bypass_seed ? c->always_on->bypass_seed : "";
  g_seen->enabledLinux = c->always_on ? c->always_on->enabled_linux : -1;
}
void onLogout(context*, const zavo_unauth_tunnel_register_response*) {
  std::lock_guard l(g_seen->m);
  ++g_seen->logouts;
}
void onAuth(context*) {
  std::lock_guard l(g_seen->m);
  ++g_seen->authEntered;
}

class AuthSessionSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new zavo::paths::ScopedTestRoot();
    zavo::servicesim::SimulatorOptions o;
    o.scenario.pops[0].address = "127.0.0.1";
    o.scenario.pops[0].udpPorts = {0};
    o.scenario.pops[0].tcpPorts = {0};
    o.scenario.revisionAccount = 5;
    o.scenario.revisionSite = 5;
    o.scenario.configuration = {{"revision_account", 5},
                                {"revision_site", 5},
                                {"always_on", {{"enabled_linux", false}, {"bypass_seed", kSeed}}}};
    o.scenario.logoutAnswer = {{"vpn_reg_result", 0}, {"service_range", "10.254.254.0-10.254.254.255"}};
    sim_ = new zavo::servicesim::Simulator(o);
    sim_->start();
    udp_ = sim_->control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];
    const auto dir = zavo::paths::configDir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "zavolib.json") << json{{"pop_root_pins", {sim_->rootPin()}}}.dump();
    chmod((dir / "zavolib.json").c_str(), 0600);
    reloadDeploymentConfig();
    zavo_init(ZAVO_FEATURE_TLS);
  }
  static void TearDownTestSuite() {
    zavo_cleanup();
    delete sim_;
    delete root_;
    reloadDeploymentConfig();
  }

  void SetUp() override {
    g_seen = &seen_;
    work_ = root_->path() / "work";
    std::filesystem::create_directories(work_);
    create_context_args args{};
    args.work_folder_path = work_.c_str();
    args.tunnel_capture_id = -1;
    callbacks cbs{};
    cbs.on_connected = onConnected;
    cbs.on_disconnected = onDisconnected;
    cbs.on_data_recv = onData;
    cbs.received_conf = onConf;
    cbs.on_auth_tun_logout = onLogout;
    cbs.on_tunnel_entered_auth_state = onAuth;
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
    std::snprintf(arg_.dest_ip, sizeof arg_.dest_ip, "127.0.0.1");
    arg_.dest_port = udp_;
    // The local merge file's tests: one in a test environment's formation,
    // one in production, both with the file in place before the session.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.find("MergeFile") != std::string::npos) {
      std::ofstream(work_ / "manual_config_merge.json") << R"({"always_on":{"enabled_linux":true},"merged_marker":7})";
      chmod((work_ / "manual_config_merge.json").c_str(), 0644);
      if (name.find("TestEnvironment") != std::string::npos) {
        std::snprintf(arg_.last_formation_str, sizeof arg_.last_formation_str, "ci");
      }
    }
    worker_ = std::thread([this] { result_ = zavo_run(ctx_, &arg_, 0); });
    ASSERT_TRUE(waitFor([&] { return zavo_get_state(ctx_) == STATE_CONNECTED_UNAUTH; }, std::chrono::seconds(15)));
    ASSERT_TRUE(waitFor([&] { return sessionId() >= 0; }));
  }
  void TearDown() override {
    if (worker_.joinable()) {
      zavo_stop(ctx_);
      worker_.join();
    }
    zavo_delete_context(ctx_);
    std::filesystem::remove_all(work_);
    g_seen = nullptr;
  }

  int sessionId() {
    json s = sim_->control({{"cmd", "sessions"}})["sessions"];
    for (auto it = s.rbegin(); it != s.rend(); ++it)
      if ((*it)["open"] == true) return (*it)["id"];
    return -1;
  }
  json journal() { return sim_->control({{"cmd", "journal"}, {"session", sessionId()}})["journal"]; }
  int count(const std::function<bool(const json&)>& pred) {
    int n = 0;
    for (const auto& e : journal()) n += pred(e) ? 1 : 0;
    return n;
  }
  static bool isRequest(const json& e, const char* path) { return e["kind"] == "request" && e["path"] == path; }
  template <typename F>
  auto locked(F f) {
    std::lock_guard l(seen_.m);
    return f();
  }

  static zavo::paths::ScopedTestRoot* root_;
  static zavo::servicesim::Simulator* sim_;
  static uint16_t udp_;
  Seen seen_;
  std::filesystem::path work_;
  context* ctx_ = nullptr;
  connect_arg arg_{};
  std::thread worker_;
  std::atomic<int> result_{1};
};
zavo::paths::ScopedTestRoot* AuthSessionSim::root_ = nullptr;
zavo::servicesim::Simulator* AuthSessionSim::sim_ = nullptr;
uint16_t AuthSessionSim::udp_ = 0;

}  // namespace

TEST_F(AuthSessionSim, LoginPullsConfigurationSendsPendingBypassReportAndExpiryLogsOut) {
  // Before the login: the report is kept in the work folder.
  varnel_event_always_on_bypass_data_t b{};
  b.bypass_timestamp = 1700000000;
  b.bypass_method = ZAVO_BYPASS_METHOD_USER_CONTROLLED;
  b.bypass_duration_sec = 600;
  std::snprintf(b.bypass_reason, sizeof b.bypass_reason, "offline demo");
  EXPECT_FALSE(zavo_report_always_on_bypass_ex(ctx_, &b, false));
  BypassReportStore file(work_.string(), 0, 0xFFFFFFFFu);
  ASSERT_EQ(file.stored().size(), 1u);

  // The host reports the login from its own thread.
  zavo_tunnel_entered_auth_state(ctx_, "host-token");
  ASSERT_TRUE(waitFor([&] { return locked([&] { return seen_.confs == 1; }); }, std::chrono::seconds(15)));
  EXPECT_EQ(zavo_get_state(ctx_), STATE_AUTHENTICATED);
  EXPECT_EQ(locked([&] { return seen_.authEntered; }), 1);
  EXPECT_EQ(locked([&] { return seen_.confSeed; }), kSeed);
  EXPECT_EQ(locked([&] { return seen_.confText.find(kSeed); }), std::string::npos);
  EXPECT_EQ(count([](const json& e) { return isRequest(e, "/api_v1/get_site_configuration.json"); }), 1);
  EXPECT_GE(count([](const json& e) { return isRequest(e, "/api_v1/get_configuration_revision.json"); }), 1);

  // The stored report went out, was acknowledged and left the file.
  ASSERT_TRUE(waitFor([&] {
    return count([](const json& e) {
             return e["kind"] == "command_request" && e["id"] == 25 &&
                    e["payload"]["bypass_requests"][0]["bypass_reason"] == "offline demo";
           }) == 1 &&
           file.stored().empty();
  }, std::chrono::seconds(15)));

  // An expired session (reason MFA_COOKIE_EXPIRED) logs out through the
  // authentication server and leaves the tunnel up, unauthenticated.
  sim_->control({{"cmd", "command"}, {"session", sessionId()}, {"name", "disconnect"}, {"payload", {{"reason", 1}}}});
  ASSERT_TRUE(waitFor([&] { return locked([&] { return seen_.logouts == 1; }); }, std::chrono::seconds(15)));
  EXPECT_EQ(zavo_get_state(ctx_), STATE_CONNECTED_UNAUTH);
  EXPECT_EQ(count([](const json& e) { return isRequest(e, "/logout"); }), 1);
  EXPECT_TRUE(worker_.joinable());
}

TEST_F(AuthSessionSim, BlockedPostureVerdictStopsTheSessionWithoutAlwaysOn) {
  sim_->control({{"cmd", "set_answer"},
                 {"path", "/api_v1/device_posture_report.pb"},
                 {"answer", {{"proto", {{"type", "proto.dtls_cmd_v2.DevicePostureReportResp"},
                                        {"json", {{"result", "POSTURE_BLOCKED"}, {"result_msg", "blocked"}}}}}}}});
  zavo_tunnel_entered_auth_state(ctx_, nullptr);
  ASSERT_TRUE(waitFor([&] { return locked([&] { return seen_.confs == 1; }); }, std::chrono::seconds(15)));
  // A periodic report, sent by the worker as the posture thread would ask.
  static std::vector<uint8_t> report;
  commands::posture::Report r;
  r.set_oesis_version("4.3");
  report = commands::posture::packReport(r);
  ASSERT_EQ(dispatch_callback_to_worker_thread(
                ctx_->pipe_fds[1],
                [](void* c) {
                  auto* ctx = static_cast<context*>(c);
                  posture_periodic_collect_pb(ctx, report.data(), report.size());
                  posture_periodic_send(ctx);
                },
                ctx_),
            0);
  ASSERT_TRUE(waitFor([&] { return result_.load() != 1; }, std::chrono::seconds(15)));
  worker_.join();
  EXPECT_EQ(result_.load(), -ERR_USER_INTERRUPTED);
  sim_->control({{"cmd", "set_answer"}, {"path", "/api_v1/device_posture_report.pb"}, {"answer", nullptr}});
}

// "manual_config_merge.json" of the work folder is merged into the pulled
// configuration in a test environment's formation, and ignored in production.
TEST_F(AuthSessionSim, MergeFileAppliesInTestEnvironment) {
  zavo_tunnel_entered_auth_state(ctx_, nullptr);
  ASSERT_TRUE(waitFor([&] { return locked([&] { return seen_.confs == 1; }); }, std::chrono::seconds(15)));
  EXPECT_EQ(locked([&] { return seen_.enabledLinux; }), 1);
  EXPECT_NE(locked([&] { return seen_.confText.find("merged_marker"); }), std::string::npos);
  EXPECT_EQ(locked([&] { return seen_.confText.find(kSeed); }), std::string::npos);
}

TEST_F(AuthSessionSim, MergeFileIsIgnoredInProduction) {
  zavo_tunnel_entered_auth_state(ctx_, nullptr);
  ASSERT_TRUE(waitFor([&] { return locked([&] { return seen_.confs == 1; }); }, std::chrono::seconds(15)));
  EXPECT_EQ(locked([&] { return seen_.enabledLinux; }), 0);
  EXPECT_EQ(locked([&] { return seen_.confText.find("merged_marker"); }), std::string::npos);
}

// The periodic posture of an authenticated session runs the in-process
// collector the host plugged in and sends its report to the PoP; a report
// that does not fit the 8,192 bytes is refused, never cut and sent.
std::atomic<size_t> g_collectorSize{0};
std::atomic<int> g_collectorRuns{0};
int testCollector(const zavo_dev_posture_collect_args*, uint8_t* out, size_t* len) {
  ++g_collectorRuns;
  if (g_collectorSize.load() > *len) {
    *len = g_collectorSize.load();
    return 0;
  }
  commands::posture::Report r;
  r.set_oesis_version("collector-7");
  const auto pb = commands::posture::packReport(r);
  std::memcpy(out, pb.data(), pb.size());
  *len = pb.size();
  return 0;
}

TEST_F(AuthSessionSim, PeriodicPostureRunsThePluggedInCollector) {
  zavo_tunnel_entered_auth_state(ctx_, nullptr);
  ASSERT_TRUE(waitFor([&] { return locked([&] { return seen_.confs == 1; }); }, std::chrono::seconds(15)));
  zavo_set_device_posture_collector(testCollector);
  auto reports = [&] {
    return count([](const json& e) {
      return isRequest(e, "/api_v1/device_posture_report.pb") && e.dump().find("collector-7") != std::string::npos;
    });
  };
  auto run = [&] {
    ASSERT_EQ(dispatch_callback_to_worker_thread(ctx_->pipe_fds[1],
                                                 [](void* c) {
                                                   auto* ctx = static_cast<context*>(c);
                                                   ctx->posture->productsBitmask = 1;
                                                   ctx->posture->forced = true;
                                                   set_recurring_tunnel_timer_periodic_device_posture(ctx);
                                                 },
                                                 ctx_),
              0);
  };
  for (size_t size : {size_t{0}, size_t{9000}}) {
    SCOPED_TRACE(size);
    g_collectorSize = size;
    const int before = g_collectorRuns.load();
    run();
    ASSERT_TRUE(waitFor([&] { return g_collectorRuns.load() > before && !postureThreadRunning(); },
                        std::chrono::seconds(15)));
    if (size == 0) {
      EXPECT_TRUE(waitFor([&] { return reports() == 1; }, std::chrono::seconds(15))) << journal().dump();
    }
  }
  EXPECT_EQ(reports(), 1) << "the oversized report was not sent";
  zavo_set_device_posture_collector(nullptr);
}
