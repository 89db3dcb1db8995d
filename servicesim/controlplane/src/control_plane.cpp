// The control plane's HTTPS side: one request per connection on the shared
// listener, the client certificate asked for in every handshake and judged by
// the route, faults that delay an answer or close without one.
#include <zavo/servicesim/control_plane.hpp>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <spdlog/spdlog.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "servicesim/https_listener.hpp"

namespace zavo::servicesim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Opens sockets in a named network namespace for the lifetime of the object.
class NetnsGuard {
 public:
  explicit NetnsGuard(const std::string& name) {
    if (name.empty()) return;
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
      const int e = errno;
      if (target >= 0) close(target);
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
      throw std::runtime_error("control plane: cannot enter network namespace " + name + ": " + std::strerror(e));
    }
    close(target);
  }
  ~NetnsGuard() {
    if (saved_ < 0) return;
    if (setns(saved_, CLONE_NEWNET) != 0) spdlog::critical("cannot return to the original network namespace");
    close(saved_);
  }
  NetnsGuard(const NetnsGuard&) = delete;
  NetnsGuard& operator=(const NetnsGuard&) = delete;

 private:
  int saved_ = -1;
};

// nginx's "optional": the handshake goes on whatever the certificate; the
// route decides from SSL_get_verify_result.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

struct ControlPlane::Impl {
  ControlPlaneSpec spec;
  std::shared_ptr<ClientCa> ca;
  std::string url;
  mutable std::mutex mutex;
  std::shared_ptr<ControlPlaneService> service;  // set once listening
  HttpsListener listener;  // last: stopped and destroyed first

  std::shared_ptr<ControlPlaneService> current() const {
    std::lock_guard<std::mutex> l(mutex);
    return service;
  }
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, ssl::context& ctx, std::shared_ptr<ControlPlaneService> svc)
      : stream(beast::tcp_stream(std::move(s)), ctx), timer(stream.get_executor()), service(std::move(svc)) {
    parser.header_limit(16 * 1024);
    // The route's own limit is set once the header is read; a larger
    // Content-Length must reach afterHeader() to be answered 413.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  beast::ssl_stream<beast::tcp_stream> stream;
  asio::steady_timer timer;
  std::shared_ptr<ControlPlaneService> service;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  http::response<http::empty_body> cont{http::status::continue_, 11};
  http::response<http::string_body> res;
  CpRequest req;

  void run() {
    beast::get_lowest_layer(stream).expires_after(kDeadline);
    stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->req.peer = inspectPeer(self->stream.native_handle());
      self->readHeader();
    });
  }

  void readHeader() {
    http::async_read_header(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof) return;
        CpResponse bad;
        bad.status = 400;
        bad.body = R"({"error":"request does not read as HTTP","isSuccessful":false})";
        return self->write(bad);
      }
      self->afterHeader();
    });
  }

  void afterHeader() {
    const auto& h = parser.get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const uint64_t limit = ControlPlaneService::bodyLimit(req.method, req.target);
    parser.body_limit(limit);
    if (parser.content_length() && *parser.content_length() > limit) {
      req.bodyTooLarge = true;  // answered without reading it
      return respond();
    }
    if (beast::iequals(h[http::field::expect], "100-continue")) {
      http::async_write(stream, cont, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    // A 50 MiB upload on a slow machine may take its time.
    beast::get_lowest_layer(stream).expires_after(kDeadline * 4);
    http::async_read(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) {
        self->req.bodyTooLarge = true;
        return self->respond();
      }
      if (ec) return;
      self->req.body = std::move(self->parser.get().body());
      self->respond();
    });
  }

  void respond() {
    CpResponse r;
    try {
      r = service->handle(req);
    } catch (const std::exception& e) {
      spdlog::error("control plane: request failed: {}", e.what());
      r.status = 500;
      r.body = json{{"isSuccessful", false}, {"error", "internal error"}}.dump();
    }
    if (r.close) {
      beast::error_code ec;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(stream).close();
      return;
    }
    if (r.delay.count() > 0) {
      beast::get_lowest_layer(stream).expires_never();
      timer.expires_after(r.delay);
      timer.async_wait([self = shared_from_this(), r](beast::error_code ec) {
        if (!ec) self->write(r);
      });
      return;
    }
    write(r);
  }

  void write(const CpResponse& r) {
    res = http::response<http::string_body>(static_cast<http::status>(r.status), 11);
    res.set(http::field::server, "nginx");
    if (!r.contentType.empty()) res.set(http::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(false);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kDeadline);
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->stream.async_shutdown([self](beast::error_code) {});
    });
  }
};

std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

ControlPlane::ControlPlane(ControlPlaneSpec spec) : impl_(std::make_unique<Impl>()) { impl_->spec = std::move(spec); }

ControlPlane::~ControlPlane() { stop(); }

void ControlPlane::start(const CertChainFiles& certs) {
  Impl& i = *impl_;
  i.ca = std::make_shared<ClientCa>(certs.dir);
  const auto [chainFile, keyFile] = issueServerCertificate(certs, i.spec.host, i.spec.address);
  SSL_CTX* ctx = i.listener.context().native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
  if (SSL_CTX_load_verify_locations(ctx, i.ca->certFile().c_str(), nullptr) != 1)
    throw std::runtime_error("control plane: cannot load the client CA");
  SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(i.ca->certFile().c_str()));
  // No resumption: every connection shows its certificate again.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  {
    NetnsGuard ns(i.spec.netns);
    i.listener.start(chainFile.string(), keyFile.string(), i.spec.address, i.spec.port,
                     [&i](tcp::socket s, ssl::context& tls) {
                       auto svc = i.current();
                       if (!svc) return;  // not serving yet: the socket closes
                       std::make_shared<Session>(std::move(s), tls, std::move(svc))->run();
                     });
  }
  i.url = "https://" + urlHost(i.spec.host) + ":" + std::to_string(i.listener.port());
  auto svc = std::make_shared<ControlPlaneService>(i.spec, i.ca, i.url, certs.dir);
  {
    std::lock_guard<std::mutex> l(i.mutex);
    i.service = std::move(svc);
  }
  spdlog::info("control plane listening on {} ({}{})", i.url, i.spec.address,
               i.spec.netns.empty() ? "" : ", namespace " + i.spec.netns);
}

void ControlPlane::stop() { impl_->listener.stop(); }

std::optional<json> ControlPlane::control(const json& request) {
  const std::string c = request.value("cmd", "");
  if (c != "control_plane" && c.rfind("cp_", 0) != 0) return std::nullopt;
  auto svc = impl_->current();
  if (!svc) return json{{"ok", false}, {"error", "the control plane is not running"}};
  return svc->control(request);
}

std::string ControlPlane::url() const { return impl_->url; }
uint16_t ControlPlane::port() const { return impl_->listener.port(); }
ControlPlaneService* ControlPlane::service() { return impl_->current().get(); }

std::shared_ptr<ControlPlane> attachControlPlane(SimulatorOptions& opts, ControlPlaneSpec spec) {
  auto cp = std::make_shared<ControlPlane>(std::move(spec));
  opts.addons.push_back(cp);
  return cp;
}

}  // namespace zavo::servicesim
