#include <zavo/servicesim/office_info_server.hpp>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "servicesim/https_listener.hpp"

namespace zavo::servicesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

OfficeInfoAnswer OfficeInfoAnswer::fromJson(const nlohmann::json& j) {
  OfficeInfoAnswer a;
  if (!j.is_object()) throw std::invalid_argument("office-info scenario must be an object");
  if (auto it = j.find("status"); it != j.end()) a.status = it->get<unsigned>();
  if (auto it = j.find("content_type"); it != j.end()) a.contentType = it->is_null() ? "" : it->get<std::string>();
  if (auto it = j.find("document"); it != j.end()) a.body = it->dump();
  if (auto it = j.find("body"); it != j.end()) a.body = it->get<std::string>();
  if (auto it = j.find("pad_to"); it != j.end()) a.padTo = it->get<size_t>();
  return a;
}

nlohmann::json officeInfoDocument(const std::string& name) {
  if (name == "external") return {{"is_internal", false}, {"show_self_service_portal", false}};
  if (name == "internal")
    return {{"is_internal", true},
            {"is_vpn", false},
            {"enable_ua_agent", true},
            {"gw_ip", "198.18.0.1"},
            {"acc", 1234},
            {"account_name", "acme"},
            {"enable_tunnelless_office_mode", true},
            {"enable_device_posture_check", true},
            {"enable_certificate_check", true},
            {"device_posture_collect_period", 900},
            {"device_posture_cache_enabled", true},
            {"valid_report_ids", true},
            {"pop_group", "production"},
            {"account_configuration", {{"vpn_client_posture_spawn_process", true}}}};
  throw std::invalid_argument("unknown office-info document " + name);
}

struct OfficeInfoServer::Impl {
  OfficeInfoServerOptions opts;
  HttpsListener listener;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  OfficeInfoAnswer answer;
  std::vector<OfficeInfoRequest> requests;
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  OfficeInfoServer::Impl* srv;
  std::string peer;

  Session(tcp::socket s, ssl::context& ctx, OfficeInfoServer::Impl* impl)
      : stream(std::move(s), ctx), srv(impl) {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
  }

  void run() {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    stream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

  void read() {
    http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->respond();
    });
  }

  void respond();
};

}  // namespace

struct SessionAccess {
  static OfficeInfoAnswer record(OfficeInfoServer::Impl* srv, OfficeInfoRequest r) {
    std::lock_guard<std::mutex> l(srv->mutex);
    srv->requests.push_back(std::move(r));
    srv->cv.notify_all();
    return srv->answer;
  }
};

void Session::respond() {
  OfficeInfoRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.body = req.body();
  r.contentType = std::string(req[http::field::content_type]);
  r.peer = peer;
  r.at = std::chrono::steady_clock::now();
  const std::string path = r.target.substr(0, r.target.find('?'));
  OfficeInfoAnswer a = SessionAccess::record(srv, std::move(r));
  const bool known = path == "/office_info" && (req.method() == http::verb::get || req.method() == http::verb::post);
  res = http::response<http::string_body>(known ? static_cast<http::status>(a.status) : http::status::not_found,
                                          req.version());
  if (known) {
    if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
    std::string body = a.body;
    if (body.size() < a.padTo) body.append(a.padTo - body.size(), ' ');
    res.body() = std::move(body);
    if (a.status >= 300 && a.status < 400) res.set(http::field::location, "https://elsewhere.test/office_info");
  }
  res.keep_alive(false);
  res.prepare_payload();
  http::async_write(stream, res, [self = shared_from_this()](beast::error_code, size_t) {
    self->stream.async_shutdown([self](beast::error_code) {});
  });
}

OfficeInfoServer::OfficeInfoServer(OfficeInfoServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
}

OfficeInfoServer::~OfficeInfoServer() { stop(); }

void OfficeInfoServer::start() {
  Impl& i = *impl_;
  i.listener.start(i.opts.certFile, i.opts.keyFile, i.opts.address, i.opts.port,
                   [&i](tcp::socket s, ssl::context& tls) { std::make_shared<Session>(std::move(s), tls, &i)->run(); });
}

void OfficeInfoServer::stop() { impl_->listener.stop(); }

uint16_t OfficeInfoServer::port() const { return impl_->listener.port(); }

void OfficeInfoServer::setAnswer(const OfficeInfoAnswer& answer) {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->answer = answer;
}

std::vector<OfficeInfoRequest> OfficeInfoServer::requests() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->requests;
}

void OfficeInfoServer::clearRequests() {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->requests.clear();
}

bool OfficeInfoServer::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> l(impl_->mutex);
  return impl_->cv.wait_for(l, limit, [&] { return impl_->requests.size() >= n; });
}

}  // namespace zavo::servicesim
