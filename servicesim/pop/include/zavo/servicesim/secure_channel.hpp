#pragma once
// The PoP's secure channels: DTLS 1.2 over UDP (behind a front that also
// takes DNS queries) and TLS over TCP, both OpenSSL, driven by Boost.Asio on
// one io_context. A channel carries whole tunnel messages; what they mean is
// the business of the handler that the owner attaches to each new channel.
#include <boost/asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <zavo/servicesim/bytes.hpp>
#include <zavo/servicesim/framing.hpp>

typedef struct ssl_ctx_st SSL_CTX;

namespace zavo::servicesim {

struct TlsSettings {
  std::string chainFile;  // leaf, intermediate, root (all sent)
  std::string keyFile;
  Bytes clientExtValue;   // the 8-byte ClientHello extension 65287 the client sends
  bool requireClientExt = false;
  std::string alpn = "u8omg-1";
  int workers = 4;        // worker threads the PoP pretends to run (cookie, registration)
  std::chrono::seconds handshakeTimeout{10};
  std::chrono::seconds idleTimeout{300};
};

class Channel {
 public:
  virtual ~Channel() = default;
  // One complete tunnel message: one DTLS record, or bytes in the TLS stream.
  virtual void send(const Bytes& message) = 0;
  // Ends the channel (close notify); the handler hears onClosed.
  virtual void close() = 0;
  // Drops the channel without a word (a dead PoP worker).
  virtual void abandon() = 0;
  // DTLS only: sends the unauthenticated reset record and forgets the channel.
  virtual bool sendReset() = 0;
  virtual bool isTcp() const = 0;
  virtual std::string peer() const = 0;
  virtual boost::asio::ip::address peerAddress() const = 0;
  virtual uint16_t peerPort() const = 0;
  virtual int worker() const = 0;
  // Whether the ClientHello carried extension 65287 with the expected value.
  virtual bool clientExtMatched() const = 0;
};

class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  virtual void onMessage(const Frame& f) = 0;
  virtual void onClosed(const std::string& why) = 0;
};

// Called for each channel whose handshake completed; returns its handler.
using ChannelAcceptor = std::function<std::shared_ptr<ChannelHandler>(std::shared_ptr<Channel>)>;
// UDP front: an answer to a datagram that is not DTLS (a DNS query), or empty.
using DnsResponder = std::function<Bytes(std::span<const uint8_t> query, const boost::asio::ip::udp::endpoint& from)>;

struct ServerCounters {
  uint64_t handshakes = 0, handshakeFailures = 0, malformedMessages = 0, dnsQueries = 0, probes = 0;
};

class DtlsServer {
 public:
  DtlsServer(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& bind, const TlsSettings& s,
             ChannelAcceptor accept);
  ~DtlsServer();
  uint16_t port() const;
  void setDnsResponder(DnsResponder r);
  // Holds every DNS answer back this long (a simulated round-trip delay).
  void setDnsDelay(std::chrono::milliseconds d);
  const ServerCounters& counters() const;
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class TlsServer {
 public:
  TlsServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& bind, const TlsSettings& s,
            ChannelAcceptor accept);
  ~TlsServer();
  uint16_t port() const;
  const ServerCounters& counters() const;
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The worker a client's UDP source port lands on.
inline int workerForPort(uint16_t port, int workers) { return workers > 0 ? port % workers : 0; }

}  // namespace zavo::servicesim
