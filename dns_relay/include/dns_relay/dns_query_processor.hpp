#pragma once
// The centre of the relay engine: holds the configuration, takes each query
// received over UDP or TCP, picks the match or default servers by the domain
// suffix of its first question, tracks it by (DNS id, internal id), runs its
// upstream attempts and passes the first matching answer through the FQDN
// split-tunnel stage to the caller. Runs on one event-loop thread; no locks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dns_relay/dns_parser.hpp"
#include "dns_relay/dns_request_context.hpp"
#include "dns_relay/dns_retry_controller.hpp"
#include "dns_relay/dns_statistics.hpp"
#include "zavo_rt/logger.hpp"

namespace dns_relay {

enum class BindUnavailablePolicy : int32_t { fail = 0, retry_with_wildcard = 1 };

struct DnsServerConfig {
  std::string dns_address;
  std::string bind_interface;
};

struct DnsRelayConfig {
  std::vector<std::string> match_domain_suffixes;
  std::vector<DnsServerConfig> match_servers;
  std::vector<DnsServerConfig> default_servers;
  std::optional<DnsRetryController::DnsRetryControllerConfig> retry_config;
  std::optional<std::string> fqdn_split_tunnel_regex;
  bool forward_on_fqdn_route_error = false;
  uint32_t pending_requests_alert_threshold = 0;  // 0 means 20
  uint32_t fqdn_route_timeout_ms = 0;             // 0 means 3000
  BindUnavailablePolicy bind_unavailable_policy = BindUnavailablePolicy::fail;
};

struct UpstreamServer {
  boost::asio::ip::address dns_address;
  boost::asio::ip::address bind_interface;
  // The interface holding bind_interface, for SO_BINDTODEVICE (Linux routes
  // by destination only, so the address alone does not choose the way out).
  // Looked up when configured and again when a bind finds it gone.
  std::optional<std::string> bind_device;
  // Texts of both addresses, made once: the hot path logs and counts by them.
  std::string dns_text;
  std::string bind_text;
};

struct ResolvedIpAddress {
  std::string address;
  uint32_t ttl = 0;
};

using ResolvedIpsCallback =
    std::function<void(const std::vector<ResolvedIpAddress>&, const std::string& domain, uint32_t route_request_id)>;

class DnsQueryProcessor {
 public:
  static constexpr uint16_t kDnsPort = 53;
  static constexpr int64_t kQueryLifetimeMs = 60000;

  DnsQueryProcessor(boost::asio::io_context& io, zavo::rt::ILogger& logger, ResolvedIpsCallback resolved_ips_cb,
                    zavo::rt::LogLevel request_level);
  ~DnsQueryProcessor();
  DnsQueryProcessor(const DnsQueryProcessor&) = delete;
  DnsQueryProcessor& operator=(const DnsQueryProcessor&) = delete;

  void apply_config(const DnsRelayConfig& config);

  void process_udp_query(std::span<const uint8_t> query, ResponseCallback response_cb);
  void process_udp_query(std::span<const uint8_t> query, const std::shared_ptr<RequestContext>& ctx);
  // `query` without its 2-byte length prefix.
  void process_tcp_query(std::span<const uint8_t> query, ResponseCallback response_cb);
  void process_tcp_query(std::span<const uint8_t> query, const std::shared_ptr<TcpRequestContext>& ctx);

  // Drops one query from the tracking table of its protocol.
  void remove_id(DnsStatistics::ProtocolType protocol, uint16_t request_id, int32_t internal_id);
  void close_all_contexts();
  void shutdown();

  // Forwards the answer held for its route at once; false when no answer is
  // held under that id.
  bool confirm_route(uint32_t route_request_id);

  static bool matches_domain_suffix(std::string_view name, std::string_view suffix);
  static uint32_t route_request_id(uint16_t request_id, int32_t internal_id) {
    return static_cast<uint32_t>(request_id) << 16 | (static_cast<uint32_t>(internal_id) & 0xFFFF);
  }

  // Read on the engine thread.
  const DnsStatistics& statistics() const { return statistics_; }
  DnsStatistics::Snapshot statistics_snapshot() const { return statistics_.snapshot(); }
  const std::vector<UpstreamServer>& match_servers() const { return match_servers_; }
  const std::vector<UpstreamServer>& default_servers() const { return default_servers_; }
  const std::vector<std::string>& match_suffixes() const { return match_suffixes_; }
  bool has_fqdn_pattern() const { return fqdn_regex_.has_value(); }
  // Internal ids tracked under a DNS id, ascending.
  std::vector<int32_t> tracked_ids(DnsStatistics::ProtocolType protocol, uint16_t request_id) const;
  size_t tracked_count(DnsStatistics::ProtocolType protocol) const;
  size_t pending_routes(DnsStatistics::ProtocolType protocol) const {
    return protocol == DnsStatistics::UDP ? pending_udp_routes_.size() : pending_tcp_routes_.size();
  }
  // Tests reach upstreams on loopback without root through another port.
  void set_upstream_port(uint16_t port) { upstream_port_ = port; }

 private:
  template <class Ctx>
  struct PendingRoute {
    std::shared_ptr<Ctx> context;
    std::unique_ptr<boost::asio::steady_timer> timer;
    uint64_t serial = 0;  // names this wait; an expiry of a replaced one is stale
  };
  // Tracking: one slot per DNS id, internal ids ascending. Slots keep their
  // storage when emptied, so steady traffic allocates nothing here.
  template <class Ctx>
  using TrackingTable = std::vector<std::vector<std::pair<int32_t, std::weak_ptr<Ctx>>>>;

  template <class Ctx>
  static DnsStatistics::ProtocolType protocol_of();
  template <class Ctx>
  TrackingTable<Ctx>& table_of();
  template <class Ctx>
  std::unordered_map<uint32_t, PendingRoute<Ctx>>& routes_of();

  void parse_servers(const std::vector<DnsServerConfig>& in, std::vector<UpstreamServer>& out, const char* kind);

  template <class Ctx>
  void set_on_finish_cb(Ctx& ctx);
  template <class Ctx>
  void match_and_forward(const std::shared_ptr<Ctx>& ctx, const DnsParser& parser);

  // Request contexts and one attempt.
  template <class Ctx>
  void init_context(const std::shared_ptr<Ctx>& ctx, uint16_t request_id, uint16_t internal_id, bool is_match,
                    std::string domain_name);
  template <class Ctx>
  void send_with_retry(const std::shared_ptr<Ctx>& ctx);
  template <class Ctx>
  std::vector<typename Ctx::endpoint_type> setup_sockets_and_timer(const std::shared_ptr<Ctx>& ctx);
  template <class Ctx>
  void record_timeout_query(const std::shared_ptr<Ctx>& ctx);
  template <class Ctx>
  void forward_dns_response(const std::shared_ptr<Ctx>& ctx);
  // Binds an upstream socket as its server entry says; 0 or an errno.
  int bind_upstream_socket(int fd, UpstreamServer& server, bool tcp);

  // The exchange.
  void handle_sent_up(const std::shared_ptr<RequestContext>& ctx, size_t sock_idx, uint32_t attempt,
                      const boost::system::error_code& ec);
  void handle_receive_up(const std::shared_ptr<RequestContext>& ctx, size_t sock_idx, uint32_t attempt,
                         const boost::system::error_code& ec);
  void handle_connect_up(const std::shared_ptr<TcpRequestContext>& ctx, size_t sock_idx, uint32_t attempt,
                         const boost::system::error_code& ec);
  void handle_sent_up_tcp(const std::shared_ptr<TcpRequestContext>& ctx, size_t sock_idx, uint32_t attempt,
                          const boost::system::error_code& ec);
  void start_receive_up_tcp(const std::shared_ptr<TcpRequestContext>& ctx, size_t sock_idx, uint32_t attempt);
  void handle_receive_up_tcp(const std::shared_ptr<TcpRequestContext>& ctx, size_t sock_idx, uint32_t attempt,
                             const boost::system::error_code& ec, size_t bytes);
  template <class Ctx>
  void record_successful_query(const std::shared_ptr<Ctx>& ctx, size_t sock_idx);
  template <class Ctx>
  void take_answer(const std::shared_ptr<Ctx>& ctx, size_t sock_idx);
  template <class Ctx>
  void handle_timeout(const std::shared_ptr<Ctx>& ctx, uint32_t attempt, const boost::system::error_code& ec);
  template <class Ctx>
  bool is_current(const Ctx& ctx, uint32_t attempt) const {
    return !ctx.answered && !ctx.closed && ctx.attempt_number == attempt;
  }

  // The FQDN split-tunnel stage.
  template <class Ctx>
  void handle_fqdn_split_tunnel(const std::shared_ptr<Ctx>& ctx);
  bool is_fqdn_regex_match(const std::string& name) const;
  template <class Ctx>
  void send_resolved_ips_to_wait_async(std::vector<ResolvedIpAddress> ips, const std::string& domain,
                                       const std::shared_ptr<Ctx>& ctx, uint32_t route_request_id);
  void handle_route_confirmation_timeout(uint32_t route_request_id);
  template <class Ctx>
  void end_route_wait(std::unordered_map<uint32_t, PendingRoute<Ctx>>& table, uint32_t route_request_id);
  template <class Ctx>
  bool confirm_route_in(std::unordered_map<uint32_t, PendingRoute<Ctx>>& table, uint32_t route_request_id);

  boost::asio::io_context& io_;
  zavo::rt::ILogger& logger_;
  zavo::rt::LogLevel request_level_;
  ResolvedIpsCallback resolved_ips_cb_;
  std::vector<UpstreamServer> match_servers_;
  std::vector<UpstreamServer> default_servers_;
  std::vector<std::string> match_suffixes_;
  std::optional<std::regex> fqdn_regex_;
  bool forward_on_fqdn_route_error_ = false;
  uint32_t pending_requests_alert_threshold_ = 20;
  int64_t fqdn_route_timeout_ms_ = 3000;
  BindUnavailablePolicy bind_unavailable_policy_ = BindUnavailablePolicy::fail;
  std::optional<DnsRetryController::DnsRetryControllerConfig> retry_config_;
  std::unordered_map<uint32_t, PendingRoute<RequestContext>> pending_udp_routes_;
  std::unordered_map<uint32_t, PendingRoute<TcpRequestContext>> pending_tcp_routes_;
  TrackingTable<RequestContext> udp_contexts_;
  TrackingTable<TcpRequestContext> tcp_contexts_;
  size_t udp_tracked_ = 0;  // DNS ids present in each table
  size_t tcp_tracked_ = 0;
  DnsStatistics statistics_;
  std::shared_ptr<int> liveness_;
  bool shut_down_ = false;
  uint64_t route_serial_ = 0;
  uint16_t upstream_port_ = kDnsPort;
  // Tail of UDP datagrams longer than the context's answer buffer: one
  // receive takes any datagram whole, and ordinary answers land directly in
  // the context.
  std::vector<uint8_t> udp_overflow_;
};

}  // namespace dns_relay
