#pragma once
// The tunnel's network settings as the provider hands them to the system:
// the remote address, IPv4 and IPv6 addresses and routes, DNS, proxy and MTU.
// Plain values with structural equality: two settings are the same when
// every field is.
#include "zavo/netext/dns_settings.hpp"
#include "zavo/netext/ip_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavo::netext {

class NEIPv6Route {
 public:
  NEIPv6Route(std::string destinationAddress, int networkPrefixLength)
      : destinationAddress_(std::move(destinationAddress)), destinationNetworkPrefixLength_(networkPrefixLength) {}
  static NEIPv6Route defaultRoute() { return NEIPv6Route("::", 0); }

  const std::string& destinationAddress() const { return destinationAddress_; }
  int destinationNetworkPrefixLength() const { return destinationNetworkPrefixLength_; }
  bool operator==(const NEIPv6Route&) const = default;

 private:
  std::string destinationAddress_;
  int destinationNetworkPrefixLength_ = 0;
};

struct NEIPv4Settings {
  NEIPv4Settings(std::vector<std::string> addresses, std::vector<std::string> subnetMasks)
      : addresses(std::move(addresses)), subnetMasks(std::move(subnetMasks)) {}
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;
  std::vector<NEIPv4Route> includedRoutes;
  std::vector<NEIPv4Route> excludedRoutes;
  bool operator==(const NEIPv4Settings&) const = default;
};

struct NEIPv6Settings {
  NEIPv6Settings(std::vector<std::string> addresses, std::vector<int> networkPrefixLengths)
      : addresses(std::move(addresses)), networkPrefixLengths(std::move(networkPrefixLengths)) {}
  std::vector<std::string> addresses;
  std::vector<int> networkPrefixLengths;
  std::vector<NEIPv6Route> includedRoutes;
  std::vector<NEIPv6Route> excludedRoutes;
  bool operator==(const NEIPv6Settings&) const = default;
};

struct NEProxyServer {
  std::string address;  // host name or numeric address
  int port = 0;
  bool operator==(const NEProxyServer&) const = default;
};

struct NEProxySettings {
  bool autoProxyConfigurationEnabled = false;
  std::optional<std::string> proxyAutoConfigurationURL;
  bool httpEnabled = false;
  std::optional<NEProxyServer> httpServer;
  bool httpsEnabled = false;
  std::optional<NEProxyServer> httpsServer;
  std::optional<std::vector<std::string>> exceptionList;
  bool operator==(const NEProxySettings&) const = default;
};

// What every tunnel's settings carry: the remote address, DNS and proxy.
class NETunnelNetworkSettings {
 public:
  explicit NETunnelNetworkSettings(std::string tunnelRemoteAddress)
      : tunnelRemoteAddress(std::move(tunnelRemoteAddress)) {}
  virtual ~NETunnelNetworkSettings() = default;
  NETunnelNetworkSettings(const NETunnelNetworkSettings&) = default;
  NETunnelNetworkSettings& operator=(const NETunnelNetworkSettings&) = default;

  std::string tunnelRemoteAddress;
  std::optional<NEDNSSettings> dnsSettings;
  std::optional<NEProxySettings> proxySettings;

  bool operator==(const NETunnelNetworkSettings&) const = default;
};

// A packet tunnel's settings: addresses, routes and MTU besides.
class NEPacketTunnelNetworkSettings : public NETunnelNetworkSettings {
 public:
  explicit NEPacketTunnelNetworkSettings(std::string tunnelRemoteAddress)
      : NETunnelNetworkSettings(std::move(tunnelRemoteAddress)) {}

  std::optional<NEIPv4Settings> ipv4Settings;
  std::optional<NEIPv6Settings> ipv6Settings;
  // Either a fixed MTU or the per-packet overhead to take off the MTU toward
  // the remote address.
  std::optional<int> mtu;
  std::optional<int> tunnelOverheadBytes;

  bool operator==(const NEPacketTunnelNetworkSettings&) const = default;
};

// One line for logs and records: remote, addresses, route counts, MTU, DNS
// servers and domains, proxy kind.
std::string describe(const NEPacketTunnelNetworkSettings& settings);

}  // namespace zavo::netext
