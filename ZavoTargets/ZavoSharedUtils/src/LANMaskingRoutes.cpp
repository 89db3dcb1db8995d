#include "ZavoSharedUtils/LANMaskingRoutes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <tuple>

#include <spdlog/spdlog.h>

namespace zavo::LANMaskingRoutes {
namespace {

struct Subnet {
  uint32_t network;
  int prefixLength;
  uint32_t mask;

  bool operator<(const Subnet& o) const {
    return std::tie(network, prefixLength, mask) < std::tie(o.network, o.prefixLength, o.mask);
  }
};

uint32_t maskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

Subnet subnet(uint32_t address, int prefix) {
  const uint32_t m = maskOf(prefix);
  return {address & m, prefix, m};
}

std::optional<Subnet> subnetOf(const NEIPv4Route& route) {
  auto maskValue = IPAddressUtils::ipv4Value(route.destinationSubnetMask());
  if (!maskValue) return std::nullopt;
  const std::array<uint8_t, 4> bytes = {static_cast<uint8_t>(*maskValue >> 24), static_cast<uint8_t>(*maskValue >> 16),
                                        static_cast<uint8_t>(*maskValue >> 8), static_cast<uint8_t>(*maskValue)};
  auto prefix = IPAddressUtils::prefixLength(bytes);
  if (!prefix) return std::nullopt;
  auto address = IPAddressUtils::ipv4Value(route.destinationAddress());
  if (!address) return std::nullopt;
  return subnet(*address, *prefix);
}

std::vector<Subnet> hostSubnets(const std::vector<std::string>& addresses) {
  std::vector<Subnet> out;
  for (const auto& a : addresses)
    if (auto v = IPAddressUtils::ipv4Value(a)) out.push_back(subnet(*v, 32));
  return out;
}

bool inside(const Subnet& x, const Subnet& s) {
  return x.prefixLength >= s.prefixLength && (x.network & s.mask) == s.network;
}

// Adds to `result` what remains of `s` once every block of `excluded` is
// removed. Only the overlapping blocks are carried down, so the work follows
// the exclusions inside `s`, not the number of addresses.
void addUncovered(const Subnet& s, const std::vector<Subnet>& excluded, std::set<Subnet>& result) {
  std::vector<Subnet> overlapping;
  for (const auto& x : excluded) {
    if (inside(s, x)) return;  // x contains s
    if (inside(x, s)) overlapping.push_back(x);
  }
  if (overlapping.empty()) {
    result.insert(s);
    return;
  }
  if (s.prefixLength >= 32) return;
  const int p = s.prefixLength + 1;
  addUncovered(subnet(s.network, p), overlapping, result);
  addUncovered(subnet(s.network + (uint32_t{1} << (31 - s.prefixLength)), p), overlapping, result);
}

std::vector<NEIPv4Route> toRoutes(const std::set<Subnet>& subnets) {
  std::vector<NEIPv4Route> out;
  out.reserve(subnets.size());
  for (const auto& s : subnets)
    out.emplace_back(IPAddressUtils::ipv4String(s.network), IPAddressUtils::ipv4String(s.mask));
  return out;
}

}  // namespace

std::vector<NEIPv4Route> includedRoutes(const std::vector<LocalNetworkRange>& localRanges,
                                        const std::vector<NEIPv4Route>& excludedRoutes,
                                        const std::vector<std::string>& bypassAddresses) {
  std::vector<NEIPv4Route> exclusions = excludedRoutes;
  exclusions.emplace_back("224.0.0.0", "240.0.0.0");
  exclusions.emplace_back("255.255.255.255", "255.255.255.255");

  std::vector<Subnet> excluded;
  for (const auto& r : exclusions) {
    if (auto s = subnetOf(r))
      excluded.push_back(*s);
    else
      spdlog::warn("LAN masking: skipping invalid excluded route {}/{}", r.destinationAddress(),
                   r.destinationSubnetMask());
  }
  for (const auto& s : hostSubnets(bypassAddresses)) excluded.push_back(s);

  std::set<Subnet> result;
  for (const auto& range : localRanges) {
    if (range.addressFamily() != AddressKind::ipv4 || range.prefixLength() > 32 || range.prefixLength() < 0) continue;
    auto address = IPAddressUtils::ipv4Value(range.networkAddress());
    if (!address || range.prefixLength() == 32) continue;
    const Subnet block = subnet(*address, range.prefixLength());
    const int p = block.prefixLength + 1;
    addUncovered(subnet(block.network, p), excluded, result);
    addUncovered(subnet(block.network + (uint32_t{1} << (31 - block.prefixLength)), p), excluded, result);
  }
  return toRoutes(result);
}

std::vector<NEIPv4Route> routes(const std::vector<NEIPv4Route>& input,
                                const std::vector<std::string>& excludingAddresses) {
  const auto excluded = hostSubnets(excludingAddresses);
  std::set<Subnet> result;
  std::vector<NEIPv4Route> passThrough;
  for (const auto& r : input) {
    if (auto s = subnetOf(r))
      addUncovered(*s, excluded, result);
    else
      passThrough.push_back(r);
  }
  auto out = toRoutes(result);
  out.insert(out.end(), passThrough.begin(), passThrough.end());
  return out;
}

bool shouldAddRoutes(bool enabled, bool isTunnelAuthenticated, bool isInZavoEnvironment, bool isInBypassMode,
                     bool isFailOpenActive) {
  return enabled && isTunnelAuthenticated && !isInZavoEnvironment && !isInBypassMode && !isFailOpenActive;
}

bool shouldUseLocalDNS(bool configured, bool lanMaskingEnabled) { return configured && !lanMaskingEnabled; }

}  // namespace zavo::LANMaskingRoutes
