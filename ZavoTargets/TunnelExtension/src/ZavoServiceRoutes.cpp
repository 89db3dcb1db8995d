#include "TunnelExtension/ZavoServiceRoutes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <zavolib/session_status.h>
#include <zavolib/zavolib.h>

#include <algorithm>
#include <set>

#include "TunnelExtension/PacketTunnelProvider.hpp"
#include "TunnelExtension/ProviderLog.hpp"

namespace zavo {

namespace {
constexpr char kFile[] = "TunnelExtension/PacketTunnelProvider+ZavoServiceRoutes";
constexpr char kUpdate[] = "updateZavoServiceAddresses(forRange:)";
constexpr char kEnsure[] = "ensureServiceIPsRoutedToTunnel(forIncludedRoutes:excludedRoutes:)";

#define ZV_ROUTES_LOG(flag, function, ...)                                                            \
  do {                                                                                                \
    if (ProviderLog::wants(flag)) providerLogEmit((flag), kFile, (function), __LINE__, __VA_ARGS__); \
  } while (0)

bool isServiceAddress(const std::string& text) { return !text.empty() && text != "0.0.0.0"; }
}  // namespace

std::string getStringAddressFromInAddress(std::uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return {};
  return text;
}

ZavoServiceRoutes::RouteUpdate ZavoServiceRoutes::compute(const std::vector<std::string>& serviceAddresses,
                                                          const std::vector<netext::NEIPv4Route>& includedRoutes,
                                                          const std::vector<netext::NEIPv4Route>& excludedRoutes) {
  std::set<std::string> valid;
  for (const auto& s : serviceAddresses)
    if (isServiceAddress(s)) valid.insert(s);
  RouteUpdate update;
  for (const auto& r : excludedRoutes)
    if (r.destinationSubnetMask() == kHostMask && valid.contains(r.destinationAddress()))
      update.conflictingRoutes.push_back(r);
  std::set<std::string> includedDestinations;
  for (const auto& r : includedRoutes) includedDestinations.insert(r.destinationAddress());
  for (const auto& s : serviceAddresses)
    if (isServiceAddress(s) && !includedDestinations.contains(s)) update.includedRoutes.emplace_back(s, kHostMask);
  return update;
}

void PacketTunnelProvider::updateZavoServiceAddresses(const std::optional<std::string>& range) {
  if (zavo_update_pop_services_addresses(range ? range->c_str() : nullptr) < 0)
    ZV_ROUTES_LOG(LogFlag::warning, kUpdate, "failed to update Zavo service addresses for range: ", range.value_or(""));
}

void PacketTunnelProvider::ensureServiceIPsRoutedToTunnel(std::vector<netext::NEIPv4Route>& included,
                                                          std::vector<netext::NEIPv4Route>& excluded) {
  context* ctx = zavoContext();
  if (!ctx) {
    ZV_ROUTES_LOG(LogFlag::warning, kEnsure, "ensureServiceIPsRoutedToTunnel: context is nil");
    return;
  }
  // The library ends the process when asked for its table before zavo_init.
  if (!zavo_is_initialized()) {
    ZV_ROUTES_LOG(LogFlag::warning, kEnsure, "ensureServiceIPsRoutedToTunnel: zavo is not initialized");
    return;
  }
  std::vector<std::string> addresses;
  for (int i = 0; i < ZavoServiceRoutes::kServiceAddressCount; ++i)
    addresses.push_back(getStringAddressFromInAddress(zavo_get_pop_service_addr(ctx, i)));
  auto update = ZavoServiceRoutes::compute(addresses, included, excluded);
  included.insert(included.end(), update.includedRoutes.begin(), update.includedRoutes.end());
  std::erase_if(excluded, [&](const netext::NEIPv4Route& r) {
    return std::find(update.conflictingRoutes.begin(), update.conflictingRoutes.end(), r) !=
           update.conflictingRoutes.end();
  });
  ZV_ROUTES_LOG(LogFlag::info, kEnsure, "included ", update.includedRoutes.size(),
                " Zavo service routes for split tunnel");
}

}  // namespace zavo
