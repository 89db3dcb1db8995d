#include <zavo/servicesim/console_bridge.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include <spdlog/spdlog.h>

#include <zavo/servicesim/inroutes.hpp>

namespace zavo::servicesim {

namespace {

constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr int kReadWaitMs = 10000;  // a browser's preconnect may never send

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// Lines this hop owns: the bridge frames each answer itself.
bool hopByHop(const std::string& name) {
  static const char* const kNames[] = {"connection", "keep-alive", "transfer-encoding", "content-length",
                                       "upgrade",    "te",         "trailer",           "proxy-connection"};
  const std::string n = lower(name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* k) { return n == k; });
}

// The target goes into the request text sent through the tunnel: only an
// origin-form path of visible ASCII, so it cannot add lines or a host.
bool acceptableTarget(const std::string& t) {
  if (t.empty() || t[0] != '/' || t.size() > 2048) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool sendAll(int fd, const std::string& out) {
  for (size_t off = 0; off < out.size();) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string answer(int status, const std::string& contentType,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string plain(int status, const std::string& text, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  auto headers = extra;
  headers.emplace_back("Cache-Control", "no-store");
  return answer(status, "text/plain; charset=utf-8", headers, text + "\n");
}

}  // namespace

BridgeRequest parseBridgeRequest(const std::string& head) {
  BridgeRequest r;
  const std::string line = head.substr(0, head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0) {
    r.refusal = 400;
    r.why = "not an HTTP request";
    return r;
  }
  if (line.compare(0, sp1, "GET") != 0) {
    r.refusal = 405;
    r.why = "only GET is forwarded";
    return r;
  }
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!acceptableTarget(r.target)) {
    r.refusal = 400;
    r.why = "bad request target";
    r.target.clear();
  }
  return r;
}

ConsoleBridge::ConsoleBridge(Simulator& sim, uint16_t port, uint64_t session) : sim_(sim), session_(session) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("console bridge: no socket");
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("console bridge: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  spdlog::info("console bridge on {}", url("/ui/index.html"));
}

ConsoleBridge::~ConsoleBridge() {
  stop_ = true;
  acceptor_.join();
  reap(true);
  ::close(fd_);
}

std::string ConsoleBridge::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ConsoleBridge::reap(bool all) {
  std::lock_guard<std::mutex> l(mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || (*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConsoleBridge::acceptLoop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    reap(false);
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    std::lock_guard<std::mutex> l(mutex_);
    w->thread = std::thread([this, c, raw] {
      serve(c);
      ::close(c);
      raw->done = true;
    });
    workers_.push_back(std::move(w));
  }
}

void ConsoleBridge::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) {
      sendAll(fd, plain(400, "request head too large"));
      return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadWaitMs) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const BridgeRequest req = parseBridgeRequest(head);
  if (req.refusal != 0) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (req.refusal == 405) extra.emplace_back("Allow", "GET");
    sendAll(fd, plain(req.refusal, req.why, extra));
    return;
  }
  const std::string& target = req.target;
  ClientRoutes routes(sim_, session_);
  const RouteAnswer r = routes.call("GET", target);
  if (!r.ok) {
    spdlog::warn("console bridge: GET {}: {}", target, r.error);
    sendAll(fd, plain(502, "the client did not answer: " + r.error));
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : r.headers) {
    if (hopByHop(name)) continue;
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    headers.emplace_back(name, value);
  }
  sendAll(fd, answer(r.status, r.contentType, headers, r.body));
}

}  // namespace zavo::servicesim
