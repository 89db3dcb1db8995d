// The steered connect end to end in the testbed: six simulator PoPs, each in
// its own namespace, answering the status query on their DTLS ports with the
// penalties and delays of the scenario; the library in the client namespace
// with a six-location segment, the geolocation and the country limitations
// in its work folder. zavo_tunnel_create must pick the PoP the weighted
// penalty predicts, honour the limitations, move to port 1337 when 443 does
// not answer, order the UDP and TCP batches, and correct the client's
// country once when every PoP disagrees.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/discovery_responder.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/servicesim/steering_status.hpp>
#include <zavo/testbed/process.hpp>
#include <zavo/testbed/topology.hpp>

#include "steering/country_limitations.hpp"
#include "base/deployment_config.hpp"
#include "steering/geoinfo.hpp"
#include "steering/network_preflight.hpp"
#include "steering/segment.hpp"
#include "session/session_driver.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_session.h"
#include "zavolib/zavo_steering.h"

namespace fs = std::filesystem;
namespace tb = zavo::testbed;
namespace sim = zavo::servicesim;
namespace zl = zavo::zavolib;
using nlohmann::json;

namespace {

constexpr int kPops = 6;

std::mutex g_phaseMu;
std::vector<std::string> g_phases;
void onPhaseBegin(void*, const char* phase) {
  std::lock_guard lk(g_phaseMu);
  g_phases.emplace_back(phase);
}
int onConnected(context*) { return 0; }
// The anonymous registration carries the device's identity.
int deviceInfo(context*, device_info* d) {
  d->device_id = 4242;
  d->conn_type = 1;
  d->os_type = 3;
  std::snprintf(d->visible_device_id, sizeof d->visible_device_id, "dev-4242");
  std::snprintf(d->device_mac_address, sizeof d->device_mac_address, "02:00:00:00:42:42");
  std::snprintf(d->client_version_name, sizeof d->client_version_name, "1.0.0");
  return 0;
}
void onDisconnected(context*, int, uint8_t) {}

struct Pop {
  const char* location;
  const char* cc;
  double lon;
  int penalty, load, delayMs;
};
// Around a client at (0, 0) in the US. Distances ~111, 556, 2001, 333, 222,
// 445 km; with a fixed RTT of 20 ms the penalties are 120, 20, 20, 60, 20 ms
// and the weighted penalties (weight 30, 10 km per ms) near 0.87, mid 0.20,
// far 0.42, busy 0.46, Frankfurt 0.15; Beijing is excluded by the limitations.
const Pop kPopsSpec[kPops] = {{"Near", "US", 1, 100, 0, 5},   {"Mid", "US", 5, 0, 0, 10},
                              {"Far", "US", 18, 0, 0, 30},    {"Busy", "US", 3, 0, 40, 10},
                              {"Frankfurt", "DE", 2, 0, 0, 20}, {"Beijing", "CN", 4, 0, 0, 5}};

class SteeringTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tb::haveRoot()) GTEST_SKIP() << tb::skipReason();
    tb::TopologyOptions to;
    to.pops = kPops;
    topo_ = std::make_unique<tb::Topology>(to);
    for (int i = 0; i < kPops; ++i) addr_.push_back(topo_->clientLink(i).b().ipv4);
    work_ = fs::path(root_.path()) / "work";
    fs::create_directories(work_);
    g_phases.clear();
  }
  void TearDown() override {
    if (ctx_ != nullptr) zavo_delete_context(ctx_);
    if (sim_) sim_->stop();
    zavo_cleanup();
    zl::reloadDeploymentConfig();
  }

  // perPort: status answers per port (443 silent, 1337 with these penalties)
  // instead of the discovery responder's answers on every port.
  void startSimulator(std::vector<uint16_t> udpPorts, const std::string& deviceCountry,
                      const std::vector<int>* perPort1337Penalties = nullptr) {
    sim::Scenario sc;
    sc.pops.clear();
    sim::DiscoverySpec ds;
    ds.deviceCountry = deviceCountry;
    for (int i = 0; i < kPops; ++i) {
      sim::PopSpec p;
      p.name = std::string("pop-") + kPopsSpec[i].location;
      p.id = static_cast<uint32_t>(200 + i);
      p.address = addr_[i];
      p.netns = topo_->pop(i).name();
      p.udpPorts = udpPorts;
      p.tcpPorts = {443};
      p.poolV4 = tb::Topology::poolIpv4(i, 0) + "/24";
      sc.pops.push_back(p);
      sim::DiscoveryPop d;
      d.address = addr_[i];
      d.name = p.name;
      d.country = kPopsSpec[i].cc;
      d.penaltyMs = kPopsSpec[i].penalty;
      d.loadPenaltyMs = kPopsSpec[i].load;
      d.delayMs = kPopsSpec[i].delayMs;
      ds.pops.push_back(d);
    }
    sim::SimulatorOptions o;
    o.scenario = sc;
    if (perPort1337Penalties == nullptr) {
      sim::attachDiscovery(o, ds);
    } else {
      sim::SteeringStatusSpec ss;
      ss.deviceCountry = deviceCountry;
      for (int i = 0; i < kPops; ++i) {
        sim::SteeringStatusPop sp;
        sp.address = addr_[i];
        sp.name = ds.pops[static_cast<size_t>(i)].name;
        sp.country = kPopsSpec[i].cc;
        sp.ports[443].answer = false;
        sp.ports[1337].penaltyMs = (*perPort1337Penalties)[static_cast<size_t>(i)];
        sp.ports[1337].delayMs = kPopsSpec[i].delayMs;
        ss.pops.push_back(sp);
      }
      statusCounters_ = sim::attachSteeringStatus(o, ss);
    }
    sim_ = std::make_unique<sim::Simulator>(o);
    sim_->start();
    const auto dir = zavo::paths::configDir();
    fs::create_directories(dir);
    std::ofstream(dir / "zavolib.json") << json{{"pop_root_pins", {sim_->rootPin()}}}.dump();
    chmod((dir / "zavolib.json").c_str(), 0600);
    zl::reloadDeploymentConfig();
    zavo_init(ZAVO_FEATURE_TLS);
  }

  void writeWorkFiles(json settings) {
    json locations = json::array();
    for (int i = 0; i < kPops; ++i) {
      locations.push_back({{"name", kPopsSpec[i].location},
                           {"country", kPopsSpec[i].cc},
                           {"coordinates", {{"lat", 0.0}, {"long", kPopsSpec[i].lon}}},
                           {"targets", json::array({json::array({addr_[i]})})}});
    }
    std::string path, backup;
    ASSERT_TRUE(zl::steering_generate_segment_file_paths(work_.string(), 0, 0, std::nullopt, FORMATION_PRODUCTION,
                                                         path, backup));
    std::ofstream(path) << json{{"locations", locations}}.dump();
    ASSERT_EQ(zl::GeoInfo("US", 0, 0).save(work_.string()), 0);
    std::ofstream(work_ / "country-limitations.json") << zl::country_limitations_hardcoded_text();
    // Nothing may leave the machine: downloads go to a closed loopback port.
    json s = {{"steering_segment_url", "https://127.0.0.1:1/segment"},
              {"steering_geoinfo_url", "https://127.0.0.1:1/geo"},
              {"steering_country_limitations_url", "https://127.0.0.1:1/limits"},
              {"steering_enable_external_geoinfo_server", 0},
              {"steering_report_path", (work_ / "report.json").string()},
              {"steering_fixed_rtt", 20},
              {"steering_distance_weight_0_to_100", 30},
              {"steering_penalty_ms_to_distance_km", 10},
              {"steering_country_prioritise_max_rtt", 0},
              {"steering_country_preferred_max_rtt_diff", 0},
              {"steering_candidates_per_location", 1},
              {"steering_n_candidates", 10},
              {"steering_probe_retries", 1}};
    s.update(settings);
    std::ofstream(work_ / "settings.json") << s.dump();
  }

  void createContext() {
    create_context_args a{};
    const std::string wf = work_.string();
    a.work_folder_path = wf.c_str();
    a.use_steering = 1;
    a.tunnel_capture_id = -1;
    callbacks cbs{};
    cbs.on_connected = onConnected;
    cbs.on_disconnected = onDisconnected;
    cbs.on_phase_begin = onPhaseBegin;
    cbs.get_device_info = deviceInfo;
    ctx_ = zl::zavoCreateContext(&a, &cbs, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
  }

  // zavo_tunnel_create in the client namespace.
  int create(zavo_tunnel_info& info) {
    connect_arg arg{};
    int rc = 1;
    topo_->client().enter([&] { rc = zavo_tunnel_create(ctx_, &arg, &info); });
    return rc;
  }

  std::string addrOf(const zavo_tunnel_info& info) {
    char t[64];
    return get_ip_string(&info.ip_sa, t, sizeof t);
  }
  json openSessions() {
    json out = json::array();
    const json all = sim_->control({{"cmd", "sessions"}});
    for (const auto& s : all["sessions"])
      if (s["open"] == true) out.push_back(s);
    return out;
  }

  zavo::paths::ScopedTestRoot root_;
  std::unique_ptr<tb::Topology> topo_;
  std::vector<std::string> addr_;
  std::unique_ptr<sim::Simulator> sim_;
  std::shared_ptr<sim::SteeringStatusCounters> statusCounters_;
  fs::path work_;
  context* ctx_ = nullptr;
};

TEST_F(SteeringTestbed, PicksThePredictedPopAndHonoursTheLimitations) {
  startSimulator({443, 1337}, "US");
  writeWorkFiles(json::object());
  createContext();
  zavo_tunnel_info info{};
  ASSERT_EQ(create(info), 0);
  EXPECT_EQ(addrOf(info), addr_[4]);  // Frankfurt: 0.15
  EXPECT_EQ(get_port_host_order(&info.ip_sa), 443);
  EXPECT_EQ(info.transport_layer, 0);
  EXPECT_STREQ(info.country_code, "DE");
  EXPECT_EQ(zavo_get_state(ctx_), STATE_CONNECTED_UNAUTH);
  json open = openSessions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["transport"], "dtls");
  // The steered connect registers the tunnel anonymously (tunnel_connect).
  EXPECT_EQ(open[0]["registered_by"], "ut_register");

  std::ifstream in(work_ / "report.json");
  const json r = json::parse(in);
  std::vector<std::string> order;
  for (const auto& c : r["candidates_post_probing"]) order.push_back(c["ip"]);
  EXPECT_EQ(order, (std::vector<std::string>{addr_[4], addr_[1], addr_[2], addr_[3], addr_[0]}));
  EXPECT_EQ(r["prohibited_locations"], json::array({"Beijing"}));

  // The tunnel runs until stopped from another thread.
  std::atomic<int> loopRc{1};
  std::thread loop([&] {
    uint8_t again = 0;
    loopRc = zavo_tunnel_loop(ctx_, &again);
  });
  ASSERT_TRUE(tb::waitFor([&] { return ctx_->max_fd >= 0 && loopRc == 1; }));
  zavo_stop(ctx_);
  loop.join();
  EXPECT_EQ(loopRc, -ERR_USER_INTERRUPTED);
  zavo_lib_disconnect(ctx_);
  EXPECT_EQ(zavo_get_state(ctx_), STATE_DISCONNECTED);
}

TEST_F(SteeringTestbed, MovesToPort1337WhenOnly1337Answers) {
  startSimulator({1337}, "US");
  writeWorkFiles(json::object());
  createContext();
  zavo_tunnel_info info{};
  ASSERT_EQ(create(info), 0);
  EXPECT_EQ(addrOf(info), addr_[4]);
  EXPECT_EQ(get_port_host_order(&info.ip_sa), 1337);
  EXPECT_EQ(info.transport_layer, 0);
}

TEST_F(SteeringTestbed, UnprobedCandidatesGoInUdpThenTcpBatches) {
  // No DTLS port at all: nothing answers the probes and DTLS fails, so the
  // first batch of two goes over UDP, then over TCP, where the nearest home
  // location (in built order) connects.
  startSimulator({}, "US");
  writeWorkFiles({{"steering_udp_candidates_before_tcp_fallback", 2}});
  createContext();
  ctx_->handshake_timeout = 1;
  zavo_tunnel_info info{};
  ASSERT_EQ(create(info), 0);
  EXPECT_EQ(addrOf(info), addr_[0]);  // Near: the first built candidate
  EXPECT_EQ(info.transport_layer, 1);
  std::vector<std::string> connects;
  {
    std::lock_guard lk(g_phaseMu);
    for (const auto& p : g_phases)
      if (p.rfind("TunnelConnect", 0) == 0) connects.push_back(p);
  }
  EXPECT_EQ(connects, (std::vector<std::string>{"TunnelConnect", "TunnelConnectTCP"}));
  json open = openSessions();
  ASSERT_EQ(open.size(), 1u) << sim_->control({{"cmd", "sessions"}}).dump();
  EXPECT_EQ(open[0]["transport"], "tls");
}

TEST_F(SteeringTestbed, CorrectsTheCountryOnceWhenEveryPopDisagrees) {
  startSimulator({443, 1337}, "DE");
  writeWorkFiles({{"steering_check_pop_geo_response", 1}});
  createContext();
  zavo_tunnel_info info{};
  ASSERT_EQ(create(info), 0);
  // As a client in Germany at Frankfurt's coordinates, Frankfurt is home at 0 km.
  EXPECT_EQ(addrOf(info), addr_[4]);
  std::string primary, backup;
  ASSERT_TRUE(zl::GeoInfo::generateFilePaths(work_.string(), primary, backup));
  zl::GeoInfo saved;
  bool fromBackup = false;
  ASSERT_EQ(saved.readFromFiles(primary, backup, fromBackup), 0);
  EXPECT_STREQ(saved.country, "DE");
  EXPECT_DOUBLE_EQ(saved.longitude, 2.0);
}


TEST_F(SteeringTestbed, SilentStatusOn443MovesTheConnectTo1337WithThatPortsPenalties) {
  // DTLS listens on both ports, but only 1337 answers the status query, with
  // no load penalties and 300 ms for Frankfurt. P = 320 ms: Busy 0.094,
  // Mid 0.127, Far 0.344, Near 0.429, Frankfurt 1.18.
  const std::vector<int> penalties{100, 0, 0, 0, 300, 0};
  startSimulator({443, 1337}, "US", &penalties);
  writeWorkFiles(json::object());
  createContext();
  zavo_tunnel_info info{};
  ASSERT_EQ(create(info), 0);
  EXPECT_EQ(addrOf(info), addr_[3]);
  EXPECT_EQ(get_port_host_order(&info.ip_sa), 1337);
  std::ifstream in(work_ / "report.json");
  const json r = json::parse(in);
  std::vector<std::string> order;
  for (const auto& c : r["candidates_post_probing"]) order.push_back(c["ip"]);
  EXPECT_EQ(order, (std::vector<std::string>{addr_[3], addr_[1], addr_[2], addr_[0], addr_[4]}));
  EXPECT_GE(statusCounters_->silent.load(), 5u);
  EXPECT_GE(statusCounters_->answered.load(), 5u);
}


TEST_F(SteeringTestbed, OfficeModeConnectsToTheOfficeGateway) {
  // The preflight's office check found the office: its gateway (here the
  // third PoP) is the PoP, without segment, geolocation or probing.
  startSimulator({443, 1337}, "US");
  createContext();
  zl::office_info office;
  office.behind_edgelet = office.in_office_mode = true;
  office.gw_ip = inet_addr(addr_[2].c_str());
  zl::setContextOfficeInfo(ctx_, office);
  zavo_tunnel_info info{};
  ASSERT_EQ(create(info), 0);
  EXPECT_EQ(addrOf(info), addr_[2]);
  EXPECT_EQ(get_port_host_order(&info.ip_sa), 443);
  EXPECT_EQ(info.is_office_mode, 1);
  EXPECT_TRUE(ctx_->is_in_zavo_env.load());
  {
    std::lock_guard lk(g_phaseMu);
    EXPECT_EQ(std::count(g_phases.begin(), g_phases.end(), "SteeringInfo"), 0);
  }
  json open = openSessions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["registered_by"], "ut_register");
}

TEST_F(SteeringTestbed, PreviousTunnelIsReachedOnItsWorker) {
  // A fast reconnection names the worker of the previous tunnel: the worker
  // probes find a local port that the PoP hands to that worker, and the
  // anonymous registration confirms it.
  startSimulator({443, 1337}, "US");
  createContext();
  for (int32_t worker : {3, 1}) {
    zavo_tunnel_info info{};
    info.valid = 1;
    info.worker_id = worker;
    ASSERT_TRUE(zl::parsePopAddress(addr_[5].c_str(), 443, info.ip_sa));
    ASSERT_EQ(create(info), 0) << worker;
    EXPECT_EQ(addrOf(info), addr_[5]);
    EXPECT_EQ(info.worker_id, worker);
    json open = openSessions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["worker"], worker);
    zavo_lib_disconnect(ctx_);
    ASSERT_TRUE(tb::waitFor([&] { return openSessions().empty(); }));
  }
}


TEST(SteeringStatusSpecTest, ReadsPortsFromJson) {
  const auto s = sim::SteeringStatusSpec::fromJson(json::parse(R"({"device_country": "DE", "pops": [
      {"address": "198.18.10.2", "name": "p0", "country": "FR",
       "ports": {"443": {"answer": false}, "1337": {"penalty_ms": 7, "load_penalty_ms": 3, "delay_ms": 20}}}]})"));
  EXPECT_EQ(s.deviceCountry, "DE");
  ASSERT_EQ(s.pops.size(), 1u);
  EXPECT_EQ(s.pops[0].country, "FR");
  EXPECT_FALSE(s.pops[0].ports.at(443).answer);
  EXPECT_EQ(s.pops[0].ports.at(1337).penaltyMs, 7);
  EXPECT_EQ(s.pops[0].ports.at(1337).loadPenaltyMs, 3);
  EXPECT_EQ(s.pops[0].ports.at(1337).delayMs, 20);
}

// The simulator program reads the scenario's "steering" section: the PoP
// answers the status query on the listed port with that port's values.
TEST(SteeringStatusSpecTest, ProgramAnswersFromTheScenariosSteeringSection) {
  const fs::path dir = fs::temp_directory_path() / ("zavo-sim-steering-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A free loopback UDP port for the PoP's DTLS front.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t l = sizeof a;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &l), 0);
  close(probe);
  const uint16_t port = ntohs(a.sin_port);
  const json scenario = {
      {"pops", json::array({{{"name", "p-steer"}, {"address", "127.0.0.1"}, {"udp_ports", {port}}, {"tcp_ports", {0}}}})},
      {"steering",
       {{"domain", "steer.test"},
        {"device_country", "FR"},
        {"pops", json::array({{{"address", "127.0.0.1"},
                               {"name", "p-steer"},
                               {"country", "DE"},
                               {"ports", {{std::to_string(port), {{"penalty_ms", 7}, {"load_penalty_ms", 3}}}}}}})}}}};
  std::ofstream(dir / "scenario.json") << scenario.dump();
  const std::string bin = std::string(ZAVO_BINARY_DIR) + "/bin/zavo-servicesim";
  tb::BackgroundProcess p({bin, "run", "--scenario", (dir / "scenario.json").string(), "--cert-dir",
                           (dir / "certs").string()},
                          (dir / "log").string());
  ASSERT_TRUE(tb::waitFor([&] { return p.log().find("\"ready\":true") != std::string::npos; },
                          std::chrono::seconds(30)))
      << p.log();

  // TXT status.steer.test, by hand.
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"status", "steer", "test"}) {
    q.push_back(static_cast<uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 16, 0, 1});
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(fd, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  pollfd pfd{fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  char buf[512];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  ASSERT_GT(n, static_cast<ssize_t>(q.size()));
  const std::string answer(buf, static_cast<size_t>(n));
  EXPECT_NE(answer.find("127.0.0.1 0 DE FR 7 "), std::string::npos);
  EXPECT_NE(answer.find(" 0 0 p-steer 3"), std::string::npos);
  EXPECT_EQ(p.stop(), 0) << p.log();
  fs::remove_all(dir);
}

}  // namespace
