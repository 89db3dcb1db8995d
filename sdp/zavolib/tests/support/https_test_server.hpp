// A small HTTPS/1.1 server on 127.0.0.1 for the library's own transfers:
// one request per connection, answered by a handler the test gives. Its
// certificate (names "files.test" and 127.0.0.1) comes from a CA made for the
// test, written to a PEM file that clients verify against.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.hpp"

namespace zavo::test {

struct HttpRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds stall{0};  // wait before answering (ended early when the server stops)
};

inline X509Ptr makeServerCert(EVP_PKEY* key, EVP_PKEY* caKey) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 42);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600 * 24);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("files.test"), -1, -1, 0);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zavo Test Root"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), issuer);
  X509_NAME_free(issuer);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, nullptr, x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:files.test,IP:127.0.0.1");
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x.get(), caKey, EVP_sha256());
  return x;
}

class HttpsTestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // `caFile`: where the CA certificate is written for clients.
  HttpsTestServer(const std::filesystem::path& caFile, Handler handler) : handler_(std::move(handler)) {
    signal(SIGPIPE, SIG_IGN);  // a client that gave up must not end the test process
    ca_ = makeCert("Zavo Test Root", caKey_.get(), "Zavo Test Root", caKey_.get(), true, 1);
    cert_ = makeServerCert(key_.get(), caKey_.get());
    FILE* f = std::fopen(caFile.c_str(), "w");
    PEM_write_X509(f, ca_.get());
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_.get());
    SSL_CTX_use_PrivateKey(ctx_, key_.get());
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~HttpsTestServer() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }

 private:
  void run() {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(c);
      close(c);
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      HttpRequest req;
      if (readRequest(ssl, req)) {
        {
          std::lock_guard<std::mutex> l(m_);
          requests_.push_back(req);
        }
        const HttpResponse res = handler_(req);
        if (res.stall.count() > 0) {
          std::unique_lock<std::mutex> l(m_);
          cv_.wait_for(l, res.stall, [this] { return stop_; });
        }
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(res.body.size()) + "\r\n";
        for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
        out += "\r\n" + res.body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
  }

  static bool readRequest(SSL* ssl, HttpRequest& req) {
    std::string buf;
    char tmp[4096];
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0 || buf.size() > 65536) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    const std::string head = buf.substr(0, headEnd);
    std::string rest = buf.substr(headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t s1 = first.find(' '), s2 = first.find(' ', s1 + 1);
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
      const size_t next = head.find("\r\n", lineEnd + 2);
      const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string k = line.substr(0, colon);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers[k] = v;
      }
      lineEnd = next;
    }
    if (auto it = req.headers.find("expect"); it != req.headers.end() && it->second == "100-continue") {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      SSL_write(ssl, kContinue, sizeof kContinue - 1);
    }
    size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
    while (rest.size() < want) {
      const int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return false;
      rest.append(tmp, static_cast<size_t>(n));
    }
    req.body = rest;
    return true;
  }

  Handler handler_;
  KeyPtr caKey_ = makeKey(), key_ = makeKey();
  X509Ptr ca_, cert_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<HttpRequest> requests_;
};

}  // namespace zavo::test
