#include "ZavoNetworkUtils/IPAddressUtils.hpp"

#include "Log.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zavo {

std::string_view wildcardAddress(AddressKind kind) {
  switch (kind) {
    case AddressKind::ipv4: return "0.0.0.0";
    case AddressKind::ipv6: return "::";
    case AddressKind::unknown: return "";
  }
  return "";
}

std::string_view toString(AddressKind kind) {
  switch (kind) {
    case AddressKind::ipv4: return "ipv4";
    case AddressKind::ipv6: return "ipv6";
    case AddressKind::unknown: return "unknown";
  }
  return "unknown";
}

namespace {

// Owns a getifaddrs list.
struct IfaddrsList {
  ifaddrs* head = nullptr;
  ~IfaddrsList() {
    if (head) freeifaddrs(head);
  }
};

socklen_t lengthOf(const sockaddr* address) {
  return address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool upAndRunning(unsigned flags) { return (flags & IFF_UP) && (flags & IFF_RUNNING); }

// The IPv6 text parser also takes a zone ("fe80::1%eth0").
bool parsesAsIPv6(std::string_view text) {
  std::string s(text);
  const auto pct = s.find('%');
  if (pct != std::string::npos) {
    if (pct + 1 == s.size()) return false;
    s.resize(pct);
  }
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

void IPAddressUtils::forEachInterfaceAddress(const std::function<bool(const ifaddrs&)>& visitor) {
  IfaddrsList list;
  errno = 0;
  if (getifaddrs(&list.head) != 0 || list.head == nullptr)
    throw InterfaceAddressEnumerationError::failed(errno);
  for (const ifaddrs* i = list.head; i; i = i->ifa_next)
    if (!visitor(*i)) break;
}

std::optional<std::string> IPAddressUtils::localIP(std::string_view interfaceName, std::uint8_t family) {
  IfaddrsList list;
  if (getifaddrs(&list.head) != 0) return std::nullopt;
  for (const ifaddrs* i = list.head; i; i = i->ifa_next) {
    if (!i->ifa_name || interfaceName != i->ifa_name || !upAndRunning(i->ifa_flags)) continue;
    if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
    if (auto text = numericHost(i->ifa_addr)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> IPAddressUtils::numericHost(const sockaddr* address) {
  // Only Internet addresses have a numeric host (glibc answers "localhost"
  // for a Unix socket address).
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return std::nullopt;
  char host[1025] = {};
  if (getnameinfo(address, lengthOf(address), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return std::nullopt;
  if (host[0] == '\0') return std::nullopt;
  return std::string(host);
}

std::optional<std::string> IPAddressUtils::numericHost(const in_addr& address) {
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address, buf, sizeof buf)) {
    ZV_ERROR("Failed to convert address");
    return std::nullopt;
  }
  return std::string(buf);
}

std::optional<std::string> IPAddressUtils::numericHost(const in6_addr& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &address, buf, sizeof buf)) {
    ZV_ERROR("Failed to convert IPv6 address");
    return std::nullopt;
  }
  return std::string(buf);
}

std::optional<std::string> IPAddressUtils::interfaceName(std::string_view forAddress) {
  IfaddrsList list;
  if (getifaddrs(&list.head) != 0) return std::nullopt;
  for (const ifaddrs* i = list.head; i; i = i->ifa_next) {
    if (!upAndRunning(i->ifa_flags) || (i->ifa_flags & IFF_LOOPBACK) || !i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    if (auto text = numericHost(i->ifa_addr); text && *text == forAddress) return std::string(i->ifa_name);
  }
  return std::nullopt;
}

AddressKind IPAddressUtils::addressKind(std::string_view text) {
  if (ipv4Value(text)) return AddressKind::ipv4;
  if (parsesAsIPv6(text)) return AddressKind::ipv6;
  return AddressKind::unknown;
}

std::optional<std::uint32_t> IPAddressUtils::ipv4Value(std::string_view text) {
  const std::string s(text);
  in_addr a;
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool IPAddressUtils::isWildcard(std::string_view text) { return text == "0.0.0.0" || text == "::"; }

std::string IPAddressUtils::ipv4String(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
         std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
}

std::optional<std::uint32_t> IPAddressUtils::ipv4Mask(int prefixLength) {
  const auto p = static_cast<unsigned>(prefixLength);
  if (p > 32) return std::nullopt;
  if (p == 0) return 0u;
  return static_cast<std::uint32_t>(0xffffffffull << (32 - p));
}

std::optional<int> IPAddressUtils::ipv4PrefixLength(std::string_view maskText) {
  const std::string s(maskText);
  in_addr a;
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  std::uint8_t bytes[4];
  std::memcpy(bytes, &a.s_addr, 4);
  return prefixLength(bytes);
}

std::optional<int> IPAddressUtils::prefixLength(std::span<const std::uint8_t> mask) {
  int n = 0;
  for (std::uint8_t b : mask) n += std::popcount(b);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const int left = n - 8 * static_cast<int>(i);
    const std::uint8_t want = left <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - std::min(8, left)));
    if (mask[i] != want) return std::nullopt;
  }
  return n;
}

std::optional<std::string> IPAddressUtils::localAddressForInterface(std::optional<std::string_view> interface,
                                                                    AddressKind kind) {
  if (!interface) return std::nullopt;
  const std::uint8_t family = kind == AddressKind::ipv4 ? AF_INET : kind == AddressKind::ipv6 ? AF_INET6 : 0;
  return localIP(*interface, family);
}

std::optional<std::string> IPAddressUtils::localAddressForDestination(std::string_view destination) {
  if (destination.empty()) return std::nullopt;
  const std::string node(destination);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* results = nullptr;
  if (getaddrinfo(node.c_str(), "53", &hints, &results) != 0 || !results) return std::nullopt;
  std::optional<std::string> out;
  const addrinfo* r = results;
  const int fd = ::socket(r->ai_family, r->ai_socktype | SOCK_CLOEXEC, r->ai_protocol);
  if (fd >= 0) {
    if (::connect(fd, r->ai_addr, r->ai_addrlen) == 0) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        out = numericHost(reinterpret_cast<const sockaddr*>(&local));
    }
    ::close(fd);
  }
  freeaddrinfo(results);
  if (out && isWildcard(*out)) return std::nullopt;
  return out;
}

}  // namespace zavo
