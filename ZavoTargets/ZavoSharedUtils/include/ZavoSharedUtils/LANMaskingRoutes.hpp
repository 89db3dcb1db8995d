#pragma once
// Routes that carry the traffic for the machine's own local IPv4 networks
// into the tunnel, with excluded routes and bypass addresses carved out.
#include <string>
#include <vector>

#include <zavo/netext/ip_routes.hpp>

#include "ZavoNetworkUtils/LocalNetworkRangeDetector.hpp"

namespace zavo::LANMaskingRoutes {

using netext::NEIPv4Route;

// Each IPv4 local range as its two halves, minus the excluded routes, the
// bypass addresses, 224.0.0.0/4 and 255.255.255.255; sorted by network then
// prefix length. Invalid entries are skipped (excluded routes with a warning).
std::vector<NEIPv4Route> includedRoutes(const std::vector<LocalNetworkRange>& localRanges,
                                        const std::vector<NEIPv4Route>& excludedRoutes,
                                        const std::vector<std::string>& bypassAddresses);

// Each parseable route minus the given addresses, sorted, followed by the
// routes that could not be parsed, unchanged and in input order.
std::vector<NEIPv4Route> routes(const std::vector<NEIPv4Route>& routes,
                                const std::vector<std::string>& excludingAddresses);

bool shouldAddRoutes(bool enabled, bool isTunnelAuthenticated, bool isInZavoEnvironment, bool isInBypassMode,
                     bool isFailOpenActive);
bool shouldUseLocalDNS(bool configured, bool lanMaskingEnabled);

}  // namespace zavo::LANMaskingRoutes
