// Send path of the tunnel framing: error mapping, retries and counters. The
// kernel conditions (no buffer space, full send buffer) come from a scripted
// channel, since they cannot be produced on demand.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <deque>

#include "base/context.hpp"
#include "channel/tunnel_xfer.h"
#include "channel/zavo_ssl.hpp"

using namespace zavo::zavolib;

namespace {

struct Step {
  int result;
  int tls_error;
};

class ScriptedWrites final : public ZavoSslBase {
 public:
  std::deque<Step> script;
  int writes = 0;
  bool tcp = false;
  const char* sslClientName() const override { return "scripted"; }
  int initClient(ssl_transport_layer) override { return 0; }
  int setupSocket(ssl_transport_layer, const sockaddr_storage&, uint16_t, context*) override { return 0; }
  void closeClient() override {}
  int write(const void*, int len, int* wire, int* tls_error) override {
    ++writes;
    Step s = script.empty() ? Step{len, 0} : script.front();
    if (!script.empty()) script.pop_front();
    *wire = s.result > 0 ? s.result + 29 : 0;
    *tls_error = s.tls_error;
    return s.result;
  }
  int read(void*, int, int*, int* e, ReadTimingInfo*) override {
    *e = READ_ERR_NO_DATA;
    return -1;
  }
  int handshake(const sockaddr_storage&, int, const ICancellation*) override { return 0; }
  int isTcp() const override { return tcp; }
  int getSocket() const override { return 3; }
  void setSocket(int) override {}
  int waitForSocketDataAvailable(int) override { return 0; }
  void logSocketEndpoints() override {}
  BIO* createBioForUdp(int) override { return nullptr; }
  BIO* createBioForTcp(int) override { return nullptr; }
};

class XferSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.ssl = &ch_;
    ctx_.interrupt = &stop_;
    init_traffic_history(&ctx_.traffic, 64, 8);
  }
  void TearDown() override { reset_traffic_history(&ctx_.traffic); }
  int send() { return tunnel_send_raw(&ctx_, msg_, sizeof msg_); }
  unsigned char msg_[100] = {};
  ScriptedWrites ch_;
  AtomicStopFlag stop_;
  context ctx_;
};

TEST_F(XferSend, FullWriteCountsBytesAndHistory) {
  EXPECT_EQ(send(), 0);
  EXPECT_EQ(ctx_.tx_pkts, 1u);
  EXPECT_EQ(ctx_.tx_bytes, 100u);
  EXPECT_EQ(ctx_.tx_wire_bytes, 129u);
  EXPECT_EQ(ctx_.traffic.rows[1][ctx_.traffic.current], 129u);
}

TEST_F(XferSend, NoBufferSpaceRetriesThenMembufThenGivesUp) {
  for (int i = 0; i < 5; ++i) ch_.script.push_back({-55, SSL_ERROR_SYSCALL});
  EXPECT_EQ(send(), ERR_MEMBUF);
  EXPECT_EQ(ch_.writes, 5);  // the write and four retries
  EXPECT_EQ(ctx_.consecutive_membuf_errors, 1u);
  EXPECT_EQ(send(), 0);  // a successful send resets the run
  EXPECT_EQ(ctx_.consecutive_membuf_errors, 0u);
  ctx_.consecutive_membuf_errors = 6;
  for (int i = 0; i < 5; ++i) ch_.script.push_back({-55, SSL_ERROR_SYSCALL});
  EXPECT_EQ(send(), ERR_WRITE_TO_REMOTE);  // the seventh in a row
}

TEST_F(XferSend, InterruptStopsTheRetries) {
  ch_.script.push_back({-55, SSL_ERROR_SYSCALL});
  stop_.set();
  EXPECT_EQ(send(), ERR_USER_INTERRUPTED);
  stop_.clear();
  ch_.script.push_back({-55, SSL_ERROR_SYSCALL});
  ctx_.suspended = true;
  EXPECT_EQ(send(), ERR_SUSPEND_LOOP);
}

TEST_F(XferSend, WantWriteDropsOrRetriesPerTransportSwitch) {
  ch_.script.push_back({0, SSL_ERROR_WANT_WRITE});
  EXPECT_EQ(send(), ERR_NO_MORE_DATA);
  EXPECT_EQ(ctx_.counter_packet_drop, 1u);
  ctx_.ssl_want_write_retry_udp = true;
  for (int i = 0; i < 5; ++i) ch_.script.push_back({0, SSL_ERROR_WANT_WRITE});
  EXPECT_EQ(send(), ERR_SOCKET_SEND_BUFFER_FULL);
  ch_.script.clear();
  ch_.tcp = true;  // the switch is per transport: TCP's is off
  ch_.script.push_back({0, SSL_ERROR_WANT_WRITE});
  EXPECT_EQ(send(), ERR_NO_MORE_DATA);
}

TEST_F(XferSend, OtherFailuresAndPartialWrites) {
  ch_.script.push_back({-1, SSL_ERROR_SSL});
  EXPECT_EQ(send(), ERR_WRITE_TO_REMOTE);
  EXPECT_EQ(ctx_.counter_err_ssl_write, 1u);
  ch_.script.push_back({40, 0});
  EXPECT_EQ(send(), 0);
  EXPECT_EQ(ctx_.tx_pkts, 0u);  // a partial write is not counted as sent
}

}  // namespace
