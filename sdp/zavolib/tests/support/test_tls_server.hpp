// A DTLS or TLS server on loopback for the channel tests, built on OpenSSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_pki.hpp"

namespace zavo::test {

enum class Chain { Full, OneCert, BrokenIntermediate };

class TestServer {
 public:
  using After = std::function<void(SSL* ssl, int fd, const std::atomic<bool>& stop)>;

  TestServer(const Pki& pki, bool dtls, Chain chain, After after = {}) : pki_(pki), dtls_(dtls), chain_(chain), after_(std::move(after)) {
    fd_ = socket(AF_INET, dtls ? SOCK_DGRAM : SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (!dtls) listen(fd_, 4);
    socklen_t len = sizeof addr_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::thread([this] { run(); });
  }

  ~TestServer() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    close(fd_);
  }

  const sockaddr_storage& addr() const { return addr_; }
  // Waits (bounded) until the server side of the handshake has finished.
  bool waitDone() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(5), [this] { return done_.load(); });
  }
  std::string extSeen() {
    std::lock_guard<std::mutex> l(m_);
    return ext_;
  }
  std::string alpnSeen() {
    std::lock_guard<std::mutex> l(m_);
    return alpn_;
  }
  int groupNid() const { return group_.load(); }

 private:
  static int extParse(SSL*, unsigned, unsigned, const unsigned char* in, size_t inlen, X509*, size_t, int*,
                      void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    std::lock_guard<std::mutex> l(self->m_);
    self->ext_.assign(reinterpret_cast<const char*>(in), inlen);
    return 1;
  }

  static int alpnCb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                    void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    if (inlen > 0 && in[0] < inlen) {
      std::lock_guard<std::mutex> l(self->m_);
      self->alpn_.assign(reinterpret_cast<const char*>(in + 1), in[0]);
      *out = in + 1;
      *outlen = in[0];
      return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  SSL_CTX* makeCtx() {
    SSL_CTX* ctx = SSL_CTX_new(dtls_ ? DTLS_server_method() : TLS_server_method());
    SSL_CTX_add_custom_ext(ctx, 65287, SSL_EXT_CLIENT_HELLO, nullptr, nullptr, nullptr, extParse, this);
    SSL_CTX_set_alpn_select_cb(ctx, alpnCb, this);
    SSL_CTX_set_dh_auto(ctx, 1);
    if (chain_ == Chain::OneCert) {
      SSL_CTX_use_certificate(ctx, pki_.selfLeaf.get());
      SSL_CTX_use_PrivateKey(ctx, pki_.rootKey.get());
    } else {
      SSL_CTX_use_certificate(ctx, pki_.leaf.get());
      SSL_CTX_use_PrivateKey(ctx, pki_.leafKey.get());
      SSL_CTX_add1_chain_cert(ctx, chain_ == Chain::Full ? pki_.inter.get() : pki_.brokenInter.get());
      SSL_CTX_add1_chain_cert(ctx, pki_.root.get());
    }
    return ctx;
  }

  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void run() {
    SSL_CTX* ctx = makeCtx();
    int cfd = -1;
    if (dtls_) {
      if (!waitReadable(fd_)) {
        SSL_CTX_free(ctx);
        return;
      }
      sockaddr_storage client{};
      socklen_t len = sizeof client;
      char b;
      recvfrom(fd_, &b, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&client), &len);
      connect(fd_, reinterpret_cast<sockaddr*>(&client), len);
      cfd = fd_;
    } else {
      if (!waitReadable(fd_)) {
        SSL_CTX_free(ctx);
        return;
      }
      cfd = accept(fd_, nullptr, nullptr);
    }
    timeval tv{0, 100000};
    setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    BIO* bio = dtls_ ? BIO_new_dgram(cfd, BIO_NOCLOSE) : BIO_new_socket(cfd, BIO_NOCLOSE);
    if (dtls_) BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
    SSL_set_bio(ssl, bio, bio);
    while (!stop_) {
      const int r = SSL_accept(ssl);
      if (r == 1) {
        group_ = SSL_get_negotiated_group(ssl);
        {
          std::lock_guard<std::mutex> l(m_);
          done_ = true;
        }
        cv_.notify_all();
        break;
      }
      const int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
      if (dtls_) DTLSv1_handle_timeout(ssl);
    }
    ERR_clear_error();
    if (done_ && after_) after_(ssl, cfd, stop_);
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return stop_.load(); });
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (!dtls_) close(cfd);
  }

  const Pki& pki_;
  bool dtls_;
  Chain chain_;
  After after_;
  int fd_ = -1;
  sockaddr_storage addr_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> group_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::string ext_, alpn_;
  std::thread thread_;
};

}  // namespace zavo::test
