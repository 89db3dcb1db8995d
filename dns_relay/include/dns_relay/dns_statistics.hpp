#pragma once
// The engine's counters, per protocol of the client query, per upstream server
// and for the first ten queried names. Only accumulates; plain increments
// because every caller runs on the engine's one event-loop thread. Counters
// wrap at their width.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dns_relay {

class DnsStatistics {
 public:
  // 0 selects the UDP counters, every other value the TCP counters.
  enum ProtocolType : int { UDP = 0, TCP = 1 };

  struct DurationCounter {
    uint64_t total_ms = 0;
    uint32_t max_ms = 0;
    uint32_t samples = 0;
  };

  struct ServerCounters {
    uint32_t queries = 0;
    uint32_t retries = 0;
    uint32_t successful_responses = 0;
    uint32_t timed_out_queries = 0;
    uint32_t retry_timeouts = 0;
    uint64_t response_time_total_ms = 0;
    uint32_t response_time_max_ms = 0;
    uint32_t response_time_samples = 0;
    bool last_is_match = false;
  };

  struct DomainCounters {
    uint32_t queries = 0;
    bool last_is_match = false;
  };

  // The standard string hash, also over string_view, so look-ups copy nothing.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  struct ProtocolCounters {
    uint32_t match_queries = 0;
    uint32_t default_queries = 0;
    uint32_t match_retries = 0;
    uint32_t default_retries = 0;
    uint32_t successful_responses = 0;
    uint32_t timed_out_queries = 0;
    uint32_t retry_timeouts = 0;
    uint32_t duplicate_ids_dropped = 0;
    uint64_t response_time_total_ms = 0;
    uint32_t response_time_max_ms = 0;
    uint32_t response_time_samples = 0;
    uint32_t fqdn_queries_matched = 0;
    uint32_t fqdn_ips_sent_to_sdp = 0;
    uint32_t fqdn_route_confirmation_timeouts = 0;
    uint32_t fqdn_dns_queries_failed = 0;
    uint32_t fqdn_queries_forwarded_on_route_error = 0;
    std::array<DurationCounter, 2> fqdn_flow_time{};  // [0] flag true, [1] flag false
    uint32_t pending_queue_alerts = 0;
    StringMap<ServerCounters> servers;
    StringMap<DomainCounters> domains;
  };

  // A copy of every counter, taken on the engine thread.
  struct Snapshot {
    ProtocolCounters udp;
    ProtocolCounters tcp;
  };

  static constexpr size_t kMaxDomains = 10;

  void record_query(ProtocolType protocol, std::string_view name, bool is_match, std::string_view server);
  void record_retry_query(ProtocolType protocol, std::string_view name, bool is_match, std::string_view server);
  void record_successful_response(ProtocolType protocol, std::string_view server, std::optional<uint64_t> duration_ms);
  void record_retry_timeout(ProtocolType protocol, std::string_view server);
  void record_timeout_query(ProtocolType protocol, const std::vector<std::string>& servers);
  void record_duplicate_id_dropped(ProtocolType protocol) { mut(protocol).duplicate_ids_dropped++; }
  void record_fqdn_query_matched(ProtocolType protocol) { mut(protocol).fqdn_queries_matched++; }
  void record_fqdn_ips_sent_to_sdp(ProtocolType protocol, uint32_t count) {
    mut(protocol).fqdn_ips_sent_to_sdp += count;
  }
  void record_fqdn_route_confirmation_timeout(ProtocolType protocol) {
    mut(protocol).fqdn_route_confirmation_timeouts++;
  }
  void record_fqdn_dns_query_failed(ProtocolType protocol) { mut(protocol).fqdn_dns_queries_failed++; }
  void record_fqdn_query_forwarded_on_route_error(ProtocolType protocol) {
    mut(protocol).fqdn_queries_forwarded_on_route_error++;
  }
  void record_fqdn_flow_time(ProtocolType protocol, int64_t duration_ms, bool flag);
  void record_pending_queue_alert(ProtocolType protocol) { mut(protocol).pending_queue_alerts++; }

  const ProtocolCounters& counters(ProtocolType protocol) const { return protocol == UDP ? udp_ : tcp_; }
  Snapshot snapshot() const { return Snapshot{udp_, tcp_}; }

 private:
  ProtocolCounters& mut(ProtocolType protocol) { return protocol == UDP ? udp_ : tcp_; }
  static ServerCounters& server(ProtocolCounters& p, std::string_view s);

  ProtocolCounters udp_;
  ProtocolCounters tcp_;
};

}  // namespace dns_relay
