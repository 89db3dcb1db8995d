// Discovery against fake PoPs and resolvers on addresses of a private network
// namespace (nothing can leave it: it has only its loopback).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zavo/testbed/netns.hpp>

#include "support/dns_fake.hpp"
#include "base/context.hpp"
#include "discovery/pop_discovery.hpp"
#include "zavolib/telemetry_api.h"
#include "discovery/zavo_dns.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_session.h"
#include "base/zavo_utils.h"

namespace {

using namespace zavo::zavolib;
namespace tb = zavo::testbed;

const char* P1 = "198.18.0.1";
const char* P2 = "198.18.0.2";
const char* P3 = "198.18.0.3";
const char* R1 = "198.18.0.53";
const char* R2 = "198.18.0.54";

uint32_t ip(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}
uint32_t host_order(const char* s) { return ntohl(ip(s)); }

std::string text(const sockaddr_storage& a) {
  char t[64];
  return get_ip_string(&a, t, sizeof t);
}

struct PopBehaviour {
  std::vector<const char*> better;  // A answers to the address query
  int not_ready_times = 0;          // first answers to the address query are NOT_READY
  std::string status;               // TXT answer to the status query ("" = silent)
};

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tb::haveRoot()) GTEST_SKIP() << tb::skipReason();
    ns_ = std::make_unique<tb::Netns>("disc");
    for (const char* a : {P1, P2, P3, R1, R2}) ns_->addAddress("lo", std::string(a) + "/32");
    auto names = DiscoveryNames::defaults();
    names.serviceResolvers = {R1, R2};
    names.fallbackPops = {P1, P2};
    setDiscoveryNames(names);
    hooks_.resolve = [this](const char* host, const char* port, std::vector<sockaddr_storage>& out) {
      resolved_.push_back(host);
      auto it = system_.find(host);
      if (it == system_.end()) return -2;  // EAI_NONAME
      for (const char* a : it->second) {
        sockaddr_storage ss{};
        convert_ipv4_to_sockaddr(ip(a), htons(static_cast<uint16_t>(atoi(port))), &ss);
        out.push_back(ss);
      }
      return 0;
    };
    hooks_.sleep = [this](int s) {
      sleeps_.push_back(s);
      return sleep_ok_;
    };
    ctx_.cbs.on_dns_pop_discovery = [](int method, int tit, const void*) {
      last_method = method;
      last_tit = tit;
    };
    // The telemetry hook gets its own record, never the host's list.
    ctx_.telemetry_cbs.on_dns_pop_discovery = [](int, int, const void* data) {
      last_sorted = *static_cast<const zavo_sorted_pops*>(data);
    };
    last_sorted = {};
    last_method = -1;
  }
  void TearDown() override {
    srv_.stop();
    setDiscoveryNames(DiscoveryNames::defaults());
  }

  // A PoP answering address queries (A) and status queries (TXT) on 443 and 53.
  void pop(const char* addr, PopBehaviour b, bool on_status_port = true, bool on_53 = true) {
    auto shared = std::make_shared<PopBehaviour>(std::move(b));
    auto h = [shared](const uint8_t* q, size_t n) {
      const uint16_t type = static_cast<uint16_t>((q[n - 4] << 8) | q[n - 3]);
      std::vector<std::vector<uint8_t>> rrs;
      if (type == DNS_RR_TYPE__A) {
        if (shared->not_ready_times > 0) {
          shared->not_ready_times--;
          rrs.push_back(dnsfake::rr_txt("NOT_READY"));
        } else {
          for (const char* a : shared->better) rrs.push_back(dnsfake::rr_a(host_order(a)));
        }
      } else if (!shared->status.empty()) {
        rrs.push_back(dnsfake::rr_txt(shared->status));
      } else {
        return std::vector<std::vector<uint8_t>>{};
      }
      return std::vector<std::vector<uint8_t>>{dnsfake::answer(q, n, rrs)};
    };
    ns_->enter([&] {
      if (on_status_port) {
        ASSERT_NE(srv_.add(h, addr, 443), 0);
      }
      if (on_53) {
        ASSERT_NE(srv_.add(h, addr, 53), 0);
      }
    });
  }

  int discover(connect_arg& args, list_candidate_pop& list) {
    srv_.start();
    int rc = 0;
    ns_->enter([&] { rc = pop_discover(&ctx_, &st_, &args, &list, hooks_); });
    return rc;
  }

  static inline int last_method = -1;
  static inline int last_tit = -1;
  static inline zavo_sorted_pops last_sorted{};
  std::unique_ptr<tb::Netns> ns_;
  dnsfake::Server srv_;
  context ctx_{};
  ConnectState st_{};
  DiscoveryHooks hooks_;
  std::map<std::string, std::vector<const char*>> system_;
  std::vector<std::string> resolved_;
  std::vector<int> sleeps_;
  bool sleep_ok_ = true;
};

TEST_F(Discovery, BestPopInThreeStepsSortedByCountryThenRtt) {
  system_["pops.discovery.zavo.net"] = {P1};
  pop(P1, {{P1, P2, P3}, 0, "198.18.0.1 0 US US 80 4"});
  pop(P2, {{}, 0, "198.18.0.2 0 US US 10 5"});
  pop(P3, {{}, 0, "198.18.0.3 0 DE US 0 6"});
  connect_arg args{};
  list_candidate_pop list{};
  ASSERT_EQ(discover(args, list), 0);
  ASSERT_EQ(list.num_ipv4, 3);
  EXPECT_EQ(text(list.ipv4[0].addr), P2);
  EXPECT_EQ(text(list.ipv4[1].addr), P1);
  EXPECT_EQ(text(list.ipv4[2].addr), P3);  // other country last despite the lowest penalty
  EXPECT_EQ(list.ipv4[0].same_country, 1);
  EXPECT_EQ(list.ipv4[2].same_country, 0);
  EXPECT_STREQ(list.ipv4[2].cc, "DE");
  EXPECT_EQ(list.ipv4[0].pop_worker, 5);
  EXPECT_GE(list.ipv4[0].rtt, 10u);
  EXPECT_NE(list.ipv4[0].local_port, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get_port_host_order(&list.ipv4[i].addr), 443);
  EXPECT_EQ(last_method, DEFAULT);
  ASSERT_EQ(last_sorted.count, 3u);
  EXPECT_EQ(text(last_sorted.pops[0].addr), P2);
  EXPECT_EQ(last_sorted.pops[0].rtt_ms, list.ipv4[0].rtt);
  EXPECT_EQ(std::string(last_sorted.pops[2].country_code, 2), "DE");
  EXPECT_EQ(args.dns_status_port, 443);  // written back
  EXPECT_EQ(st_.dns_resolving_ok, 1);
  EXPECT_EQ(st_.is_in_tcp_mode, 0);
}

TEST_F(Discovery, StatusFromAnotherAddressIsKeptButSortedLast) {
  system_["pops.discovery.zavo.net"] = {P1};
  pop(P1, {{P1, P2}, 0, "203.0.113.9 0 US US 0 4"});
  pop(P2, {{}, 0, "198.18.0.2 0 US US 50 5"});
  connect_arg args{};
  list_candidate_pop list{};
  ASSERT_EQ(discover(args, list), 0);
  ASSERT_EQ(list.num_ipv4, 2);
  EXPECT_EQ(text(list.ipv4[0].addr), P2);
  EXPECT_EQ(text(list.ipv4[1].addr), P1);
  EXPECT_EQ(list.ipv4[1].rtt, 0xFFFFFFFFu);
}

TEST_F(Discovery, NotReadyWaitsFiveSecondsAndRetries) {
  system_["pops.discovery.zavo.net"] = {P1};
  pop(P1, {{P1}, 1, "198.18.0.1 0 US US 0 4"});
  connect_arg args{};
  list_candidate_pop list{};
  ASSERT_EQ(discover(args, list), 0);
  EXPECT_EQ(sleeps_, std::vector<int>{5});
  ASSERT_EQ(list.num_ipv4, 1);
  EXPECT_EQ(resolved_.size(), 2u);  // step 1 ran again
}

TEST_F(Discovery, NotReadyUntilStopped) {
  system_["pops.discovery.zavo.net"] = {P1};
  pop(P1, {{P1}, 1000, ""});
  sleep_ok_ = false;
  connect_arg args{};
  list_candidate_pop list{};
  EXPECT_EQ(discover(args, list), -ERR_USER_INTERRUPTED);
  EXPECT_EQ(sleeps_, std::vector<int>{5});
}

TEST_F(Discovery, DeadSystemResolverSwitchesToServiceResolvers) {
  // No system answer; R1 is silent (nothing bound: refused), R2 answers on 53 only.
  pop(R2, {{P1}, 0, ""}, false, true);
  pop(P1, {{P1}, 0, "198.18.0.1 0 US US 0 4"});
  connect_arg args{};
  list_candidate_pop list{};
  ASSERT_EQ(discover(args, list), 0);
  ASSERT_EQ(list.num_ipv4, 1);
  EXPECT_EQ(text(list.ipv4[0].addr), P1);
  EXPECT_EQ(last_method, ZAVO);
}

TEST_F(Discovery, FallbackListOnlyWhenTheHostAllows) {
  pop(P1, {{P1}, 0, "198.18.0.1 0 US US 0 4"});
  pop(P2, {{}, 0, "198.18.0.2 0 US US 0 4"});
  ctx_.cbs.on_resolver_fallback = [](context*) { return 0; };
  connect_arg args{};
  list_candidate_pop list{};
  EXPECT_EQ(discover(args, list), -ERR_ADDR_INFO_FAIL);

  ctx_.cbs.on_resolver_fallback = [](context*) { return 1; };
  list = {};
  ns_->enter([&] { EXPECT_EQ(pop_discover(&ctx_, &st_, &args, &list, hooks_), 0); });
  EXPECT_GE(list.num_ipv4, 1);
  EXPECT_EQ(last_method, HARDCODED);

  // A static destination never falls back.
  connect_arg fixed{};
  strcpy(fixed.dest_ip, "pop.example.test");
  ns_->enter([&] { EXPECT_EQ(pop_discover(&ctx_, &st_, &fixed, &list, hooks_), -ERR_ADDR_INFO_FAIL); });
}

TEST_F(Discovery, CountryCodeQueriesTheInitialList) {
  system_["US.cc.pops.discovery.zavo.net"] = {P1, P2};
  pop(P1, {{}, 0, "198.18.0.1 0 US US 30 4"});
  pop(P2, {{}, 0, "198.18.0.2 0 US US 10 4"});
  connect_arg args{};
  strcpy(args.country_code, "US");
  list_candidate_pop list{};
  ASSERT_EQ(discover(args, list), 0);
  ASSERT_EQ(list.num_ipv4, 2);
  EXPECT_EQ(text(list.ipv4[0].addr), P2);
  EXPECT_EQ(text(list.ipv4[1].addr), P1);
}

TEST_F(Discovery, BlockedStatusPortSwitchesToTcpAndPort53) {
  system_["pops.discovery.zavo.net"] = {P1};
  pop(P1, {{P1}, 0, "198.18.0.1 0 US US 0 4"}, false, true);  // nothing on 443: refused
  connect_arg args{};
  list_candidate_pop list{};
  ASSERT_EQ(discover(args, list), 0);
  EXPECT_EQ(st_.is_in_tcp_mode, 1);
  ASSERT_EQ(list.num_ipv4, 1);
  EXPECT_EQ(text(list.ipv4[0].addr), P1);
}

TEST_F(Discovery, BothPortsBlockedIsBlockedPort) {
  system_["pops.discovery.zavo.net"] = {P1};
  pop(P1, {{P1}, 0, ""}, true, false);  // answers the address query only on 443, never a status
  ctx_.disable_tcp_connection = 1;
  connect_arg args{};
  list_candidate_pop list{};
  // The silent status port costs the 5 s status time-out once.
  EXPECT_EQ(discover(args, list), -ERR_BLOCKED_PORT);
  EXPECT_EQ(st_.is_in_tcp_mode, 0);
}

TEST_F(Discovery, SpecificDestinationsSkipSelection) {
  system_["198.18.0.3"] = {P3};
  system_["edge.name.discovery.zavo.net"] = {P2};
  connect_arg args{};
  strcpy(args.dest_ip, "198.18.0.3");
  args.dest_port = 8443;
  list_candidate_pop list{};
  ASSERT_EQ(discover(args, list), 0);
  ASSERT_EQ(list.num_ipv4, 1);
  EXPECT_EQ(text(list.ipv4[0].addr), P3);
  EXPECT_EQ(get_port_host_order(&list.ipv4[0].addr), 8443);
  EXPECT_EQ(last_method, MANUAL_IP);

  connect_arg byname{};
  strcpy(byname.dest_ip, "#edge");
  ns_->enter([&] { ASSERT_EQ(pop_discover(&ctx_, &st_, &byname, &list, hooks_), 0); });
  ASSERT_EQ(list.num_ipv4, 1);
  EXPECT_EQ(text(list.ipv4[0].addr), P2);
  EXPECT_EQ(last_method, MANUAL_NAME);
}

TEST_F(Discovery, SteeringResolvesPopNamesAtTheSegmentServers) {
  pop(R1, {{P2}, 0, ""}, true, false);
  srv_.start();
  hooks_.segmentDnsServers = [](std::vector<std::string>& out) {
    out = {R1};
    return 0;
  };
  sockaddr_storage out{};
  ns_->enter([&] {
    EXPECT_EQ(resolve_pop_address(&ctx_, &st_, 0, nullptr, "#!edge", &out, hooks_), 0);
    EXPECT_EQ(text(out), P2);
    EXPECT_EQ(resolve_pop_address(&ctx_, &st_, 0, nullptr, "2001:db8::7", &out, hooks_), 0);
    EXPECT_EQ(out.ss_family, AF_INET6);
    EXPECT_EQ(resolve_pop_address(&ctx_, &st_, 24, nullptr, "#edge", &out, hooks_), ERR_ADDR_RESOLVE);
    EXPECT_EQ(resolve_pop_address(&ctx_, &st_, 0, nullptr, "pop.example.test", &out, hooks_), ERR_ADDR_RESOLVE);
    hooks_.segmentDnsServers = [](std::vector<std::string>&) { return -ERR_BAD_STEERING_FILE; };
    EXPECT_EQ(resolve_pop_address(&ctx_, &st_, 0, nullptr, "#edge", &out, hooks_), -ERR_BAD_STEERING_FILE);
    EXPECT_FALSE(validate_address(&out));
  });
}

// The flat setter of discovery's last resorts: lists of numeric IPv4
// addresses; a bad entry changes neither list, NULL keeps a list.
TEST(DiscoveryFallbacks, FlatSetterReplacesKeepsOrRefusesTheLists) {
  using List = std::vector<std::string>;
  setDiscoveryNames(DiscoveryNames::defaults());
  const List defaultResolvers = discoveryNames().serviceResolvers;
  struct Case {
    const char* resolvers;
    const char* pops;
    int rc;
    List wantResolvers, wantPops;
  };
  const std::vector<Case> cases = {
      {"198.18.0.53, 198.18.0.54", "198.18.0.1", 0, {"198.18.0.53", "198.18.0.54"}, {"198.18.0.1"}},
      {nullptr, "198.18.0.2,198.18.0.3", 0, {"198.18.0.53", "198.18.0.54"}, {"198.18.0.2", "198.18.0.3"}},
      {"", nullptr, 0, {}, {"198.18.0.2", "198.18.0.3"}},
      {"198.18.0.9", "198.18.0.1,pop.example.test", -ERR_ARG, {}, {"198.18.0.2", "198.18.0.3"}},
      {"198.18.0.9,,198.18.0.8", "", -ERR_ARG, {}, {"198.18.0.2", "198.18.0.3"}},
      {"2001:db8::53", nullptr, -ERR_ARG, {}, {"198.18.0.2", "198.18.0.3"}},
      {"198.18.0.300", nullptr, -ERR_ARG, {}, {"198.18.0.2", "198.18.0.3"}},
      {" ", " ", 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.resolvers ? c.resolvers : "(null)") + " / " + (c.pops ? c.pops : "(null)"));
    EXPECT_EQ(zavo_set_discovery_fallbacks(c.resolvers, c.pops), c.rc);
    EXPECT_EQ(discoveryNames().serviceResolvers, c.wantResolvers);
    EXPECT_EQ(discoveryNames().fallbackPops, c.wantPops);
  }
  // The service's names stay as they were.
  EXPECT_EQ(discoveryNames().statusLabel, DiscoveryNames::defaults().statusLabel);
  ASSERT_NE(discoveryNames().byChar('@'), nullptr);
  setDiscoveryNames(DiscoveryNames::defaults());
  EXPECT_EQ(discoveryNames().serviceResolvers, defaultResolvers);
}

TEST(PopQuery, Names) {
  setDiscoveryNames(DiscoveryNames::defaults());
  struct Case {
    const char* dest;
    const char* cc;
    int rc;
    const char* address;
    const char* status;
    int best;
  };
  const std::vector<Case> cases = {
      {"", "", 0, "pops.discovery.zavo.net", "status.discovery.zavo.net", 1},
      {"", "fr", 0, "fr.cc.pops.discovery.zavo.net", "fr.status.discovery.zavo.net", 1},
      {"@", "", 0, "pops-staging.staging.discovery.zavo.net", "status.staging.discovery.zavo.net", 1},
      {"#", "", -ERR_ARG, "", "", 0},
      {"#!", "", -ERR_ARG, "", "", 0},
      {"#ams1", "fr", 0, "ams1.name.discovery.zavo.net", "", 0},
      {"#!ams1", "", 0, "ams1.name.debug.discovery.zavo.net", "", 0},
      {"10.0.0.7", "", 0, "10.0.0.7", "", 0},
  };
  connect_arg bad{};
  bad.dest_port = 70000;
  pop_query bq{};
  EXPECT_EQ(prepare_pop_query(&bad, &bq), -ERR_ARG);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    connect_arg a{};
    strcpy(a.dest_ip, c.dest);
    strcpy(a.country_code, c.cc);
    pop_query q{};
    ASSERT_EQ(prepare_pop_query(&a, &q), c.rc);
    if (c.rc != 0) continue;
    EXPECT_STREQ(q.pop_address_query, c.address);
    EXPECT_STREQ(q.pop_status_query, c.status);
    EXPECT_EQ(q.choose_best_pop, c.best);
    EXPECT_STREQ(q.port, "443");
  }
}

TEST(PopQuery, StatusStrings) {
  candidate_pop c{};
  EXPECT_FALSE(handle_status_str("1.2.3.4 0 US US", 15, "1.2.3.4", false, 5, "", &c));
  EXPECT_FALSE(handle_status_str("1.2.3.4 x US US 0", 17, "1.2.3.4", false, 5, "", &c));
  const std::string ten = "1.2.3.4 2 us FR 7 9 1 2 ams1 3";
  ASSERT_TRUE(handle_status_str(ten.data(), ten.size(), "1.2.3.4", false, 5, "US", &c));
  EXPECT_EQ(c.rtt, 15u);  // 5 + penalty 7 + PoP load penalty 3
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.pop_worker, 9);
  EXPECT_EQ(c.same_country, 1);  // the given cc, compared without case
  const std::string five = "1.2.3.4 0 DE DE 0";
  ASSERT_TRUE(handle_status_str(five.data(), five.size(), "1.2.3.4", false, 5, "", &c));
  EXPECT_EQ(c.pop_worker, -1);
  EXPECT_EQ(c.same_country, 1);  // no cc given: the PoP's view of the device
}

TEST(PopQuery, InsideTunnelAndStaticAddress) {
  EXPECT_TRUE(is_inside_tunnel(ip("10.1.2.1")));
  EXPECT_TRUE(is_inside_tunnel(ip("192.168.3.5")));
  EXPECT_TRUE(is_inside_tunnel(ip("172.16.0.2")));
  EXPECT_FALSE(is_inside_tunnel(ip("172.32.0.2")));
  EXPECT_FALSE(is_inside_tunnel(ip("10.1.2.3")));
  EXPECT_FALSE(is_inside_tunnel(ip("198.18.0.1")));
  EXPECT_EQ(is_static_ip_or_address_is_set(""), 0);
  EXPECT_EQ(is_static_ip_or_address_is_set("@"), 0);
  EXPECT_EQ(is_static_ip_or_address_is_set("#ams"), 1);
  EXPECT_EQ(is_static_ip_or_address_is_set("1.2.3.4"), 1);
  EXPECT_EQ(create_dns_servers_list("1.1.1.1, bad ,2001:db8::1"), "1.1.1.1,[2001:db8::1]");
}

}  // namespace
