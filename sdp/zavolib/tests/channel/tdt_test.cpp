// The block transport against a channel that records what it would send:
// client ports, blocks and their numbers on the wire, acknowledgements,
// duplicates, time-outs and retries on the timer set (no real time passes).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "support/tdt_channel_support.hpp"
#include "channel/tdt.hpp"
#include "channel/tunnel_xfer.h"
#include "channel/zavo_ssl.hpp"
#include "base/zavo_timer.h"

using namespace zavo::zavolib;

namespace {


struct Block {
  uint16_t sport, dport, number;
  bool data, final;
  std::string payload;
};

Block parse(const std::vector<uint8_t>& p) {
  Block b;
  b.sport = static_cast<uint16_t>(p[20] << 8 | p[21]);
  b.dport = static_cast<uint16_t>(p[22] << 8 | p[23]);
  std::memcpy(&b.number, &p[30], 2);
  b.final = p[29] != 0;
  b.data = p[32] != 0;
  b.payload.assign(p.begin() + 33, p.end());
  return b;
}


struct Outcome {
  int answers = 0, failures = 0;
  std::string body;
};
void onAnswer(void* u, const char* b, size_t n) {
  auto* o = static_cast<Outcome*>(u);
  ++o->answers;
  o->body.assign(b, n);
}
void onFail(void* u) { ++static_cast<Outcome*>(u)->failures; }

class TdtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.ssl = &ch_;
    ctx_.timers = timer_init();
    init_traffic_history(&ctx_.traffic, 64, 8);
    tdt_.init();
  }
  void TearDown() override {
    tdt_.destroy();
    timer_destroy(ctx_.timers);
    reset_traffic_history(&ctx_.traffic);
  }
  void advanceMs(uint32_t ms) { timer_update(ctx_.timers, ms / 1000, (ms % 1000) * 1000); }
  Block last() { return parse(ch_.sent.back()); }

  RecordingChannel ch_;
  context ctx_;
  Tdt tdt_{&ctx_};
  Outcome out_;
};

}  // namespace

TEST_F(TdtTest, ClientPortsStartAt6666AndWrapAfter10001) {
  ASSERT_NE(tdt_.sendRequest(0, "/a", true, nullptr, 0, false, false, &out_, onAnswer, onFail), 0u);
  EXPECT_EQ(last().sport, 6666);
  EXPECT_EQ(last().dport, 5050);
  while (tdt_.lastClientPort() != 10001) tdt_.sendRequest(0, "/a", true, nullptr, 0, false, false, nullptr, nullptr, nullptr);
  tdt_.sendRequest(0, "/a", true, nullptr, 0, false, false, nullptr, nullptr, nullptr);
  EXPECT_EQ(last().sport, 6666);
}

TEST_F(TdtTest, GetIsOneFinalBlockAndTheAnswerIsAssembledBlockByBlock) {
  tdt_.sendRequest(0, "/api_v1/keepalive", true, nullptr, 0, false, false, &out_, onAnswer, onFail);
  Block req = last();
  EXPECT_TRUE(req.data);
  EXPECT_TRUE(req.final);
  EXPECT_EQ(req.payload, "GET /api_v1/keepalive HTTP/1.1\r\nHost: 169.254.254.253:5050\r\nAccept: */*\r\n\r\n");
  // The IPv4 header checksum verifies.
  EXPECT_EQ(tdt_net_cksum(ch_.sent.back().data(), 20), 0);
  const uint16_t port = req.sport;
  tdt_.handleClient(blockFromPop(5050, port, 0, true, false, "HTTP/1.1 200 OK\r\n\r\nab").data(), 33 + 21);
  EXPECT_FALSE(last().data);
  EXPECT_EQ(last().number, 1);
  // A duplicate of the last block is acknowledged again; a block ahead is ignored.
  auto dup = blockFromPop(5050, port, 0, true, false, "HTTP/1.1 200 OK\r\n\r\nab");
  tdt_.handleClient(dup.data(), dup.size());
  EXPECT_EQ(last().number, 1);
  const size_t before = ch_.sent.size();
  auto ahead = blockFromPop(5050, port, 2, true, true, "zz");
  tdt_.handleClient(ahead.data(), ahead.size());
  EXPECT_EQ(ch_.sent.size(), before);
  auto fin = blockFromPop(5050, port, 1, true, true, "cd");
  tdt_.handleClient(fin.data(), fin.size());
  EXPECT_EQ(last().number, 2);
  EXPECT_EQ(out_.answers, 1);
  EXPECT_EQ(out_.body, "abcd");
  EXPECT_EQ(tdt_.sessionCount(), 0u);
}

TEST_F(TdtTest, AnswerWithoutHeadersIsDeliveredWhole) {
  tdt_.sendRequest(0, "/api_v1/register.pb", false, reinterpret_cast<const uint8_t*>("x"), 1, true, false, &out_,
                   onAnswer, onFail);
  const uint16_t port = last().sport;
  tdt_.handleClient(blockFromPop(5050, port, 1, false, false).data(), 33);  // final block acknowledged
  auto a = blockFromPop(5050, port, 0, true, true, std::string("\x08\x01\x12", 3));
  tdt_.handleClient(a.data(), a.size());
  EXPECT_EQ(out_.body, std::string("\x08\x01\x12", 3));
}

TEST_F(TdtTest, UploadGoesInAcknowledgedBlocksWithLittleEndianNumbers) {
  const std::string body(2000, 'u');
  tdt_.sendRequest(0, "/up", false, reinterpret_cast<const uint8_t*>(body.data()), body.size(), true, true, &out_,
                   onAnswer, onFail);
  Block b0 = last();
  EXPECT_EQ(b0.payload.size(), 767u);
  EXPECT_FALSE(b0.final);
  EXPECT_NE(b0.payload.find("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 2000\r\n"),
            std::string::npos);
  const size_t inBlock0 = b0.payload.size() - (b0.payload.find("\r\n\r\n") + 4);
  const uint16_t port = b0.sport;
  tdt_.handleClient(blockFromPop(5050, port, 1, false, false).data(), 33);
  EXPECT_EQ(ch_.sent.back()[30], 1);  // block 1 as bytes 01 00
  EXPECT_EQ(ch_.sent.back()[31], 0);
  EXPECT_EQ(last().payload.size(), 767u);
  EXPECT_FALSE(last().final);
  // An old acknowledgement is ignored.
  const size_t before = ch_.sent.size();
  tdt_.handleClient(blockFromPop(5050, port, 1, false, false).data(), 33);
  EXPECT_EQ(ch_.sent.size(), before);
  tdt_.handleClient(blockFromPop(5050, port, 2, false, false).data(), 33);
  EXPECT_TRUE(last().final);
  EXPECT_EQ(last().payload.size(), 2000 - inBlock0 - 767);
}

TEST_F(TdtTest, UnansweredGetFailsAtTheResponseTimeoutWithoutRetries) {
  tdt_.sendRequest(0, "/a", true, nullptr, 0, false, false, &out_, onAnswer, onFail);
  const size_t sent = ch_.sent.size();
  advanceMs(2999);
  EXPECT_EQ(out_.failures, 0);
  advanceMs(2);
  EXPECT_EQ(out_.failures, 1);
  EXPECT_EQ(ch_.sent.size(), sent);
  EXPECT_EQ(tdt_.sessionCount(), 0u);
}

TEST_F(TdtTest, UnacknowledgedUploadIsSentThreeMoreTimesThenFails) {
  const std::string body(100, 'u');
  tdt_.sendRequest(0, "/up", false, reinterpret_cast<const uint8_t*>(body.data()), body.size(), true, false, &out_,
                   onAnswer, onFail);
  for (int i = 0; i < 3; ++i) advanceMs(801);  // 800 ms per block over DTLS
  EXPECT_EQ(ch_.sent.size(), 4u);
  advanceMs(801);
  EXPECT_EQ(out_.failures, 1);
  EXPECT_EQ(ch_.sent.size(), 4u);
}

TEST_F(TdtTest, TooLongUrlAndUninitialisedTransportAreRefused) {
  EXPECT_EQ(tdt_.sendRequest(0, "/" + std::string(800, 'x'), true, nullptr, 0, false, false, nullptr, nullptr, nullptr),
            0u);
  tdt_.destroy();
  EXPECT_EQ(tdt_.sendRequest(0, "/a", true, nullptr, 0, false, false, nullptr, nullptr, nullptr), 0u);
}

TEST_F(TdtTest, CloseAllFailsPendingRequestsDestroyDoesNot) {
  Outcome a, b;
  tdt_.sendRequest(0, "/a", true, nullptr, 0, false, false, &a, onAnswer, onFail);
  tdt_.closeAll();
  EXPECT_EQ(a.failures, 1);
  tdt_.sendRequest(0, "/b", true, nullptr, 0, false, false, &b, onAnswer, onFail);
  tdt_.destroy();
  EXPECT_EQ(b.failures, 0);
}

TEST_F(TdtTest, RoutesOnlyUdpPacketsToTheLibraryAddress) {
  auto p = blockFromPop(5050, 6666, 0, true, true, "x");
  EXPECT_EQ(Tdt::route(p.data(), p.size()), Tdt::Route::client);
  auto s = blockFromPop(20000, 5050, 0, true, true, "x");
  EXPECT_EQ(Tdt::route(s.data(), s.size()), Tdt::Route::server);
  EXPECT_EQ(Tdt::route(p.data(), 27), Tdt::Route::drop);
  p[9] = 6;
  EXPECT_EQ(Tdt::route(p.data(), p.size()), Tdt::Route::drop);
  p[16] = 10;
  EXPECT_EQ(Tdt::route(p.data(), p.size()), Tdt::Route::notTdt);
}
