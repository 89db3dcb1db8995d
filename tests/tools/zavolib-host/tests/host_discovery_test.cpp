// The test host with an empty destination: discovery through the client
// namespace's resolver (dnsmasq on its loopback), the simulator's three PoPs
// in their own namespaces answering with 10, 30 and 80 ms delays, and the
// session to the nearest PoP of the device's country carrying a ping through
// the host's TUN device. The service resolvers and fallback PoPs are emptied
// by the host (it only uses the ones given on its command line).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <zavo/servicesim/discovery_responder.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/topology.hpp>

using namespace zavo::testbed;
using namespace zavo::servicesim;
using nlohmann::json;

namespace {

constexpr int kPops = 3;

class HostDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveRoot()) GTEST_SKIP() << skipReason();
    TopologyOptions to;
    to.pops = kPops;
    topo_ = std::make_unique<Topology>(to);
    // PoP 0: DE 10 ms, PoP 1: US 30 ms, PoP 2: US 80 ms; the device is in the US.
    const int delays[kPops] = {10, 30, 80};
    const char* countries[kPops] = {"DE", "US", "US"};
    Scenario sc;
    sc.pops.clear();
    DiscoverySpec ds;
    ds.deviceCountry = "US";
    for (int i = 0; i < kPops; ++i) {
      addr_.push_back(topo_->clientLink(i).b().ipv4);
      PopSpec p;
      p.name = "pop" + std::to_string(i);
      p.id = static_cast<uint32_t>(100 + i);
      p.address = addr_.back();
      p.netns = topo_->pop(i).name();
      p.udpPorts = {443, 1337, 53};
      p.tcpPorts = {443};
      p.poolV4 = Topology::poolIpv4(i, 0) + "/24";
      p.tunName = "zsim" + std::to_string(i);
      sc.pops.push_back(p);
      DiscoveryPop d;
      d.address = p.address;
      d.name = p.name;
      d.country = countries[i];
      d.delayMs = delays[i];
      ds.pops.push_back(d);
    }
    SimulatorOptions o;
    o.scenario = sc;
    counters_ = attachDiscovery(o, ds);
    sim_ = std::make_unique<Simulator>(o);
    sim_->start();
    startResolver();
  }

  void TearDown() override {
    if (sim_) sim_->stop();
    std::error_code ec;
    if (!netnsEtc_.empty()) std::filesystem::remove_all(netnsEtc_, ec);
  }

  // The client namespace's system resolver: dnsmasq on its loopback, named
  // in a resolv.conf that `ip netns exec` puts in place for this namespace only.
  void startResolver() {
    const auto hosts = topo_->dir() / "discovery.hosts";
    std::ofstream f(hosts);
    for (const auto& a : addr_) f << a << " pops.discovery.zavo.net\n";
    // What the network's resolver knows of PoP 2 by its PoP name and by a host name.
    f << addr_[2] << " pop2.name.discovery.zavo.net edge2.pops.test\n";
    f.close();
    dnsmasq_ = topo_->client().spawn(
        {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
         "--listen-address=127.0.0.1", "--port=53", "--user=root", "--addn-hosts=" + hosts.string(),
         "--pid-file=" + (topo_->dir() / "disc-dnsmasq.pid").string(), "--log-facility=-"},
        (topo_->dir() / "disc-dnsmasq.log").string());
    ASSERT_TRUE(waitFor([&] {
      return topo_->client().run({"ss", "-lun"}).output.find("127.0.0.1:53 ") != std::string::npos;
    })) << dnsmasq_.log();
    netnsEtc_ = std::filesystem::path("/etc/netns") / topo_->client().name();
    std::filesystem::create_directories(netnsEtc_);
    std::ofstream r(netnsEtc_ / "resolv.conf");
    r << "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n";
  }

  // The corporate server's address on PoP i's link, routed into the tunnel.
  std::string corp(int i) const { return topo_->corpLink(i).b().ipv4; }

  BackgroundProcess host(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{ZAVOLIB_HOST, "--pin", sim_->rootPin(), "--tun", "ztun0", "--log"};
    for (int i = 0; i < kPops; ++i) argv.insert(argv.end(), {"--route", corp(i) + "/32"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return topo_->client().spawn(argv, (topo_->dir() / "host.log").string());
  }

  json session() {
    json s = sim_->control({{"cmd", "sessions"}})["sessions"];
    return s.empty() ? json() : s.back();
  }

  std::unique_ptr<Topology> topo_;
  std::vector<std::string> addr_;
  std::unique_ptr<Simulator> sim_;
  std::shared_ptr<DiscoveryCounters> counters_;
  BackgroundProcess dnsmasq_;
  std::filesystem::path netnsEtc_;
};

bool connected(BackgroundProcess& h) {
  return waitFor([&] { return h.log().find("sessions=1") != std::string::npos; }, std::chrono::seconds(40));
}

size_t openSessions(const json& sessions) {
  size_t n = 0;
  for (const auto& s : sessions) n += s["open"].get<bool>() ? 1 : 0;
  return n;
}

}  // namespace

TEST_F(HostDiscovery, EmptyDestinationConnectsToTheNearestPopOfTheCountryAndCarriesPing) {
  auto h = host();
  ASSERT_TRUE(connected(h)) << h.log();
  const json s = session();
  EXPECT_EQ(s["pop"], "pop1") << s.dump();
  EXPECT_EQ(s["transport"], "dtls");
  EXPECT_GE(counters_->statusQueries.load(), 3u);
  auto ping = topo_->client().run({"ping", "-c", "3", "-i", "0.2", "-W", "3", corp(1)});
  EXPECT_EQ(ping.exitCode, 0) << ping.output << h.log();
  EXPECT_GE(session()["data_to_tun"].get<int>(), 3);
  EXPECT_EQ(h.stop(), 0) << h.log();
}

TEST_F(HostDiscovery, UdpBlockedGivesTheBlockedPortErrorThenATlsSession) {
  const auto& c = topo_->client();
  c.runChecked({"nft", "add", "table", "inet", "zt"});
  c.runChecked({"nft", "add", "chain", "inet", "zt", "out", "{ type filter hook output priority 0 ; }"});
  c.runChecked({"nft", "add", "rule", "inet", "zt", "out", "udp", "dport", "{ 443, 1337 }", "drop"});
  auto h = host();
  ASSERT_TRUE(connected(h)) << h.log();
  EXPECT_NE(h.log().find("Could not resolve, error=ERR_BLOCKED_PORT"), std::string::npos) << h.log();
  const json s = session();
  EXPECT_EQ(s["transport"], "tls") << s.dump();
  EXPECT_EQ(s["pop"], "pop1") << s.dump();
  auto ping = c.run({"ping", "-c", "3", "-i", "0.2", "-W", "3", corp(1)});
  EXPECT_EQ(ping.exitCode, 0) << ping.output << h.log();
  EXPECT_EQ(h.stop(), 0) << h.log();
}

TEST_F(HostDiscovery, PopNameAndHostNameDestinationsReachThatPop) {
  for (const std::string dest : {"#pop2", "edge2.pops.test"}) {
    SCOPED_TRACE(dest);
    auto h = host({"--pop", dest});
    ASSERT_TRUE(connected(h)) << h.log();
    const json s = session();
    EXPECT_EQ(s["pop"], "pop2") << s.dump();
    EXPECT_EQ(s["transport"], "dtls");
    EXPECT_EQ(h.stop(), 0) << h.log();
    ASSERT_TRUE(waitFor([&] { return openSessions(sim_->control({{"cmd", "sessions"}})["sessions"]) == 0; }));
  }
}
