// The library's discovery and worker probes against the simulator's PoPs, each
// in its own namespace of the testbed, with dnsmasq as the client network's
// resolver. Nothing leaves the namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <zavo/servicesim/discovery_responder.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>
#include <zavo/testbed/topology.hpp>

#include "session/connect_strategy.hpp"
#include "discovery/pop_discovery.hpp"
#include "discovery/zavo_ares.hpp"
#include "discovery/zavo_dns.h"
#include "discovery/zavo_dtls_query.h"
#include "zavolib/zavo_errors.h"
#include "base/zavo_utils.h"

namespace {

using namespace zavo::servicesim;
namespace tb = zavo::testbed;
namespace zl = zavo::zavolib;

std::string text(const sockaddr_storage& a) {
  char t[64];
  return get_ip_string(&a, t, sizeof t);
}

class DiscoverySim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tb::haveRoot()) GTEST_SKIP() << tb::skipReason();
    tb::TopologyOptions to;
    to.pops = 3;
    topo_ = std::make_unique<tb::Topology>(to);
    for (int i = 0; i < 3; ++i) addr_.push_back(topo_->clientLink(i).b().ipv4);
  }
  void TearDown() override {
    if (sim_) sim_->stop();
    zl::setDiscoveryNames(zl::DiscoveryNames::defaults());
  }

  // PoP 0: US 80 ms, PoP 1: US 30 ms, PoP 2: DE 10 ms.
  void startSimulator(int notReady = 0) {
    Scenario sc;
    sc.pops.clear();
    DiscoverySpec ds;
    ds.notReadyAnswers = notReady;
    const int delays[3] = {80, 30, 10};
    const char* countries[3] = {"US", "US", "DE"};
    for (int i = 0; i < 3; ++i) {
      PopSpec p;
      p.name = "pop" + std::to_string(i);
      p.id = static_cast<uint32_t>(100 + i);
      p.address = addr_[i];
      p.netns = topo_->pop(i).name();
      p.udpPorts = {443, 1337, 53};
      p.tcpPorts = {443};
      p.poolV4 = tb::Topology::poolIpv4(i, 0) + "/24";
      sc.pops.push_back(p);
      DiscoveryPop d;
      d.address = addr_[i];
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
  }

  // dnsmasq on the client's loopback answering the discovery name with the PoPs.
  void startDnsmasq() {
    hosts_ = topo_->dir() / "discovery.hosts";
    std::ofstream f(hosts_);
    for (const auto& a : addr_) f << a << " pops.discovery.zavo.net\n";
    f.close();
    dnsmasq_ = topo_->client().spawn(
        {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
         "--listen-address=127.0.0.1", "--port=5353", "--user=root", "--addn-hosts=" + hosts_.string(),
         "--pid-file=" + (topo_->dir() / "disc-dnsmasq.pid").string(), "--log-facility=-"},
        (topo_->dir() / "disc-dnsmasq.log").string());
    ASSERT_TRUE(tb::waitFor([&] {
      return topo_->client().run({"ss", "-lun"}).output.find("127.0.0.1:5353") != std::string::npos;
    })) << dnsmasq_.log();
  }

  // The client network's resolver (dnsmasq, or a dead one).
  zl::DiscoveryHooks hooks(std::string resolver) {
    zl::DiscoveryHooks h;
    h.resolve = [resolver](const char* host, const char* port, std::vector<sockaddr_storage>& out) {
      zavo_dns_init();
      zl::ZavoDns dns(false, 500, 1);
      std::vector<sockaddr_storage> got;
      if (dns.runQuery(resolver.c_str(), 0, host, AF_INET, got) != 0) return -2;
      for (auto& a : got) {
        set_port_network_order(htons(static_cast<uint16_t>(atoi(port))), &a);
        out.push_back(a);
      }
      return 0;
    };
    h.sleep = [this](int s) {
      sleeps_.push_back(s);
      return true;
    };
    return h;
  }

  std::unique_ptr<tb::Topology> topo_;
  std::vector<std::string> addr_;
  std::unique_ptr<Simulator> sim_;
  std::shared_ptr<DiscoveryCounters> counters_;
  std::filesystem::path hosts_;
  tb::BackgroundProcess dnsmasq_;
  std::vector<int> sleeps_;
};

TEST_F(DiscoverySim, NearestPopOfTheRightCountryComesFirst) {
  startSimulator();
  startDnsmasq();
  context ctx{};
  zl::ConnectState st{};
  connect_arg args{};
  list_candidate_pop list{};
  int rc = 0;
  auto h = hooks("127.0.0.1:5353");
  topo_->client().enter([&] { rc = pop_discover(&ctx, &st, &args, &list, h); });
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(list.num_ipv4, 3);
  EXPECT_EQ(text(list.ipv4[0].addr), addr_[1]);  // US, 30 ms
  EXPECT_EQ(text(list.ipv4[1].addr), addr_[0]);  // US, 80 ms
  EXPECT_EQ(text(list.ipv4[2].addr), addr_[2]);  // DE, nearest but another country
  EXPECT_GE(list.ipv4[0].rtt, 30u);
  EXPECT_GE(list.ipv4[1].rtt, 80u);
  EXPECT_LT(list.ipv4[0].rtt, list.ipv4[1].rtt);
  // The worker in the status answer follows the status query's source port.
  EXPECT_EQ(list.ipv4[0].pop_worker, list.ipv4[0].local_port % 4);
  EXPECT_GE(counters_->statusQueries.load(), 3u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(DiscoverySim, NotReadyWaitsAndRetries) {
  startSimulator(1);
  startDnsmasq();
  context ctx{};
  zl::ConnectState st{};
  connect_arg args{};
  list_candidate_pop list{};
  int rc = 0;
  auto h = hooks("127.0.0.1:5353");
  topo_->client().enter([&] { rc = pop_discover(&ctx, &st, &args, &list, h); });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(sleeps_, std::vector<int>{5});
  EXPECT_GE(counters_->notReady.load(), 1u);
  EXPECT_EQ(list.num_ipv4, 3);
}

TEST_F(DiscoverySim, DeadResolverSwitchesToServiceResolvers) {
  startSimulator();
  auto names = zl::DiscoveryNames::defaults();
  names.serviceResolvers = {addr_[1]};  // the PoPs answer the address query on 53 too
  zl::setDiscoveryNames(names);
  context ctx{};
  zl::ConnectState st{};
  connect_arg args{};
  list_candidate_pop list{};
  int rc = 0;
  auto h = hooks("127.0.0.1:5399");  // nothing listens there
  topo_->client().enter([&] { rc = pop_discover(&ctx, &st, &args, &list, h); });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(st.dns_resolving_ok, 1);
  ASSERT_EQ(list.num_ipv4, 3);
  EXPECT_EQ(text(list.ipv4[0].addr), addr_[1]);
}

TEST_F(DiscoverySim, WorkerProbesFollowTheSourcePort) {
  startSimulator();
  sockaddr_storage pop{};
  ip_string_to_sockaddr(&pop, addr_[1].c_str(), AF_INET);
  set_port_network_order(htons(443), &pop);
  std::vector<sockaddr_storage> targets(30, pop);
  struct Seen {
    int answered = 0, matching = 0;
  } seen;
  int rc = 0;
  topo_->client().enter([&] {
    rc = zavo_dtls_query(
        targets.data(), 30, 4,
        [](int, const sockaddr_storage*, int, const hello_verify_answer* a, int answered, void* user, int fd) {
          auto* s = static_cast<Seen*>(user);
          if (!answered || a == nullptr) return;
          s->answered++;
          sockaddr_storage local{};
          socklen_t l = sizeof local;
          getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l);
          if (a->thread_id == get_port_host_order(&local) % 4 && a->has_load) s->matching++;
        },
        true, &seen, 1, 2);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seen.answered, 30);
  EXPECT_EQ(seen.matching, 30);
}

TEST_F(DiscoverySim, WorkerSearchFindsThePortOfTheWantedWorker) {
  startSimulator();
  context ctx{};
  zl::ConnectionStrategyState st{};
  zl::ConnectEnv env;
  env.ctx = &ctx;
  env.st = &st;
  connect_arg args{};
  pop_query q{};
  ASSERT_EQ(prepare_pop_query(&args, &q), 0);  // probes go to the status port, 443
  sockaddr_storage pop{};
  ip_string_to_sockaddr(&pop, addr_[0].c_str(), AF_INET);
  for (int worker : {0, 2, 3}) {
    uint16_t port = 0;
    int rc = 0;
    topo_->client().enter([&] { rc = zl::search_worker_by_id(env, pop, worker, &port); });
    ASSERT_EQ(rc, 0) << worker;
    EXPECT_EQ(port % 4, worker);
  }
  uint16_t port = 0;
  int rc = 0;
  topo_->client().enter([&] { rc = zl::search_worker_by_id(env, pop, 9, &port); });  // no such worker
  EXPECT_EQ(rc, -ERR_FRMT_FAILED_PUNCHING_WORKER_ID);
}

}  // namespace
