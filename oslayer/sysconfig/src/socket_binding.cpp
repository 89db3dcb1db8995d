#include "zavo/sysconfig/socket_binding.hpp"

#include "zavo/sysconfig/network_state.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zavo::sysconfig {

namespace {

struct ParsedAddress {
  int family = 0;
  std::vector<std::uint8_t> bytes;
};

std::optional<ParsedAddress> parseAddress(const std::string& text) {
  ParsedAddress p;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    p.family = AF_INET;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    p.bytes.assign(b, b + 4);
    return p;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    p.family = AF_INET6;
    p.bytes.assign(v6.s6_addr, v6.s6_addr + 16);
    return p;
  }
  return std::nullopt;
}

std::optional<std::string> holderOf(const NetworkState& state, const ParsedAddress& addr) {
  for (const auto& a : state.tables.addresses) {
    if (a.family != addr.family || a.address != addr.bytes) continue;
    if (const Link* link = state.linkByIndex(a.index)) return link->name;
  }
  return std::nullopt;
}

std::optional<std::string> primaryOf(const NetworkState& state) {
  for (const auto& route : state.defaultRoutes()) {
    for (int index : route.interfaces()) {
      const Link* link = state.linkByIndex(index);
      if (!link) continue;
      const LinkKind kind = state.kindOf(*link);
      if (kind == LinkKind::tunnel || kind == LinkKind::loopback) continue;
      return link->name;
    }
  }
  return std::nullopt;
}

int socketFamily(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -errno;
  return domain;
}

int socketType(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
  return type;
}

}  // namespace

std::optional<std::string> interfaceHoldingAddress(const std::string& address) {
  const auto parsed = parseAddress(address);
  if (!parsed) return std::nullopt;
  const auto state = captureNetworkState();
  if (!state) return std::nullopt;
  return holderOf(*state, *parsed);
}

std::optional<std::string> primaryPhysicalInterface() {
  const auto state = captureNetworkState();
  if (!state) return std::nullopt;
  return primaryOf(*state);
}

int bindSocket(int fd, const SocketBinding& binding) {
  const int family = socketFamily(fd);
  if (family < 0) return -family;
  if (family != AF_INET && family != AF_INET6) return EINVAL;

  std::optional<ParsedAddress> source;
  if (binding.sourceAddress) {
    source = parseAddress(*binding.sourceAddress);
    if (!source) return EINVAL;
    // An IPv4 source on an IPv6 socket would need a mapped address; the
    // product never wants that, so say so rather than guess.
    if (source->family != family) return EAFNOSUPPORT;
  }

  std::string device;
  if (binding.interfaceName) {
    device = *binding.interfaceName;
  } else {
    const auto state = captureNetworkState();
    if (!state) return ENETDOWN;
    if (source) {
      auto holder = holderOf(*state, *source);
      if (!holder) return EADDRNOTAVAIL;
      device = std::move(*holder);
    } else {
      auto primary = primaryOf(*state);
      if (!primary) return ENETUNREACH;
      device = std::move(*primary);
    }
  }
  if (device.empty() || device.size() >= IFNAMSIZ) return ENODEV;
  const unsigned index = if_nametoindex(device.c_str());
  if (index == 0) return ENODEV;

  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size() + 1)) != 0)
    return errno;

  if (!source) return 0;

  if (binding.noPort && socketType(fd) == SOCK_STREAM) {
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0) return errno;
  }

  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, source->bytes.data(), 4);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return errno;
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, source->bytes.data(), 16);
    // A link-local source only means something on its own link.
    if (IN6_IS_ADDR_LINKLOCAL(&sa.sin6_addr)) sa.sin6_scope_id = index;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return errno;
  }
  return 0;
}

}  // namespace zavo::sysconfig
