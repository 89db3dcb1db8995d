#pragma once
// The service's own addresses at the PoPs must always go through the tunnel,
// whatever the split-tunnel configuration includes or excludes. Addresses are
// compared as dotted texts, never as numbers; only excluded host routes (/32)
// of a service address conflict, a wider excluded range that covers one
// stays.
#include <zavo/netext/ip_routes.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zavo {

struct ZavoServiceRoutes {
  ZavoServiceRoutes() = delete;

  static constexpr int kServiceAddressCount = 11;
  static constexpr const char* kHostMask = "255.255.255.255";

  struct RouteUpdate {
    std::vector<netext::NEIPv4Route> includedRoutes;     // host routes to append to the included routes
    std::vector<netext::NEIPv4Route> conflictingRoutes;  // excluded routes to take out
    bool operator==(const RouteUpdate&) const = default;
  };

  // Service texts in table order; "" and "0.0.0.0" are not addresses.
  static RouteUpdate compute(const std::vector<std::string>& serviceAddresses,
                             const std::vector<netext::NEIPv4Route>& includedRoutes,
                             const std::vector<netext::NEIPv4Route>& excludedRoutes);

  // When the provider forces the service routes: authenticated, not in
  // office mode, not in bypass mode.
  static bool shouldEnsureServiceRoutes(bool isTunnelAuthenticated, bool isInZavoEnvironment, bool isInBypassMode) {
    return isTunnelAuthenticated && !isInZavoEnvironment && !isInBypassMode;
  }
};

// Dotted text of an IPv4 address in network byte order; "" when it cannot be
// converted.
std::string getStringAddressFromInAddress(std::uint32_t address);

}  // namespace zavo
