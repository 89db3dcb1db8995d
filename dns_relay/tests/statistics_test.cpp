#include <gtest/gtest.h>

#include "dns_relay/dns_statistics.hpp"

namespace dns_relay {
namespace {

TEST(DnsStatistics, QueriesPerProtocolServerAndName) {
  DnsStatistics s;
  s.record_query(DnsStatistics::UDP, "", true, "");
  s.record_query(DnsStatistics::UDP, "a.example", false, "198.18.0.1");
  s.record_query(DnsStatistics::UDP, "a.example", true, "198.18.0.1");
  s.record_retry_query(DnsStatistics::UDP, "a.example", false, "198.18.0.2");
  const auto& u = s.counters(DnsStatistics::UDP);
  EXPECT_EQ(u.match_queries, 2u);
  EXPECT_EQ(u.default_queries, 1u);
  EXPECT_EQ(u.default_retries, 1u);
  EXPECT_EQ(u.servers.at("198.18.0.1").queries, 2u);
  EXPECT_TRUE(u.servers.at("198.18.0.1").last_is_match);
  EXPECT_EQ(u.servers.at("198.18.0.2").retries, 1u);
  EXPECT_EQ(u.domains.size(), 1u);
  EXPECT_EQ(u.domains.at("a.example").queries, 2u);
  EXPECT_EQ(s.counters(DnsStatistics::TCP).match_queries, 0u);
  EXPECT_TRUE(s.counters(DnsStatistics::TCP).servers.empty());
}

TEST(DnsStatistics, TenNameCap) {
  DnsStatistics s;
  for (int i = 0; i < 10; ++i) s.record_query(DnsStatistics::TCP, "n" + std::to_string(i), false, "s");
  s.record_query(DnsStatistics::TCP, "eleventh", false, "s");
  s.record_query(DnsStatistics::TCP, "n3", true, "s");
  const auto& t = s.counters(DnsStatistics::TCP);
  EXPECT_EQ(t.domains.size(), 10u);
  EXPECT_EQ(t.domains.count("eleventh"), 0u);
  EXPECT_EQ(t.domains.at("n3").queries, 2u);
  EXPECT_TRUE(t.domains.at("n3").last_is_match);
  EXPECT_EQ(t.default_queries, 11u);
  EXPECT_EQ(t.servers.at("s").queries, 12u);
}

TEST(DnsStatistics, DurationsWrapAndTimeouts) {
  DnsStatistics s;
  s.record_successful_response(DnsStatistics::UDP, "x", std::nullopt);
  s.record_successful_response(DnsStatistics::UDP, "x", 0);
  s.record_successful_response(DnsStatistics::UDP, "x", 5'000'000'000ull);
  const auto& u = s.counters(DnsStatistics::UDP);
  EXPECT_EQ(u.successful_responses, 3u);
  EXPECT_EQ(u.response_time_samples, 2u);
  EXPECT_EQ(u.response_time_total_ms, 705'032'704u);
  EXPECT_EQ(u.response_time_max_ms, 705'032'704u);
  EXPECT_EQ(u.servers.at("x").response_time_samples, 2u);

  DnsStatistics w;
  // 32-bit counters wrap silently.
  for (uint64_t i = 0; i < 3; ++i) w.record_fqdn_ips_sent_to_sdp(DnsStatistics::UDP, 0xFFFFFFFFu);
  EXPECT_EQ(w.counters(DnsStatistics::UDP).fqdn_ips_sent_to_sdp, 0xFFFFFFFDu);
  w.record_fqdn_ips_sent_to_sdp(DnsStatistics::TCP, 0);
  EXPECT_EQ(w.counters(DnsStatistics::TCP).fqdn_ips_sent_to_sdp, 0u);

  s.record_timeout_query(DnsStatistics::UDP, {});
  s.record_timeout_query(DnsStatistics::UDP, {"a", "", "a"});
  EXPECT_EQ(u.timed_out_queries, 2u);
  EXPECT_EQ(u.servers.at("a").timed_out_queries, 2u);
  EXPECT_EQ(u.servers.count(""), 0u);
  s.record_retry_timeout(DnsStatistics::UDP, "");
  EXPECT_EQ(u.retry_timeouts, 1u);
}

TEST(DnsStatistics, ProtocolSevenCountsAsTcpAndFqdnCounters) {
  DnsStatistics s;
  const auto seven = static_cast<DnsStatistics::ProtocolType>(7);
  s.record_duplicate_id_dropped(seven);
  s.record_fqdn_flow_time(seven, 40, true);
  s.record_fqdn_flow_time(seven, 3000, false);
  s.record_fqdn_flow_time(seven, 1000, false);
  s.record_pending_queue_alert(seven);
  const auto& t = s.counters(DnsStatistics::TCP);
  EXPECT_EQ(t.duplicate_ids_dropped, 1u);
  EXPECT_EQ(t.fqdn_flow_time[0].samples, 1u);
  EXPECT_EQ(t.fqdn_flow_time[0].total_ms, 40u);
  EXPECT_EQ(t.fqdn_flow_time[1].samples, 2u);
  EXPECT_EQ(t.fqdn_flow_time[1].max_ms, 3000u);
  EXPECT_EQ(t.pending_queue_alerts, 1u);
  EXPECT_EQ(s.counters(DnsStatistics::UDP).duplicate_ids_dropped, 0u);
  const auto snap = s.snapshot();
  EXPECT_EQ(snap.tcp.fqdn_flow_time[1].total_ms, 4000u);
}

}  // namespace
}  // namespace dns_relay
