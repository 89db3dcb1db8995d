// The engine in the relay lab, as root: real servers behind two interfaces,
// bound source addresses and interfaces, the fixed retry plan against silent
// servers, and the bind-unavailable policies.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "dns_builder.hpp"
#include "dns_relay/dns_query_processor.hpp"
#include "relay_lab.hpp"
#include "test_logger.hpp"

namespace dns_relay {
namespace {

using testing::RelayLab;
using testing::TestLogger;
using namespace std::chrono_literals;

// The engine inside the relay namespace: the loop runs on the thread that
// entered it, so every upstream socket belongs to that namespace.
struct RelayEngine {
  TestLogger log;
  boost::asio::io_context io;
  DnsQueryProcessor proc{io, log, {}, zavo::rt::LogLevel::debug};

  ~RelayEngine() { proc.shutdown(); }

  struct Reply {
    std::vector<std::vector<uint8_t>> answers;
  };
  std::shared_ptr<Reply> send(const std::vector<uint8_t>& q, bool tcp) {
    auto r = std::make_shared<Reply>();
    auto cb = [r](std::span<const uint8_t> a) { r->answers.emplace_back(a.begin(), a.end()); };
    if (tcp)
      proc.process_tcp_query(q, cb);
    else
      proc.process_udp_query(q, cb);
    return r;
  }
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(5ms);
    }
    return true;
  }
};

// A query with an EDNS(0) record offering 4096-byte UDP answers.
std::vector<uint8_t> ednsQuery(uint16_t id, const std::string& name, uint16_t type) {
  auto q = testing::makeQuery(id, name, type);
  q[11] = 1;  // ARCOUNT
  q.insert(q.end(), {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0});
  return q;
}

class RelayLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zavo::testbed::haveRoot()) GTEST_SKIP() << zavo::testbed::skipReason();
    lab = std::make_unique<RelayLab>();
  }
  std::unique_ptr<RelayLab> lab;
};

TEST_F(RelayLabTest, QueriesLeaveFromTheConfiguredAddressAndInterface) {
  lab->startCapture();
  lab->relay().enter([&] {
    RelayEngine e;
    DnsRelayConfig cfg;
    cfg.match_domain_suffixes = {RelayLab::kLanZone};
    cfg.match_servers = {{RelayLab::kUnbound, RelayLab::kRelayLan}};
    cfg.default_servers = {{RelayLab::kDnsmasq, RelayLab::kRelayTunnel}};
    e.proc.apply_config(cfg);
    // The LAN address's holder is known, for the device pin.
    ASSERT_TRUE(e.proc.match_servers()[0].bind_device.has_value());

    for (bool tcp : {false, true}) {
      auto tun = e.send(testing::makeQuery(tcp ? 11 : 10, std::string("www.") + RelayLab::kTunnelZone), tcp);
      auto host = e.send(testing::makeQuery(tcp ? 21 : 20, std::string("host.") + RelayLab::kLanZone), tcp);
      auto big = e.send(ednsQuery(tcp ? 31 : 30, std::string("big.") + RelayLab::kLanZone, 16), tcp);
      ASSERT_TRUE(e.runUntil([&] { return !tun->answers.empty() && !host->answers.empty() && !big->answers.empty(); },
                             10s))
          << (tcp ? "TCP" : "UDP") << "\n" << e.log.dump() << lab->logs();
      TestLogger quiet;
      DnsParser t(quiet), h(quiet);
      t.Parse(tun->answers[0]);
      h.Parse(host->answers[0]);
      ASSERT_EQ(t.answers.size(), 1u);
      EXPECT_EQ(t.answers[0].ipv4, "198.18.80.1");
      ASSERT_EQ(h.answers.size(), 1u);
      EXPECT_EQ(h.answers[0].ipv4, "198.18.81.1");
      EXPECT_GT(big->answers[0].size(), RelayLab::kBigTxtBytes) << (tcp ? "TCP" : "UDP");
      EXPECT_EQ(big->answers[0][2] & 0x02, 0) << "truncated";
    }
    const auto& st = e.proc.statistics();
    EXPECT_EQ(st.counters(DnsStatistics::UDP).match_queries, 2u);
    EXPECT_EQ(st.counters(DnsStatistics::UDP).default_queries, 1u);
    EXPECT_EQ(st.counters(DnsStatistics::TCP).successful_responses, 3u);
  });
  // On the wire: each veth carried only its own side's queries, from the
  // relay's address on that side, over UDP and TCP.
  zavo::testbed::waitFor([&] {
    const std::string t = lab->tunnelCapture(), l = lab->lanCapture();
    return t.find(std::string(RelayLab::kDnsmasq) + ".53: Flags [S]") != std::string::npos &&
           l.find(std::string(RelayLab::kUnbound) + ".53: Flags [S]") != std::string::npos;
  }, 5s);
  lab->stopCapture();
  const std::string tun = lab->tunnelCapture(), lan = lab->lanCapture();
  for (const auto& [cap, from, to, other] :
       {std::tuple{tun, RelayLab::kRelayTunnel, RelayLab::kDnsmasq, RelayLab::kUnbound},
        std::tuple{lan, RelayLab::kRelayLan, RelayLab::kUnbound, RelayLab::kDnsmasq}}) {
    EXPECT_NE(cap.find(std::string("IP ") + from), std::string::npos) << cap;
    EXPECT_NE(cap.find(std::string(to) + ".53: Flags [S]"), std::string::npos) << cap;  // TCP
    EXPECT_NE(cap.find(std::string(to) + ".53: "), std::string::npos) << cap;
    EXPECT_EQ(cap.find(other), std::string::npos) << cap;
  }
  // The servers saw the relay's address on their own side of each link.
  const std::string dnsmasq = lab->dnsmasqLog();
  EXPECT_NE(dnsmasq.find(std::string("from ") + RelayLab::kRelayTunnel), std::string::npos) << dnsmasq;
  const std::string unbound = lab->unboundLog();
  EXPECT_NE(unbound.find(std::string(RelayLab::kRelayLan) + " host.lan.test. A IN"), std::string::npos) << unbound;
  EXPECT_EQ(unbound.find(RelayLab::kRelayTunnel), std::string::npos);
}

TEST_F(RelayLabTest, TheDevicePinOverridesTheRoute) {
  // kShared is routed through the tunnel side first: only the pin to the
  // interface holding the LAN address sends these queries out the LAN side.
  lab->relay().enter([&] {
    RelayEngine e;
    DnsRelayConfig cfg;
    cfg.default_servers = {{RelayLab::kShared, RelayLab::kRelayLan}};
    e.proc.apply_config(cfg);
    auto u = e.send(testing::makeQuery(1, "pin.example"), false);
    auto t = e.send(testing::makeQuery(2, "pin.example"), true);
    ASSERT_TRUE(e.runUntil([&] { return !u->answers.empty() && !t->answers.empty(); }, 10s)) << e.log.dump();
  });
  const auto lan = lab->lanArrivals();
  ASSERT_EQ(lan.size(), 2u) << lab->logs();
  for (const auto& a : lan) EXPECT_EQ(a.source, RelayLab::kRelayLan);
  EXPECT_TRUE(lab->tunnelArrivals().empty());
}

TEST_F(RelayLabTest, SilentServersGetTheFixedPlan) {
  const auto started = std::chrono::steady_clock::now();
  lab->relay().enter([&] {
    RelayEngine e;
    DnsRelayConfig cfg;
    cfg.default_servers = {{RelayLab::kTunnelUpstream, RelayLab::kRelayTunnel},
                           {RelayLab::kLanUpstream, RelayLab::kRelayLan}};
    e.proc.apply_config(cfg);
    auto r = e.send(testing::makeQuery(0x5EED, "never.example"), false);
    e.io.run_for(12s);  // the plan lasts 10 s; the loop ends once it is over
    EXPECT_TRUE(r->answers.empty());
    EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::UDP).timed_out_queries, 1u);
    EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::UDP).retry_timeouts, 7u);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
  // Attempts: s0, s1, s1, both, both.
  std::vector<std::pair<double, char>> arrivals;
  for (const auto& a : lab->tunnelArrivals()) arrivals.emplace_back(a.ms, '0');
  for (const auto& a : lab->lanArrivals()) arrivals.emplace_back(a.ms, '1');
  std::sort(arrivals.begin(), arrivals.end());
  ASSERT_EQ(arrivals.size(), 7u) << lab->logs();
  std::string order;
  for (const auto& [ms, s] : arrivals) order += s;
  EXPECT_TRUE(order == "0110101" || order == "0111001" || order == "0110110" || order == "0111010") << order;
  // Attempt starts: arrivals 0, 1, 2, 3 and 5 (the two of an attempt come together).
  const double starts[] = {arrivals[0].first, arrivals[1].first, arrivals[2].first, arrivals[3].first,
                           arrivals[5].first};
  const double gaps[] = {1000, 1000, 2000, 4000};
  for (int i = 0; i < 4; ++i) EXPECT_GE(starts[i + 1] - starts[i], gaps[i] - 5) << "gap " << i;
  EXPECT_LT(arrivals[4].first - arrivals[3].first, 500);
  EXPECT_LT(arrivals[6].first - arrivals[5].first, 500);
}

TEST_F(RelayLabTest, ASilencedServerIsLeftForTheNextOneAfterItsAttempt) {
  // dnsmasq's side drops all DNS: the first attempt (1 s) goes unanswered,
  // the second goes to unbound on the LAN side, over UDP and TCP alike.
  lab->silenceTunnelSide();
  lab->relay().enter([&] {
    RelayEngine e;
    DnsRelayConfig cfg;
    cfg.default_servers = {{RelayLab::kDnsmasq, RelayLab::kRelayTunnel}, {RelayLab::kUnbound, RelayLab::kRelayLan}};
    e.proc.apply_config(cfg);
    const auto start = std::chrono::steady_clock::now();
    auto u = e.send(testing::makeQuery(1, std::string("host.") + RelayLab::kLanZone), false);
    auto t = e.send(testing::makeQuery(2, std::string("host.") + RelayLab::kLanZone), true);
    ASSERT_TRUE(e.runUntil([&] { return !u->answers.empty() && !t->answers.empty(); }, 10s)) << e.log.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    const auto& udp = e.proc.statistics().counters(DnsStatistics::UDP);
    EXPECT_EQ(udp.retry_timeouts, 1u);
    EXPECT_EQ(udp.servers.at(RelayLab::kUnbound).successful_responses, 1u);
    EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::TCP).servers.at(RelayLab::kUnbound).retries, 1u);
  });
  EXPECT_EQ(lab->dnsmasqLog().find("query["), std::string::npos);
}

TEST_F(RelayLabTest, UnavailableBindAddressUnderBothPolicies) {
  lab->relay().enter([&] {
    for (auto policy : {BindUnavailablePolicy::fail, BindUnavailablePolicy::retry_with_wildcard}) {
      RelayEngine e;
      DnsRelayConfig cfg;
      cfg.default_servers = {{RelayLab::kTunnelUpstream, RelayLab::kNotHere}};
      cfg.bind_unavailable_policy = policy;
      e.proc.apply_config(cfg);
      auto r = e.send(testing::makeQuery(policy == BindUnavailablePolicy::fail ? 1 : 2, "bind.example"), false);
      if (policy == BindUnavailablePolicy::fail) {
        EXPECT_TRUE(e.log.has("Failed to bind upstream socket to 198.18.74.1", zavo::rt::LogLevel::error));
        EXPECT_TRUE(r->answers.empty());
      } else {
        EXPECT_TRUE(e.log.has("retrying wildcard bind", zavo::rt::LogLevel::warning));
        ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); }, 10s)) << e.log.dump();
      }
    }
  });
  const auto arrivals = lab->tunnelArrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].id, 2);
  EXPECT_EQ(arrivals[0].source, RelayLab::kRelayTunnel);  // the kernel's choice for that route
}

// The query tool through the facade, from the relay namespace: dnsmasq's and
// unbound's answers over UDP and TCP, each sent from the bound address; a
// silent side times out with its code as the exit status.
TEST_F(RelayLabTest, QueryToolGetsDnsmasqAndUnboundAnswers) {
  const std::string tool = std::string(ZAVO_BINARY_DIR) + "/bin/dnsrelay-query";
  const std::string dnsmasq = std::string(RelayLab::kDnsmasq) + "," + RelayLab::kRelayTunnel;
  const std::string unbound = std::string(RelayLab::kUnbound) + "," + RelayLab::kRelayLan;
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--server", dnsmasq, "www.tun.test"}, "A www.tun.test 0 198.18.80.1"},
      {{"--tcp", "--server", dnsmasq, "www.tun.test"}, "A www.tun.test 0 198.18.80.1"},
      {{"--server", unbound, "host.lan.test"}, "A host.lan.test 60 198.18.81.1"},
      {{"--tcp", "--server", unbound, "host.lan.test"}, "A host.lan.test 60 198.18.81.1"},
      // By suffix: the match server answers names under lan.test.
      {{"--server", dnsmasq, "--match-server", unbound, "--match-suffix", "lan.test", "host.lan.test"},
       "A host.lan.test 60 198.18.81.1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = lab->relay().run(argv);
    SCOPED_TRACE(r.output);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find(c.expected), std::string::npos);
  }
  // Unbound's big TXT answer whole over TCP.
  const auto big = lab->relay().run({tool, "--tcp", "--type", "TXT", "--server", unbound, "big.lan.test"});
  EXPECT_EQ(big.exitCode, 0) << big.output;
  const auto pos = big.output.find("answer ");
  ASSERT_NE(pos, std::string::npos) << big.output;
  EXPECT_GE(std::stoul(big.output.substr(pos + 7)), RelayLab::kBigTxtBytes);

  lab->silenceLanSide();
  const auto silent =
      lab->relay().run({tool, "--timeout", "200", "--retries", "0", "--server", unbound, "host.lan.test"});
  EXPECT_EQ(silent.exitCode, 3) << silent.output;
  EXPECT_NE(silent.output.find("error -3 DNS query timed out"), std::string::npos) << silent.output;
}

}  // namespace
}  // namespace dns_relay
