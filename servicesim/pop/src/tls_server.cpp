// TLS over TCP: the fallback transport. Tunnel messages follow each other in
// the stream; a header announcing an impossible length ends the connection,
// since the stream can no longer be framed.
#include <boost/asio/ssl.hpp>
#include <spdlog/spdlog.h>

#include <deque>
#include <set>

#include <zavo/servicesim/secure_channel.hpp>

#include "tls_common.hpp"

namespace zavo::servicesim {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TlsServer::Impl : std::enable_shared_from_this<TlsServer::Impl> {
  struct Conn : Channel, std::enable_shared_from_this<Conn> {
    Conn(asio::io_context& io, tcp::socket sock, asio::ssl::context& ctx)
        : stream(std::move(sock), ctx), timer(io) {}
    asio::ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    std::weak_ptr<Impl> server;
    detail::HelloInfo hello;
    tcp::endpoint peerEp;
    FrameStreamReader reader;
    std::array<uint8_t, 16384> buf{};
    std::deque<Bytes> outq;
    bool writing = false, closed = false, established = false;
    std::shared_ptr<ChannelHandler> handler;
    std::chrono::steady_clock::time_point lastActivity;

    void send(const Bytes& m) override {
      if (closed || !established) return;
      outq.push_back(m);
      if (!writing) writeNext();
    }
    void writeNext() {
      if (outq.empty() || closed) {
        writing = false;
        return;
      }
      writing = true;
      auto self = shared_from_this();
      asio::async_write(stream, asio::buffer(outq.front()), [self](boost::system::error_code ec, size_t) {
        if (ec) {
          self->finish("write error: " + ec.message());
          return;
        }
        self->outq.pop_front();
        self->writeNext();
      });
    }
    void close() override {
      if (closed) return;
      auto self = shared_from_this();
      closed = true;
      timer.expires_after(std::chrono::seconds(2));  // bounded wait for the peer's close notify
      timer.async_wait([self](boost::system::error_code ec) {
        if (!ec) self->stream.lowest_layer().close();
      });
      stream.async_shutdown([self](boost::system::error_code) {
        boost::system::error_code ec;
        self->stream.lowest_layer().close(ec);
        self->timer.cancel();
      });
      notify("closed by the PoP");
    }
    void abandon() override {
      if (closed) return;
      closed = true;
      boost::system::error_code ec;
      stream.lowest_layer().close(ec);
      notify("abandoned by the PoP");
    }
    bool sendReset() override { return false; }
    bool isTcp() const override { return true; }
    std::string peer() const override { return peerEp.address().to_string() + ":" + std::to_string(peerEp.port()); }
    asio::ip::address peerAddress() const override { return peerEp.address(); }
    uint16_t peerPort() const override { return peerEp.port(); }
    int worker() const override {
      auto s = server.lock();
      return s ? workerForPort(peerEp.port(), s->settings.workers) : 0;
    }
    bool clientExtMatched() const override { return hello.extMatched; }

    void notify(const std::string& why) {
      if (auto s = server.lock()) s->conns.erase(shared_from_this());
      if (handler) {
        auto h = std::move(handler);
        h->onClosed(why);
      }
    }
    void finish(const std::string& why) {
      if (closed) return;
      closed = true;
      boost::system::error_code ec;
      stream.lowest_layer().close(ec);
      spdlog::debug("tls {}: {}", peer(), why);
      notify(why);
    }
    void read() {
      auto self = shared_from_this();
      stream.async_read_some(asio::buffer(buf), [self](boost::system::error_code ec, size_t n) {
        if (self->closed) return;
        if (ec) {
          self->finish(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? "closed by the client"
                                                                                          : "read error: " + ec.message());
          return;
        }
        self->lastActivity = std::chrono::steady_clock::now();
        self->reader.feed(std::span<const uint8_t>(self->buf.data(), n));
        while (auto f = self->reader.next()) {
          if (self->handler) self->handler->onMessage(*f);
          if (self->closed) return;
        }
        if (self->reader.failed()) {
          if (auto s = self->server.lock()) ++s->counters.malformedMessages;
          spdlog::info("tls {}: {}; closing", self->peer(), self->reader.error());
          self->finish("unframeable stream");
          return;
        }
        self->read();
      });
    }
  };

  Impl(asio::io_context& io, const tcp::endpoint& bind, const TlsSettings& s, ChannelAcceptor accept)
      : io(io), acceptor(io), settings(s), accept(std::move(accept)),
        ctx(detail::makeServerCtx(false, s).release()) {
    acceptor.open(bind.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(bind);
    acceptor.listen();
    boundPort = acceptor.local_endpoint().port();
  }

  void doAccept() {
    auto self = shared_from_this();
    acceptor.async_accept([self](boost::system::error_code ec, tcp::socket sock) {
      if (!self->acceptor.is_open()) return;
      if (!ec) self->onAccepted(std::move(sock));
      self->doAccept();
    });
  }

  void onAccepted(tcp::socket sock) {
    boost::system::error_code ec;
    auto peer = sock.remote_endpoint(ec);
    if (ec) return;
    sock.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(io, std::move(sock), ctx);
    c->server = weak_from_this();
    c->peerEp = peer;
    c->lastActivity = std::chrono::steady_clock::now();
    SSL_set_ex_data(c->stream.native_handle(), detail::helloIndex(), &c->hello);
    conns.insert(c);
    c->timer.expires_after(settings.handshakeTimeout);
    c->timer.async_wait([c](boost::system::error_code e) {
      if (!e && !c->established) c->finish("handshake timed out");
    });
    c->stream.async_handshake(asio::ssl::stream_base::server, [this, c, self = shared_from_this()](boost::system::error_code e) {
      c->timer.cancel();
      if (c->closed) return;
      if (e) {
        ++counters.handshakeFailures;
        spdlog::info("tls {}: handshake failed: {}", c->peer(), e.message());
        c->finish("handshake failed");
        return;
      }
      c->established = true;
      ++counters.handshakes;
      spdlog::info("tls {}: handshake done ({}, {}, ALPN '{}', extension 65287 {})", c->peer(),
                   SSL_get_version(c->stream.native_handle()), SSL_get_cipher_name(c->stream.native_handle()),
                   c->hello.alpn, c->hello.extMatched ? "ok" : (c->hello.extSeen ? "wrong" : "absent"));
      c->handler = accept(c);
      c->read();
    });
  }

  void stop() {
    boost::system::error_code ec;
    acceptor.close(ec);
    auto all = conns;
    for (const auto& c : all) c->finish("server stopped");
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  TlsSettings settings;
  ChannelAcceptor accept;
  asio::ssl::context ctx;
  std::set<std::shared_ptr<Conn>> conns;
  ServerCounters counters;
  uint16_t boundPort = 0;
};

TlsServer::TlsServer(asio::io_context& io, const tcp::endpoint& bind, const TlsSettings& s, ChannelAcceptor accept)
    : impl_(std::make_shared<Impl>(io, bind, s, std::move(accept))) {
  impl_->doAccept();
}
TlsServer::~TlsServer() { impl_->stop(); }
uint16_t TlsServer::port() const { return impl_->boundPort; }
const ServerCounters& TlsServer::counters() const { return impl_->counters; }
void TlsServer::stop() { impl_->stop(); }

}  // namespace zavo::servicesim
