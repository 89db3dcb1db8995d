// dnsrelay-front: a UDP and TCP DNS front on the given addresses that hands
// every query to the forwarder facade and sends the answer back. A benchmark
// peer, not a product program. UDP answers leave from the completion on the
// engine thread; TCP answers go back through the front's I/O thread.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "DnsRelayKit/DnsForwarder.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const char* kUsage =
    "usage: dnsrelay-front --listen ADDR [--listen ADDR...] --server DNS[,BIND] [--server ...]\n"
    "                      [--port N] [--engines N] [--threads N] [--log FILE] [--timeout MS] [--retries N]\n"
    "Answers DNS over UDP and TCP on ADDR:N (53) through the DNS relay engine's facade.\n"
    "--engines: engine threads (queries spread by DNS id); --threads: UDP receive threads per address.\n"
    "--log: info-level log file of the facade and the engine (default: no file, errors to stderr).\n";

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

zavo::DnsServerBinding parseServer(const std::string& spec) {
  const auto comma = spec.find(',');
  if (comma == std::string::npos) return {spec, ""};
  return {spec.substr(0, comma), spec.substr(comma + 1)};
}

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// One UDP socket per receive thread, all on the same address and port.
int openUdp(const asio::ip::address& address, uint16_t port) {
  const int family = address.is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int buf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  timeval tv{0, 200000};  // wakes to notice a stop
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::ip::udp::endpoint ep(address, port);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes up to kBatch datagrams per wake-up; each is handed over on this thread.
void udpLoop(zavo::DnsForwarder& forwarder, int fd) {
  constexpr size_t kBatch = 32;
  std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(65536));
  std::vector<sockaddr_storage> peers(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  while (!g_stop) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; ++i) {
      const sockaddr_storage peer = peers[i];
      const socklen_t peerLen = msgs[i].msg_hdr.msg_namelen;
      forwarder.forwardUDP(buffers[i].data(), msgs[i].msg_len, [fd, peer, peerLen](zavo::DnsForwardOutcome outcome) {
        // No answer to send back leaves the client to its own retry.
        if (const auto* r = std::get_if<zavo::DnsForwardResponse>(&outcome))
          ::sendto(fd, r->data.data(), r->data.size(), 0, reinterpret_cast<const sockaddr*>(&peer), peerLen);
      });
    }
  }
}

// One DNS-over-TCP client: length-prefixed queries in, answers out in the
// order they complete, all socket work on the front's I/O thread.
class TcpSession : public std::enable_shared_from_this<TcpSession> {
 public:
  TcpSession(tcp::socket socket, zavo::DnsForwarder& forwarder) : socket_(std::move(socket)), forwarder_(forwarder) {}
  void start() { readLength(); }

 private:
  void readLength() {
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(length_), [self](boost::system::error_code ec, size_t) {
      if (ec) return;
      const size_t n = static_cast<size_t>(self->length_[0]) << 8 | self->length_[1];
      self->message_.resize(n);
      asio::async_read(self->socket_, asio::buffer(self->message_), [self](boost::system::error_code e, size_t) {
        if (e) return;
        self->forward();
        self->readLength();
      });
    });
  }
  void forward() {
    auto self = shared_from_this();
    forwarder_.forwardTCP(message_, [self](zavo::DnsForwardOutcome outcome) {
      const auto* r = std::get_if<zavo::DnsForwardResponse>(&outcome);
      if (r == nullptr || r->data.size() > 65535) return;
      auto frame = std::make_shared<std::vector<uint8_t>>();
      frame->reserve(r->data.size() + 2);
      frame->push_back(static_cast<uint8_t>(r->data.size() >> 8));
      frame->push_back(static_cast<uint8_t>(r->data.size()));
      frame->insert(frame->end(), r->data.begin(), r->data.end());
      asio::post(self->socket_.get_executor(), [self, frame] {
        self->queue_.push_back(frame);
        if (self->queue_.size() == 1) self->writeNext();
      });
    });
  }
  void writeNext() {
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(*queue_.front()), [self](boost::system::error_code ec, size_t) {
      self->queue_.erase(self->queue_.begin());
      if (!ec && !self->queue_.empty()) self->writeNext();
    });
  }

  tcp::socket socket_;
  zavo::DnsForwarder& forwarder_;
  uint8_t length_[2]{};
  std::vector<uint8_t> message_;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> queue_;
};

void accept(tcp::acceptor& acceptor, zavo::DnsForwarder& forwarder) {
  acceptor.async_accept([&acceptor, &forwarder](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<TcpSession>(std::move(socket), forwarder)->start();
    if (acceptor.is_open()) accept(acceptor, forwarder);
  });
}

int usageError(const std::string& why) {
  std::cerr << "dnsrelay-front: " << why << "\n" << kUsage;
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listen;
  std::vector<zavo::DnsServerBinding> servers;
  uint16_t port = 53;
  size_t engines = 4, threads = 4;
  uint32_t timeoutMs = 5000, retries = 2;
  std::string logFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usageError("missing value for " + a);
    const std::string v = argv[++i];
    try {
      if (a == "--listen") listen.push_back(v);
      else if (a == "--server") servers.push_back(parseServer(v));
      else if (a == "--port") port = static_cast<uint16_t>(std::stoul(v));
      else if (a == "--engines") engines = std::stoul(v);
      else if (a == "--threads") threads = std::stoul(v);
      else if (a == "--timeout") timeoutMs = static_cast<uint32_t>(std::stoul(v));
      else if (a == "--retries") retries = static_cast<uint32_t>(std::stoul(v));
      else if (a == "--log") logFile = v;
      else return usageError("unknown option " + a);
    } catch (const std::exception&) {
      return usageError("bad value for " + a + ": " + v);
    }
  }
  if (listen.empty() || servers.empty()) return usageError("--listen and --server are required");
  if (engines == 0 || threads == 0 || engines > 64 || threads > 64) return usageError("--engines/--threads: 1 to 64");

  raiseFileLimit();
  std::shared_ptr<spdlog::logger> logger;
  try {
    if (!logFile.empty()) {
      spdlog::init_thread_pool(8192, 1);
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(logFile);
      logger = std::make_shared<spdlog::async_logger>("dnsrelay-front", sink, spdlog::thread_pool(),
                                                      spdlog::async_overflow_policy::block);
    } else {
      logger = std::make_shared<spdlog::logger>("dnsrelay-front", std::make_shared<spdlog::sinks::basic_file_sink_mt>(
                                                                      "/dev/stderr"));
      logger->set_level(spdlog::level::err);
    }
  } catch (const std::exception& e) {
    std::cerr << "dnsrelay-front: cannot open the log: " << e.what() << "\n";
    return 1;
  }
  if (!logFile.empty()) logger->set_level(spdlog::level::info);

  zavo::DnsForwarder forwarder(logger, engines);
  forwarder.configure(zavo::DnsForwarderConfiguration(servers, std::vector<zavo::DnsServerBinding>{}, {}, timeoutMs,
                                                      retries, false, false, true));
  forwarder.start();

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> udpThreads;
  std::vector<int> fds;
  for (const auto& text : listen) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) return usageError("not an address: " + text);
    for (size_t t = 0; t < threads; ++t) {
      const int fd = openUdp(address, port);
      if (fd < 0) {
        std::cerr << "dnsrelay-front: cannot bind UDP " << text << ":" << port << ": " << std::strerror(errno) << "\n";
        return 1;
      }
      fds.push_back(fd);
    }
    try {
      auto acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint(address, port));
      accept(*acceptor, forwarder);
      acceptors.push_back(std::move(acceptor));
    } catch (const std::exception& e) {
      std::cerr << "dnsrelay-front: cannot listen on TCP " << text << ":" << port << ": " << e.what() << "\n";
      return 1;
    }
  }
  for (int fd : fds) udpThreads.emplace_back([&forwarder, fd] { udpLoop(forwarder, fd); });
  std::printf("ready\n");
  std::fflush(stdout);

  while (!g_stop) io.run_for(std::chrono::milliseconds(200));
  for (auto& a : acceptors) a->close();
  for (auto& t : udpThreads) t.join();
  forwarder.stop();
  for (int fd : fds) ::close(fd);
  spdlog::shutdown();
  return 0;
}
