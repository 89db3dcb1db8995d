// Secure channel and tunnel framing against a real OpenSSL peer on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include "support/test_pki.hpp"
#include "support/test_tls_server.hpp"
#include "base/deployment_config.hpp"
#include "channel/tunnel_xfer.h"
#include "base/zavo_context.hpp"
#include "channel/zavo_ssl.hpp"

using namespace zavo::zavolib;
using zavo::test::Chain;
using zavo::test::TestServer;

namespace {

const char kExt[] = "0102030405060708";

struct Reports {
  std::vector<std::string> events;
};
Reports g_reports;

void onReport(void*, const char*, const char*, const char* event, int) { g_reports.events.push_back(event); }

class SecureChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new zavo::paths::ScopedTestRoot();
    pki_ = new zavo::test::Pki();
    writeConfig({extract_hash_from_pubkey(pki_->root.get()), std::string(44, 'A')});
    zavo_init(ZAVO_FEATURE_TLS);
  }
  static void TearDownTestSuite() {
    zavo_cleanup();
    delete pki_;
    delete root_;
    reloadDeploymentConfig();
  }

  static void writeConfig(const std::vector<std::string>& pins) {
    const auto dir = zavo::paths::configDir();
    std::filesystem::create_directories(dir);
    nlohmann::json j = {{"pop_root_pins", pins}, {"client_hello_ext", kExt}};
    const auto file = dir / "zavolib.json";
    std::ofstream(file) << j.dump();
    chmod(file.c_str(), 0600);
    reloadDeploymentConfig();
  }

  void SetUp() override {
    g_reports.events.clear();
    create_context_args args{};
    args.tcp_socket_non_block = 1;  // the worker reads a stream only when poll says so
    callbacks cbs{};
    cbs.report_step = onReport;
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override { zavo_delete_context(ctx_); }

  int connect(const TestServer& s, bool tcp, int seconds = 3, const ICancellation* cancel = nullptr) {
    const auto layer = tcp ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP;
    if (ctx_->ssl->initClient(layer) != 0) return 100;
    const int r = ctx_->ssl->setupSocket(layer, s.addr(), 0, ctx_);
    if (r != 0) return 200 + r;
    return ctx_->ssl->handshake(s.addr(), seconds, cancel);
  }

  static zavo::paths::ScopedTestRoot* root_;
  static zavo::test::Pki* pki_;
  context* ctx_ = nullptr;
};
zavo::paths::ScopedTestRoot* SecureChannel::root_ = nullptr;
zavo::test::Pki* SecureChannel::pki_ = nullptr;

TEST_F(SecureChannel, DtlsHandshakeSendsExtensionAndPinsRoot) {
  TestServer server(*pki_, true, Chain::Full);
  EXPECT_EQ(connect(server, false), 0);
  EXPECT_EQ(ZavoSSLClientOpenSSL::handshakeState(), HANDSHAKE_DONE);
  EXPECT_EQ(server.extSeen(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(ctx_->udp_skt, ctx_->ssl->getSocket());
  ctx_->ssl->closeClient();
  EXPECT_EQ(ctx_->ssl->getSocket(), -1);
}

TEST_F(SecureChannel, TlsHandshakeWithAlpnAndClassicalGroupFallback) {
  TestServer server(*pki_, false, Chain::Full);
  EXPECT_EQ(connect(server, true), 0);
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.alpnSeen(), "u8omg-1");
  // The group list starts with a post-quantum group this OpenSSL lacks: the
  // classical ones that follow are still offered, x25519 first.
  EXPECT_EQ(server.groupNid(), NID_X25519);
}

TEST_F(SecureChannel, OneCertificateChainWithPinnedKeySucceeds) {
  TestServer server(*pki_, false, Chain::OneCert);
  EXPECT_EQ(connect(server, true), 0);
}

TEST_F(SecureChannel, BrokenIntermediateFailsPinning) {
  for (bool tcp : {false, true}) {
    TestServer server(*pki_, !tcp, Chain::BrokenIntermediate);
    EXPECT_EQ(connect(server, tcp), ZSSL_TLS_ERROR) << (tcp ? "tls" : "dtls");
  }
}

TEST_F(SecureChannel, PinMismatchFails) {
  writeConfig({std::string(43, 'B') + "="});
  TestServer server(*pki_, true, Chain::Full);
  const int r = connect(server, false);
  writeConfig({extract_hash_from_pubkey(pki_->root.get())});
  EXPECT_EQ(r, ZSSL_TLS_ERROR);
  EXPECT_EQ(zavo_ssl_error_to_zavo_error(r), ERR_DTLS_SSL_ERROR);
}

TEST_F(SecureChannel, HashLengthCheckedBeforeComparison) {
  const std::string pin = extract_hash_from_pubkey(pki_->root.get());
  EXPECT_EQ(pin.size(), 44u);
  EXPECT_TRUE(ZavoSslBase::verifyCertificatePubkeyHash(pin.data(), pin.size()));
  EXPECT_FALSE(ZavoSslBase::verifyCertificatePubkeyHash(pin.data(), 43));
}

TEST_F(SecureChannel, NoAnswerGivesNoServer) {
  // A bound socket that never answers (no ICMP error either).
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(ctx_->ssl->initClient(SSL_TRANSPORT_UDP), 0);
  ASSERT_EQ(ctx_->ssl->setupSocket(SSL_TRANSPORT_UDP, addr, 0, ctx_), 0);
  const int r = ctx_->ssl->handshake(addr, 2, nullptr);
  close(silent);
  EXPECT_EQ(r, ZSSL_NO_SERVER);
  EXPECT_EQ(zavo_ssl_error_to_zavo_error(r), ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST);
}

struct Cancelled : ICancellation {
  bool isCancelled() const override { return true; }
};

TEST_F(SecureChannel, CancelledHandshakeStopsAtOnce) {
  TestServer server(*pki_, true, Chain::Full);
  Cancelled c;
  EXPECT_EQ(connect(server, false, 3, &c), ZSSL_CANCELLED);
}

// Relays datagrams to a real DTLS server but drops the server's answers once
// the client has sent its key exchange: the server "stalls after its hello".
class StallingRelay {
 public:
  explicit StallingRelay(const sockaddr_storage& server) : server_(server) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    up_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof addr_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    connect(up_, reinterpret_cast<const sockaddr*>(&server_), sizeof(sockaddr_in));
    thread_ = std::thread([this] { run(); });
  }
  ~StallingRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(up_);
  }
  const sockaddr_storage& addr() const { return addr_; }

 private:
  void run() {
    sockaddr_storage client{};
    socklen_t clen = 0;
    bool client_finished = false;
    unsigned char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      if (p[0].revents & POLLIN) {
        clen = sizeof client;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &clen);
        // Handshake record (22) carrying a client_key_exchange (16), or a change-cipher-spec (20).
        if (n > 13 && ((buf[0] == 22 && buf[13] == 16) || buf[0] == 20)) client_finished = true;
        if (n > 0) send(up_, buf, static_cast<size_t>(n), 0);
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = recv(up_, buf, sizeof buf, 0);
        if (n > 0 && !client_finished && clen > 0)
          sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), clen);
      }
    }
  }
  sockaddr_storage server_, addr_{};
  int fd_ = -1, up_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SecureChannel, ServerStallingAfterHelloGivesNotFinished) {
  TestServer server(*pki_, true, Chain::Full);
  StallingRelay relay(server.addr());
  ASSERT_EQ(ctx_->ssl->initClient(SSL_TRANSPORT_UDP), 0);
  ASSERT_EQ(ctx_->ssl->setupSocket(SSL_TRANSPORT_UDP, relay.addr(), 0, ctx_), 0);
  const int r = ctx_->ssl->handshake(relay.addr(), 3, nullptr);
  EXPECT_EQ(r, ZSSL_NOT_FINISHED);
  EXPECT_EQ(zavo_ssl_error_to_zavo_error(r), ERR_DTLS_TIMEOUT_SERVER_FINISHED);
}

TEST_F(SecureChannel, UnreachableNetworkDuringHandshake) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // In a private network namespace: connect while a route exists, then take
  // the route away so that the handshake's first send meets ENETUNREACH.
  auto result = std::async(std::launch::async, [this]() -> std::pair<int, int> {
    if (unshare(CLONE_NEWNET) != 0) return {999, 0};
    if (std::system("ip link set lo up && ip addr add 198.18.77.1/24 dev lo") != 0) return {998, 0};
    sockaddr_storage pop{};
    auto* in = reinterpret_cast<sockaddr_in*>(&pop);
    in->sin_family = AF_INET;
    in->sin_port = htons(4433);
    inet_pton(AF_INET, "198.18.77.9", &in->sin_addr);
    if (ctx_->ssl->initClient(SSL_TRANSPORT_UDP) != 0) return {997, 0};
    if (ctx_->ssl->setupSocket(SSL_TRANSPORT_UDP, pop, 0, ctx_) != 0) return {996, 0};
    std::system("ip addr del 198.18.77.1/24 dev lo");
    const int hs = ctx_->ssl->handshake(pop, 2, nullptr);
    ctx_->ssl->closeClient();
    // A new socket set-up now fails at once with the same cause.
    const int setup = ctx_->ssl->setupSocket(SSL_TRANSPORT_UDP, pop, 0, ctx_);
    return {hs, setup};
  });
  const auto [hs, setup] = result.get();
  EXPECT_EQ(hs, ZSSL_NETWORK_UNREACHABLE);
  EXPECT_EQ(zavo_ssl_error_to_zavo_error(hs), ERR_NETWORK_UNREACHABLE);
  EXPECT_EQ(setup, -ERR_NETWORK_UNREACHABLE);
}

// Sends a plaintext DTLS alert record with the given sequence number.
void sendResetRecord(int fd, uint64_t seq) {
  unsigned char rec[15] = {21, 0xFE, 0xFD, 0, 0};
  for (int i = 0; i < 6; ++i) rec[5 + i] = static_cast<unsigned char>(seq >> (8 * (5 - i)));
  rec[11] = 0;
  rec[12] = 2;
  rec[13] = 2;
  rec[14] = 40;
  send(fd, rec, sizeof rec, 0);
}

struct Collected {
  std::vector<std::string> messages;
};

int collect(context*, void* state, tunnel_read_state* rs) {
  static_cast<Collected*>(state)->messages.emplace_back(reinterpret_cast<const char*>(rs->msg), rs->bytes);
  return 0;
}

// Reads once data is there (bounded wait).
int readWhenReady(context* ctx, Collected& c) {
  if (ctx->ssl->waitForSocketDataAvailable(3000) <= 0) return -1;
  return tunnel_read(ctx, &c, collect);
}

std::string message(uint16_t type, const std::string& payload, uint32_t length_field) {
  tunnel_msg_header h{type, 7, length_field};
  std::string m(reinterpret_cast<const char*>(&h), sizeof h);
  return m + payload;
}
std::string message(uint16_t type, const std::string& payload) {
  return message(type, payload, static_cast<uint32_t>(payload.size()));
}

TEST_F(SecureChannel, DtlsResetRecordEndsTheTunnelOnlyForItsSequence) {
  for (uint64_t seq : {65291ull, 65290ull}) {
    std::promise<int> server_fd;
    std::promise<void> go;
    auto go_f = go.get_future().share();
    TestServer server(*pki_, true, Chain::Full, [&](SSL*, int fd, const std::atomic<bool>&) {
      server_fd.set_value(fd);
      go_f.wait();
      sendResetRecord(fd, seq);
    });
    ASSERT_EQ(connect(server, false), 0);
    server_fd.get_future().get();
    Collected c;
    EXPECT_EQ(tunnel_read(ctx_, &c, collect), ERR_NO_MORE_DATA);  // nothing yet
    go.set_value();
    const int r = readWhenReady(ctx_, c);
    if (seq == 65290) {
      EXPECT_EQ(r, ERR_DTLS_RESET);
      EXPECT_EQ(g_reports.events.back(), "dtls_reset_by_peer");
    } else {
      EXPECT_EQ(r, ERR_NO_MORE_DATA) << "65291 is not a reset";
    }
    ctx_->ssl->closeClient();
  }
}

TEST_F(SecureChannel, UdpFramingTable) {
  const std::string good = message(254, "hello");
  const std::vector<std::string> records = {
      std::string("1234567"),                 // 7 bytes: shorter than a header
      message(254, "hello", 6),               // length field disagrees with the size
      message(254, "hello", 0xFFFFFFFFu - 7), // wraps if added carelessly
      good,
  };
  std::promise<void> go;
  auto go_f = go.get_future().share();
  TestServer server(*pki_, true, Chain::Full, [&](SSL* ssl, int, const std::atomic<bool>&) {
    go_f.wait();
    for (const auto& r : records) SSL_write(ssl, r.data(), static_cast<int>(r.size()));
  });
  ASSERT_EQ(connect(server, false), 0);
  go.set_value();
  Collected c;
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    EXPECT_EQ(readWhenReady(ctx_, c), 0) << "dropped record " << i;
    EXPECT_TRUE(c.messages.empty());
    EXPECT_EQ(ctx_->rx_bytes, 0u) << "counters untouched by a dropped record";
  }
  EXPECT_EQ(readWhenReady(ctx_, c), 0);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0], good);
  EXPECT_EQ(ctx_->rx_bytes, good.size());
}

TEST_F(SecureChannel, TcpMessageSplitAcrossReadsIsAssembled) {
  const std::string msg = message(254, std::string(3000, 'p'));
  std::promise<void> first, second;
  auto f1 = first.get_future().share(), f2 = second.get_future().share();
  TestServer server(*pki_, false, Chain::Full, [&](SSL* ssl, int, const std::atomic<bool>&) {
    f1.wait();
    SSL_write(ssl, msg.data(), 5);  // part of the header
    f2.wait();
    SSL_write(ssl, msg.data() + 5, static_cast<int>(msg.size() - 5));
  });
  ASSERT_EQ(connect(server, true), 0);
  Collected c;
  EXPECT_EQ(tunnel_read(ctx_, &c, collect), ERR_NO_MORE_DATA);  // nothing there: nothing consumed
  first.set_value();
  // Session tickets may arrive first; read until the 5 header bytes are in.
  for (int i = 0; i < 5 && ctx_->read_state.bytes < 5; ++i) {
    ASSERT_EQ(readWhenReady(ctx_, c), ERR_NO_MORE_DATA);  // partial header kept, no spin
  }
  EXPECT_EQ(ctx_->read_state.bytes, 5u);
  EXPECT_TRUE(c.messages.empty());
  second.set_value();
  int r = readWhenReady(ctx_, c);
  while (r == ERR_NO_MORE_DATA && c.messages.empty()) r = readWhenReady(ctx_, c);
  EXPECT_EQ(r, 0);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0], msg);
}

TEST_F(SecureChannel, TcpLengthOutOfRangeEndsTheChannel) {
  for (uint32_t bad : {0u, 8185u}) {
    g_reports.events.clear();
    const std::string msg = message(254, "x", bad);
    TestServer server(*pki_, false, Chain::Full, [&](SSL* ssl, int, const std::atomic<bool>&) {
      SSL_write(ssl, msg.data(), static_cast<int>(msg.size()));
    });
    ASSERT_EQ(connect(server, true), 0);
    Collected c;
    int r = readWhenReady(ctx_, c);
    while (r == ERR_NO_MORE_DATA) r = readWhenReady(ctx_, c);
    EXPECT_EQ(r, ERR_SSL) << bad;
    ASSERT_FALSE(g_reports.events.empty());
    EXPECT_EQ(g_reports.events.back(), "tcp_corrupt_message_aborting");
    ctx_->ssl->closeClient();
    tunnel_read_reset(ctx_);
  }
}

TEST_F(SecureChannel, SendCountsAndEchoBothWays) {
  TestServer server(*pki_, true, Chain::Full, [](SSL* ssl, int, const std::atomic<bool>& stop) {
    char buf[9000];
    while (!stop) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        SSL_write(ssl, buf, n);
        return;
      }
    }
  });
  ASSERT_EQ(connect(server, false), 0);
  const std::string msg = message(254, std::string(1400, 'q'));
  ASSERT_EQ(tunnel_send_encapsulated(ctx_, msg.data(), static_cast<uint32_t>(msg.size())), 0);
  EXPECT_EQ(ctx_->tx_pkts, 1u);
  EXPECT_EQ(ctx_->tx_bytes, msg.size());
  EXPECT_GT(ctx_->tx_wire_bytes, msg.size());
  Collected c;
  EXPECT_EQ(readWhenReady(ctx_, c), 0);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0], msg);
  EXPECT_EQ(ctx_->rx_pkts, static_cast<uint32_t>(ctx_->rx_wire_bytes / 1472 + 1));
}

}  // namespace
