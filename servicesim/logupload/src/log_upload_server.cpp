#include <zavo/servicesim/log_upload_server.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "servicesim/https_listener.hpp"

namespace zavo::servicesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::string LogUploadServer::expectedVerify(const std::string& prefix, const std::string& path,
                                            const std::string& account, const std::string& user) {
  const std::string text = prefix + ":" + path + ":" + account + ":" + user;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, d, sizeof d);
  return std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

struct LogUploadServer::Impl {
  LogUploadServerOptions opts;
  HttpsListener listener;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  Rule rule;
  std::vector<LogUploadRecord> records;
};

namespace {

constexpr const char* kPathPrefix = "/upload_vpn_logs/v2/";

struct Session : std::enable_shared_from_this<Session> {
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> res;
  http::response<http::empty_body> cont{http::status::continue_, 11};
  LogUploadServer::Impl* srv;

  Session(tcp::socket s, ssl::context& ctx, LogUploadServer::Impl* impl) : stream(std::move(s), ctx), srv(impl) {
    parser.emplace();
    parser->body_limit(impl->opts.maxBody);
  }

  void run() {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->readHeader();
    });
  }

  void readHeader() {
    http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      const auto& req = self->parser->get();
      if (beast::iequals(req[http::field::expect], "100-continue")) {
        http::async_write(self->stream, self->cont, [self](beast::error_code ec2, size_t) {
          if (!ec2) self->readBody();
        });
      } else {
        self->readBody();
      }
    });
  }

  void readBody() {
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->answer(413);
      if (!ec) self->respond();
    });
  }

  void respond();
  void answer(unsigned status);
};

}  // namespace

struct LogUploadSessionAccess {
  static unsigned record(LogUploadServer::Impl* srv, LogUploadRecord& r) {
    LogUploadServer::Rule rule;
    {
      std::lock_guard<std::mutex> l(srv->mutex);
      rule = srv->rule;
    }
    // Refusals (404, 403) are decided already; the rule answers verified uploads.
    if (r.status == 0) r.status = rule ? rule(r) : 200;
    const unsigned status = r.status;
    std::lock_guard<std::mutex> l(srv->mutex);
    srv->records.push_back(r);
    srv->cv.notify_all();
    return status;
  }
};

void Session::respond() {
  const auto& req = parser->get();
  LogUploadRecord r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.verify = std::string(req["X-Verify"]);
  r.suffix = std::string(req["X-Client-Suffix"]);
  r.account = std::string(req["X-Client-Account"]);
  r.user = std::string(req["X-Client-User"]);
  r.body = req.body();
  const std::string& t = r.target;
  const size_t slash = t.find('/', std::string(kPathPrefix).size());
  const bool shaped = req.method() == http::verb::post && t.rfind(kPathPrefix, 0) == 0 && slash != std::string::npos &&
                      slash + 1 < t.size() && t.find('?') == std::string::npos;
  if (shaped) {
    r.referenceId = t.substr(std::string(kPathPrefix).size(), slash - std::string(kPathPrefix).size());
    r.storedName = t.substr(slash + 1);
    r.verified = !r.account.empty() && !r.user.empty() &&
                 r.verify == LogUploadServer::expectedVerify(srv->opts.verificationPrefix, t, r.account, r.user);
  }
  r.status = !shaped ? 404u : (!r.verified ? 403u : 0u);
  answer(LogUploadSessionAccess::record(srv, r));
}

void Session::answer(unsigned status) {
  res = http::response<http::string_body>(static_cast<http::status>(status), 11);
  res.set(http::field::content_type, "text/plain");
  res.body() = status == 200 ? "stored" : "refused";
  res.keep_alive(false);
  res.prepare_payload();
  http::async_write(stream, res, [self = shared_from_this()](beast::error_code, size_t) {
    self->stream.async_shutdown([self](beast::error_code) {});
  });
}

LogUploadServer::LogUploadServer(LogUploadServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
}

LogUploadServer::~LogUploadServer() { stop(); }

void LogUploadServer::start() {
  Impl& i = *impl_;
  i.listener.start(i.opts.certFile, i.opts.keyFile, i.opts.address, i.opts.port,
                   [&i](tcp::socket s, ssl::context& tls) { std::make_shared<Session>(std::move(s), tls, &i)->run(); });
}

void LogUploadServer::stop() { impl_->listener.stop(); }

uint16_t LogUploadServer::port() const { return impl_->listener.port(); }

void LogUploadServer::setRule(Rule rule) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->rule = std::move(rule);
}

std::vector<LogUploadRecord> LogUploadServer::records() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->records;
}

bool LogUploadServer::waitForRecords(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(impl_->mutex);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->records.size() >= n; });
}

}  // namespace zavo::servicesim
