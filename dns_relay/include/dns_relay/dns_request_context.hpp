#pragma once
// One upstream request: the query, the answer, the caller's completion, the
// sockets and timer of the current attempt and the bookkeeping shared by the
// retry plan, the exchange, the route confirmation and the statistics. Owned
// through shared pointers held by its pending operations; the processor's
// tracking table holds only weak references.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dns_relay/dns_retry_controller.hpp"
#include "dns_relay/dns_statistics.hpp"
#include "zavo_rt/logger.hpp"

namespace dns_relay {

class DnsQueryProcessor;

using ResponseCallback = std::function<void(std::span<const uint8_t>)>;

// What a finished context tells its processor: remove (protocol, DNS id,
// internal id) from tracking, while the processor's liveness token lives.
// A plain record rather than a std::function, so installing it allocates
// nothing.
struct OnFinishCallback {
  DnsQueryProcessor* processor = nullptr;
  std::weak_ptr<int> liveness;
  DnsStatistics::ProtocolType protocol = DnsStatistics::UDP;

  explicit operator bool() const { return processor != nullptr; }
  void operator()(uint16_t request_id, int internal_id) const;
};

template <class Protocol>
class DnsRequestContextBase {
 public:
  using protocol_type = Protocol;
  using socket_type = typename Protocol::socket;
  using endpoint_type = typename Protocol::endpoint;

  DnsRequestContextBase(zavo::rt::ILogger& logger, size_t buffer_size)
      : logger(logger), query_buffer(buffer_size), response_buffer(buffer_size) {}
  DnsRequestContextBase(const DnsRequestContextBase&) = delete;
  DnsRequestContextBase& operator=(const DnsRequestContextBase&) = delete;

  virtual ~DnsRequestContextBase();
  virtual const char* protocol_name() const = 0;
  virtual void reset_protocol_state() = 0;

  // Closes and drops the attempt's sockets before a retry; each close is
  // logged at `level` (the processor's request level).
  void reset(zavo::rt::ILogger& log, zavo::rt::LogLevel level);
  // Cancels the timer, closes the sockets and marks the context closed: its
  // end then leaves tracking alone (the closer cleared it).
  void close();

  std::unique_ptr<DnsRetryController> retry_controller;
  std::unique_ptr<boost::asio::steady_timer> timer;
  std::vector<socket_type> sockets;
  // Server endpoint of each socket, same positions.
  std::vector<endpoint_type> endpoints;
  std::vector<std::string> server_texts;
  OnFinishCallback on_finish_cb;
  bool is_match = false;
  uint16_t request_id = 0;
  uint16_t internal_id = 0;
  uint16_t query_length = 0;
  // Closed is its own flag: a DNS id of 0 is an ordinary query.
  bool closed = false;
  // Set when an answer was taken: later completions of any attempt are
  // ignored, and a timer expiry that was already due starts nothing.
  bool answered = false;
  // Raised for every attempt; completions carry the attempt they belong to,
  // so a stale one never acts on the next attempt's sockets.
  uint32_t attempt_number = 0;
  std::optional<std::chrono::steady_clock::time_point> start_time;
  int32_t retry_count = 0;
  std::string domain_name;
  zavo::rt::ILogger& logger;
  std::optional<std::chrono::steady_clock::time_point> fqdn_wait_start;
  ResponseCallback response_cb;
  std::vector<uint8_t> query_buffer;
  std::vector<uint8_t> response_buffer;
};

class RequestContext final : public DnsRequestContextBase<boost::asio::ip::udp> {
 public:
  static constexpr size_t kBufferSize = 2000;
  explicit RequestContext(zavo::rt::ILogger& logger) : DnsRequestContextBase(logger, kBufferSize) {}
  const char* protocol_name() const override { return "UDP"; }
  void reset_protocol_state() override {}

  std::span<const uint8_t> query() const { return {query_buffer.data(), query_length}; }
  std::span<const uint8_t> answer() const { return {response_buffer.data(), response_length}; }

  size_t response_length = 0;
};

class TcpRequestContext final : public DnsRequestContextBase<boost::asio::ip::tcp> {
 public:
  static constexpr size_t kBufferSize = 4000;

  // Receive state of one connection: its own buffer and wide counters, so
  // connections never mix bytes and a 65,535-byte answer completes.
  struct Connection {
    std::vector<uint8_t> buffer;
    size_t received = 0;
    bool retired = false;  // end of stream, a zero length or an error: reads no more
  };

  explicit TcpRequestContext(zavo::rt::ILogger& logger) : DnsRequestContextBase(logger, kBufferSize) {}
  const char* protocol_name() const override { return "TCP"; }
  void reset_protocol_state() override {
    response_length = 0;
    bytes_received = 0;
    connections.clear();
  }

  std::span<const uint8_t> query() const { return {query_buffer.data() + 2, query_length}; }
  std::span<const uint8_t> answer() const { return {response_buffer.data() + 2, response_length}; }

  uint32_t send_length = 0;
  uint32_t response_length = 0;  // announced length of the answer taken
  size_t bytes_received = 0;     // framed bytes of the answer taken
  std::vector<Connection> connections;  // same positions as sockets
};

// ---- template members ----

template <class P>
DnsRequestContextBase<P>::~DnsRequestContextBase() {
  const uint16_t id = request_id;
  const int internal = internal_id;
  const bool was_closed = closed;
  OnFinishCallback cb = std::move(on_finish_cb);
  on_finish_cb = {};
  close();
  if (!was_closed && cb) cb(id, internal);
}

template <class P>
void DnsRequestContextBase<P>::reset(zavo::rt::ILogger& log, zavo::rt::LogLevel level) {
  for (auto& s : sockets) {
    if (!s.is_open()) continue;
    boost::system::error_code ec;
    s.close(ec);
    if (!ec) {
      if (log.wants(level)) log.log(level, "reset", __LINE__, "%s", "Socket closed");
    } else {
      if (log.wants(zavo::rt::LogLevel::warning))
        log.log(zavo::rt::LogLevel::warning, "reset", __LINE__, "%s", ("Error closing socket: " + ec.message()).c_str());
    }
  }
  sockets.clear();
  endpoints.clear();
  server_texts.clear();
  reset_protocol_state();
}

template <class P>
void DnsRequestContextBase<P>::close() {
  if (timer) timer->cancel();
  for (auto& s : sockets) {
    if (!s.is_open()) continue;
    boost::system::error_code ec;
    s.close(ec);
    if (ec && logger.wants(zavo::rt::LogLevel::warning))
      logger.log(zavo::rt::LogLevel::warning, "close", __LINE__, "%s", ("Error closing socket: " + ec.message()).c_str());
  }
  sockets.clear();
  endpoints.clear();
  server_texts.clear();
  closed = true;
}

}  // namespace dns_relay
