// Costs of the relay engine's hot path: parsing, counting, retry plans and
// whole UDP queries through the processor to a loopback upstream that
// answers at once (bound like production: source address and device pin).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "dns_relay/dns_parser.hpp"
#include "dns_relay/dns_query_processor.hpp"
#include "dns_relay/dns_retry_controller.hpp"
#include "dns_relay/dns_statistics.hpp"

namespace {

using namespace dns_relay;

class QuietLogger : public zavo::rt::ILogger {
 public:
  void vlog(zavo::rt::LogLevel, const char*, int, const char*, va_list) override {}
  bool wants(zavo::rt::LogLevel level) const override { return level >= zavo::rt::LogLevel::warning; }
};

std::vector<uint8_t> query(uint16_t id, const std::string& name) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  return m;
}

std::vector<uint8_t> answer(const std::vector<uint8_t>& q) {
  std::vector<uint8_t> a = q;
  a[2] |= 0x80;
  a[7] = 2;
  const uint8_t rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
  a.insert(a.end(), std::begin(rr), std::end(rr));
  const uint8_t rr6[] = {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 120, 0, 16, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  a.insert(a.end(), std::begin(rr6), std::end(rr6));
  return a;
}

void BM_ParseAnswer(benchmark::State& state) {
  QuietLogger log;
  const auto a = answer(query(0x1234, "www.host.corp.example"));
  for (auto _ : state) {
    DnsParser p(log);
    p.Parse(a);
    benchmark::DoNotOptimize(p.answers.data());
  }
}
BENCHMARK(BM_ParseAnswer);

void BM_ParseQuery(benchmark::State& state) {
  QuietLogger log;
  const auto q = query(0x1234, "www.host.corp.example");
  for (auto _ : state) {
    DnsParser p(log);
    p.Parse(q);
    benchmark::DoNotOptimize(p.questions.data());
  }
}
BENCHMARK(BM_ParseQuery);

void BM_AnswerMatchesQuery(benchmark::State& state) {
  const auto q = query(0x1234, "www.host.corp.example");
  const auto a = answer(q);
  for (auto _ : state) benchmark::DoNotOptimize(answerMatchesQuery(q, a));
}
BENCHMARK(BM_AnswerMatchesQuery);

void BM_StatisticsQueryAndAnswer(benchmark::State& state) {
  DnsStatistics s;
  const std::string server = "198.18.10.53";
  const std::string name = "www.host.corp.example";
  for (auto _ : state) {
    s.record_query(DnsStatistics::UDP, name, false, server);
    s.record_successful_response(DnsStatistics::UDP, server, 3);
  }
  benchmark::DoNotOptimize(s.counters(DnsStatistics::UDP).successful_responses);
}
BENCHMARK(BM_StatisticsQueryAndAnswer);

void BM_RetryControllerFixedPlan(benchmark::State& state) {
  const std::vector<boost::asio::ip::address> servers = {boost::asio::ip::make_address("198.18.10.53"),
                                                         boost::asio::ip::make_address("198.18.11.53")};
  for (auto _ : state) {
    auto c = DnsRetryController::Create(servers, std::nullopt);
    benchmark::DoNotOptimize(c->NextAttempt().servers.data());
  }
}
BENCHMARK(BM_RetryControllerFixedPlan);

// A loopback upstream on its own thread that answers every datagram at once.
class EchoUpstream {
 public:
  EchoUpstream() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000002);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoUpstream() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    uint8_t buf[2048];
    const uint8_t rr[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf - sizeof rr, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      buf[2] |= 0x80;
      buf[7] = 1;
      std::memcpy(buf + n, rr, sizeof rr);
      ::sendto(fd_, buf, static_cast<size_t>(n) + sizeof rr, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One query at a time: the engine's added latency plus one loopback round.
void BM_UdpQueryThroughProcessor(benchmark::State& state) {
  EchoUpstream up;
  QuietLogger log;
  boost::asio::io_context io;
  DnsQueryProcessor proc(io, log, {}, zavo::rt::LogLevel::debug);
  proc.set_upstream_port(up.port());
  DnsRelayConfig cfg;
  cfg.default_servers = {{"127.0.0.2", "127.0.0.1"}};
  proc.apply_config(cfg);
  uint16_t id = 0;
  size_t answered = 0;
  for (auto _ : state) {
    const auto q = query(++id, "www.host.corp.example");
    const size_t want = answered + 1;
    proc.process_udp_query(q, [&](std::span<const uint8_t>) { ++answered; });
    while (answered < want) io.run_one();
  }
  proc.shutdown();
  state.SetItemsProcessed(static_cast<int64_t>(answered));
}
BENCHMARK(BM_UdpQueryThroughProcessor)->UseRealTime();

// Many queries in flight: the rate one engine thread sustains.
void BM_UdpQueriesInFlight(benchmark::State& state) {
  EchoUpstream up;
  QuietLogger log;
  boost::asio::io_context io;
  DnsQueryProcessor proc(io, log, {}, zavo::rt::LogLevel::debug);
  proc.set_upstream_port(up.port());
  DnsRelayConfig cfg;
  cfg.default_servers = {{"127.0.0.2", "127.0.0.1"}};
  proc.apply_config(cfg);
  const auto inFlight = static_cast<size_t>(state.range(0));
  uint16_t id = 0;
  size_t answered = 0, sent = 0;
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 0; i < 65536; ++i) queries.push_back(query(static_cast<uint16_t>(i), "www.host.corp.example"));
  for (auto _ : state) {
    while (sent - answered < inFlight) {
      proc.process_udp_query(queries[id++], [&](std::span<const uint8_t>) { ++answered; });
      ++sent;
    }
    io.run_one();
  }
  proc.shutdown();
  state.SetItemsProcessed(static_cast<int64_t>(answered));
}
BENCHMARK(BM_UdpQueriesInFlight)->Arg(64)->UseRealTime();

}  // namespace
