#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "support/dns_fake.hpp"
#include "discovery/zavo_dtls_query.h"
#include "zavolib/zavo_errors.h"

namespace {

std::vector<uint8_t> hvr(uint8_t cookie_len, uint16_t thread, uint16_t load) {
  std::vector<uint8_t> r(28 + cookie_len, 0);
  r[0] = 22;
  r[13] = 3;
  r[27] = cookie_len;
  for (int i = 0; i < 16; ++i) r[28 + i] = static_cast<uint8_t>(0xA0 + i);
  if (cookie_len >= 22) {
    r[44] = static_cast<uint8_t>(thread);
    r[45] = static_cast<uint8_t>(thread >> 8);
    r[46] = 192;
    r[47] = 0;
    r[48] = 2;
    r[49] = 7;
  }
  if (cookie_len >= 24) {
    r[50] = static_cast<uint8_t>(load);
    r[51] = static_cast<uint8_t>(load >> 8);
  }
  return r;
}

TEST(DtlsProbe, ClientHelloLayout) {
  uint8_t b[100];
  memset(b, 0xEE, sizeof b);
  ASSERT_EQ(create_client_hello_packet(b, sizeof b, 1, 0x07), b + 78);
  const std::map<int, uint8_t> fixed = {{0, 22},  {1, 0xFE}, {2, 0xFF}, {11, 0},   {12, 65},  {13, 1},  {16, 53},
                                        {24, 53}, {25, 0xFE}, {26, 0xFD}, {59, 0},  {60, 0},   {62, 4},  {63, 0x00},
                                        {64, 0xA8}, {66, 0xFF}, {67, 1},  {68, 0},   {70, 6},   {71, 0xFE}, {72, 0xFD},
                                        {74, 2},  {75, 0},   {76, 1},   {77, 0x07}, {78, 0},   {99, 0}};
  for (auto [off, v] : fixed) EXPECT_EQ(b[off], v) << "offset " << off;
  EXPECT_EQ(create_client_hello_packet(b, 77, 1, 0), nullptr);
}

TEST(DtlsProbe, HelloVerifyTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> rec;
    int rc;
  };
  auto wrong_type = hvr(24, 1, 1);
  wrong_type[13] = 2;
  auto longer = hvr(24, 1, 1);
  longer.push_back(0);
  const std::vector<Case> cases = {
      {"24-byte cookie", hvr(24, 5, 9), 0},      {"22-byte cookie", hvr(22, 5, 0), 0},
      {"16-byte cookie", hvr(16, 5, 0), -4},     {"not a HelloVerifyRequest", wrong_type, -1},
      {"15 bytes", std::vector<uint8_t>(15), -2}, {"one byte more than declared", longer, -3},
      {"20 bytes", std::vector<uint8_t>(20, 3), -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hello_verify_answer a{};
    int answered = -1;
    EXPECT_EQ(parse_hello_verify(c.rec.data(), c.rec.size(), &a, &answered), c.rc);
    EXPECT_EQ(answered, c.rc == 0 ? 1 : 0);
  }
  const auto rec = hvr(24, 0x0102, 0x0304);
  hello_verify_answer a{};
  int answered = 0;
  ASSERT_EQ(parse_hello_verify(rec.data(), rec.size(), &a, &answered), 0);
  EXPECT_EQ(a.thread_id, 0x0102);
  EXPECT_EQ(a.load, 0x0304);
  EXPECT_TRUE(a.has_load);
  EXPECT_EQ(a.client_addr[0], 192);
  EXPECT_EQ(a.client_addr[3], 7);
  EXPECT_EQ(a.opaque[15], 0xAF);
}

struct Probes {
  int answered = 0;
  int unanswered = 0;
  std::map<int, int> thread_of;
};

void on_probe(int index, const sockaddr_storage*, int ms, const hello_verify_answer* a, int answered, void* user, int) {
  auto* p = static_cast<Probes*>(user);
  if (answered && a && ms >= 0) {
    p->answered++;
    p->thread_of[index] = a->thread_id;
  } else {
    p->unanswered++;
  }
}

TEST(DtlsProbe, ThirtyProbesAllAnsweredEndEarly) {
  dnsfake::Server pop;
  std::atomic<int> markers_ok{0};
  const uint16_t port = pop.add([&](const uint8_t* q, size_t n) {
    if (n == 78 && q[76] == 1 && q[77] == 3) markers_ok++;
    return std::vector<std::vector<uint8_t>>{hvr(24, 3, 10)};
  });
  pop.start();
  std::vector<sockaddr_storage> targets(30, dnsfake::loopback(port));
  Probes p;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zavo_dtls_query(targets.data(), 30, 4, on_probe, true, &p, 1, 3), 0);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(p.answered, 30);
  EXPECT_EQ(markers_ok.load(), 30);
  EXPECT_LT(secs, 3.0);  // ended with the last answer, not the time-out
  for (auto [i, t] : p.thread_of) EXPECT_EQ(t, 3);
}

TEST(DtlsProbe, GarbageAnswerIsHandedOverUnparsedAndSilenceTimesOut) {
  dnsfake::Server pop;
  const uint16_t garbage = pop.add([](const uint8_t*, size_t) {
    return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(40, 0x55)};
  });
  const uint16_t quiet = pop.add([](const uint8_t*, size_t) { return std::vector<std::vector<uint8_t>>{}; });
  pop.start();
  std::vector<sockaddr_storage> targets{dnsfake::loopback(garbage), dnsfake::loopback(quiet)};
  Probes p;
  EXPECT_EQ(zavo_dtls_query(targets.data(), 2, 1, on_probe, false, &p, 1, 0), 0);
  EXPECT_EQ(p.answered, 0);
  EXPECT_EQ(p.unanswered, 1);  // the garbage one; the silent one gets no callback
  EXPECT_EQ(zavo_dtls_query(targets.data(), 0, 1, on_probe, false, &p, 1, 0), -ERR_OS);
}

}  // namespace
