#pragma once
// A small blocking DTLS/TLS tunnel client for the tests, written against the
// wire layouts (OpenSSL client, one message per record over DTLS, a framed
// stream over TLS). It is not the product's client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <zavo/servicesim/cert_chain.hpp>
#include <zavo/servicesim/framing.hpp>

namespace zavo::servicesim::testing {

class TestClient {
 public:
  struct Options {
    bool tcp = false;
    Bytes ext;  // extension 65287 value; empty: not sent
    std::string alpn = "u8omg-1";
    std::string pin;  // expected root pin; empty: not checked
    uint16_t localPort = 0;
  };
  static Options make(bool tcp, Bytes ext, std::string pin = {}) {
    Options o;
    o.tcp = tcp;
    o.ext = std::move(ext);
    o.pin = std::move(pin);
    return o;
  }

  TestClient(const std::string& ip, uint16_t port, Options o) : opts_(std::move(o)) {
    ctx_ = SSL_CTX_new(opts_.tcp ? TLS_client_method() : DTLS_client_method());
    if (!opts_.tcp) SSL_CTX_set_cipher_list(ctx_, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
    if (opts_.tcp) {
      unsigned char wire[32];
      wire[0] = static_cast<unsigned char>(opts_.alpn.size());
      std::memcpy(wire + 1, opts_.alpn.data(), opts_.alpn.size());
      SSL_CTX_set_alpn_protos(ctx_, wire, static_cast<unsigned>(opts_.alpn.size() + 1));
    }
    if (!opts_.ext.empty()) {
      SSL_CTX_add_client_custom_ext(
          ctx_, 65287,
          [](SSL*, unsigned, const unsigned char** out, size_t* outlen, int*, void* arg) {
            auto* v = static_cast<Bytes*>(arg);
            *out = v->data();
            *outlen = v->size();
            return 1;
          },
          nullptr, &opts_.ext, nullptr, nullptr);
    }
    fd_ = socket(AF_INET, opts_.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(opts_.localPort);
    if (opts_.localPort) {
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    BIO* bio = opts_.tcp ? BIO_new_socket(fd_, BIO_NOCLOSE) : BIO_new_dgram(fd_, BIO_NOCLOSE);
    if (!opts_.tcp) BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &sa);
    SSL_set_bio(ssl_, bio, bio);
    ok_ = SSL_connect(ssl_) == 1;
    if (!ok_) error_ = ERR_error_string(ERR_get_error(), nullptr);
    if (ok_ && !opts_.pin.empty()) ok_ = checkPin();
  }
  ~TestClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  uint16_t localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  bool send(uint16_t type, const Bytes& payload) {
    Bytes m = encodeFrame(type, 0, payload);
    return SSL_write(ssl_, m.data(), static_cast<int>(m.size())) == static_cast<int>(m.size());
  }
  bool sendRaw(const Bytes& m) { return SSL_write(ssl_, m.data(), static_cast<int>(m.size())) == static_cast<int>(m.size()); }

  // The next message, waiting at most `limit`.
  std::optional<Frame> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto f = reader_.next()) return f;
      if (reader_.failed()) return std::nullopt;
      if (SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return std::nullopt;
      }
      uint8_t buf[16384];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ) continue;
        closedByPeer_ = true;
        return std::nullopt;
      }
      if (opts_.tcp) {
        reader_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      } else {
        auto f = decodeDatagram(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        if (f) return f;
        malformed_++;
      }
    }
  }
  bool closedByPeer() const { return closedByPeer_; }
  // Raw datagram read (for the reset record), bypassing DTLS.
  std::optional<Bytes> receiveRawDatagram(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes b(65536);
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  bool checkPin() {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    if (!chain || sk_X509_num(chain) < 3) {
      error_ = "chain shorter than 3";
      return false;
    }
    X509* root = sk_X509_value(chain, sk_X509_num(chain) - 1);
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(root), &der);
    unsigned char md[32];
    unsigned mdLen = 0;
    EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::string pin = base64Encode(std::span<const uint8_t>(md, mdLen));
    if (pin != opts_.pin) {
      error_ = "pin mismatch";
      return false;
    }
    for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
      EVP_PKEY* k = X509_get0_pubkey(sk_X509_value(chain, i + 1));
      if (X509_verify(sk_X509_value(chain, i), k) != 1) {
        error_ = "chain signature";
        return false;
      }
    }
    return true;
  }

  Options opts_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false, closedByPeer_ = false;
  std::string error_;
  FrameStreamReader reader_;
  int malformed_ = 0;
};

}  // namespace zavo::servicesim::testing
