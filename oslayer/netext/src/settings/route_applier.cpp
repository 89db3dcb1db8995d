#include "zavo/netext/route_applier.hpp"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>

namespace zavo::netext {

namespace {

constexpr int kPoisonIndex = 0x7ffffff0;  // no interface has it
constexpr int kAckWaitMs = 5000;

std::optional<std::vector<std::uint8_t>> parseV4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
  return std::vector<std::uint8_t>(b, b + 4);
}

std::optional<std::vector<std::uint8_t>> parseV6(const std::string& text) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  return std::vector<std::uint8_t>(a.s6_addr, a.s6_addr + 16);
}

void clearHostBits(std::vector<std::uint8_t>& bytes, unsigned length) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned bitsBefore = static_cast<unsigned>(i) * 8;
    if (bitsBefore >= length) {
      bytes[i] = 0;
    } else if (length - bitsBefore < 8) {
      bytes[i] &= static_cast<std::uint8_t>(0xff00u >> (length - bitsBefore));
    }
  }
}

int interfaceMtu(int index) {
  char name[IF_NAMESIZE] = {};
  if (!if_indextoname(static_cast<unsigned>(index), name)) return 0;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  const int rc = ::ioctl(fd, SIOCGIFMTU, &ifr);
  ::close(fd);
  return rc == 0 ? ifr.ifr_mtu : 0;
}

std::string prefixText(const Prefix& p) {
  return sysconfig::addressText(p.address) + "/" + std::to_string(p.length);
}

// Appends one rtnetlink attribute.
void addAttribute(std::vector<std::uint8_t>& msg, std::uint16_t type, const void* data, std::size_t size) {
  rtattr rta{};
  rta.rta_type = type;
  rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  const std::size_t at = msg.size();
  msg.resize(at + RTA_SPACE(size), 0);
  std::memcpy(msg.data() + at, &rta, sizeof rta);
  std::memcpy(msg.data() + at + RTA_LENGTH(0), data, size);
}

template <typename Body>
std::vector<std::uint8_t> startMessage(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, const Body& body) {
  std::vector<std::uint8_t> msg(NLMSG_SPACE(sizeof(Body)), 0);
  nlmsghdr hdr{};
  hdr.nlmsg_type = type;
  hdr.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  hdr.nlmsg_seq = seq;
  std::memcpy(msg.data(), &hdr, sizeof hdr);
  std::memcpy(msg.data() + NLMSG_HDRLEN, &body, sizeof body);
  return msg;
}

void finishMessage(std::vector<std::uint8_t>& msg) {
  auto* hdr = reinterpret_cast<nlmsghdr*>(msg.data());
  hdr->nlmsg_len = static_cast<std::uint32_t>(msg.size());
}

std::vector<std::uint8_t> routeMessage(bool add, const RouteSpec& r, std::uint32_t seq, bool poison = false,
                                       std::uint8_t protocol = kRouteProtocol, std::uint32_t table = RT_TABLE_MAIN,
                                       std::uint8_t scopeOverride = 0xff, std::uint8_t type = RTN_UNICAST) {
  rtmsg rtm{};
  rtm.rtm_family = r.destination.family;
  // A prefix longer than the address: refused (EINVAL) by add and delete alike.
  rtm.rtm_dst_len = poison ? 200 : r.destination.length;
  rtm.rtm_table = static_cast<std::uint8_t>(table < 256 ? table : RT_TABLE_UNSPEC);
  rtm.rtm_protocol = protocol;
  rtm.rtm_type = type;
  if (scopeOverride != 0xff) {
    rtm.rtm_scope = scopeOverride;
  } else {
    rtm.rtm_scope = (r.gateway.empty() && r.destination.family == AF_INET) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  }
  if (!add) rtm.rtm_scope = RT_SCOPE_NOWHERE;  // any scope matches on delete
  auto msg = startMessage(add ? RTM_NEWROUTE : RTM_DELROUTE,
                          add ? static_cast<std::uint16_t>(NLM_F_CREATE | NLM_F_EXCL) : 0, seq, rtm);
  if (table >= 256) addAttribute(msg, RTA_TABLE, &table, sizeof table);
  if (r.destination.length > 0)
    addAttribute(msg, RTA_DST, r.destination.address.data(), r.destination.address.size());
  const int oif = r.outputInterface;
  if (oif) addAttribute(msg, RTA_OIF, &oif, sizeof oif);
  if (!r.gateway.empty()) addAttribute(msg, RTA_GATEWAY, r.gateway.data(), r.gateway.size());
  addAttribute(msg, RTA_PRIORITY, &r.metric, sizeof r.metric);
  finishMessage(msg);
  return msg;
}

std::vector<std::uint8_t> addressMessage(bool add, int index, const AddressSpec& a, std::uint32_t seq) {
  ifaddrmsg ifa{};
  ifa.ifa_family = a.family;
  ifa.ifa_prefixlen = a.prefixLength;
  ifa.ifa_index = static_cast<unsigned>(index);
  // A tunnel address is ours alone: no duplicate detection, usable at once.
  if (a.family == AF_INET6) ifa.ifa_flags = IFA_F_NODAD;
  auto msg = startMessage(add ? RTM_NEWADDR : RTM_DELADDR,
                          add ? static_cast<std::uint16_t>(NLM_F_CREATE | NLM_F_REPLACE) : 0, seq, ifa);
  addAttribute(msg, IFA_LOCAL, a.address.data(), a.address.size());
  addAttribute(msg, IFA_ADDRESS, a.address.data(), a.address.size());
  finishMessage(msg);
  return msg;
}

std::vector<std::uint8_t> linkMessage(int index, int mtu, std::uint32_t seq) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = IFF_UP;
  ifi.ifi_change = IFF_UP;
  auto msg = startMessage(RTM_NEWLINK, 0, seq, ifi);
  if (mtu > 0) {
    const std::uint32_t m = static_cast<std::uint32_t>(mtu);
    addAttribute(msg, IFLA_MTU, &m, sizeof m);
  }
  finishMessage(msg);
  return msg;
}

int openRouteSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  const int one = 1;
  // Acknowledgements without the request echoed: a big batch's answers fit.
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  const int rcv = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  return fd;
}

// Sends `messages` (each ending in NLM_F_ACK) in chunks and collects one
// errno per message (0 = accepted). A message without an answer in time
// counts as ETIMEDOUT. Stops after the chunk that holds the first refusal
// when `stopOnError`; unsent messages are reported as -1.
std::vector<int> sendBatch(int fd, const std::vector<std::vector<std::uint8_t>>& messages, std::size_t chunkBytes,
                           bool stopOnError) {
  std::vector<int> results(messages.size(), -1);
  std::map<std::uint32_t, std::size_t> bySeq;
  std::size_t next = 0;
  std::vector<std::uint8_t> rx(1 << 16);
  while (next < messages.size()) {
    std::vector<std::uint8_t> chunk;
    std::size_t waiting = 0;
    const std::size_t first = next;
    while (next < messages.size() && (chunk.empty() || chunk.size() + messages[next].size() <= chunkBytes)) {
      chunk.insert(chunk.end(), messages[next].begin(), messages[next].end());
      const auto* hdr = reinterpret_cast<const nlmsghdr*>(messages[next].data());
      bySeq[hdr->nlmsg_seq] = next;
      ++next;
      ++waiting;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd, chunk.data(), chunk.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      const int e = errno;
      for (std::size_t i = first; i < next; ++i) results[i] = e;
      return results;
    }
    bool failed = false;
    while (waiting > 0) {
      pollfd pfd{fd, POLLIN, 0};
      const int pr = ::poll(&pfd, 1, kAckWaitMs);
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) break;
      const ssize_t n = ::recv(fd, rx.data(), rx.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      auto remaining = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(rx.data()); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
        if (h->nlmsg_type != NLMSG_ERROR) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
        const auto* err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        const auto it = bySeq.find(h->nlmsg_seq);
        if (it == bySeq.end() || results[it->second] != -1) continue;
        results[it->second] = -err->error;
        if (err->error != 0) failed = true;
        --waiting;
      }
    }
    for (std::size_t i = first; i < next; ++i)
      if (results[i] == -1) results[i] = ETIMEDOUT, failed = true;
    if (failed && stopOnError) break;
  }
  return results;
}

}  // namespace

bool Prefix::contains(const Prefix& inner) const {
  if (family != inner.family || inner.length < length || address.size() != inner.address.size()) return false;
  auto masked = inner.address;
  clearHostBits(masked, length);
  return masked == address;
}

std::optional<Prefix> ipv4Prefix(const std::string& address, const std::string& mask) {
  auto a = parseV4(address);
  auto m = parseV4(mask);
  if (!a || !m) return std::nullopt;
  const std::uint32_t bits = (std::uint32_t{(*m)[0]} << 24) | (std::uint32_t{(*m)[1]} << 16) |
                             (std::uint32_t{(*m)[2]} << 8) | std::uint32_t{(*m)[3]};
  // Contiguous: the inverted mask plus one is a power of two.
  const std::uint32_t inverted = ~bits;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  Prefix p;
  p.family = AF_INET;
  p.length = static_cast<std::uint8_t>(__builtin_popcount(bits));
  p.address = std::move(*a);
  clearHostBits(p.address, p.length);
  return p;
}

std::optional<Prefix> ipv6Prefix(const std::string& address, int length) {
  auto a = parseV6(address);
  if (!a || length < 0 || length > 128) return std::nullopt;
  Prefix p;
  p.family = AF_INET6;
  p.length = static_cast<std::uint8_t>(length);
  p.address = std::move(*a);
  clearHostBits(p.address, p.length);
  return p;
}

std::optional<PhysicalPath> physicalPathFrom(const sysconfig::NetworkState& state) {
  const sysconfig::Link* chosen = nullptr;
  for (const auto& route : state.defaultRoutes()) {
    if (route.protocol == kRouteProtocol) continue;
    for (int index : route.interfaces()) {
      const auto* link = state.linkByIndex(index);
      if (!link) continue;
      const auto kind = state.kindOf(*link);
      if (kind == sysconfig::LinkKind::tunnel || kind == sysconfig::LinkKind::loopback) continue;
      chosen = link;
      break;
    }
    if (chosen) break;
  }
  if (!chosen) return std::nullopt;
  PhysicalPath path;
  path.interfaceIndex = chosen->index;
  path.interfaceName = chosen->name;
  for (const auto& route : state.defaultRoutes()) {
    if (route.protocol == kRouteProtocol || route.outputInterface != chosen->index) continue;
    auto& gw = route.family == AF_INET ? path.gateway4 : path.gateway6;
    if (gw.empty()) gw = route.gateway;
  }
  for (const auto& route : state.tables.routes) {
    if (route.table != RT_TABLE_MAIN || route.protocol == kRouteProtocol || route.type != RTN_UNICAST) continue;
    if (route.outputInterface != chosen->index || !route.gateway.empty() || route.dstLength == 0) continue;
    Prefix p;
    p.family = route.family;
    p.address = route.destination;
    p.length = route.dstLength;
    if (std::find(path.onLink.begin(), path.onLink.end(), p) == path.onLink.end()) path.onLink.push_back(p);
  }
  std::sort(path.onLink.begin(), path.onLink.end());
  path.mtu = interfaceMtu(chosen->index);
  return path;
}

std::optional<PhysicalPath> currentPhysicalPath() {
  const auto state = sysconfig::captureNetworkState();
  if (!state) return std::nullopt;
  return physicalPathFrom(*state);
}

KernelState kernelStateFor(const NEPacketTunnelNetworkSettings& settings, int tunIndex,
                           const std::optional<PhysicalPath>& path, const std::string& skipRemoteHostRoute) {
  KernelState k;
  k.linkIndex = tunIndex;
  auto bad = [](const std::string& what) { throw std::invalid_argument(what); };

  auto outside = [&](const Prefix& p) {
    if (!path) return;  // waits for a physical path
    RouteSpec r;
    r.destination = p;
    r.outputInterface = path->interfaceIndex;
    r.metric = kExcludedRouteMetric;
    bool onLink = false;
    for (const auto& c : path->onLink)
      if (c.contains(p)) onLink = true;
    if (!onLink) {
      const auto& gw = p.family == AF_INET ? path->gateway4 : path->gateway6;
      r.gateway = gw;  // empty: the default route itself is on-link
    }
    k.routes.insert(r);
  };
  auto inside = [&](const Prefix& p) {
    RouteSpec r;
    r.destination = p;
    r.outputInterface = tunIndex;
    r.metric = kIncludedRouteMetric;
    k.routes.insert(r);
  };
  auto insideSplit = [&](const Prefix& p) {
    if (p.length > 0) return inside(p);
    Prefix low = p, high = p;
    low.length = high.length = 1;
    high.address[0] = 0x80;
    inside(low);
    inside(high);
  };

  if (const auto& v4 = settings.ipv4Settings) {
    if (v4->addresses.size() != v4->subnetMasks.size()) bad("IPv4 addresses and subnet masks differ in number");
    for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
      auto a = parseV4(v4->addresses[i]);
      auto p = ipv4Prefix(v4->addresses[i], v4->subnetMasks[i]);
      if (!a || !p) bad("IPv4 address " + v4->addresses[i] + "/" + v4->subnetMasks[i]);
      k.addresses.insert(AddressSpec{AF_INET, *a, p->length});
    }
    for (const auto& r : v4->includedRoutes) {
      auto p = ipv4Prefix(r.destinationAddress(), r.destinationSubnetMask());
      if (!p) bad("included route " + r.destinationAddress() + "/" + r.destinationSubnetMask());
      insideSplit(*p);
    }
    for (const auto& r : v4->excludedRoutes) {
      auto p = ipv4Prefix(r.destinationAddress(), r.destinationSubnetMask());
      if (!p) bad("excluded route " + r.destinationAddress() + "/" + r.destinationSubnetMask());
      outside(*p);
    }
  }
  if (const auto& v6 = settings.ipv6Settings) {
    if (v6->addresses.size() != v6->networkPrefixLengths.size())
      bad("IPv6 addresses and prefix lengths differ in number");
    for (std::size_t i = 0; i < v6->addresses.size(); ++i) {
      auto a = parseV6(v6->addresses[i]);
      const int len = v6->networkPrefixLengths[i];
      if (!a || len < 1 || len > 128) bad("IPv6 address " + v6->addresses[i] + "/" + std::to_string(len));
      k.addresses.insert(AddressSpec{AF_INET6, *a, static_cast<std::uint8_t>(len)});
    }
    for (const auto& r : v6->includedRoutes) {
      auto p = ipv6Prefix(r.destinationAddress(), r.destinationNetworkPrefixLength());
      if (!p) bad("included IPv6 route " + r.destinationAddress());
      insideSplit(*p);
    }
    for (const auto& r : v6->excludedRoutes) {
      auto p = ipv6Prefix(r.destinationAddress(), r.destinationNetworkPrefixLength());
      if (!p) bad("excluded IPv6 route " + r.destinationAddress());
      outside(*p);
    }
  }
  // The tunnel's own transport must never enter the tunnel.
  if (!settings.tunnelRemoteAddress.empty() && settings.tunnelRemoteAddress != skipRemoteHostRoute) {
    if (auto p = ipv6Prefix(settings.tunnelRemoteAddress, 128)) {
      outside(*p);
    } else if (auto p4 = ipv4Prefix(settings.tunnelRemoteAddress, "255.255.255.255")) {
      outside(*p4);
    }
    // A host name: nothing to route; the transport binds to the physical
    // interface anyway.
  }
  if (settings.mtu && *settings.mtu > 0) {
    if (*settings.mtu < 576 || *settings.mtu > 65535) bad("mtu " + std::to_string(*settings.mtu));
    k.mtu = *settings.mtu;
  } else {
    const int base = (path && path->mtu > 0) ? path->mtu : 1500;
    const int overhead = settings.tunnelOverheadBytes.value_or(kDefaultTunnelOverhead);
    if (overhead < 0 || base - overhead < 576) bad("tunnel overhead " + std::to_string(overhead));
    k.mtu = base - overhead;
  }
  return k;
}

struct RouteApplier::Op {
  enum class Kind { link, addAddress, delAddress, addRoute, delRoute } kind;
  int linkIndex = 0;
  int mtu = 0;
  AddressSpec address;
  RouteSpec route;

  Op inverse(int previousMtu) const {
    Op o = *this;
    switch (kind) {
      case Kind::link: o.mtu = previousMtu; break;
      case Kind::addAddress: o.kind = Kind::delAddress; break;
      case Kind::delAddress: o.kind = Kind::addAddress; break;
      case Kind::addRoute: o.kind = Kind::delRoute; break;
      case Kind::delRoute: o.kind = Kind::addRoute; break;
    }
    return o;
  }
  std::string text() const {
    switch (kind) {
      case Kind::link: return "link " + std::to_string(linkIndex) + " up mtu " + std::to_string(mtu);
      case Kind::addAddress:
      case Kind::delAddress:
        return std::string(kind == Kind::addAddress ? "add" : "delete") + " address " +
               sysconfig::addressText(address.address) + "/" + std::to_string(address.prefixLength);
      case Kind::addRoute:
      case Kind::delRoute: {
        std::string s = std::string(kind == Kind::addRoute ? "add" : "delete") + " route " +
                        prefixText(route.destination);
        if (!route.gateway.empty()) s += " via " + sysconfig::addressText(route.gateway);
        return s + " dev " + std::to_string(route.outputInterface) + " metric " + std::to_string(route.metric);
      }
    }
    return {};
  }
};

RouteApplier::RouteApplier() : RouteApplier(Options{}) {}
RouteApplier::RouteApplier(Options options) : options_(options) {}
RouteApplier::~RouteApplier() {
  if (fd_ >= 0) ::close(fd_);
}

int RouteApplier::openSocket() {
  if (fd_ >= 0) return 0;
  const int fd = openRouteSocket();
  if (fd < 0) return -fd;
  fd_ = fd;
  return 0;
}

int RouteApplier::run(std::vector<Op>& ops, std::string* detail) {
  if (ops.empty()) return 0;
  if (const int e = openSocket()) return e;
  std::vector<std::vector<std::uint8_t>> messages;
  messages.reserve(ops.size());
  for (const auto& op : ops) {
    const std::uint32_t seq = ++sequence_;
    const bool poison = options_.refuseMessageNumber && *options_.refuseMessageNumber == messagesSent_ + 1;
    ++messagesSent_;
    const int index = poison ? kPoisonIndex : op.linkIndex;
    switch (op.kind) {
      case Op::Kind::link: messages.push_back(linkMessage(index, op.mtu, seq)); break;
      case Op::Kind::addAddress: messages.push_back(addressMessage(true, index, op.address, seq)); break;
      case Op::Kind::delAddress: messages.push_back(addressMessage(false, index, op.address, seq)); break;
      case Op::Kind::addRoute:
        messages.push_back(routeMessage(true, op.route, seq, poison));
        break;
      case Op::Kind::delRoute:
        messages.push_back(routeMessage(false, op.route, seq, poison));
        break;
    }
  }
  auto results = sendBatch(fd_, messages, options_.chunkBytes, true);
  // Something already gone is what a removal wanted.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const bool removal = ops[i].kind == Op::Kind::delRoute || ops[i].kind == Op::Kind::delAddress;
    if (removal && (results[i] == ESRCH || results[i] == ENOENT || results[i] == EADDRNOTAVAIL)) results[i] = 0;
  }
  // Messages the batch never sent did not count.
  for (std::size_t i = 0; i < results.size(); ++i)
    if (results[i] == -1) --messagesSent_;

  int firstError = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (results[i] > 0) {
      firstError = results[i];
      const std::string line = "refused: " + ops[i].text() + ": " + std::strerror(firstError);
      spdlog::error("tunnel settings: {}", line);
      if (detail) *detail = line;
      break;
    }
  }
  if (!firstError) return 0;

  // Undo, newest first, what the kernel accepted.
  const int previousMtu = applied_.mtu ? applied_.mtu : originalMtu_;
  std::vector<Op> undo;
  for (std::size_t i = ops.size(); i-- > 0;)
    if (results[i] == 0) undo.push_back(ops[i].inverse(previousMtu));
  if (!undo.empty()) {
    std::vector<std::vector<std::uint8_t>> undoMessages;
    for (const auto& op : undo) {
      const std::uint32_t seq = ++sequence_;
      ++messagesSent_;
      switch (op.kind) {
        case Op::Kind::link: undoMessages.push_back(linkMessage(op.linkIndex, op.mtu, seq)); break;
        case Op::Kind::addAddress: undoMessages.push_back(addressMessage(true, op.linkIndex, op.address, seq)); break;
        case Op::Kind::delAddress: undoMessages.push_back(addressMessage(false, op.linkIndex, op.address, seq)); break;
        case Op::Kind::addRoute: undoMessages.push_back(routeMessage(true, op.route, seq)); break;
        case Op::Kind::delRoute: undoMessages.push_back(routeMessage(false, op.route, seq)); break;
      }
    }
    const auto undone = sendBatch(fd_, undoMessages, options_.chunkBytes, false);
    for (std::size_t i = 0; i < undo.size(); ++i) {
      const bool removal = undo[i].kind == Op::Kind::delRoute || undo[i].kind == Op::Kind::delAddress;
      if (undone[i] != 0 && !(removal && (undone[i] == ESRCH || undone[i] == ENOENT)))
        spdlog::error("tunnel settings: undo failed: {}: {}", undo[i].text(), std::strerror(undone[i]));
    }
  }
  return firstError;
}

int RouteApplier::apply(const KernelState& target, std::string* detail) {
  if (target == applied_) return 0;
  std::vector<Op> ops;
  const bool newLink = target.linkIndex != applied_.linkIndex;
  if (target.linkIndex && (newLink || (target.mtu && target.mtu != applied_.mtu))) {
    if (newLink || originalMtu_ == 0) originalMtu_ = interfaceMtu(target.linkIndex);
    ops.push_back(Op{Op::Kind::link, target.linkIndex, target.mtu, {}, {}});
  }
  const int oldLink = applied_.linkIndex;
  // Both sides are sorted sets: one linear pass each way.
  auto onlyIn = [](const auto& a, const auto& b) {
    std::vector<typename std::decay_t<decltype(a)>::value_type> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  };
  static const std::set<AddressSpec> none;
  // New addresses go on before old ones come off, in both directions of the
  // batch: the kernel flushes every IPv4 route of a link that loses its last
  // IPv4 address.
  for (const auto& a : onlyIn(target.addresses, newLink ? none : applied_.addresses))
    ops.push_back(Op{Op::Kind::addAddress, target.linkIndex, 0, a, {}});
  for (const auto& r : onlyIn(applied_.routes, target.routes)) ops.push_back(Op{Op::Kind::delRoute, oldLink, 0, {}, r});
  for (const auto& r : onlyIn(target.routes, applied_.routes))
    ops.push_back(Op{Op::Kind::addRoute, target.linkIndex, 0, {}, r});
  for (const auto& a : onlyIn(applied_.addresses, newLink ? none : target.addresses))
    ops.push_back(Op{Op::Kind::delAddress, oldLink, 0, a, {}});
  if (ops.empty()) return 0;
  const int e = run(ops, detail);
  if (e == 0) applied_ = target;
  return e;
}

int RouteApplier::reset(std::string* detail) {
  KernelState empty;
  empty.linkIndex = applied_.linkIndex;
  empty.mtu = originalMtu_;
  const int e = apply(empty, detail);
  if (e == 0) {
    applied_ = KernelState{};
    applied_.linkIndex = empty.linkIndex;
    applied_.mtu = originalMtu_;
  }
  return e;
}

int removeProductRoutes() {
  const auto tables = sysconfig::readNetworkTables();
  if (!tables) return -EIO;
  const int fd = openRouteSocket();
  if (fd < 0) return fd;
  std::vector<std::vector<std::uint8_t>> messages;
  std::uint32_t seq = 1;
  for (const auto& r : tables->routes) {
    if (r.protocol != kRouteProtocol) continue;
    RouteSpec spec;
    spec.destination.family = r.family;
    spec.destination.address = r.destination;
    spec.destination.length = r.dstLength;
    spec.outputInterface = r.outputInterface;
    spec.gateway = r.gateway;
    spec.metric = r.priority;
    messages.push_back(routeMessage(false, spec, seq++, false, r.protocol, r.table, r.scope, r.type));
  }
  int removed = 0;
  if (!messages.empty()) {
    const auto results = sendBatch(fd, messages, 32 * 1024, false);
    for (int e : results)
      if (e == 0) ++removed;
  }
  ::close(fd);
  return removed;
}

}  // namespace zavo::netext
