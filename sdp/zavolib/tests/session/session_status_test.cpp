// Status getters of a session: the RTT record, the PoP service addresses set
// from a range text, and the session start/end log blocks.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "discovery/pop_services.h"
#include "session/session_status.hpp"
#include "zavolib/zavo_log.h"

using namespace zavo::zavolib;

namespace {

std::string ip(uint32_t a) {
  char b[INET_ADDRSTRLEN] = "";
  in_addr x{a};
  inet_ntop(AF_INET, &x, b, sizeof b);
  return b;
}
uint32_t addr(const char* t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

std::vector<std::string> g_lines;
void sink(const log_desc* d, int level, const char*, int, const char* msg) {
  if (std::string(d->name) == "zavoapi" && level == 2) g_lines.emplace_back(msg);
}

}  // namespace

TEST(SessionStatus, RttGivesMaximumBeforeAverage) {
  context ctx;
  uint32_t v[5] = {9, 9, 9, 9, 9};
  zavo_get_rtt(&ctx, &v[0], &v[1], &v[2], &v[3], &v[4]);
  EXPECT_EQ(std::vector<uint32_t>(v, v + 5), std::vector<uint32_t>(5, 0));

  commands::RttStats r;
  for (uint32_t s : {30u, 10u, 80u}) r.add(s);
  publish_rtt(&ctx, r);
  zavo_get_rtt(&ctx, &v[0], &v[1], &v[2], &v[3], &v[4]);
  // count, min, max, avg, last
  EXPECT_EQ(std::vector<uint32_t>(v, v + 5), (std::vector<uint32_t>{3, 10, 80, 40, 80}));
  zavo_get_rtt(nullptr, &v[0], nullptr, nullptr, nullptr, nullptr);  // no context: nothing written
  EXPECT_EQ(v[0], 3u);
}

TEST(SessionStatus, PopServiceRangeFromText) {
  set_pop_services_default_auth_addr(addr("10.0.0.53"));
  set_zavo_pop_services_record(nullptr);
  EXPECT_EQ(ip(zavo_get_web_server(nullptr)), "10.254.254.253");
  EXPECT_EQ(zavo_update_pop_services_addresses(""), 0);  // already the default

  EXPECT_EQ(zavo_update_pop_services_addresses("10.1.1.1-10.1.1.9"), 1);
  EXPECT_EQ(ip(zavo_get_pop_service_addr(nullptr, 0)), "10.1.1.2");
  EXPECT_EQ(ip(zavo_get_web_server(nullptr)), "10.1.1.5");
  EXPECT_EQ(ip(zavo_get_pop_service_addr(nullptr, POP_SERVICE_AUTH)), "10.0.0.53");
  EXPECT_EQ(zavo_update_pop_services_addresses("10.1.1.1-10.1.1.9"), 0);

  // Bad texts change nothing.
  const std::string longText(64, '1');
  for (const char* bad : {"10.1.1.1-x", "x-10.1.1.9", "10.1.1.1", "10.1.1.1-10.1.1.9-", longText.c_str(),
                          "10.1.1.1 -10.1.1.9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(zavo_update_pop_services_addresses(bad), -1);
    EXPECT_EQ(ip(zavo_get_web_server(nullptr)), "10.1.1.5");
  }
  // A type outside the table answers no address.
  EXPECT_EQ(zavo_get_pop_service_addr(nullptr, POP_SERVICES_NUM), 0u);
  EXPECT_EQ(zavo_get_pop_service_addr(nullptr, -1), 0u);

  EXPECT_EQ(zavo_update_pop_services_addresses(nullptr), 1);
  EXPECT_EQ(ip(zavo_get_web_server(nullptr)), "10.254.254.253");
  set_pop_services_default_auth_addr(0);
  set_zavo_pop_services_record(nullptr);
}

TEST(SessionStatus, SessionBlocksAndTimes) {
  context ctx;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ctx.pop_addr);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(4433);
  v4->sin_addr.s_addr = addr("127.0.0.9");
  ctx.internal_ip = addr("100.96.0.7");
  ctx.dns_server1 = addr("100.96.0.1");
  ctx.rx_wire_bytes = 5000, ctx.rx_bytes = 4000, ctx.rx_pkts = 7;
  ctx.tx_wire_bytes = 3000, ctx.tx_bytes = 2500, ctx.tx_pkts = 5;
  g_lines.clear();
  zavo_register_log_file_callback(sink);
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  note_session_start(&ctx, false);  // a later session: time only
  EXPECT_TRUE(g_lines.empty());
  EXPECT_GE(zavo_get_session_start_time(&ctx), now);
  note_session_start(&ctx, true);
  ASSERT_EQ(g_lines.size(), 9u);
  EXPECT_EQ(g_lines[0], "============= session started =============");
  EXPECT_EQ(g_lines[2], " server_addr             : 127.0.0.9:4433");
  EXPECT_EQ(g_lines[4], " my_internal_ip          : 100.96.0.7");
  EXPECT_EQ(g_lines[6], " my_dns_server1          : 100.96.0.1");
  EXPECT_EQ(g_lines[7], " my_dns_server2          : 0.0.0.0");

  g_lines.clear();
  print_session_end(&ctx);
  zavo_register_log_file_callback(nullptr);
  ASSERT_EQ(g_lines.size(), 9u);
  EXPECT_EQ(g_lines[0], "============= session ended =============");
  EXPECT_EQ(g_lines[1], " session_duration  : 0");
  EXPECT_EQ(g_lines[2], " bio rx bytes      : 5000");
  EXPECT_EQ(g_lines[3], " rx bytes          : 4000");
  EXPECT_EQ(g_lines[4], " rx pkts           : 7");
  EXPECT_EQ(g_lines[5], " bio tx bytes      : 3000");
  EXPECT_EQ(g_lines[7], " tx pkts           : 5");
  EXPECT_EQ(zavo_get_bio_rx_bytes(&ctx), 5000u);
  EXPECT_EQ(zavo_get_bio_tx_bytes(&ctx), 3000u);
}
