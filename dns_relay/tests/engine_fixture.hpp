#pragma once
// A query processor on an io_context that the test thread runs itself, with
// scripted upstreams on loopback addresses (one port for all of them).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "dns_relay/dns_query_processor.hpp"
#include "dns_upstream/upstream.hpp"
#include "test_logger.hpp"

namespace dns_relay::testing {

struct ResolvedCall {
  std::vector<ResolvedIpAddress> ips;
  std::string domain;
  uint32_t id;
};

class Engine {
 public:
  explicit Engine(bool withCallback = true)
      : proc(io, log,
             withCallback ? ResolvedIpsCallback([this](const std::vector<ResolvedIpAddress>& ips, const std::string& d,
                                                       uint32_t id) { resolved.push_back({ips, d, id}); })
                          : ResolvedIpsCallback(),
             zavo::rt::LogLevel::debug) {}
  ~Engine() {
    proc.shutdown();
    upstreams.clear();
  }

  // Starts a scripted upstream on `address` (127.0.0.x), sharing one port.
  zavo::dnsupstream::Upstream& addUpstream(const std::string& address, const std::string& defaults = {},
                                           uint8_t tag = 1) {
    zavo::dnsupstream::Options o;
    o.addresses = {address};
    o.port = port;
    o.defaults = defaults;
    o.tag = tag;
    upstreams.push_back(std::make_unique<zavo::dnsupstream::Upstream>(o));
    port = upstreams.back()->port();
    proc.set_upstream_port(port);
    return *upstreams.back();
  }

  // Runs the loop until `done` holds (true) or `limit` passes (false).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs until nothing is left to do (all sockets closed, timers done).
  void drain(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    io.restart();
    io.run_for(limit);
  }

  // Waits (at most 5 s) until `up` has recorded `n` queries: it records on
  // its own thread, maybe after the engine is done with them.
  static bool waitArrivals(const zavo::dnsupstream::Upstream& up, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (up.arrivals().size() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Sends a UDP (or TCP) query and collects its answers.
  struct Reply {
    std::vector<std::vector<uint8_t>> answers;
  };
  std::shared_ptr<Reply> udp(const std::vector<uint8_t>& q) {
    auto r = std::make_shared<Reply>();
    proc.process_udp_query(q, [r](std::span<const uint8_t> a) { r->answers.emplace_back(a.begin(), a.end()); });
    return r;
  }
  std::shared_ptr<Reply> tcp(const std::vector<uint8_t>& q) {
    auto r = std::make_shared<Reply>();
    proc.process_tcp_query(q, [r](std::span<const uint8_t> a) { r->answers.emplace_back(a.begin(), a.end()); });
    return r;
  }

  TestLogger log;  // outlives the loop: contexts released with it still hold it
  boost::asio::io_context io;
  std::vector<ResolvedCall> resolved;
  DnsQueryProcessor proc;
  std::vector<std::unique_ptr<zavo::dnsupstream::Upstream>> upstreams;
  uint16_t port = 0;
};

inline DnsServerConfig loop(const std::string& dns) { return {dns, "127.0.0.1"}; }

}  // namespace dns_relay::testing
