// The upstream exchange against scripted upstreams on loopback: whole
// answers, answers that do not match, several servers at once, TCP framing,
// attempt time-outs, tracking per protocol and the FQDN stage.
#include <gtest/gtest.h>

#include <thread>

#include "dns_builder.hpp"
#include "engine_fixture.hpp"

namespace dns_relay {
namespace {

using testing::Engine;
using testing::loop;
using zavo::dnsupstream::Upstream;
using zavo::rt::LogLevel;
using namespace std::chrono_literals;

DnsRelayConfig defaults(std::vector<DnsServerConfig> servers) {
  DnsRelayConfig cfg;
  cfg.default_servers = std::move(servers);
  return cfg;
}

// One long attempt: a slow machine never turns a slow answer into a retry.
DnsRelayConfig oneAttempt(std::vector<DnsServerConfig> servers) {
  auto cfg = defaults(std::move(servers));
  cfg.retry_config = DnsRetryController::DnsRetryControllerConfig{false, {std::chrono::milliseconds(20000)}};
  return cfg;
}

TEST(DnsExchange, UdpAnswersArriveWholeAndOnlyMatchingOnesCount) {
  struct Case {
    const char* name;
    size_t size;  // 0: the scripted default
  };
  const Case cases[] = {{"plain.example", 0},  {"big3000.example", 3000}, {"big65000.example", 65000},
                        {"wrongid.example", 0}, {"wrongq.example", 0},     {"empty-wrongid.example", 0}};
  Engine e;
  auto& up = e.addUpstream("127.0.0.2");
  e.proc.apply_config(oneAttempt({loop("127.0.0.2")}));
  uint16_t id = 100;
  for (const Case& c : cases) {
    const auto q = testing::makeQuery(++id, c.name);
    auto r = e.udp(q);
    ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); })) << c.name << "\n" << e.log.dump();
    EXPECT_EQ(r->answers[0], Upstream::scriptedAnswer(q, 1, c.size, false, false)) << c.name;
    if (c.size) {
      EXPECT_EQ(r->answers[0].size(), c.size);
    }
  }
  e.drain();
  EXPECT_EQ(up.arrivals().size(), std::size(cases));  // no retry: every first answer was right
  EXPECT_EQ(e.log.count("does not answer the query"), 4u);
  EXPECT_EQ(e.proc.tracked_count(DnsStatistics::UDP), 0u);
}

TEST(DnsExchange, TcpAnswersAreFramedAndAssembled) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {{"plain.example", 0},     {"big5000.example", 5000}, {"big65535.example", 65535},
                        {"byte.example", 0},      {"two.example", 0},        {"wrongid.example", 0}};
  Engine e;
  auto& up = e.addUpstream("127.0.0.2");
  e.proc.apply_config(oneAttempt({loop("127.0.0.2")}));
  uint16_t id = 200;
  for (const Case& c : cases) {
    const auto q = testing::makeQuery(++id, c.name);
    auto r = e.tcp(q);
    ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); })) << c.name << "\n" << e.log.dump();
    EXPECT_EQ(r->answers[0], Upstream::scriptedAnswer(q, 1, c.size, false, false)) << c.name;
  }
  e.drain();
  EXPECT_EQ(up.arrivals().size(), std::size(cases));
  for (const auto& a : up.arrivals()) EXPECT_TRUE(a.tcp);
  EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::TCP).successful_responses, std::size(cases));
}

// The first attempt goes to the first server only; the second to all.
DnsRelayConfig allOnRetry(std::vector<DnsServerConfig> servers, std::chrono::milliseconds first,
                          std::chrono::milliseconds second) {
  auto cfg = defaults(std::move(servers));
  cfg.retry_config = DnsRetryController::DnsRetryControllerConfig{true, {first, second}};
  return cfg;
}

TEST(DnsExchange, BrokenTcpConnectionsRetireWhileAnotherServerAnswers) {
  for (const char* broken : {"eofmid", "zero"}) {
    Engine e;
    auto& bad = e.addUpstream("127.0.0.2", broken, 2);
    auto& good = e.addUpstream("127.0.0.3", "d20", 3);
    e.proc.apply_config(allOnRetry({loop("127.0.0.2"), loop("127.0.0.3")}, 30ms, 3000ms));
    const auto q = testing::makeQuery(0x5151, "a.example");
    auto r = e.tcp(q);
    ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); })) << broken << "\n" << e.log.dump();
    EXPECT_EQ(r->answers[0], Upstream::scriptedAnswer(q, 3, 0, false, false)) << broken;
    e.drain();
    // The second copy may never be read: the other server's answer closes it.
    EXPECT_GE(bad.arrivals().size(), 1u);
    EXPECT_EQ(good.arrivals().size(), 1u);
    // A retired connection is not read again: a handful of reads, no loop.
    EXPECT_LT(e.log.count("Receiving reply from upstream server"), 10u) << broken;
    EXPECT_EQ(r->answers.size(), 1u);
  }
}

TEST(DnsExchange, ThreeAnswersInOneLoopPassNeverMix) {
  Engine e;
  std::vector<Upstream*> ups;
  // The first server ignores the first copy, so the second attempt (all
  // three) gets three answers, of different sizes and contents.
  ups.push_back(&e.addUpstream("127.0.0.2", "drop1-big700-aaaa", 2));
  ups.push_back(&e.addUpstream("127.0.0.3", "big1500", 3));
  ups.push_back(&e.addUpstream("127.0.0.5", "", 5));
  auto cfg = allOnRetry({loop("127.0.0.2"), loop("127.0.0.3"), loop("127.0.0.5")}, 1ms, 3000ms);
  cfg.fqdn_split_tunnel_regex = ".*";
  cfg.fqdn_route_timeout_ms = 50;
  cfg.forward_on_fqdn_route_error = true;
  e.proc.apply_config(cfg);
  const auto q = testing::makeQuery(0x7777, "host.example");
  auto r = e.udp(q);
  // Run only until the second attempt has gone out, then let all three
  // answers land before the loop looks again.
  ASSERT_TRUE(e.runUntil([&] { return e.log.count("Retry count incremented to 1") == 1; }));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while ((ups[0]->answersSent() + ups[1]->answersSent() + ups[2]->answersSent()) < 3 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); }, 5s)) << e.log.dump();
  e.drain();
  ASSERT_EQ(r->answers.size(), 1u);
  const std::vector<std::vector<uint8_t>> possible = {Upstream::scriptedAnswer(q, 2, 700, true, false),
                                                      Upstream::scriptedAnswer(q, 3, 1500, false, false),
                                                      Upstream::scriptedAnswer(q, 5, 0, false, false)};
  EXPECT_NE(std::find(possible.begin(), possible.end(), r->answers[0]), possible.end());
  EXPECT_EQ(e.resolved.size(), 1u);  // the stage ran once
  const auto& st = e.proc.statistics().counters(DnsStatistics::UDP);
  EXPECT_EQ(st.successful_responses, 1u);
  EXPECT_EQ(st.fqdn_queries_matched, 1u);
  EXPECT_EQ(e.proc.tracked_count(DnsStatistics::UDP), 0u);
}

TEST(DnsExchange, AnswerAtTheDeadlineSendsNoSecondQuery) {
  Engine e;
  auto& up = e.addUpstream("127.0.0.2");
  auto cfg = defaults({loop("127.0.0.2")});
  cfg.retry_config = DnsRetryController::DnsRetryControllerConfig{false, {5ms, 5ms}};
  e.proc.apply_config(cfg);
  const auto sent = std::chrono::steady_clock::now();
  auto r = e.udp(testing::makeQuery(0x0D0D, "a.example"));
  // The answer is in the socket and the attempt timer is due: both are
  // ready in the same pass, the answer handled first.
  while ((up.answersSent() < 1 || std::chrono::steady_clock::now() < sent + 10ms) &&
         std::chrono::steady_clock::now() < sent + 5s)
    std::this_thread::yield();
  e.drain();
  EXPECT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(up.arrivals().size(), 1u);
  EXPECT_EQ(e.log.count("Timeout occurred"), 0u);
}

TEST(DnsExchange, SilentServerRunsTheConfiguredPlanThenRecordsTheTimeout) {
  Engine e;
  auto& a = e.addUpstream("127.0.0.2", "never");
  auto& b = e.addUpstream("127.0.0.3", "never");
  auto cfg = defaults({loop("127.0.0.2"), loop("127.0.0.3")});
  cfg.retry_config = DnsRetryController::DnsRetryControllerConfig{false, {20ms, 20ms, 20ms}};
  e.proc.apply_config(cfg);
  auto r = e.udp(testing::makeQuery(0x0E0E, "a.example"));
  e.drain();
  EXPECT_TRUE(r->answers.empty());
  EXPECT_TRUE(Engine::waitArrivals(a, 2));
  EXPECT_TRUE(Engine::waitArrivals(b, 1));
  EXPECT_EQ(a.arrivals().size(), 2u);
  EXPECT_EQ(b.arrivals().size(), 1u);
  const auto& st = e.proc.statistics().counters(DnsStatistics::UDP);
  EXPECT_EQ(st.default_queries, 1u);
  EXPECT_EQ(st.default_retries, 2u);
  EXPECT_EQ(st.retry_timeouts, 3u);
  EXPECT_EQ(st.timed_out_queries, 1u);
  EXPECT_EQ(st.servers.at("127.0.0.3").timed_out_queries, 1u);
  EXPECT_EQ(e.log.count("Timeout recorded for default DNS server: "), 2u);
  EXPECT_EQ(e.proc.tracked_count(DnsStatistics::UDP), 0u);
}

TEST(DnsExchange, IdZeroAndOneIdOverBothProtocols) {
  Engine e;
  e.addUpstream("127.0.0.2", "d20");
  e.proc.apply_config(oneAttempt({loop("127.0.0.2")}));
  auto zero = e.udp(testing::makeQuery(0, "zero.example"));
  auto u = e.udp(testing::makeQuery(0x4242, "u.example"));
  auto t = e.tcp(testing::makeQuery(0x4242, "t.example"));
  EXPECT_EQ(e.proc.tracked_ids(DnsStatistics::UDP, 0x4242), (std::vector<int32_t>{0}));
  EXPECT_EQ(e.proc.tracked_ids(DnsStatistics::TCP, 0x4242), (std::vector<int32_t>{0}));
  EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::TCP).duplicate_ids_dropped, 0u);
  ASSERT_TRUE(e.runUntil([&] { return !zero->answers.empty() && !u->answers.empty() && !t->answers.empty(); }));
  e.drain();
  EXPECT_EQ(e.proc.tracked_count(DnsStatistics::UDP), 0u);
  EXPECT_EQ(e.proc.tracked_count(DnsStatistics::TCP), 0u);
  EXPECT_EQ(e.log.count("Id not found"), 0u);
  EXPECT_EQ(e.log.count("Internal id not found"), 0u);
}

TEST(DnsExchange, BindUnavailablePolicies) {
  // 192.0.2.77 is held by no interface here.
  {
    Engine e;
    auto& up = e.addUpstream("127.0.0.2");
    e.proc.apply_config(defaults({{"127.0.0.2", "192.0.2.77"}}));
    auto r = e.udp(testing::makeQuery(1, "a.example"));
    EXPECT_TRUE(e.log.has("Failed to bind upstream socket to 192.0.2.77: Cannot assign requested address",
                          LogLevel::error));
    EXPECT_TRUE(e.log.has("No opened sockets in setup_sockets_and_timer", LogLevel::error));
    e.drain();
    EXPECT_TRUE(up.arrivals().empty());
  }
  {
    Engine e;
    auto& up = e.addUpstream("127.0.0.2");
    auto cfg = defaults({{"127.0.0.2", "192.0.2.77"}});
    cfg.bind_unavailable_policy = BindUnavailablePolicy::retry_with_wildcard;
    e.proc.apply_config(cfg);
    auto r = e.udp(testing::makeQuery(1, "a.example"));
    EXPECT_TRUE(e.log.has("Bind to 192.0.2.77 failed (Cannot assign requested address), retrying wildcard bind",
                          LogLevel::warning));
    ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); }));
    EXPECT_EQ(up.arrivals().size(), 1u);
  }
}

TEST(DnsExchange, NormalExchangeLogsNothingAtInfoAndFormatsNothingUnwanted) {
  Engine e;
  e.addUpstream("127.0.0.2");
  e.proc.apply_config(defaults({loop("127.0.0.2")}));
  e.log.clear();
  auto r = e.udp(testing::makeQuery(1, "a.example"));
  auto t = e.tcp(testing::makeQuery(2, "b.example"));
  ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty() && !t->answers.empty(); }));
  e.drain();
  EXPECT_EQ(e.log.countAtOrAbove(LogLevel::info), 0u) << e.log.dump();
  EXPECT_GT(e.log.lines().size(), 10u);  // the debug lines are there
  EXPECT_FALSE(e.log.badFormat());

  e.log.clear();
  e.log.setMinLevel(LogLevel::info);
  auto r2 = e.udp(testing::makeQuery(3, "c.example"));
  ASSERT_TRUE(e.runUntil([&] { return !r2->answers.empty(); }));
  e.drain();
  EXPECT_TRUE(e.log.lines().empty()) << e.log.dump();
}

// ---- FQDN stage

zavo::dnsupstream::Responder fqdnResponder() {
  return [](const std::vector<uint8_t>& q) {
    // Names starting "noaddr" get no address; "corp.example" gets its A
    // record under the owner x.corp.example; others an A and an AAAA.
    dns_relay::testing::TestLogger quiet;
    DnsParser p(quiet);
    p.Parse(q);
    const std::string name = p.questions.empty() ? "" : p.questions[0].name;
    if (name.rfind("noaddr", 0) == 0) return testing::makeAnswer(q, {});
    if (name == "corp.example") return testing::makeAnswer(q, {testing::aRecord(10, 9, 9, 9, 30, "x.corp.example")});
    std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return testing::makeAnswer(q, {testing::aRecord(10, 1, 2, 3, 60), testing::aaaaRecord(v6, 120)});
  };
}

struct FqdnEngine : Engine {
  explicit FqdnEngine(const std::string& pattern, bool forward, uint32_t timeoutMs, bool callback = true,
                      uint32_t threshold = 0)
      : Engine(callback) {
    addUpstream("127.0.0.2").setResponder(fqdnResponder());
    auto cfg = oneAttempt({loop("127.0.0.2")});
    cfg.fqdn_split_tunnel_regex = pattern;
    cfg.forward_on_fqdn_route_error = forward;
    cfg.fqdn_route_timeout_ms = timeoutMs;
    cfg.pending_requests_alert_threshold = threshold;
    proc.apply_config(cfg);
  }
};

TEST(DnsFqdnStage, FullCaseInsensitiveMatchAndExtractedAddresses) {
  FqdnEngine e(".*\\.corp\\.example", false, 60000);
  struct Case {
    const char* name;
    bool held;
  };
  const Case cases[] = {{"host.corp.example", true}, {"HOST.CORP.EXAMPLE", true}, {"corp.example", true},
                        {"host.other.example", false}};
  uint16_t id = 0x0100;
  for (const Case& c : cases) {
    e.resolved.clear();
    auto r = e.udp(testing::makeQuery(++id, c.name));
    ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty() || !e.resolved.empty(); })) << c.name;
    EXPECT_EQ(!e.resolved.empty(), c.held) << c.name;
    EXPECT_EQ(r->answers.empty(), c.held) << c.name;
  }
  EXPECT_TRUE(e.log.has("Queried domain matches FQDN split tunnel regex: HOST.CORP.EXAMPLE", LogLevel::info));
  EXPECT_TRUE(e.log.has("Answer name matches FQDN split tunnel regex: x.corp.example", LogLevel::info));
  EXPECT_EQ(e.proc.pending_routes(DnsStatistics::UDP), 3u);

  // The first held answer: both addresses in order with their TTLs, and the
  // route request id made of the DNS id and the internal id.
  e.resolved.clear();
  auto r = e.udp(testing::makeQuery(0x0A0B, "web.corp.example"));
  ASSERT_TRUE(e.runUntil([&] { return !e.resolved.empty(); }));
  ASSERT_EQ(e.resolved[0].ips.size(), 2u);
  EXPECT_EQ(e.resolved[0].ips[0].address, "10.1.2.3");
  EXPECT_EQ(e.resolved[0].ips[0].ttl, 60u);
  EXPECT_EQ(e.resolved[0].ips[1].address, "2001:db8:0:0:0:0:0:1");
  EXPECT_EQ(e.resolved[0].ips[1].ttl, 120u);
  EXPECT_EQ(e.resolved[0].domain, "web.corp.example");
  EXPECT_EQ(e.resolved[0].id, 0x0A0B0000u);
  EXPECT_EQ(DnsQueryProcessor::route_request_id(0x0A0B, 3), 0x0A0B0003u);

  // Confirming forwards at once and counts the flow time with flag true.
  EXPECT_TRUE(e.proc.confirm_route(0x0A0B0000u));
  EXPECT_EQ(r->answers.size(), 1u);
  EXPECT_FALSE(e.proc.confirm_route(0x0A0B0000u));
  const auto& st = e.proc.statistics().counters(DnsStatistics::UDP);
  EXPECT_EQ(st.fqdn_flow_time[0].samples, 1u);
  EXPECT_EQ(st.fqdn_flow_time[1].samples, 0u);
  EXPECT_EQ(st.fqdn_queries_matched, 4u);
  EXPECT_EQ(st.fqdn_ips_sent_to_sdp, 7u);
}

TEST(DnsFqdnStage, PatternIsAFullMatchNotASearch) {
  FqdnEngine e("corp", false, 60000);
  auto r = e.udp(testing::makeQuery(1, "mycorp.example"));
  ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); }));
  EXPECT_TRUE(e.resolved.empty());
  EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::UDP).fqdn_queries_matched, 0u);
}

TEST(DnsFqdnStage, NoAddressOrNoCallbackForwardsAtOnce) {
  {
    FqdnEngine e(".*", false, 60000);
    auto r = e.udp(testing::makeQuery(1, "noaddr.example"));
    ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); }));
    EXPECT_TRUE(e.log.has("No IP addresses in DNS response, forwarding normally", LogLevel::debug));
    EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::UDP).fqdn_queries_matched, 1u);
  }
  {
    FqdnEngine e(".*", false, 60000, /*callback=*/false);
    auto r = e.tcp(testing::makeQuery(1, "a.example"));
    ASSERT_TRUE(e.runUntil([&] { return !r->answers.empty(); }));
    EXPECT_TRUE(e.log.has("FQDN match, no callback: forwarding DNS response immediately", LogLevel::info));
    EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::TCP).fqdn_ips_sent_to_sdp, 0u);
  }
}

TEST(DnsFqdnStage, RouteWaitTimesOutByTheForwardFlag) {
  for (bool forward : {true, false}) {
    FqdnEngine e(".*", forward, 40);
    auto r = e.udp(testing::makeQuery(1, "a.example"));
    auto t = e.tcp(testing::makeQuery(2, "b.example"));
    e.drain();
    const auto& u = e.proc.statistics().counters(DnsStatistics::UDP);
    const auto& tc = e.proc.statistics().counters(DnsStatistics::TCP);
    EXPECT_EQ(r->answers.size(), forward ? 1u : 0u);
    EXPECT_EQ(t->answers.size(), forward ? 1u : 0u);
    EXPECT_EQ(u.fqdn_route_confirmation_timeouts, 1u);
    EXPECT_EQ(tc.fqdn_route_confirmation_timeouts, 1u);
    EXPECT_EQ(u.fqdn_queries_forwarded_on_route_error, forward ? 1u : 0u);
    EXPECT_EQ(u.fqdn_dns_queries_failed, forward ? 0u : 1u);
    EXPECT_EQ(u.fqdn_flow_time[1].samples, 1u);
    EXPECT_GE(u.fqdn_flow_time[1].max_ms, 40u);
    EXPECT_EQ(u.fqdn_flow_time[0].samples, 0u);
    EXPECT_EQ(e.proc.tracked_count(DnsStatistics::UDP), 0u);
    EXPECT_EQ(e.proc.tracked_count(DnsStatistics::TCP), 0u);
  }
}

TEST(DnsFqdnStage, AlertsPerProtocolAboveThreshold) {
  FqdnEngine e(".*", false, 60000, true, 2);
  std::vector<std::shared_ptr<Engine::Reply>> keep;
  for (uint16_t i = 1; i <= 4; ++i) keep.push_back(e.udp(testing::makeQuery(i, "a.example")));
  for (uint16_t i = 1; i <= 2; ++i) keep.push_back(e.tcp(testing::makeQuery(i, "a.example")));
  ASSERT_TRUE(e.runUntil([&] { return e.resolved.size() == 6; }));
  EXPECT_TRUE(e.log.has("Pending UDP requests (3) exceeded threshold (2)", LogLevel::warning));
  EXPECT_TRUE(e.log.has("Pending UDP requests (4) exceeded threshold (2)", LogLevel::warning));
  EXPECT_EQ(e.log.count("Pending TCP requests"), 0u);
  EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::UDP).pending_queue_alerts, 2u);
  auto t3 = e.tcp(testing::makeQuery(3, "a.example"));
  ASSERT_TRUE(e.runUntil([&] { return e.resolved.size() == 7; }));
  EXPECT_TRUE(e.log.has("Pending TCP requests (3) exceeded threshold (2)", LogLevel::warning));
}

TEST(DnsFqdnStage, CloseAllDuringAWaitForwardsAndCountsNothing) {
  FqdnEngine e(".*", true, 30);
  auto r = e.udp(testing::makeQuery(1, "a.example"));
  ASSERT_TRUE(e.runUntil([&] { return e.resolved.size() == 1; }));
  e.proc.close_all_contexts();
  e.drain();
  EXPECT_TRUE(r->answers.empty());
  const auto& u = e.proc.statistics().counters(DnsStatistics::UDP);
  EXPECT_EQ(u.fqdn_route_confirmation_timeouts, 0u);
  EXPECT_EQ(u.fqdn_dns_queries_failed, 0u);
  EXPECT_EQ(e.log.count("Didnt find pending reuquest"), 0u);
  EXPECT_EQ(e.proc.pending_routes(DnsStatistics::UDP), 0u);
}

}  // namespace
}  // namespace dns_relay
