#include "ZavoNetworkUtils/LocalNetworkRangeDetector.hpp"

#include <zavo/sysconfig/network_state.hpp>

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace zavo {

namespace {

int largestPrefix(AddressKind family) {
  return family == AddressKind::ipv4 ? 32 : family == AddressKind::ipv6 ? 128 : 0;
}

std::optional<std::vector<std::uint8_t>> parse(AddressKind family, const std::string& text) {
  if (family == AddressKind::ipv4) {
    std::vector<std::uint8_t> b(4);
    if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return b;
  } else if (family == AddressKind::ipv6) {
    std::vector<std::uint8_t> b(16);
    if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return b;
  }
  return std::nullopt;
}

bool isNetwork(AddressKind family, const std::string& text, int prefix) {
  const int largest = largestPrefix(family);
  if (largest == 0 || prefix < 1 || prefix > largest) return false;
  const auto bytes = parse(family, text);
  if (!bytes) return false;
  const std::size_t first = static_cast<std::size_t>(prefix / 8);
  if (prefix % 8 != 0) {
    const std::uint8_t hostBits = static_cast<std::uint8_t>(0xff >> (prefix % 8));
    if ((*bytes)[first] & hostBits) return false;
  }
  for (std::size_t i = first + (prefix % 8 != 0 ? 1 : 0); i < bytes->size(); ++i)
    if ((*bytes)[i] != 0) return false;
  return true;
}

}  // namespace

std::optional<LocalNetworkRange> LocalNetworkRange::create(std::string interfaceName, AddressKind addressFamily,
                                                           std::string networkAddress, int prefixLength) {
  if (!isNetwork(addressFamily, networkAddress, prefixLength)) return std::nullopt;
  return LocalNetworkRange(std::move(interfaceName), addressFamily, std::move(networkAddress), prefixLength);
}

std::vector<LocalNetworkRange> LocalNetworkRangeDetector::ranges(
    const std::vector<InterfaceAddress>& entries, const std::function<bool(std::string_view)>& isTunnel) {
  std::vector<LocalNetworkRange> out;
  for (const auto& e : entries) {
    const bool flagsOk = (e.flags & IFF_UP) && (e.flags & IFF_RUNNING) && !(e.flags & IFF_LOOPBACK) &&
                         !(e.flags & IFF_POINTOPOINT);
    if (!flagsOk) continue;
    if (e.name.rfind("utun", 0) == 0 || (isTunnel && isTunnel(e.name))) continue;
    if (e.address.size() != e.netmask.size()) continue;
    const auto prefix = IPAddressUtils::prefixLength(e.netmask);
    if (!prefix || *prefix < 1) continue;

    std::vector<std::uint8_t> network(e.address.size());
    for (std::size_t i = 0; i < network.size(); ++i) network[i] = e.address[i] & e.netmask[i];
    std::optional<std::string> text;
    if (network.size() == 4) {
      in_addr a;
      std::memcpy(&a, network.data(), 4);
      text = IPAddressUtils::numericHost(a);
    } else if (network.size() == 16) {
      in6_addr a;
      std::memcpy(&a, network.data(), 16);
      text = IPAddressUtils::numericHost(a);
    }
    if (!text) continue;
    if (*prefix > largestPrefix(e.addressFamily)) continue;
    if (auto range = LocalNetworkRange::create(e.name, e.addressFamily, *text, *prefix)) out.push_back(*range);
  }
  std::vector<LocalNetworkRange> unique;
  for (auto& r : out)
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(std::move(r));
  std::sort(unique.begin(), unique.end(), [](const LocalNetworkRange& a, const LocalNetworkRange& b) {
    auto familyRank = [](AddressKind k) { return k == AddressKind::ipv4 ? 0 : k == AddressKind::ipv6 ? 1 : 2; };
    // Names and network texts compare character by character ("10." before "9.").
    return std::forward_as_tuple(a.interfaceName(), familyRank(a.addressFamily()), a.networkAddress(),
                                 a.prefixLength()) < std::forward_as_tuple(b.interfaceName(),
                                                                           familyRank(b.addressFamily()),
                                                                           b.networkAddress(), b.prefixLength());
  });
  return unique;
}

std::vector<LocalNetworkRange> LocalNetworkRangeDetector::detect() {
  std::vector<InterfaceAddress> entries;
  try {
    IPAddressUtils::forEachInterfaceAddress([&](const ifaddrs& i) {
      if (!i.ifa_addr || !i.ifa_netmask || !i.ifa_name) return true;
      if (i.ifa_addr->sa_family != i.ifa_netmask->sa_family) return true;
      InterfaceAddress e;
      e.name = i.ifa_name;
      e.flags = i.ifa_flags;
      if (i.ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(i.ifa_addr);
        const auto* m = reinterpret_cast<const sockaddr_in*>(i.ifa_netmask);
        e.addressFamily = AddressKind::ipv4;
        const auto* ab = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
        const auto* mb = reinterpret_cast<const std::uint8_t*>(&m->sin_addr);
        e.address.assign(ab, ab + 4);
        e.netmask.assign(mb, mb + 4);
      } else if (i.ifa_addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i.ifa_addr);
        const auto* m = reinterpret_cast<const sockaddr_in6*>(i.ifa_netmask);
        e.addressFamily = AddressKind::ipv6;
        const auto* ab = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
        const auto* mb = reinterpret_cast<const std::uint8_t*>(&m->sin6_addr);
        e.address.assign(ab, ab + 16);
        e.netmask.assign(mb, mb + 16);
      } else {
        return true;
      }
      entries.push_back(std::move(e));
      return true;
    });
  } catch (const InterfaceAddressEnumerationError& e) {
    throw LocalNetworkRangeDetectorError::interfaceEnumerationFailed(e.errnoValue());
  }
  // Which names are tunnels the kernel knows; without netlink, only the name rule applies.
  const auto state = sysconfig::captureNetworkState();
  return ranges(entries, [&](std::string_view name) { return state && state->isTunnel(name); });
}

}  // namespace zavo
