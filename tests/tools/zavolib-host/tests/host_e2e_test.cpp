// The test host in the testbed: a session from the client namespace to the
// simulator's PoP in its own namespace, with a real TUN device; ping and
// iperf3 (TCP and UDP) reach the corporate namespace through the tunnel,
// also over TLS when nftables drops the client's UDP.
#include <gtest/gtest.h>

#include <string>

#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/topology.hpp>

using namespace zavo::testbed;
using nlohmann::json;

namespace {

struct Bed {
  Topology topo;
  std::unique_ptr<zavo::servicesim::Simulator> sim;
  std::string popAddr;
  explicit Bed(TopologyOptions o) : topo(o) {
    zavo::servicesim::SimulatorOptions so;
    auto& pop = so.scenario.pops[0];
    pop.address = topo.clientLink(0).b().ipv4;
    pop.netns = topo.pop(0).name();
    pop.udpPorts = {443};
    pop.tcpPorts = {443};
    pop.poolV4 = "198.19.0.0/24";
    pop.tunName = "zsim0";
    popAddr = pop.address;
    sim = std::make_unique<zavo::servicesim::Simulator>(so);
    sim->start();
  }
  BackgroundProcess host(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{ZAVOLIB_HOST, "--pop", popAddr, "--port", "443", "--pin", sim->rootPin(),
                                  "--tun", "ztun0", "--route", topo.corpIpv4() + "/32"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return topo.client().spawn(argv, (topo.dir() / "host.log").string());
  }
  json session() {
    json s = sim->control({{"cmd", "sessions"}})["sessions"];
    return s.empty() ? json() : s.back();
  }
};

bool connected(BackgroundProcess& h, int sessions = 1) {
  return waitFor([&] { return h.log().find("sessions=" + std::to_string(sessions)) != std::string::npos; },
                 std::chrono::seconds(30));
}

}  // namespace

TEST(ZavolibHost, DtlsTunnelCarriesPingAndIperf3) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  TopologyOptions o;
  o.iperf3 = true;
  Bed bed(o);
  auto h = bed.host();
  ASSERT_TRUE(connected(h)) << h.log();
  EXPECT_EQ(bed.session()["transport"], "dtls");
  auto ping = bed.topo.client().run({"ping", "-c", "3", "-i", "0.2", "-W", "3", bed.topo.corpIpv4()});
  EXPECT_EQ(ping.exitCode, 0) << ping.output << h.log();
  auto tcp = bed.topo.client().run({"iperf3", "-c", bed.topo.corpIpv4(), "-t", "1"}, std::chrono::seconds(20));
  EXPECT_EQ(tcp.exitCode, 0) << tcp.output;
  auto udp = bed.topo.client().run({"iperf3", "-u", "-b", "10M", "-c", bed.topo.corpIpv4(), "-t", "1"},
                                   std::chrono::seconds(20));
  EXPECT_EQ(udp.exitCode, 0) << udp.output;
  EXPECT_GE(bed.session()["data_to_tun"].get<int>(), 3);
  EXPECT_EQ(h.stop(), 0) << h.log();
  EXPECT_NE(h.log().find("finished err=-11"), std::string::npos) << h.log();
}

TEST(ZavolibHost, UdpDroppedFallsBackToTlsAndTrafficFlows) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  Bed bed(TopologyOptions{});
  const auto& c = bed.topo.client();
  c.runChecked({"nft", "add", "table", "inet", "zt"});
  c.runChecked({"nft", "add", "chain", "inet", "zt", "out", "{ type filter hook output priority 0 ; }"});
  c.runChecked({"nft", "add", "rule", "inet", "zt", "out", "udp", "dport", "443", "drop"});
  auto h = bed.host();
  ASSERT_TRUE(connected(h)) << h.log();
  EXPECT_EQ(bed.session()["transport"], "tls");
  auto ping = c.run({"ping", "-c", "3", "-i", "0.2", "-W", "3", bed.topo.corpIpv4()});
  EXPECT_EQ(ping.exitCode, 0) << ping.output << h.log();
}

TEST(ZavolibHost, MutedPopIsReplacedByANewSessionAndTrafficFlowsAgain) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  Bed bed(TopologyOptions{});
  auto h = bed.host();
  ASSERT_TRUE(connected(h)) << h.log();
  ASSERT_TRUE(bed.sim->control({{"cmd", "mute"}})["ok"]);
  ASSERT_TRUE(connected(h, 2)) << h.log();
  EXPECT_NE(h.log().find("disconnected err=-15 reconnect=1"), std::string::npos) << h.log();
  auto ping = bed.topo.client().run({"ping", "-c", "2", "-i", "0.2", "-W", "3", bed.topo.corpIpv4()});
  EXPECT_EQ(ping.exitCode, 0) << ping.output << h.log();
}
