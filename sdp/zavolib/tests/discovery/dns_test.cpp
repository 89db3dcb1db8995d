#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/dns_fake.hpp"
#include "discovery/pop_services.h"
#include "discovery/zavo_ares.hpp"
#include "discovery/zavo_dns.h"
#include "zavolib/zavo_errors.h"
#include "base/zavo_utils.h"
#include <algorithm>

namespace {

std::vector<uint8_t> query(const char* name, uint16_t id, uint16_t type) {
  std::vector<uint8_t> b(512);
  uint8_t* e = create_dns_request_packet(b.data(), b.size(), name, id, type, true);
  b.resize(static_cast<size_t>(e - b.data()));
  return b;
}

TEST(DnsBuilder, LayoutOfRequest) {
  const auto q = query("st.pops.example", 0xBEEF, DNS_RR_TYPE__TXT);
  const std::vector<uint8_t> want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 's', 't', 4, 'p', 'o',
                                     'p',  's',  7,    'e',  'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 16, 0, 1};
  EXPECT_EQ(q, want);
  uint8_t small[30];
  EXPECT_EQ(create_dns_request_packet(small, sizeof small, "st.pops.example", 1, 1, true), nullptr);
  uint8_t buf[512];
  EXPECT_EQ(create_dns_request_packet(buf, sizeof buf, "a..b", 1, 1, true), nullptr);
  EXPECT_EQ(create_dns_request_packet(buf, sizeof buf, std::string(64, 'x').c_str(), 1, 1, true), nullptr);
}

// Parser table: each case is a full response built from a query.
struct ParseCase {
  const char* what;
  std::vector<std::vector<uint8_t>> rrs;
  uint8_t rcode;
  int want_rc;
  int want_count;
};

std::vector<uint8_t> cname_rr(std::vector<uint8_t> rdata) {
  std::vector<uint8_t> r = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60};
  r.push_back(static_cast<uint8_t>(rdata.size() >> 8));
  r.push_back(static_cast<uint8_t>(rdata.size()));
  r.insert(r.end(), rdata.begin(), rdata.end());
  return r;
}

TEST(DnsParser, Table) {
  std::vector<uint8_t> aaaa = {0xC0, 0x0C, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16};
  aaaa.resize(aaaa.size() + 16, 0x20);
  std::vector<uint8_t> txt_overrun = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, 0, 4, 9, 'a', 'b', 'c'};
  std::vector<uint8_t> txt_empty = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, 0, 0};
  std::vector<uint8_t> rdlen_overrun = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 40, 1, 2, 3, 4};
  std::vector<uint8_t> a_bad_len = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 1, 2, 3};
  const std::vector<ParseCase> cases = {
      {"one A", {dnsfake::rr_a(0x0A000001)}, 0, 0, 1},
      {"A and TXT", {dnsfake::rr_a(0x0A000001), dnsfake::rr_txt("OK")}, 0, 0, 2},
      {"no answers", {}, 0, 0, 0},
      {"AAAA among answers fails the whole response", {dnsfake::rr_a(0x0A000001), aaaa}, 0, -ERR_UNKNOWN, 0},
      {"TXT length overrun", {txt_overrun}, 0, -ERR_UNKNOWN, 0},
      {"TXT empty rdata", {txt_empty}, 0, -ERR_UNKNOWN, 0},
      {"rdlength past the end", {rdlen_overrun}, 0, 0, 0},
      {"A with 3 bytes", {a_bad_len}, 0, -ERR_UNKNOWN, 0},
      {"CNAME pointing back to the question", {cname_rr({3, 'w', 'w', 'w', 0xC0, 0x0C})}, 0, 0, 1},
      {"CNAME with a forward pointer", {cname_rr({3, 'w', 'w', 'w', 0xC0, 0x60})}, 0, -ERR_UNKNOWN, 0},
      {"CNAME pointing at itself", {cname_rr({0xC0, 0x27})}, 0, -ERR_UNKNOWN, 0},
      {"CNAME label past the end", {cname_rr({9, 'w', 'w'})}, 0, -ERR_UNKNOWN, 0},
      {"CNAME label of 64", {cname_rr({64, 'w'})}, 0, -ERR_UNKNOWN, 0},
      {"server failure", {dnsfake::rr_a(1)}, 2, -ERR_UNKNOWN, 0},
  };
  const auto q = query("st.pops.example", 7, DNS_RR_TYPE__A);  // question ends at offset 33
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto resp = dnsfake::answer(q.data(), q.size(), c.rrs, c.rcode);
    dns_answer_rr out[DNS_MAX_ANSWERS];
    int n = -1;
    EXPECT_EQ(parse_dns_response(resp.data(), resp.size(), out, &n), c.want_rc);
    EXPECT_EQ(n, c.want_count);
  }
}

TEST(DnsParser, ValuesAndLimits) {
  const auto q = query("st.pops.example", 7, DNS_RR_TYPE__A);
  auto resp = dnsfake::answer(q.data(), q.size(),
                              {dnsfake::rr_a(0x0A0B0C0D), dnsfake::rr_txt("1.2.3.4,0,US,US,3,7"),
                               cname_rr({3, 'w', 'w', 'w', 0xC0, 0x0C})});
  dns_answer_rr out[DNS_MAX_ANSWERS];
  int n = 0;
  ASSERT_EQ(parse_dns_response(resp.data(), resp.size(), out, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(ntohl(out[0].ipv4), 0x0A0B0C0Du);
  EXPECT_EQ(std::string(out[1].txt, out[1].txt_len), "1.2.3.4,0,US,US,3,7");
  ASSERT_EQ(out[2].num_labels, 4u);  // www + st.pops.example
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[2].labels[0].data), out[2].labels[0].len), "www");
  EXPECT_EQ(out[2].labels_total_len, 4u + 3 + 5 + 8);

  // 31 answers: only the first 30 are kept.
  std::vector<std::vector<uint8_t>> many(31, dnsfake::rr_a(1));
  resp = dnsfake::answer(q.data(), q.size(), many);
  ASSERT_EQ(parse_dns_response(resp.data(), resp.size(), out, &n), 0);
  EXPECT_EQ(n, DNS_MAX_ANSWERS);

  // Truncated anywhere: never reads past the end.
  resp = dnsfake::answer(q.data(), q.size(), {dnsfake::rr_a(1), dnsfake::rr_txt("hello")});
  for (size_t len = 0; len < resp.size(); ++len) {
    std::vector<uint8_t> cut(resp.begin(), resp.begin() + static_cast<long>(len));
    parse_dns_response(cut.data(), cut.size(), out, &n);
    EXPECT_LT(n, 2);
  }
}

TEST(DnsParser, ResponseMustMatchQuery) {
  const auto q = query("St.Pops.Example", 0x1234, DNS_RR_TYPE__TXT);
  const auto ok = dnsfake::answer(q.data(), q.size(), {dnsfake::rr_txt("x")});
  EXPECT_TRUE(dns_response_matches(ok.data(), ok.size(), 0x1234, "st.pops.example", DNS_RR_TYPE__TXT));
  EXPECT_TRUE(dns_response_matches(ok.data(), ok.size(), 0x1234, "st.pops.example.", DNS_RR_TYPE__TXT));
  EXPECT_FALSE(dns_response_matches(ok.data(), ok.size(), 0x1235, "st.pops.example", DNS_RR_TYPE__TXT));
  EXPECT_FALSE(dns_response_matches(ok.data(), ok.size(), 0x1234, "other.example", DNS_RR_TYPE__TXT));
  EXPECT_FALSE(dns_response_matches(ok.data(), ok.size(), 0x1234, "st.pops.example", DNS_RR_TYPE__A));
  EXPECT_FALSE(dns_response_matches(q.data(), q.size(), 0x1234, "st.pops.example", DNS_RR_TYPE__TXT));  // not QR
}

struct Seen {
  std::map<int, int> rtt;
  std::map<int, std::vector<std::string>> txt;
  std::map<int, int> count;
  int calls = 0;
};

void collect(int index, const sockaddr_storage*, int rtt, const dns_answer_rr* answers, int count, void* user, int) {
  auto* s = static_cast<Seen*>(user);
  s->calls++;
  s->rtt[index] = rtt;
  s->count[index] = count;
  for (int i = 0; answers && i < count; ++i) {
    if (answers[i].type == DNS_RR_TYPE__TXT) s->txt[index].emplace_back(answers[i].txt, answers[i].txt_len);
  }
}

dnsfake::Handler txt_answer(std::string text) {
  return [text](const uint8_t* q, size_t n) {
    return std::vector<std::vector<uint8_t>>{dnsfake::answer(q, n, {dnsfake::rr_txt(text)})};
  };
}
dnsfake::Handler silent() {
  return [](const uint8_t*, size_t) { return std::vector<std::vector<uint8_t>>{}; };
}

TEST(DnsQuery, AnswersReachTheirTargetsAndSpoofsAreDropped) {
  dnsfake::Server srv;
  std::vector<sockaddr_storage> targets;
  targets.push_back(dnsfake::loopback(srv.add(txt_answer("first"))));
  // Sends a forged answer (wrong id), one for another name, then the real one.
  targets.push_back(dnsfake::loopback(srv.add([](const uint8_t* q, size_t n) {
    auto forged = dnsfake::answer(q, n, {dnsfake::rr_txt("forged")});
    forged[0] ^= 0xFF;
    auto other_q = query("evil.example", static_cast<uint16_t>((q[0] << 8) | q[1]), DNS_RR_TYPE__TXT);
    auto other = dnsfake::answer(other_q.data(), other_q.size(), {dnsfake::rr_txt("forged")});
    return std::vector<std::vector<uint8_t>>{forged, other, dnsfake::answer(q, n, {dnsfake::rr_txt("second")})};
  })));
  targets.push_back(dnsfake::loopback(srv.add(silent())));
  srv.start();
  Seen seen;
  EXPECT_EQ(zavo_dns_query(targets.data(), 3, "st.pops.example", DNS_RR_TYPE__TXT, 1, collect, true, nullptr, &seen),
            0);
  EXPECT_EQ(seen.calls, 2);  // the silent target gets no callback
  EXPECT_EQ(seen.txt[0], std::vector<std::string>{"first"});
  EXPECT_EQ(seen.txt[1], std::vector<std::string>{"second"});
  EXPECT_GE(seen.rtt[0], 0);
  EXPECT_EQ(seen.rtt.count(2), 0u);
}

TEST(DnsQuery, TransactionIdsAreRandom) {
  dnsfake::Server srv;
  std::vector<sockaddr_storage> targets;
  for (int i = 0; i < 8; ++i) targets.push_back(dnsfake::loopback(srv.add(txt_answer("x"))));
  srv.start();
  Seen seen;
  ASSERT_EQ(zavo_dns_query(targets.data(), 8, "a.example", DNS_RR_TYPE__TXT, 2, collect, false, nullptr, &seen), 0);
  ASSERT_EQ(seen.calls, 8);
  auto ids = srv.seen_ids();
  std::sort(ids.begin(), ids.end());
  // Index-based ids would be 0..7; random ids almost never repeat or line up.
  EXPECT_NE(ids, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_GE(std::unique(ids.begin(), ids.end()) - ids.begin(), 7);
}

TEST(DnsQuery, FewPendingCutsTheWaitToOneSecond) {
  dnsfake::Server srv;
  std::vector<sockaddr_storage> targets;
  for (int i = 0; i < 12; ++i) targets.push_back(dnsfake::loopback(srv.add(i < 8 ? txt_answer("x") : silent())));
  srv.start();
  Seen seen;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zavo_dns_query(targets.data(), 12, "a.example", DNS_RR_TYPE__TXT, 20, collect, true, nullptr, &seen), 0);
  const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(seen.calls, 8);
  EXPECT_LT(secs, 5.0);  // far below the 20 s time-out
}

TEST(DnsQuery, AtMostFiftyTargets) {
  dnsfake::Server srv;
  std::vector<sockaddr_storage> targets;
  for (int i = 0; i < 51; ++i) targets.push_back(dnsfake::loopback(srv.add(txt_answer("x"))));
  srv.start();
  Seen seen;
  EXPECT_EQ(zavo_dns_query(targets.data(), 51, "a.example", DNS_RR_TYPE__TXT, 2, collect, true, nullptr, &seen), 0);
  EXPECT_EQ(seen.calls, 50);
  EXPECT_EQ(seen.rtt.count(50), 0u);
}

TEST(DnsQuery, NothingSentIsAnError) {
  sockaddr_storage bad{};
  bad.ss_family = AF_UNIX;
  Seen seen;
  EXPECT_EQ(zavo_dns_query(&bad, 1, "a.example", DNS_RR_TYPE__A, 1, collect, false, nullptr, &seen),
            -ERR_DNS_QUERY_SEND_FAILED);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.rtt[0], -1);
}

TEST(DnsQuery, TargetsInTheServiceRangeAreSkipped) {
  set_zavo_pop_services_record(nullptr);
  sockaddr_storage svc{};
  ip_string_to_sockaddr(&svc, "10.254.254.13", AF_INET);
  EXPECT_TRUE(zavo_dns_skip_service_target(&svc));
  const auto lo = dnsfake::loopback(53);
  EXPECT_FALSE(zavo_dns_skip_service_target(&lo));
}

TEST(DnsQueryRetries, OneCallbackPerTargetAndSilentTargetsNone) {
  dnsfake::Server srv;
  std::atomic<int> n{0};
  std::vector<sockaddr_storage> targets;
  targets.push_back(dnsfake::loopback(srv.add(txt_answer("ok"))));
  targets.push_back(dnsfake::loopback(srv.add(silent())));
  // Answers with a server failure first, then properly.
  targets.push_back(dnsfake::loopback(srv.add([&n](const uint8_t* q, size_t len) {
    return std::vector<std::vector<uint8_t>>{dnsfake::answer(q, len, {}, n++ == 0 ? 2 : 0)};
  })));
  srv.start();
  Seen seen;
  dns_retry_tracking tr[3];
  EXPECT_EQ(zavo_dns_query_with_retries(targets.data(), 3, "a.example", DNS_RR_TYPE__TXT, 1, 3, collect, nullptr,
                                        true, nullptr, &seen, tr),
            0);
  EXPECT_EQ(seen.calls, 2);  // target 0 once (valid), target 2 once (invalid in the last round)
  EXPECT_EQ(seen.txt[0], std::vector<std::string>{"ok"});
  EXPECT_EQ(seen.rtt.count(1), 0u);
  EXPECT_TRUE(tr[0].has_valid);
  EXPECT_EQ(tr[0].rounds, 3);
  EXPECT_GE(tr[0].best_rtt_ms, 0);
  EXPECT_FALSE(tr[1].has_valid);
  EXPECT_EQ(tr[1].rounds, 0);
  EXPECT_EQ(tr[1].best_rtt_ms, -1);
  EXPECT_FALSE(tr[2].has_valid);  // empty answers are not valid
  EXPECT_EQ(tr[2].rounds, 3);

  EXPECT_EQ(zavo_dns_query_with_retries(targets.data(), 3, "a.example", DNS_RR_TYPE__TXT, 1, 0, collect, nullptr,
                                        true, nullptr, &seen, nullptr),
            -ERR_UNKNOWN);
  EXPECT_EQ(zavo_dns_query_with_retries(targets.data(), 0, "a.example", DNS_RR_TYPE__TXT, 1, 1, collect, nullptr,
                                        true, nullptr, &seen, nullptr),
            -ERR_UNKNOWN);
}

TEST(DnsQueryRetries, MoreThanEightRoundsAreClamped) {
  dnsfake::Server srv;
  std::vector<sockaddr_storage> targets{dnsfake::loopback(srv.add(txt_answer("ok")))};
  srv.start();
  Seen seen;
  dns_retry_tracking tr[1];
  EXPECT_EQ(zavo_dns_query_with_retries(targets.data(), 1, "a.example", DNS_RR_TYPE__TXT, 1, 20, collect, nullptr,
                                        true, nullptr, &seen, tr),
            0);
  EXPECT_EQ(srv.queries(), MAX_DNS_PROBE_RETRIES);
  EXPECT_EQ(tr[0].rounds, MAX_DNS_PROBE_RETRIES);
}

TEST(ZavoDnsAres, LooksUpThroughGivenResolver) {
  zavo_dns_init();
  dnsfake::Server srv;
  const uint16_t port = srv.add([](const uint8_t* q, size_t n) {
    const uint16_t qtype = static_cast<uint16_t>((q[n - 4] << 8) | q[n - 3]);
    if (qtype != DNS_RR_TYPE__A) return std::vector<std::vector<uint8_t>>{dnsfake::answer(q, n, {}, 3)};
    return std::vector<std::vector<uint8_t>>{dnsfake::answer(q, n, {dnsfake::rr_a(0x0A010203)})};
  });
  srv.start();
  const std::string resolvers = "127.0.0.1:" + std::to_string(port);
  zavo::zavolib::ZavoDns dns(false, 2000, 1);
  ASSERT_TRUE(dns.valid());
  std::vector<sockaddr_storage> out;
  EXPECT_EQ(dns.runQuery(resolvers.c_str(), 0, "pop.example", AF_INET, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ntohl(reinterpret_cast<sockaddr_in&>(out[0]).sin_addr.s_addr), 0x0A010203u);

  addrinfo* list = nullptr;
  EXPECT_EQ(zavo_dns_nat64_query_helper("pop.example", resolvers.c_str(), &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, AF_INET);
  EXPECT_EQ(list->ai_socktype, SOCK_DGRAM);
  EXPECT_EQ(list->ai_next, nullptr);  // the AAAA lookup failed
  zavo_dns_query_free(list);
}

TEST(ZavoDnsAres, DeadResolverFails) {
  zavo_dns_init();
  dnsfake::Server srv;
  const uint16_t port = srv.add(silent());
  srv.start();
  const std::string resolvers = "127.0.0.1:" + std::to_string(port);
  zavo::zavolib::ZavoDns dns(false, 300, 1);
  std::vector<sockaddr_storage> out;
  EXPECT_EQ(dns.runQuery(resolvers.c_str(), 0, "pop.example", AF_INET, out), ERR_ADDR_RESOLVE);
  EXPECT_TRUE(out.empty());
}

}  // namespace

namespace {

std::string svc(int n) {
  char t[32];
  return get_ipv4_str(get_pop_service_addr(n), t, sizeof t);
}

TEST(PopServices, DefaultAndAnnouncedRanges) {
  set_pop_services_default_auth_addr(0);
  set_zavo_pop_services_record(nullptr);
  EXPECT_TRUE(pop_services_is_legacy());
  EXPECT_EQ(svc(0), "10.254.254.1");
  EXPECT_EQ(svc(3), "10.254.254.253");
  EXPECT_EQ(svc(9), "10.254.254.252");
  EXPECT_EQ(get_pop_service_addr(11), 0u);
  EXPECT_FALSE(update_pop_services_addresses(pop_services_default_range()));

  in_addr s{}, e{};
  inet_pton(AF_INET, "100.64.0.0", &s);
  inet_pton(AF_INET, "100.64.0.255", &e);
  const uint64_t range = (static_cast<uint64_t>(e.s_addr) << 32) | s.s_addr;
  EXPECT_TRUE(update_pop_services_addresses(range));
  EXPECT_FALSE(pop_services_is_legacy());
  EXPECT_EQ(svc(0), "100.64.0.1");
  EXPECT_EQ(svc(9), "100.64.0.10");
  set_pop_services_default_auth_addr(htonl(0x0A000009));
  EXPECT_EQ(svc(POP_SERVICE_AUTH), "10.0.0.9");
  set_zavo_pop_services_record(nullptr);
  EXPECT_EQ(svc(POP_SERVICE_AUTH), "10.0.0.9");
  set_pop_services_default_auth_addr(0);
}

}  // namespace
