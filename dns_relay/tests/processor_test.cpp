// Configuration, the suffix rule, tracking by (DNS id, internal id) and the
// processor's life: the parts of the processor that need no particular
// upstream behaviour.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "dns_builder.hpp"
#include "engine_fixture.hpp"

namespace dns_relay {
namespace {

using testing::Engine;
using testing::loop;
using zavo::rt::LogLevel;

// One long attempt: a slow machine never turns a slow answer into a retry.
const DnsRetryController::DnsRetryControllerConfig kOneAttempt{false, {std::chrono::milliseconds(20000)}};

TEST(DnsQueryProcessor, SuffixRule) {
  struct Case {
    const char* name;
    bool match;
  };
  const Case cases[] = {{"corp.example", true},    {"WWW.Corp.Example", true}, {"a.b.corp.example", true},
                        {"badcorp.example", false}, {"corp.example.net", false}, {"corp.example.", false},
                        {"", false},                {"example", false}};
  for (const Case& c : cases) EXPECT_EQ(DnsQueryProcessor::matches_domain_suffix(c.name, "corp.example"), c.match) << c.name;
  EXPECT_FALSE(DnsQueryProcessor::matches_domain_suffix("corp.example", ""));
  EXPECT_TRUE(DnsQueryProcessor::matches_domain_suffix(".corp.example", ".corp.example"));
}

TEST(DnsQueryProcessor, SuffixesPickServersInConfiguredOrder) {
  Engine e;
  auto& matchUp = e.addUpstream("127.0.0.2", "", 2);
  auto& defaultUp = e.addUpstream("127.0.0.3", "", 3);
  DnsRelayConfig cfg;
  cfg.match_domain_suffixes = {"A.Example", "example", "Corp.Example"};
  cfg.match_servers = {loop("127.0.0.2")};
  cfg.default_servers = {loop("127.0.0.3")};
  cfg.retry_config = kOneAttempt;
  e.proc.apply_config(cfg);
  EXPECT_EQ(e.proc.match_suffixes(), (std::vector<std::string>{"a.example", "example", "corp.example"}));

  auto r1 = e.udp(testing::makeQuery(1, "x.a.example"));
  auto r2 = e.udp(testing::makeQuery(2, "host.CORP.example"));
  auto r3 = e.udp(testing::makeQuery(3, "corp.example.net"));
  auto r4 = e.udp(testing::header(4, 0x0100, 0, 0));  // no question: default servers
  ASSERT_TRUE(e.runUntil([&] { return r1->answers.size() + r2->answers.size() + r3->answers.size() + r4->answers.size() == 4; }))
      << e.log.dump();
  EXPECT_TRUE(e.log.has("Using match DNS for suffix: a.example", LogLevel::debug));
  EXPECT_TRUE(e.log.has("Using match DNS for suffix: example", LogLevel::debug));
  EXPECT_EQ(matchUp.arrivals().size(), 2u);
  ASSERT_EQ(defaultUp.arrivals().size(), 2u);
  EXPECT_EQ(defaultUp.arrivals()[0].name, "corp.example.net");
  EXPECT_EQ(defaultUp.arrivals()[0].source, "127.0.0.1");
  const auto& st = e.proc.statistics().counters(DnsStatistics::UDP);
  EXPECT_EQ(st.match_queries, 2u);
  EXPECT_EQ(st.default_queries, 2u);
  EXPECT_EQ(st.successful_responses, 4u);
  EXPECT_EQ(st.servers.at("127.0.0.2").successful_responses, 2u);
}

TEST(DnsQueryProcessor, ConfigurationErrorsSkipEntriesAndKeepTheRest) {
  Engine e;
  DnsRelayConfig cfg;
  cfg.match_domain_suffixes = {"corp.example"};
  cfg.match_servers = {{"198.18.0.1", "2001:db8::1"}, {"198.18.0.2", ""}, {"not-an-ip", "198.18.0.9"},
                       {"198.18.0.3", "127.0.0.1"}};
  cfg.default_servers = {{"2001:db8::53", "::1"}, {"198.18.0.4", "127.0.0.1"}};
  cfg.fqdn_split_tunnel_regex = "(";
  cfg.pending_requests_alert_threshold = 0;
  cfg.fqdn_route_timeout_ms = 0;
  cfg.bind_unavailable_policy = BindUnavailablePolicy::retry_with_wildcard;
  e.proc.apply_config(cfg);
  EXPECT_TRUE(e.log.has("match dns_address 198.18.0.1 and bind_interface 2001:db8::1 family mismatch", LogLevel::error));
  EXPECT_EQ(e.log.count("Invalid bind interface address: "), 1u);
  EXPECT_TRUE(e.log.has("Invalid DNS server address: not-an-ip", LogLevel::error));
  EXPECT_EQ(e.log.count("Failed to compile FQDN split tunnel regex: "), 1u);
  ASSERT_EQ(e.proc.match_servers().size(), 1u);
  EXPECT_EQ(e.proc.match_servers()[0].dns_address.to_string(), "198.18.0.3");
  EXPECT_EQ(e.proc.match_servers()[0].bind_device, std::optional<std::string>("lo"));
  EXPECT_EQ(e.proc.default_servers().size(), 2u);
  EXPECT_FALSE(e.proc.has_fqdn_pattern());
  for (const char* line : {"Forward on FQDN route error: false", "Pending requests alert threshold: 20",
                           "FQDN route timeout: 3000 ms", "Bind unavailable policy: retry_with_wildcard"})
    EXPECT_TRUE(e.log.has(line, LogLevel::info)) << line;

  // A good pattern, then a configuration without one: matching is off again.
  cfg.fqdn_split_tunnel_regex = ".*\\.corp\\.example";
  e.proc.apply_config(cfg);
  EXPECT_TRUE(e.proc.has_fqdn_pattern());
  cfg.fqdn_split_tunnel_regex.reset();
  e.proc.apply_config(cfg);
  EXPECT_FALSE(e.proc.has_fqdn_pattern());
}

// A loopback "server" the test answers by hand: queries stay in flight until
// the test replies.
class ManualServer {
 public:
  ManualServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000004);  // 127.0.0.4
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~ManualServer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Waits (at most 5 s) for the next query; returns it with its sender.
  std::pair<std::vector<uint8_t>, sockaddr_in> next() {
    std::vector<uint8_t> buf(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return {buf, from};
  }
  void answer(const std::pair<std::vector<uint8_t>, sockaddr_in>& q) {
    const auto a = testing::makeAnswer(q.first, {testing::aRecord(198, 18, 99, 4)});
    ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&q.second), sizeof q.second);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(DnsQueryProcessor, InternalIdsUnderOneDnsId) {
  Engine e;
  ManualServer server;
  e.proc.set_upstream_port(server.port());
  DnsRelayConfig cfg;
  cfg.default_servers = {loop("127.0.0.4")};
  cfg.retry_config = kOneAttempt;
  e.proc.apply_config(cfg);

  std::vector<std::shared_ptr<Engine::Reply>> replies;
  std::vector<std::pair<std::vector<uint8_t>, sockaddr_in>> queries;
  for (const char* name : {"q0.example", "q1.example", "q2.example"}) {
    replies.push_back(e.udp(testing::makeQuery(0x1234, name)));
    queries.push_back(server.next());
  }
  EXPECT_EQ(e.proc.tracked_ids(DnsStatistics::UDP, 0x1234), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::UDP).duplicate_ids_dropped, 2u);
  EXPECT_TRUE(e.log.has("Request id 4660 already in processing, continue", LogLevel::warning));

  server.answer(queries[0]);
  ASSERT_TRUE(e.runUntil([&] { return e.proc.tracked_ids(DnsStatistics::UDP, 0x1234).size() == 2; }));
  EXPECT_EQ(replies[0]->answers.size(), 1u);
  replies.push_back(e.udp(testing::makeQuery(0x1234, "q3.example")));
  queries.push_back(server.next());
  EXPECT_EQ(e.proc.tracked_ids(DnsStatistics::UDP, 0x1234), (std::vector<int32_t>{1, 2, 3}));

  for (size_t i = 1; i < 4; ++i) server.answer(queries[i]);
  ASSERT_TRUE(e.runUntil([&] { return e.proc.tracked_count(DnsStatistics::UDP) == 0; }));
  for (const auto& r : replies) EXPECT_EQ(r->answers.size(), 1u);
  EXPECT_TRUE(e.log.has("No more contexts for request id: 4660, removed from tracking", LogLevel::debug));

  replies.push_back(e.udp(testing::makeQuery(0x1234, "q4.example")));
  queries.push_back(server.next());
  EXPECT_EQ(e.proc.tracked_ids(DnsStatistics::UDP, 0x1234), (std::vector<int32_t>{0}));
  server.answer(queries.back());
  ASSERT_TRUE(e.runUntil([&] { return replies.back()->answers.size() == 1; }));
  EXPECT_EQ(e.log.count("Id not found"), 0u);
}

TEST(DnsQueryProcessor, RemoveIdOfUnknownIdsOnlyLogs) {
  Engine e;
  e.proc.remove_id(DnsStatistics::UDP, 77, 0);
  EXPECT_TRUE(e.log.has("Id not found: 77", LogLevel::error));
}

TEST(DnsQueryProcessor, NoServersEndsTheQueryAtOnce) {
  Engine e;
  e.proc.apply_config({});
  auto r = e.udp(testing::makeQuery(5, "a.example"));
  EXPECT_TRUE(e.log.has("[ReqID:5_0] No DNS servers available or timeout is 0", LogLevel::error));
  EXPECT_TRUE(e.log.has("[ReqID:5_0] No endpoints to send", LogLevel::error));
  EXPECT_EQ(e.proc.tracked_count(DnsStatistics::UDP), 0u);  // released at once, finish ran
  EXPECT_EQ(e.proc.statistics().counters(DnsStatistics::UDP).timed_out_queries, 0u);
  EXPECT_TRUE(r->answers.empty());
}

TEST(DnsQueryProcessor, ShutdownClosesEverythingOnce) {
  Engine e;
  auto& up = e.addUpstream("127.0.0.2", "never");
  DnsRelayConfig cfg;
  cfg.default_servers = {loop("127.0.0.2")};
  e.proc.apply_config(cfg);
  auto r = e.udp(testing::makeQuery(9, "a.example"));
  auto t = e.tcp(testing::makeQuery(9, "b.example"));
  ASSERT_TRUE(e.runUntil([&] { return up.arrivals().size() == 2; }));
  e.proc.shutdown();
  e.proc.shutdown();
  EXPECT_EQ(e.log.count("DnsQueryProcessor shutdown"), 1u);
  EXPECT_EQ(e.proc.tracked_count(DnsStatistics::UDP), 0u);
  EXPECT_EQ(e.proc.tracked_count(DnsStatistics::TCP), 0u);
  e.drain();
  EXPECT_TRUE(r->answers.empty());
  EXPECT_TRUE(t->answers.empty());
  EXPECT_EQ(e.log.count("Id not found"), 0u);
  EXPECT_EQ(e.log.count("Timeout occurred"), 0u);
}

}  // namespace
}  // namespace dns_relay
