// The DTLS and TLS servers with real sockets on loopback: the openssl tool and
// a small test client complete handshakes, verify the chain against the test
// root, and exchange tunnel messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <zavo/servicesim/cert_chain.hpp>
#include <zavo/servicesim/dtls_record.hpp>
#include <zavo/servicesim/secure_channel.hpp>
#include <zavo/testbed/process.hpp>

#include "test_client.hpp"

using namespace zavo::servicesim;
using zavo::servicesim::testing::TestClient;
namespace asio = boost::asio;

namespace {

const CertChainFiles& chain() {
  static CertChainFiles files = ensureCertChain(std::filesystem::temp_directory_path() /
                                                ("zavo-servicesim-test-certs-" + std::to_string(getpid())));
  return files;
}

const Bytes kExt{'z', 'a', 'v', 'o', 'l', 'i', 'b', '1'};

struct Echo : ChannelHandler {
  std::shared_ptr<Channel> ch;
  std::string* closedWhy;
  void onMessage(const Frame& f) override {
    if (f.payload == Bytes{'q', 'u', 'i', 't'}) {
      ch->close();
      return;
    }
    if (f.payload == Bytes{'r', 's', 't'}) {
      ch->sendReset();
      return;
    }
    ch->send(encodeFrame(f.type, 42, f.payload));
  }
  void onClosed(const std::string& why) override { *closedWhy = why; }
};

struct Servers {
  asio::io_context io;
  std::unique_ptr<DtlsServer> dtls;
  std::unique_ptr<TlsServer> tls;
  std::thread thread;
  std::string closedWhy;
  std::vector<std::shared_ptr<Channel>> channels;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};

  explicit Servers(bool requireExt = false) {
    TlsSettings s;
    s.chainFile = chain().chain().string();
    s.keyFile = chain().leafKey().string();
    s.clientExtValue = kExt;
    s.requireClientExt = requireExt;
    auto accept = [this](std::shared_ptr<Channel> ch) {
      channels.push_back(ch);
      auto h = std::make_shared<Echo>();
      h->ch = ch;
      h->closedWhy = &closedWhy;
      return h;
    };
    dtls = std::make_unique<DtlsServer>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), s, accept);
    tls = std::make_unique<TlsServer>(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), s, accept);
    dtls->setDnsResponder([](std::span<const uint8_t> q, const asio::ip::udp::endpoint&) {
      return Bytes(q.begin(), q.end());  // echo: the front handed it over
    });
    thread = std::thread([this] { io.run(); });
  }
  ~Servers() {
    asio::post(io, [this] {
      channels.clear();
      dtls.reset();
      tls.reset();
      guard.reset();
    });
    thread.join();
  }
  template <class F>
  auto onIo(F f) {
    std::packaged_task<decltype(f())()> task(f);
    auto fut = task.get_future();
    asio::post(io, [&] { task(); });
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return fut.get();
  }
};

}  // namespace

TEST(SecureChannel, OpensslToolCompletesDtlsAndTlsHandshakesAndVerifiesTheChain) {
  Servers s;
  using zavo::testbed::run;
  auto dtls = run({"openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(s.dtls->port()),
                   "-CAfile", chain().root().string(), "-verify_return_error", "-brief", "-showcerts"},
                  std::chrono::seconds(15));
  EXPECT_NE(dtls.output.find("Verification: OK"), std::string::npos) << dtls.output;
  EXPECT_NE(dtls.output.find("DTLSv1.2"), std::string::npos) << dtls.output;
  auto tls = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.tls->port()), "-alpn",
                  "u8omg-1", "-CAfile", chain().root().string(), "-verify_return_error"},
                 std::chrono::seconds(15));
  EXPECT_NE(tls.output.find("Verify return code: 0 (ok)"), std::string::npos) << tls.output;
  EXPECT_NE(tls.output.find("ALPN protocol: u8omg-1"), std::string::npos) << tls.output;
  // A client naming other protocols only is refused.
  auto other = run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s.tls->port()), "-alpn", "h2",
                    "-brief"},
                   std::chrono::seconds(15));
  EXPECT_EQ(other.output.find("Verification"), std::string::npos) << other.output;
}

TEST(SecureChannel, FullChainIncludingRootMatchesThePin) {
  Servers s;
  std::string pin = publicKeyPin(chain().root());
  EXPECT_EQ(pin.size(), 44u);
  for (bool tcp : {false, true}) {
    TestClient c("127.0.0.1", tcp ? s.tls->port() : s.dtls->port(), TestClient::make(tcp, kExt, pin));
    EXPECT_TRUE(c.ok()) << (tcp ? "tls: " : "dtls: ") << c.error();
  }
  // The server side of a TLS 1.3 handshake ends after the client's: wait for both.
  EXPECT_TRUE(zavo::testbed::waitFor([&] {
    return s.onIo([&] { return s.channels.size() == 2 && s.channels[0]->clientExtMatched() &&
                               s.channels[1]->clientExtMatched(); });
  }));
}

TEST(SecureChannel, MessagesEchoOnePerRecordWithOurSequence) {
  Servers s;
  for (bool tcp : {false, true}) {
    TestClient c("127.0.0.1", tcp ? s.tls->port() : s.dtls->port(), TestClient::make(tcp, kExt));
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(c.send(254, Bytes(8184, 7)));
    ASSERT_TRUE(c.send(250, Bytes{1, 2, 3}));
    auto a = c.receive();
    auto b = c.receive();
    ASSERT_TRUE(a && b) << (tcp ? "tls" : "dtls");
    EXPECT_EQ(a->type, 254);
    EXPECT_EQ(a->seq, 42);
    EXPECT_EQ(a->payload.size(), 8184u);
    EXPECT_EQ(b->payload, (Bytes{1, 2, 3}));
    ASSERT_TRUE(c.send(254, Bytes{'q', 'u', 'i', 't'}));
    EXPECT_FALSE(c.receive(std::chrono::seconds(3)));
  }
}

TEST(SecureChannel, TlsStreamWithImpossibleLengthIsClosed) {
  Servers s;
  TestClient c("127.0.0.1", s.tls->port(), TestClient::make(true, kExt));
  ASSERT_TRUE(c.ok());
  Bytes bad{0xFE, 0, 0, 0, 0, 0, 0, 0};
  putLe32(&bad[4], 8185);
  ASSERT_TRUE(c.sendRaw(bad));
  EXPECT_FALSE(c.receive(std::chrono::seconds(3)));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(s.onIo([&] { return s.tls->counters().malformedMessages; }), 1u);
}

TEST(SecureChannel, DtlsResetRecordReachesTheClient) {
  Servers s;
  TestClient c("127.0.0.1", s.dtls->port(), TestClient::make(false, kExt));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(254, Bytes{'r', 's', 't'}));
  auto raw = c.receiveRawDatagram(std::chrono::seconds(3));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, dtls::makeResetRecord());
  EXPECT_EQ(s.onIo([&] { return s.closedWhy; }), "DTLS reset sent");
}

TEST(SecureChannel, RequiredExtensionRefusesClientsWithoutIt) {
  Servers s(true);
  TestClient without("127.0.0.1", s.dtls->port(), TestClient::make(false, {}));
  EXPECT_FALSE(without.ok());
  TestClient wrong("127.0.0.1", s.tls->port(), TestClient::make(true, Bytes(8, 0)));
  EXPECT_FALSE(wrong.ok());
  TestClient right("127.0.0.1", s.dtls->port(), TestClient::make(false, kExt));
  EXPECT_TRUE(right.ok()) << right.error();
}

TEST(SecureChannel, CookieNamesTheWorkerOfTheClientPortAndFrontPassesDns) {
  Servers s;
  // A worker probe (bare ClientHello) gets a HelloVerifyRequest with a 24-byte cookie.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.dtls->port());
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  Bytes probe(78, 0);
  probe[0] = 22;
  putBe16(&probe[1], 0xFEFF);
  putBe16(&probe[11], 65);
  probe[13] = 1;
  probe[16] = 53;
  probe[24] = 53;
  putBe16(&probe[25], 0xFEFD);
  putBe16(&probe[61], 4);
  putBe16(&probe[63], 0x00A8);
  putBe16(&probe[65], 0x00FF);
  probe[67] = 1;
  putBe16(&probe[69], 6);
  putBe16(&probe[71], 0xFEFD);
  putBe16(&probe[73], 2);
  probe[76] = 1;
  probe[77] = 2;
  ASSERT_EQ(send(fd, probe.data(), probe.size(), 0), 78);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  Bytes hvr(2048);
  ssize_t n = recv(fd, hvr.data(), hvr.size(), 0);
  ASSERT_EQ(n, 28 + 24);
  EXPECT_EQ(hvr[13], 3);
  EXPECT_EQ(hvr[27], 24);
  auto info = dtls::readCookie(std::span<const uint8_t>(hvr.data() + 28, 24));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->worker, workerForPort(ntohs(local.sin_port), 4));
  EXPECT_EQ(info->clientAddr, 0x7F000001u);
  // A DNS query goes to the front's DNS responder.
  Bytes q{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
  ASSERT_EQ(send(fd, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  n = recv(fd, hvr.data(), hvr.size(), 0);
  EXPECT_EQ(Bytes(hvr.begin(), hvr.begin() + n), q);
  close(fd);
}
