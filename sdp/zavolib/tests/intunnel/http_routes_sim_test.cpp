// The PoP (service simulator) calling the client's in-tunnel routes over a
// real session: status and statistics, user notifications with and without
// the capability, the logout notice, and the speed test against iperf3 in
// the testbed's corporate namespace, answered asynchronously.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/inroutes.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>
#include <zavo/testbed/topology.hpp>

#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "intunnel/http_routes.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_session.h"

using namespace zavo::zavolib;
using zavo::servicesim::ClientRoutes;
using zavo::testbed::waitFor;
using nlohmann::json;

namespace {

std::mutex g_m;
std::vector<std::pair<std::string, std::string>> g_notes;
std::vector<std::pair<std::string, int64_t>> g_logouts;

// The host's own speed test: it reports the result from its own thread.
std::string g_hostTest;
void onRunIperf(const char* host, int port, bool isTcp, bool, bool, int, uint64_t, int duration, int) {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_hostTest = std::string(host) + ":" + std::to_string(port) + (isTcp ? "/tcp" : "/udp") + "/" +
                 std::to_string(duration);
  }
  std::thread([] { zavo_api_on_run_iperf_complete("{\"end\":{\"by\":\"host\"}}"); }).detach();
}

int onConnected(context*) { return 0; }
void onDisconnected(context*, int, uint8_t) {}
void onNote(context*, const zavo_user_notification* n) {
  std::lock_guard<std::mutex> l(g_m);
  g_notes.emplace_back(n->title, n->body);
}

// One client session against a simulator PoP; the client may run inside a
// namespace (the testbed) or on loopback.
class Client {
 public:
  Client(zavo::servicesim::Simulator& sim, const std::string& popAddress, uint16_t port, bool notifications,
         const zavo::testbed::Netns* ns = nullptr) {
    callbacks cbs{};
    cbs.on_connected = onConnected;
    cbs.on_disconnected = onDisconnected;
    cbs.on_user_notification = onNote;
    cbs.on_run_iperf = onRunIperf;
    create_context_args args{};
    args.tunnel_capture_id = -1;
    args.user_notifications_capability = notifications ? 1 : 0;
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    std::snprintf(arg_.dest_ip, sizeof arg_.dest_ip, "%s", popAddress.c_str());
    arg_.dest_port = port;
    worker_ = std::thread([this, ns] {
      if (ns != nullptr) {
        ns->enter([this] { zavo_run(ctx_, &arg_, 0); });
      } else {
        zavo_run(ctx_, &arg_, 0);
      }
    });
    const bool connected =
        waitFor([&] { return zavo_get_state(ctx_) == STATE_CONNECTED_UNAUTH; }, std::chrono::seconds(20));
    up_ = connected && waitFor([&] {
            const json all = sim.control({{"cmd", "sessions"}});
            for (const auto& s : all["sessions"])
              if (s["open"] == true) return true;
            return false;
          });
  }
  ~Client() {
    zavo_stop(ctx_);
    worker_.join();
    zavo_delete_context(ctx_);
  }
  bool up() const { return up_; }
  context* ctx() const { return ctx_; }

 private:
  context* ctx_ = nullptr;
  connect_arg arg_{};
  std::thread worker_;
  bool up_ = false;
};

// 64-bit numbers come as text in the schema's JSON form.
uint64_t u64(const json& j) { return j.is_string() ? std::stoull(j.get<std::string>()) : j.get<uint64_t>(); }

void pinSimulator(const zavo::servicesim::Simulator& sim) {
  const auto dir = zavo::paths::configDir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "zavolib.json") << json{{"pop_root_pins", {sim.rootPin()}}}.dump();
  chmod((dir / "zavolib.json").c_str(), 0600);
  reloadDeploymentConfig();
}

class InTunnelRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zavo_init(ZAVO_FEATURE_TLS); }
  static void TearDownTestSuite() { zavo_cleanup(); }
  void SetUp() override {
    g_notes.clear();
    g_logouts.clear();
  }
  void TearDown() override { reloadDeploymentConfig(); }
  zavo::paths::ScopedTestRoot root_;
};

}  // namespace

TEST_F(InTunnelRoutes, PopReadsStatusAndStatisticsAndDeliversNotices) {
  zavo::servicesim::SimulatorOptions o;
  o.scenario.pops[0].address = "127.0.0.1";
  o.scenario.pops[0].udpPorts = {0};
  o.scenario.pops[0].tcpPorts = {0};
  zavo::servicesim::Simulator sim(o);
  sim.start();
  pinSimulator(sim);
  const uint16_t udp = sim.control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];

  setLogoutNoticeHandlers({[](context*, const commands::DisconnectDetails& d, int) {
                             std::lock_guard<std::mutex> l(g_m);
                             g_logouts.emplace_back("will", d.time_to_expire_sec.value_or(-1));
                           },
                           [](context*, const commands::DisconnectDetails& d, int) {
                             std::lock_guard<std::mutex> l(g_m);
                             g_logouts.emplace_back("expired", d.time_to_expire_sec.value_or(-1));
                           }});
  for (bool capability : {true, false}) {
    SCOPED_TRACE(capability ? "with the notification capability" : "without it");
    Client client(sim, "127.0.0.1", udp, capability);
    ASSERT_TRUE(client.up());
    ClientRoutes pop(sim);

    auto status = pop.getStatus();
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.contentType, "application/json");
    const json doc = json::parse(status.body);
    EXPECT_EQ(doc["info"]["pop_id"], 101);
    EXPECT_EQ(doc["info"]["pop_address"], "127.0.0.1");
    EXPECT_EQ(doc["stats"]["state"], "STATE_CONNECTED_UNAUTH");
    EXPECT_GT(doc["stats"]["bio_rx_bytes"].get<uint64_t>(), 0u);

    auto stats = pop.getStats({{"incoming_seq", 5}, {"missing_seq", 1}});
    ASSERT_TRUE(stats.ok) << stats.error;
    const json vpn = zavo::servicesim::decodeVpnStats(stats.body);
    EXPECT_EQ(u64(vpn["zavod_stats"]["incoming_seq"]), 5u);
    EXPECT_TRUE(vpn["client_stats"].contains("incoming_seq")) << vpn.dump();

    auto note = pop.userNotification("Maintenance <i>tonight</i>", "Save your work");
    ASSERT_TRUE(note.ok) << note.error;
    EXPECT_EQ(note.status, 200);
    EXPECT_EQ(note.body, capability ? "OK" : "");
    {
      std::lock_guard<std::mutex> l(g_m);
      if (capability) {
        ASSERT_EQ(g_notes.size(), 1u);
        EXPECT_EQ(g_notes[0].first, "Maintenance <i>tonight</i>");
        EXPECT_EQ(g_notes[0].second, "Save your work");
      } else {
        EXPECT_EQ(g_notes.size(), 1u);  // nothing new
      }
    }
  }

  Client client(sim, "127.0.0.1", udp, false);
  ASSERT_TRUE(client.up());
  ClientRoutes pop(sim);
  auto willExpire = pop.logoutNotify({{"reason", "SSO_SESSION_WILL_EXPIRE"}, {"time_to_expire_sec", 600}});
  ASSERT_TRUE(willExpire.ok) << willExpire.error;
  EXPECT_EQ(willExpire.body, "OK");
  auto expired = pop.logoutNotify({{"reason", "SSO_COOKIE_EXPIRED"}});
  ASSERT_TRUE(expired.ok) << expired.error;
  EXPECT_EQ(expired.body, "OK");
  {
    std::lock_guard<std::mutex> l(g_m);
    ASSERT_EQ(g_logouts.size(), 2u);
    EXPECT_EQ(g_logouts[0], (std::pair<std::string, int64_t>{"will", 600}));
    EXPECT_EQ(g_logouts[1], (std::pair<std::string, int64_t>{"expired", -1}));
  }
  setLogoutNoticeHandlers({});
}

TEST_F(InTunnelRoutes, SpeedTestRunsAgainstIperf3InTheCorporateNamespace) {
  if (!zavo::testbed::haveRoot()) GTEST_SKIP() << zavo::testbed::skipReason();
  zavo::testbed::Topology topo(zavo::testbed::TopologyOptions{});
  // The out-of-tunnel path to the corporate servers goes through the PoP's namespace.
  topo.client().addRoute("198.18.100.0/24", topo.clientLink(0).b().ipv4);
  topo.corp().addRoute("198.18.10.0/24", topo.corpLink(0).a().ipv4);
  zavo::servicesim::IperfServer iperf(topo.corpIpv4(), 5202, topo.corp().name());

  zavo::servicesim::SimulatorOptions o;
  o.scenario.pops[0].address = topo.clientLink(0).b().ipv4;
  o.scenario.pops[0].netns = topo.pop(0).name();
  o.scenario.pops[0].udpPorts = {0};
  o.scenario.pops[0].tcpPorts = {0};
  zavo::servicesim::Simulator sim(o);
  sim.start();
  pinSimulator(sim);
  const uint16_t udp = sim.control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];
  zavo::servicesim::installIperfRpfEntry(sim, topo.corpIpv4(), iperf.port());

  Client client(sim, topo.clientLink(0).b().ipv4, udp, false, &topo.client());
  ASSERT_TRUE(client.up());
  ClientRoutes pop(sim);

  // Direct: the PoP names the server. The shortest test the route allows is 10 s.
  auto running = std::async(std::launch::async, [&] {
    return pop.runIperf("server_ip=" + topo.corpIpv4() + "&server_port=5202&is_tcp=true&duration_sec=10");
  });
  // A second request while the test runs is refused at once.
  ASSERT_TRUE(waitFor([] { return zavo_iperf_is_running(); }, std::chrono::seconds(15)));
  auto second = pop.runIperf("server_ip=" + topo.corpIpv4() + "&server_port=5202");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(json::parse(second.body)["error_desc"], "ANOTHER_IPERF_TEST_INSTANCE_IS_ALREADY_RUNNING");
  const auto direct = running.get();
  ASSERT_TRUE(direct.ok) << direct.error << " " << direct.body.substr(0, 300);
  EXPECT_EQ(direct.contentType, "application/json");
  const json result = json::parse(direct.body);
  ASSERT_TRUE(result.contains("end")) << direct.body.substr(0, 400);
  EXPECT_GT(result["end"]["sum_received"]["bytes"].get<uint64_t>(), 0u);
  EXPECT_FALSE(zavo_iperf_is_running());

  // Out of the tunnel: the client asks the PoP for access, the answer names
  // the server with its port byte-swapped.
  const auto viaPop = pop.runIperf("open_rpf=true&is_in_tunnel=true&is_tcp=1");
  ASSERT_TRUE(viaPop.ok) << viaPop.error;
  const json viaDoc = json::parse(viaPop.body);
  ASSERT_TRUE(viaDoc.contains("start")) << viaPop.body.substr(0, 400);
  EXPECT_EQ(viaDoc["start"]["connecting_to"]["host"], topo.corpIpv4());
  EXPECT_EQ(viaDoc["start"]["connecting_to"]["port"], 5202);
  bool asked = false;
  const json journal = sim.control({{"cmd", "journal"}});
  for (const auto& e : journal["journal"])
    if (e.dump().find("create_iperf_rpf_entry") != std::string::npos) asked = true;
  EXPECT_TRUE(asked);
}

TEST_F(InTunnelRoutes, SpeedTestAccessAnswersFromThePop) {
  zavo::servicesim::SimulatorOptions o;
  o.scenario.pops[0].address = "127.0.0.1";
  o.scenario.pops[0].udpPorts = {0};
  o.scenario.pops[0].tcpPorts = {0};
  zavo::servicesim::Simulator sim(o);
  sim.start();
  pinSimulator(sim);
  const uint16_t udp = sim.control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];
  Client client(sim, "127.0.0.1", udp, false);
  ASSERT_TRUE(client.up());
  ClientRoutes pop(sim);
  auto script = [&](const std::string& path, const json& answer) {
    ASSERT_EQ(sim.control({{"cmd", "set_answer"}, {"path", path}, {"answer", answer}})["ok"], true);
  };

  // In the tunnel: once the PoP allows it, the host runs the test and
  // reports its result from another thread; it reaches the PoP through the worker.
  script("/a/set_param", {{"status", 200}, {"body", "ok"}});
  auto inTunnel = pop.runIperf("is_in_tunnel=true&is_tcp=true&duration_sec=12");
  ASSERT_TRUE(inTunnel.ok) << inTunnel.error;
  EXPECT_EQ(inTunnel.body, "{\"end\":{\"by\":\"host\"}}");
  {
    std::lock_guard<std::mutex> l(g_m);
    EXPECT_EQ(g_hostTest, "10.254.254.253:5200/tcp/12");
  }
  EXPECT_FALSE(zavo_iperf_is_running());

  struct Case {
    const char* name;
    json answer;
    std::string expect;  // the body the PoP gets back
  } cases[] = {
      {"refused by the PoP", {{"status", 200}, {"body", "{\"error_desc\":\"NOT_ALLOWED\"}"}},
       "{\"error_desc\":\"NOT_ALLOWED\"}"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "<html>"},
      {"bad address",
       {{"status", 200}, {"body", "{\"error_desc\":\"NO_ERROR\",\"external_ip\":\"host\",\"external_port\":\"1\"}"}},
       "{\n\t\"error_desc\":\"MISSING_OR_INVALID_SERVER_IP\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(zavo::servicesim::kIperfRpfEntryPath, c.answer);
    auto r = pop.runIperf("open_rpf=1");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, c.expect);
  }
  // The PoP never answers the access request: the client's request fails.
  script(zavo::servicesim::kIperfRpfEntryPath, {{"mute", true}});
  auto unanswered = pop.runIperf("open_rpf=true");
  ASSERT_TRUE(unanswered.ok) << unanswered.error;
  EXPECT_EQ(unanswered.body, "{\n\t\"error_desc\":\"CREATE_IPERF_RPF_ENTRY_REQ_FAILED\"\n}");
}
