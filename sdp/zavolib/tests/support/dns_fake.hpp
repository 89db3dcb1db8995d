// A loopback DNS answerer for the client tests: one UDP socket per port on
// 127.0.0.1, each with its own behaviour, served by one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dnsfake {

inline std::vector<uint8_t> rr_a(uint32_t ipv4_host) {
  std::vector<uint8_t> r = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  r.push_back(static_cast<uint8_t>(ipv4_host >> 24));
  r.push_back(static_cast<uint8_t>(ipv4_host >> 16));
  r.push_back(static_cast<uint8_t>(ipv4_host >> 8));
  r.push_back(static_cast<uint8_t>(ipv4_host));
  return r;
}

inline std::vector<uint8_t> rr_txt(const std::string& text) {
  std::vector<uint8_t> r = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60};
  const size_t rdlen = text.size() + 1;
  r.push_back(static_cast<uint8_t>(rdlen >> 8));
  r.push_back(static_cast<uint8_t>(rdlen));
  r.push_back(static_cast<uint8_t>(text.size()));
  r.insert(r.end(), text.begin(), text.end());
  return r;
}

// Copies the query's header and question and appends the records.
inline std::vector<uint8_t> answer(const uint8_t* q, size_t qlen, const std::vector<std::vector<uint8_t>>& rrs,
                                   uint8_t rcode = 0) {
  std::vector<uint8_t> r(q, q + qlen);
  r[2] |= 0x80;
  r[3] = static_cast<uint8_t>(0x80 | rcode);
  r[6] = static_cast<uint8_t>(rrs.size() >> 8);
  r[7] = static_cast<uint8_t>(rrs.size());
  for (const auto& rr : rrs) r.insert(r.end(), rr.begin(), rr.end());
  return r;
}

// Behaviour of one socket: given the query, returns the datagrams to send back
// (none = stay silent).
using Handler = std::function<std::vector<std::vector<uint8_t>>(const uint8_t*, size_t)>;

class Server {
 public:
  ~Server() { stop(); }
  // Returns the port.
  uint16_t add(Handler h, const char* ip = "127.0.0.1", uint16_t port = 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return 0;
    }
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    socks_.push_back({fd, std::move(h)});
    return ntohs(a.sin_port);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    for (auto& s : socks_) close(s.fd);
    socks_.clear();
  }
  int queries() const { return queries_.load(); }
  // Source port of the datagram being answered (valid inside a handler).
  uint16_t fromPort() const { return from_port_; }
  std::vector<uint16_t> seen_ids() {
    std::lock_guard lk(mu_);
    return ids_;
  }

 private:
  struct Sock {
    int fd;
    Handler h;
  };
  void run() {
    std::vector<pollfd> p;
    for (auto& s : socks_) p.push_back({s.fd, POLLIN, 0});
    while (!stop_) {
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        uint8_t buf[4096];
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 12) continue;
        queries_++;
        from_port_ = ntohs(reinterpret_cast<sockaddr_in&>(from).sin_port);
        {
          std::lock_guard lk(mu_);
          ids_.push_back(static_cast<uint16_t>((buf[0] << 8) | buf[1]));
        }
        for (const auto& d : socks_[i].h(buf, static_cast<size_t>(n))) {
          sendto(p[i].fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    }
  }
  std::vector<Sock> socks_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  uint16_t from_port_ = 0;
  std::mutex mu_;
  std::vector<uint16_t> ids_;
};

// The question name of a query, dotted.
inline std::string qname(const uint8_t* q, size_t n) {
  std::string out;
  size_t p = 12;
  while (p < n && q[p] != 0) {
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(q + p + 1), q[p]);
    p += 1 + q[p];
  }
  return out;
}

inline sockaddr_storage loopback(uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return ss;
}

}  // namespace dnsfake
