// DTLS 1.2 server on one UDP socket: each client endpoint gets its own
// OpenSSL session fed through a datagram-queue BIO, so that datagram
// boundaries are kept in both directions. The first ClientHello of an
// endpoint is answered with a HelloVerifyRequest whose 24-byte cookie names
// the worker (client port modulo the worker count), the client's address and
// the worker's load.
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <map>

#include <zavo/servicesim/dtls_record.hpp>
#include <zavo/servicesim/secure_channel.hpp>

#include "tls_common.hpp"

namespace zavo::servicesim {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr long kLinkMtu = 1400;
constexpr size_t kMaxHalfOpen = 1024;

struct Queues {
  std::deque<Bytes> in, out;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* q = static_cast<Queues*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  q->out.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

int bioRead(BIO* b, char* buf, int len) {
  auto* q = static_cast<Queues*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (q->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  Bytes d = std::move(q->in.front());
  q->in.pop_front();
  int n = std::min<int>(len, static_cast<int>(d.size()));
  std::memcpy(buf, d.data(), static_cast<size_t>(n));
  return n;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* q = static_cast<Queues*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return q->in.empty() ? 0 : static_cast<long>(q->in.front().size());
    case BIO_CTRL_WPENDING: return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kLinkMtu;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kLinkMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 28;
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: return 0;
    default: return 0;
  }
}

BIO_METHOD* queueMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "servicesim datagram queue");
    BIO_meth_set_write(meth, bioWrite);
    BIO_meth_set_read(meth, bioRead);
    BIO_meth_set_ctrl(meth, bioCtrl);
    BIO_meth_set_create(meth, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return meth;
  }();
  return m;
}

struct Conn;
int connIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

struct DtlsServer::Impl : std::enable_shared_from_this<DtlsServer::Impl> {
  Impl(asio::io_context& io, const udp::endpoint& bind, const TlsSettings& s, ChannelAcceptor accept)
      : io(io), socket(io, bind), settings(s), accept(std::move(accept)), sweeper(io) {
    ctx = detail::makeServerCtx(true, s);
    RAND_bytes(cookieSecret, sizeof cookieSecret);
    SSL_CTX_set_cookie_generate_cb(ctx.get(), &Impl::cookieGenerate);
    SSL_CTX_set_cookie_verify_cb(ctx.get(), &Impl::cookieVerify);
  }

  struct Conn : Channel, std::enable_shared_from_this<Conn> {
    std::weak_ptr<Impl> server;
    udp::endpoint peerEp;
    SSL* ssl = nullptr;
    Queues queues;
    detail::HelloInfo hello;
    asio::steady_timer timer;
    bool established = false, closed = false;
    std::chrono::steady_clock::time_point created, lastActivity;
    std::shared_ptr<ChannelHandler> handler;
    int workerId = 0;

    Conn(asio::io_context& io) : timer(io) {}
    ~Conn() override {
      if (ssl) SSL_free(ssl);
    }
    void send(const Bytes& message) override {
      auto s = server.lock();
      if (!s || closed || !established) return;
      int n = SSL_write(ssl, message.data(), static_cast<int>(message.size()));
      if (n <= 0) spdlog::warn("dtls {}: write failed: {}", peer(), detail::lastSslError());
      s->flush(*this);
    }
    void close() override {
      auto s = server.lock();
      if (!s || closed) return;
      if (established) {
        SSL_shutdown(ssl);
        s->flush(*this);
      }
      s->drop(peerEp, "closed by the PoP");
    }
    void abandon() override {
      if (auto s = server.lock()) s->drop(peerEp, "abandoned by the PoP");
    }
    bool sendReset() override {
      auto s = server.lock();
      if (!s || closed) return false;
      Bytes r = dtls::makeResetRecord();
      boost::system::error_code ec;
      s->socket.send_to(asio::buffer(r), peerEp, 0, ec);
      s->drop(peerEp, "DTLS reset sent");
      return !ec;
    }
    bool isTcp() const override { return false; }
    std::string peer() const override {
      return peerEp.address().to_string() + ":" + std::to_string(peerEp.port());
    }
    asio::ip::address peerAddress() const override { return peerEp.address(); }
    uint16_t peerPort() const override { return peerEp.port(); }
    int worker() const override { return workerId; }
    bool clientExtMatched() const override { return hello.extMatched; }
  };

  static int cookieGenerate(SSL* ssl, unsigned char* cookie, unsigned int* len) {
    auto* c = static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex()));
    auto s = c ? c->server.lock() : nullptr;
    if (!s) return 0;
    Bytes ck = s->makeCookie(*c);
    std::memcpy(cookie, ck.data(), ck.size());
    *len = static_cast<unsigned>(ck.size());
    return 1;
  }

  static int cookieVerify(SSL* ssl, const unsigned char* cookie, unsigned int len) {
    auto* c = static_cast<Conn*>(SSL_get_ex_data(ssl, connIndex()));
    auto s = c ? c->server.lock() : nullptr;
    if (!s || len != 24) return 0;
    uint8_t mac[16];
    s->cookieMac(c->peerEp, mac);
    return CRYPTO_memcmp(mac, cookie, 16) == 0 ? 1 : 0;
  }

  void cookieMac(const udp::endpoint& ep, uint8_t out[16]) const {
    std::string material = ep.address().to_string() + "/" + std::to_string(ep.port());
    unsigned char md[32];
    unsigned int mdLen = 0;
    HMAC(EVP_sha256(), cookieSecret, sizeof cookieSecret, reinterpret_cast<const unsigned char*>(material.data()),
         material.size(), md, &mdLen);
    std::memcpy(out, md, 16);
  }

  Bytes makeCookie(const Conn& c) {
    uint8_t mac[16];
    cookieMac(c.peerEp, mac);
    dtls::CookieInfo info;
    info.worker = static_cast<uint16_t>(c.workerId);
    if (c.peerEp.address().is_v4()) info.clientAddr = c.peerEp.address().to_v4().to_uint();
    uint16_t load = 0;
    for (const auto& [ep, other] : conns)
      if (other->established && other->workerId == c.workerId) ++load;
    info.load = load;
    return dtls::makeCookie(mac, info);
  }

  void start() {
    receive();
    sweep();
  }

  void receive() {
    auto self = shared_from_this();
    socket.async_receive_from(asio::buffer(buf), from, [self](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted || !self->socket.is_open()) return;
      if (!ec) self->onDatagram(std::span<const uint8_t>(self->buf.data(), n), self->from);
      self->receive();
    });
  }

  void onDatagram(std::span<const uint8_t> d, const udp::endpoint& ep) {
    if (!dtls::looksLikeDtls(d)) {
      ++counters.dnsQueries;
      if (dns) {
        Bytes answer = dns(d, ep);
        boost::system::error_code ec;
        if (!answer.empty() && dnsDelay.count() > 0) {
          auto timer = std::make_shared<asio::steady_timer>(io, dnsDelay);
          auto self = shared_from_this();
          timer->async_wait([self, timer, ep, answer = std::move(answer)](boost::system::error_code e) {
            boost::system::error_code ignored;
            if (!e && self->socket.is_open()) self->socket.send_to(asio::buffer(answer), ep, 0, ignored);
          });
        } else if (!answer.empty()) {
          socket.send_to(asio::buffer(answer), ep, 0, ec);
        }
      }
      return;
    }
    auto it = conns.find(ep);
    bool hello = dtls::isClientHello(d);
    if (hello && dtls::probeWantedWorker(d)) ++counters.probes;
    if (it != conns.end() && hello && it->second->established) {
      drop(ep, "new handshake from the same endpoint");
      it = conns.end();
    }
    if (it == conns.end()) {
      if (!hello) return;  // nothing to say to an unknown endpoint
      size_t halfOpen = 0;
      for (const auto& [e, c] : conns) halfOpen += !c->established;
      if (halfOpen >= kMaxHalfOpen) return;
      it = conns.emplace(ep, newConn(ep)).first;
    }
    auto conn = it->second;
    conn->lastActivity = std::chrono::steady_clock::now();
    conn->queues.in.emplace_back(d.begin(), d.end());
    drive(conn);
  }

  std::shared_ptr<Conn> newConn(const udp::endpoint& ep) {
    auto c = std::make_shared<Conn>(io);
    c->server = weak_from_this();
    c->peerEp = ep;
    c->workerId = workerForPort(ep.port(), settings.workers);
    c->created = c->lastActivity = std::chrono::steady_clock::now();
    c->ssl = SSL_new(ctx.get());
    BIO* bio = BIO_new(queueMethod());
    BIO_set_data(bio, &c->queues);
    SSL_set_bio(c->ssl, bio, bio);
    SSL_set_accept_state(c->ssl);
    DTLS_set_link_mtu(c->ssl, kLinkMtu);
    SSL_set_ex_data(c->ssl, connIndex(), c.get());
    SSL_set_ex_data(c->ssl, detail::helloIndex(), &c->hello);
    return c;
  }

  void drive(const std::shared_ptr<Conn>& c) {
    if (!c->established) {
      ERR_clear_error();
      int r = SSL_do_handshake(c->ssl);
      if (r == 1) {
        c->established = true;
        ++counters.handshakes;
        spdlog::info("dtls {}: handshake done (worker {}, {}, extension 65287 {})", c->peer(), c->workerId,
                     SSL_get_cipher_name(c->ssl), c->hello.extMatched ? "ok" : (c->hello.extSeen ? "wrong" : "absent"));
        flush(*c);
        c->handler = accept(c);
      } else {
        int err = SSL_get_error(c->ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          ++counters.handshakeFailures;
          spdlog::info("dtls {}: handshake failed: {}", c->peer(), detail::lastSslError());
          flush(*c);
          drop(c->peerEp, "handshake failed");
          return;
        }
        flush(*c);
        armTimer(c);
        return;
      }
    }
    // Established: every record is one tunnel message.
    uint8_t rec[16384];
    for (;;) {
      if (c->closed) return;
      ERR_clear_error();
      int n = SSL_read(c->ssl, rec, sizeof rec);
      if (n > 0) {
        auto f = decodeDatagram(std::span<const uint8_t>(rec, static_cast<size_t>(n)));
        if (!f) {
          ++counters.malformedMessages;
          spdlog::debug("dtls {}: record of {} bytes is not one tunnel message", c->peer(), n);
          continue;
        }
        if (c->handler) c->handler->onMessage(*f);
        continue;
      }
      int err = SSL_get_error(c->ssl, n);
      flush(*c);
      if (err == SSL_ERROR_WANT_READ) {
        armTimer(c);
        return;
      }
      drop(c->peerEp, err == SSL_ERROR_ZERO_RETURN ? "closed by the client" : "read error: " + detail::lastSslError());
      return;
    }
  }

  void armTimer(const std::shared_ptr<Conn>& c) {
    timeval tv{};
    if (DTLSv1_get_timeout(c->ssl, &tv) != 1) return;
    c->timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    std::weak_ptr<Conn> weak = c;
    c->timer.async_wait([weak, this](boost::system::error_code ec) {
      auto conn = weak.lock();
      if (ec || !conn || conn->closed) return;
      if (DTLSv1_handle_timeout(conn->ssl) < 0) {
        drop(conn->peerEp, "retransmission failed");
        return;
      }
      flush(*conn);
      armTimer(conn);
    });
  }

  void flush(Conn& c) {
    while (!c.queues.out.empty()) {
      boost::system::error_code ec;
      socket.send_to(asio::buffer(c.queues.out.front()), c.peerEp, 0, ec);
      if (ec) spdlog::debug("dtls {}: send failed: {}", c.peer(), ec.message());
      c.queues.out.pop_front();
    }
  }

  void drop(const udp::endpoint& ep, const std::string& why) {
    auto it = conns.find(ep);
    if (it == conns.end()) return;
    auto c = it->second;
    conns.erase(it);
    c->closed = true;
    c->timer.cancel();
    if (c->handler) {
      auto h = std::move(c->handler);
      h->onClosed(why);
    }
    spdlog::debug("dtls {}: {}", c->peer(), why);
  }

  void sweep() {
    sweeper.expires_after(std::chrono::seconds(1));
    std::weak_ptr<Impl> weak = weak_from_this();
    sweeper.async_wait([weak](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      auto now = std::chrono::steady_clock::now();
      std::vector<udp::endpoint> stale;
      for (const auto& [ep, c] : self->conns) {
        if (!c->established && now - c->created > self->settings.handshakeTimeout) stale.push_back(ep);
        if (c->established && now - c->lastActivity > self->settings.idleTimeout) stale.push_back(ep);
      }
      for (const auto& ep : stale) self->drop(ep, "idle");
      self->sweep();
    });
  }

  void stop() {
    boost::system::error_code ec;
    socket.close(ec);
    sweeper.cancel();
    std::vector<udp::endpoint> all;
    for (const auto& [ep, c] : conns) all.push_back(ep);
    for (const auto& ep : all) drop(ep, "server stopped");
  }

  asio::io_context& io;
  udp::socket socket;
  TlsSettings settings;
  ChannelAcceptor accept;
  DnsResponder dns;
  std::chrono::milliseconds dnsDelay{0};
  detail::CtxPtr ctx;
  unsigned char cookieSecret[32];
  std::map<udp::endpoint, std::shared_ptr<Conn>> conns;
  std::array<uint8_t, 65536> buf{};
  udp::endpoint from;
  asio::steady_timer sweeper;
  ServerCounters counters;
  uint16_t boundPort = 0;
};

DtlsServer::DtlsServer(asio::io_context& io, const udp::endpoint& bind, const TlsSettings& s, ChannelAcceptor accept)
    : impl_(std::make_shared<Impl>(io, bind, s, std::move(accept))) {
  impl_->boundPort = impl_->socket.local_endpoint().port();
  impl_->start();
}

DtlsServer::~DtlsServer() { impl_->stop(); }
uint16_t DtlsServer::port() const { return impl_->boundPort; }
void DtlsServer::setDnsResponder(DnsResponder r) { impl_->dns = std::move(r); }
void DtlsServer::setDnsDelay(std::chrono::milliseconds d) { impl_->dnsDelay = d; }
const ServerCounters& DtlsServer::counters() const { return impl_->counters; }
void DtlsServer::stop() { impl_->stop(); }

}  // namespace zavo::servicesim
