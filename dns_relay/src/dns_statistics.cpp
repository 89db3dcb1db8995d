#include "dns_relay/dns_statistics.hpp"

#include <algorithm>

namespace dns_relay {

namespace {

void addDuration(uint64_t& total, uint32_t& max, uint32_t& samples, uint32_t v) {
  total += v;
  max = std::max(max, v);
  samples++;
}

}  // namespace

DnsStatistics::ServerCounters& DnsStatistics::server(ProtocolCounters& p, std::string_view s) {
  auto it = p.servers.find(s);
  if (it == p.servers.end()) it = p.servers.emplace(std::string(s), ServerCounters{}).first;
  return it->second;
}

void DnsStatistics::record_query(ProtocolType protocol, std::string_view name, bool is_match,
                                 std::string_view server_text) {
  ProtocolCounters& p = mut(protocol);
  (is_match ? p.match_queries : p.default_queries)++;
  if (!server_text.empty()) {
    ServerCounters& s = server(p, server_text);
    s.queries++;
    s.last_is_match = is_match;
  }
  if (name.empty()) return;
  auto it = p.domains.find(name);
  if (it == p.domains.end()) {
    if (p.domains.size() >= kMaxDomains) return;
    it = p.domains.emplace(std::string(name), DomainCounters{}).first;
  }
  it->second.queries++;
  it->second.last_is_match = is_match;
}

void DnsStatistics::record_retry_query(ProtocolType protocol, std::string_view /*name*/, bool is_match,
                                       std::string_view server_text) {
  ProtocolCounters& p = mut(protocol);
  (is_match ? p.match_retries : p.default_retries)++;
  if (!server_text.empty()) server(p, server_text).retries++;
}

void DnsStatistics::record_successful_response(ProtocolType protocol, std::string_view server_text,
                                               std::optional<uint64_t> duration_ms) {
  ProtocolCounters& p = mut(protocol);
  p.successful_responses++;
  const auto v = duration_ms ? std::optional<uint32_t>(static_cast<uint32_t>(*duration_ms)) : std::nullopt;
  if (v) addDuration(p.response_time_total_ms, p.response_time_max_ms, p.response_time_samples, *v);
  if (server_text.empty()) return;
  ServerCounters& s = server(p, server_text);
  s.successful_responses++;
  if (v) addDuration(s.response_time_total_ms, s.response_time_max_ms, s.response_time_samples, *v);
}

void DnsStatistics::record_retry_timeout(ProtocolType protocol, std::string_view server_text) {
  ProtocolCounters& p = mut(protocol);
  p.retry_timeouts++;
  if (!server_text.empty()) server(p, server_text).retry_timeouts++;
}

void DnsStatistics::record_timeout_query(ProtocolType protocol, const std::vector<std::string>& servers) {
  ProtocolCounters& p = mut(protocol);
  p.timed_out_queries++;
  for (const std::string& s : servers)
    if (!s.empty()) server(p, s).timed_out_queries++;
}

void DnsStatistics::record_fqdn_flow_time(ProtocolType protocol, int64_t duration_ms, bool flag) {
  DurationCounter& d = mut(protocol).fqdn_flow_time[flag ? 0 : 1];
  addDuration(d.total_ms, d.max_ms, d.samples, static_cast<uint32_t>(duration_ms));
}

}  // namespace dns_relay
