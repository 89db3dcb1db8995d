#pragma once
// One TLS listener on its own io_context thread: loads the certificate,
// binds, hands every accepted socket to the server's session factory, and
// stops by closing the acceptor from inside the loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace zavo::servicesim {

class HttpsListener {
 public:
  using tcp = boost::asio::ip::tcp;
  using OnAccept = std::function<void(tcp::socket, boost::asio::ssl::context&)>;

  ~HttpsListener() { stop(); }

  void start(const std::string& certFile, const std::string& keyFile, const std::string& address, uint16_t port,
             OnAccept onAccept) {
    onAccept_ = std::move(onAccept);
    tls_.use_certificate_chain_file(certFile);
    tls_.use_private_key_file(keyFile, boost::asio::ssl::context::pem);
    tcp::endpoint ep(boost::asio::ip::make_address(address), port);
    acceptor_ = std::make_unique<tcp::acceptor>(io_);
    acceptor_->open(ep.protocol());
    acceptor_->set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_->bind(ep);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      io_.stop();
    });
    thread_.join();
  }

  uint16_t port() const { return port_; }

  // The server's TLS context, for settings beyond its certificate (versions,
  // client-certificate requests); change it before start().
  boost::asio::ssl::context& context() { return tls_; }

 private:
  void accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;  // closed
      onAccept_(std::move(s), tls_);
      accept();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
  uint16_t port_ = 0;
  OnAccept onAccept_;
};

}  // namespace zavo::servicesim
