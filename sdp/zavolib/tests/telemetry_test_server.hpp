// A small HTTPS telemetry endpoint for the tests (Boost.Beast over OpenSSL,
// loopback only): certificates made in the test, the Authorization header
// checked ("Client <seconds>_<base64 SHA-256 of '<seconds>:<secret>'>", the
// seconds in the header being those the digest was made from), the body
// decoded as ClientNotifications with the C++ classes, and an answer status
// that the test chooses (500 to make uploads fail).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_notifications.pb.h"

namespace zavo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct TelemetryRequest {
  std::string method, target, contentType, authorization;
  bool authOk = false;
  bool decoded = false;
  proto::client_notifications::ClientNotifications notifications;
};

class TelemetryTestServer {
 public:
  // Listens on 127.0.0.1:port with a leaf for "localhost" and 127.0.0.1.
  TelemetryTestServer(std::string secret, unsigned short port)
      : secret_(std::move(secret)), ssl_(asio::ssl::context::tls_server), acceptor_(io_) {
    makePki();
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    thread_ = std::thread([this] { run(); });
  }

  ~TelemetryTestServer() {
    stop_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends a blocking accept
    thread_.join();
    acceptor_.close(ec);
    std::filesystem::remove_all(dir_);
  }

  const std::string& caFile() const { return caFile_; }
  void setStatus(int status) { status_ = status; }

  size_t requestCount() {
    std::lock_guard<std::mutex> l(m_);
    return requests_.size();
  }
  std::vector<TelemetryRequest> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  bool waitForRequests(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
  }

  static std::string digestFor(const std::string& seconds, const std::string& secret) {
    const std::string text = seconds + ":" + secret;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, d, sizeof d);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
  };

  static void addExt(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }

  static std::unique_ptr<X509, CertFree> cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* signer, bool ca,
                                               long serial) {
    std::unique_ptr<X509, CertFree> x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600 * 24);
    X509_set_pubkey(x.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(issuer != nullptr ? issuer : x.get()));
    X509* iss = issuer != nullptr ? issuer : x.get();
    addExt(x.get(), iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) addExt(x.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!ca) addExt(x.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_sign(x.get(), signer, EVP_sha256());
    return x;
  }

  static std::string pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }

  static std::string pemKey(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  }

  void makePki() {
    std::unique_ptr<EVP_PKEY, KeyFree> rootKey(EVP_RSA_gen(2048)), leafKey(EVP_RSA_gen(2048));
    auto root = cert("Telemetry Test Root", rootKey.get(), nullptr, rootKey.get(), true, 1);
    auto leaf = cert("localhost", leafKey.get(), root.get(), rootKey.get(), false, 2);
    dir_ = std::filesystem::temp_directory_path() / ("zavo_telemetry_pki_" + std::to_string(getpid()) + "_" +
                                                     std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    caFile_ = (dir_ / "root.pem").string();
    const std::string rootPem = pem(root.get());
    FILE* f = std::fopen(caFile_.c_str(), "w");
    std::fwrite(rootPem.data(), 1, rootPem.size(), f);
    std::fclose(f);
    const std::string chain = pem(leaf.get());
    const std::string key = pemKey(leafKey.get());
    ssl_.use_certificate_chain(asio::buffer(chain));
    ssl_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  }

  void run() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      timeval tv{5, 0};  // a stuck client never blocks the server for long
      setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(std::move(sock));
    }
  }

  void serve(asio::ip::tcp::socket sock) {
    boost::system::error_code ec;
    beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(sock), ssl_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1u << 22);
    http::read(stream, buf, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    TelemetryRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.contentType = std::string(req[http::field::content_type]);
    r.authorization = std::string(req[http::field::authorization]);
    r.authOk = checkAuth(r.authorization);
    r.decoded = r.notifications.ParseFromString(req.body());
    int status = status_;
    if (!r.authOk) status = 401;
    // Counted before the answer, so that a client that has its answer sees it.
    {
      std::lock_guard<std::mutex> l(m_);
      requests_.push_back(r);
    }
    cv_.notify_all();
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = status == 200 ? "ok" : "refused";
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }

  bool checkAuth(const std::string& header) const {
    static const std::string kPrefix = "Client ";
    if (header.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    const std::string rest = header.substr(kPrefix.size());
    const size_t us = rest.find('_');
    if (us == std::string::npos || us == 0) return false;
    const std::string seconds = rest.substr(0, us);
    if (seconds.find_first_not_of("0123456789") != std::string::npos) return false;
    const long long s = std::stoll(seconds);
    if (std::llabs(s - static_cast<long long>(std::time(nullptr))) > 300) return false;
    return rest.substr(us + 1) == digestFor(seconds, secret_);
  }

  std::string secret_;
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  std::filesystem::path dir_;
  std::string caFile_;
  std::atomic<int> status_{200};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<TelemetryRequest> requests_;
};

}  // namespace zavo::test
