#include "zavo/sysconfig/netlink.hpp"

#include <net/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <array>
#include <cerrno>
#include <cstring>

namespace zavo::sysconfig {

namespace {

constexpr std::size_t kAlign = 4;
constexpr std::size_t align(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

template <typename T>
bool readStruct(const std::uint8_t* p, std::size_t size, T& out) {
  if (size < sizeof(T)) return false;
  std::memcpy(&out, p, sizeof(T));
  return true;
}

// Calls fn(type, payload, payloadSize) for every well-formed attribute.
template <typename Fn>
void forEachAttribute(const std::uint8_t* p, std::size_t size, Fn&& fn) {
  while (size >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > size) return;
    fn(static_cast<unsigned>(a.rta_type & NLA_TYPE_MASK), p + sizeof(rtattr), a.rta_len - sizeof(rtattr));
    const std::size_t step = align(a.rta_len);
    if (step >= size) return;
    p += step;
    size -= step;
  }
}

std::string attributeString(const std::uint8_t* p, std::size_t n) {
  const auto* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, n));
}

bool attributeU32(const std::uint8_t* p, std::size_t n, std::uint32_t& out) {
  if (n < sizeof out) return false;
  std::memcpy(&out, p, sizeof out);
  return true;
}

std::size_t addressLength(std::uint8_t family) {
  if (family == AF_INET) return 4;
  if (family == AF_INET6) return 16;
  return 0;
}

std::vector<std::uint8_t> addressBytes(std::uint8_t family, const std::uint8_t* p, std::size_t n) {
  const std::size_t want = addressLength(family);
  if (want == 0 || n != want) return {};
  return {p, p + n};
}

void parseLink(const std::uint8_t* p, std::size_t n, Link& link) {
  ifinfomsg ifi;
  readStruct(p, n, ifi);
  link.index = ifi.ifi_index;
  link.flags = ifi.ifi_flags;
  link.type = ifi.ifi_type;
  const std::size_t head = align(sizeof ifi);
  if (n <= head) return;
  forEachAttribute(p + head, n - head, [&](unsigned type, const std::uint8_t* d, std::size_t len) {
    switch (type) {
      case IFLA_IFNAME: link.name = attributeString(d, len); break;
      case IFLA_OPERSTATE:
        if (len >= 1) link.operState = d[0];
        break;
      case IFLA_ADDRESS:
        if (len <= 32) link.hardwareAddress.assign(d, d + len);
        break;
      case IFLA_LINKINFO:
        forEachAttribute(d, len, [&](unsigned t, const std::uint8_t* dd, std::size_t l) {
          if (t == IFLA_INFO_KIND) link.kind = attributeString(dd, l);
        });
        break;
      default: break;
    }
  });
}

void parseAddress(const std::uint8_t* p, std::size_t n, Address& address) {
  ifaddrmsg ifa;
  readStruct(p, n, ifa);
  address.index = static_cast<int>(ifa.ifa_index);
  address.family = ifa.ifa_family;
  address.prefixLength = ifa.ifa_prefixlen;
  address.scope = ifa.ifa_scope;
  address.flags = ifa.ifa_flags;
  std::vector<std::uint8_t> local, remote;
  const std::size_t head = align(sizeof ifa);
  if (n <= head) return;
  forEachAttribute(p + head, n - head, [&](unsigned type, const std::uint8_t* d, std::size_t len) {
    switch (type) {
      case IFA_LOCAL: local = addressBytes(address.family, d, len); break;
      case IFA_ADDRESS: remote = addressBytes(address.family, d, len); break;
      case IFA_FLAGS: attributeU32(d, len, address.flags); break;
      default: break;
    }
  });
  address.address = !local.empty() ? std::move(local) : std::move(remote);
}

void parseRoute(const std::uint8_t* p, std::size_t n, Route& route) {
  rtmsg rtm;
  readStruct(p, n, rtm);
  route.family = rtm.rtm_family;
  route.dstLength = rtm.rtm_dst_len;
  route.table = rtm.rtm_table;
  route.protocol = rtm.rtm_protocol;
  route.scope = rtm.rtm_scope;
  route.type = rtm.rtm_type;
  const std::size_t head = align(sizeof rtm);
  if (n <= head) return;
  forEachAttribute(p + head, n - head, [&](unsigned type, const std::uint8_t* d, std::size_t len) {
    std::uint32_t v = 0;
    switch (type) {
      case RTA_DST: route.destination = addressBytes(route.family, d, len); break;
      case RTA_GATEWAY: route.gateway = addressBytes(route.family, d, len); break;
      case RTA_OIF:
        if (attributeU32(d, len, v)) route.outputInterface = static_cast<int>(v);
        break;
      case RTA_PRIORITY:
        attributeU32(d, len, route.priority);
        break;
      case RTA_TABLE:
        attributeU32(d, len, route.table);
        break;
      case RTA_MULTIPATH: {
        const std::uint8_t* q = d;
        std::size_t left = len;
        while (left >= sizeof(rtnexthop)) {
          rtnexthop nh;
          std::memcpy(&nh, q, sizeof nh);
          if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
          route.nextHopInterfaces.push_back(nh.rtnh_ifindex);
          const std::size_t step = align(nh.rtnh_len);
          if (step >= left) break;
          q += step;
          left -= step;
        }
        break;
      }
      default: break;
    }
  });
}

}  // namespace

std::vector<int> Route::interfaces() const {
  std::vector<int> out;
  if (outputInterface != 0) out.push_back(outputInterface);
  for (int i : nextHopInterfaces)
    if (i != 0 && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  return out;
}

ParseResult parseNetlinkBuffer(const std::uint8_t* data, std::size_t size) {
  ParseResult result;
  while (size > 0) {
    nlmsghdr h;
    if (size < sizeof h) {
      result.malformed = true;
      break;
    }
    std::memcpy(&h, data, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > size) {
      result.malformed = true;
      break;
    }
    const std::uint8_t* payload = data + align(sizeof h);
    const std::size_t payloadSize = h.nlmsg_len - align(sizeof h);
    NetlinkMessage m;
    m.sequence = h.nlmsg_seq;
    m.flags = h.nlmsg_flags;
    bool fits = true;
    switch (h.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        m.kind = h.nlmsg_type == RTM_NEWLINK ? NetlinkMessage::Kind::newLink : NetlinkMessage::Kind::delLink;
        fits = payloadSize >= sizeof(ifinfomsg);
        if (fits) parseLink(payload, payloadSize, m.link);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        m.kind = h.nlmsg_type == RTM_NEWADDR ? NetlinkMessage::Kind::newAddress : NetlinkMessage::Kind::delAddress;
        fits = payloadSize >= sizeof(ifaddrmsg);
        if (fits) parseAddress(payload, payloadSize, m.address);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        m.kind = h.nlmsg_type == RTM_NEWROUTE ? NetlinkMessage::Kind::newRoute : NetlinkMessage::Kind::delRoute;
        fits = payloadSize >= sizeof(rtmsg);
        if (fits) parseRoute(payload, payloadSize, m.route);
        break;
      case NLMSG_DONE: m.kind = NetlinkMessage::Kind::done; break;
      case NLMSG_ERROR: {
        m.kind = NetlinkMessage::Kind::error;
        nlmsgerr e;
        fits = readStruct(payload, payloadSize, e);
        if (fits) m.error = e.error == INT32_MIN ? EINVAL : (e.error < 0 ? -e.error : e.error);
        break;
      }
      default: m.kind = NetlinkMessage::Kind::other; break;
    }
    if (!fits) {
      // A header that promises a body it does not carry: skip the message.
      result.malformed = true;
    } else {
      result.messages.push_back(std::move(m));
    }
    const std::size_t step = align(h.nlmsg_len);
    if (step >= size) break;
    data += step;
    size -= step;
  }
  return result;
}

NetlinkSocket::NetlinkSocket(std::uint32_t groups) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
  // Room for bursts of notifications; an overflow is still handled (ENOBUFS).
  int bufferSize = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  // A dump is answered at once; the time-out only bounds a kernel that never answers.
  timeval timeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(e, std::generic_category(), "netlink bind");
  }
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
struct DumpInterrupted {};
}  // namespace

template <typename Fn>
void NetlinkSocket::dump(std::uint16_t type, std::uint8_t family, Fn&& onMessage) {
  struct {
    nlmsghdr h;
    rtgenmsg g;
    std::uint8_t pad[3];
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = ++sequence_;
  req.g.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    throw std::system_error(errno, std::generic_category(), "netlink dump request");

  std::vector<std::uint8_t> buffer(64 * 1024);
  bool interrupted = false;
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == ENOBUFS) continue;  // notifications overflowed; the dump goes on
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        throw std::system_error(ETIMEDOUT, std::generic_category(), "netlink dump timed out");
      throw std::system_error(errno, std::generic_category(), "netlink dump receive");
    }
    const ParseResult parsed = parseNetlinkBuffer(buffer.data(), static_cast<std::size_t>(n));
    for (const auto& m : parsed.messages) {
      if (m.sequence != req.h.nlmsg_seq) continue;  // a notification, not our answer
      if (m.flags & NLM_F_DUMP_INTR) interrupted = true;
      if (m.kind == NetlinkMessage::Kind::done) {
        if (interrupted) throw DumpInterrupted{};
        return;
      }
      if (m.kind == NetlinkMessage::Kind::error) {
        if (m.error == 0) continue;
        if (m.error == EINTR || m.error == EBUSY) throw DumpInterrupted{};
        throw std::system_error(m.error, std::generic_category(), "netlink dump");
      }
      onMessage(m);
    }
  }
}

NetworkTables NetlinkSocket::dumpTables() {
  for (int attempt = 0;; ++attempt) {
    NetworkTables t;
    try {
      dump(RTM_GETLINK, AF_UNSPEC, [&](const NetlinkMessage& m) {
        if (m.kind == NetlinkMessage::Kind::newLink) t.links.push_back(m.link);
      });
      dump(RTM_GETADDR, AF_UNSPEC, [&](const NetlinkMessage& m) {
        if (m.kind == NetlinkMessage::Kind::newAddress && !m.address.address.empty())
          t.addresses.push_back(m.address);
      });
      dump(RTM_GETROUTE, AF_UNSPEC, [&](const NetlinkMessage& m) {
        if (m.kind == NetlinkMessage::Kind::newRoute) t.routes.push_back(m.route);
      });
      return t;
    } catch (const DumpInterrupted&) {
      if (attempt >= 8) throw std::system_error(EBUSY, std::generic_category(), "netlink dump kept changing");
    }
  }
}

bool NetlinkSocket::drain() {
  bool overflowed = false;
  const auto messages = receivePending(overflowed);
  return overflowed || !messages.empty();
}

std::vector<NetlinkMessage> NetlinkSocket::receivePending(bool& overflowed) {
  std::vector<NetlinkMessage> out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      auto parsed = parseNetlinkBuffer(buffer.data(), static_cast<std::size_t>(n));
      for (auto& m : parsed.messages) out.push_back(std::move(m));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      overflowed = true;
      continue;
    }
    return out;
  }
}

struct NetlinkMonitor::Shared {
  std::mutex mutex;
  Handler handler;
  std::thread thread;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  bool started = false;

  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void run(std::unique_ptr<NetlinkSocket> socket, std::string name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    while (!stopping.load()) {
      pollfd fds[2] = {{socket->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      bool overflowed = false;
      const auto messages = socket->receivePending(overflowed);
      if (messages.empty() && !overflowed) continue;
      Handler h;
      {
        std::lock_guard lock(mutex);
        h = handler;
      }
      if (!h || stopping.load()) continue;
      try {
        h(messages, overflowed);
      } catch (...) {
        // A failing handler must not end the thread or the process.
      }
    }
  }
};

NetlinkMonitor::NetlinkMonitor() : shared_(std::make_shared<Shared>()) {}

NetlinkMonitor::~NetlinkMonitor() { cancel(); }

void NetlinkMonitor::start(Handler handler, std::uint32_t groups, std::string threadName) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->started) throw std::logic_error("NetlinkMonitor already started");
  auto socket = std::make_unique<NetlinkSocket>(groups);
  shared_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared_->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  shared_->handler = std::move(handler);
  shared_->started = true;
  shared_->thread = std::thread([s = shared_, sock = std::move(socket), name = std::move(threadName)]() mutable {
    s->run(std::move(sock), std::move(name));
  });
}

void NetlinkMonitor::cancel() {
  std::thread t;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->started || shared_->stopping.load()) return;
    shared_->stopping = true;
    shared_->handler = nullptr;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(shared_->wakeFd, &one, sizeof one);
    t = std::move(shared_->thread);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

std::optional<NetworkTables> readNetworkTables() {
  try {
    NetlinkSocket s;
    return s.dumpTables();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace zavo::sysconfig
