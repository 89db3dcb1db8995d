// The telemetry service: one HTTPS request per upload, on the simulator's
// io_context. Each connection has a 10 s deadline; what was received is kept
// for the control interface.
#include <zavo/servicesim/telemetry_endpoint.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <ctime>
#include <vector>

#include <zavo/servicesim/bytes.hpp>
#include <zavo/servicesim/proto_json.hpp>

namespace zavo::servicesim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {
constexpr size_t kMaxBody = 4u << 20;  // a batch of 1,000 events is far below this
constexpr auto kDeadline = std::chrono::seconds(10);
}  // namespace

struct TelemetryEndpoint::Impl : std::enable_shared_from_this<TelemetryEndpoint::Impl> {
  Impl(asio::io_context& io, const TelemetrySpec& s) : spec(s), ssl(asio::ssl::context::tls_server), acceptor(io) {}

  TelemetrySpec spec;
  asio::ssl::context ssl;
  tcp::acceptor acceptor;
  json uploads = json::array();

  struct Conn {
    Conn(tcp::socket sock, asio::ssl::context& ctx) : stream(beast::tcp_stream(std::move(sock)), ctx) {}
    beast::ssl_stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    http::response<http::string_body> response;
  };

  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
      if (!self->acceptor.is_open()) return;
      if (!ec) self->serve(std::make_shared<Conn>(std::move(sock), self->ssl));
      self->accept();
    });
  }

  void serve(std::shared_ptr<Conn> c) {
    c->parser.body_limit(kMaxBody);
    beast::get_lowest_layer(c->stream).expires_after(kDeadline);
    c->stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this(), c](boost::system::error_code ec) {
      if (ec) return;
      http::async_read(c->stream, c->buffer, c->parser, [self, c](boost::system::error_code ec2, size_t) {
        if (ec2) return;
        self->answer(c);
      });
    });
  }

  // "" when the header is good, else why not.
  std::string checkAuthorization(const std::string& header) const {
    static const std::string kPrefix = "Client ";
    if (header.compare(0, kPrefix.size(), kPrefix) != 0) return "missing or not of the form 'Client ...'";
    const std::string rest = header.substr(kPrefix.size());
    const size_t us = rest.find('_');
    if (us == std::string::npos || us == 0 || us > 10) return "no seconds";
    const std::string seconds = rest.substr(0, us);
    if (seconds.find_first_not_of("0123456789") != std::string::npos) return "seconds are not a number";
    const long long s = std::stoll(seconds);
    if (s > 0xFFFFFFFFll) return "seconds do not fit 32 bits";
    const long long skew = s - static_cast<long long>(std::time(nullptr));
    if (skew > spec.maxSkewSec || -skew > spec.maxSkewSec) return "seconds too far from now";
    if (rest.substr(us + 1) != digestFor(seconds, spec.secret)) return "digest does not match the seconds";
    return "";
  }

  void answer(const std::shared_ptr<Conn>& c) {
    const auto& req = c->parser.get();
    json u;
    u["method"] = std::string(req.method_string());
    u["target"] = std::string(req.target());
    u["content_type"] = std::string(req[http::field::content_type]);
    const std::string why = checkAuthorization(std::string(req[http::field::authorization]));
    u["auth_ok"] = why.empty();
    if (!why.empty()) u["auth_error"] = why;
    const std::string& body = req.body();
    u["bytes"] = body.size();
    u["body_base64"] = base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    try {
      u["notifications"] = pb::unpack("proto.client_notifications.ClientNotifications",
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      u["decoded"] = true;
    } catch (const std::exception& e) {
      u["decoded"] = false;
      u["decode_error"] = e.what();
    }
    int status = spec.status;
    if (req.method() != http::verb::post) status = 405;
    else if (!why.empty()) status = 401;
    else if (!u["decoded"].get<bool>()) status = 400;
    u["status"] = status;
    spdlog::info("telemetry: {} {} -> {} ({} bytes{})", u["method"].get<std::string>(), u["target"].get<std::string>(),
                 status, body.size(), why.empty() ? "" : ", " + why);
    uploads.push_back(std::move(u));
    c->response = http::response<http::string_body>{static_cast<http::status>(status), req.version()};
    c->response.set(http::field::content_type, "text/plain");
    c->response.body() = status < 400 ? "ok" : "refused";
    c->response.keep_alive(false);
    c->response.prepare_payload();
    http::async_write(c->stream, c->response, [c](boost::system::error_code ec, size_t) {
      if (ec) return;
      c->stream.async_shutdown([c](boost::system::error_code) {});
    });
  }
};

TelemetryEndpoint::TelemetryEndpoint(asio::io_context& io, const TelemetrySpec& spec, const std::string& chainFile,
                                     const std::string& keyFile)
    : impl_(std::make_shared<Impl>(io, spec)) {
  impl_->ssl.use_certificate_chain_file(chainFile);
  impl_->ssl.use_private_key_file(keyFile, asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address(spec.address), spec.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
}

TelemetryEndpoint::~TelemetryEndpoint() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

uint16_t TelemetryEndpoint::port() const { return impl_->acceptor.local_endpoint().port(); }

void TelemetryEndpoint::setStatus(int status) { impl_->spec.status = status; }

json TelemetryEndpoint::describe() const {
  return {{"address", impl_->spec.address},
          {"port", port()},
          {"status", impl_->spec.status},
          {"count", impl_->uploads.size()},
          {"uploads", impl_->uploads}};
}

std::string TelemetryEndpoint::digestFor(const std::string& seconds, const std::string& secret) {
  const std::string text = seconds + ":" + secret;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base64Encode(std::span<const uint8_t>(d, sizeof d));
}

}  // namespace zavo::servicesim
