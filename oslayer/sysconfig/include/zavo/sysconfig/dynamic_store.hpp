#pragma once
// A read-only stand-in for the system configuration dynamic store and its
// network interface list, synthesised from the kernel's tables and the DNS
// configuration. One store is one consistent snapshot, taken when it is
// created.
//
// Every usable non-loopback interface that is not a tunnel is one network
// service; its service identifier is the interface name. The service order
// follows the default-route metrics (best first; interfaces without a default
// route after them, by index). Tunnel interfaces are no service of their own,
// but when resolved holds DNS servers for one it appears, as on the original
// platform, as a service with runtime DNS only.
//
// Keys and fields (see the constants below):
//   Setup:/Network/Global/IPv4            ServiceOrder
//   State:/Network/Global/IPv4|IPv6       PrimaryService, PrimaryInterface, Router
//   State:/Network/Global/DNS             ServerAddresses
//   Setup:/Network/Service/ID/Interface   DeviceName, Type
//   State:/Network/Service/ID/IPv4|IPv6   InterfaceName, Addresses (present while active)
//   State:/Network/Service/ID/DNS         ServerAddresses
// Without resolved, resolv.conf's servers are the runtime servers of every
// active service (the file does not say which interface they came from).
#include "zavo/sysconfig/dns_config.hpp"
#include "zavo/sysconfig/network_state.hpp"

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavo::sysconfig {

using Value = std::variant<std::string, std::vector<std::string>>;
using Dictionary = std::map<std::string, Value, std::less<>>;

inline constexpr std::string_view kSCDynamicStoreDomainSetup = "Setup:";
inline constexpr std::string_view kSCDynamicStoreDomainState = "State:";
inline constexpr std::string_view kSCCompAnyRegex = "[^/]+";
inline constexpr std::string_view kSCEntNetIPv4 = "IPv4";
inline constexpr std::string_view kSCEntNetIPv6 = "IPv6";
inline constexpr std::string_view kSCEntNetDNS = "DNS";
inline constexpr std::string_view kSCCompInterface = "Interface";
inline constexpr std::string_view kSCPropNetServiceOrder = "ServiceOrder";
inline constexpr std::string_view kSCDynamicStorePropNetPrimaryService = "PrimaryService";
inline constexpr std::string_view kSCDynamicStorePropNetPrimaryInterface = "PrimaryInterface";
inline constexpr std::string_view kSCPropNetInterfaceDeviceName = "DeviceName";
inline constexpr std::string_view kSCPropNetInterfaceType = "Type";
inline constexpr std::string_view kSCPropInterfaceName = "InterfaceName";
inline constexpr std::string_view kSCPropUserDefinedName = "UserDefinedName";
inline constexpr std::string_view kSCPropNetDNSServerAddresses = "ServerAddresses";
inline constexpr std::string_view kSCPropNetIPAddresses = "Addresses";
inline constexpr std::string_view kSCPropNetRouter = "Router";

inline constexpr std::string_view kSCNetworkInterfaceTypeEthernet = "Ethernet";
inline constexpr std::string_view kSCNetworkInterfaceTypeIEEE80211 = "IEEE80211";
inline constexpr std::string_view kSCNetworkInterfaceTypeWWAN = "WWAN";
inline constexpr std::string_view kSCNetworkInterfaceTypeBluetooth = "Bluetooth";
inline constexpr std::string_view kSCNetworkInterfaceTypeOther = "Other";

// "Setup:/Network/Global/IPv4" and friends.
std::string keyCreateNetworkGlobalEntity(std::string_view domain, std::string_view entity);
// "State:/Network/Service/<id>/<entity>"; no entity gives ".../Service/<id>".
std::string keyCreateNetworkServiceEntity(std::string_view domain, std::string_view serviceID,
                                          std::string_view entity = {});

// One entry of the interface list: the interfaces that could carry a
// network service (no loopback, no tunnels).
struct NetworkInterface {
  std::string bsdName;
  std::string type;  // one of the kSCNetworkInterfaceType* values
  std::optional<std::string> localizedName;
};

class DynamicStore {
 public:
  // A snapshot of now; nullopt when the kernel's tables cannot be read.
  static std::optional<DynamicStore> create(std::string_view name);
  static DynamicStore fromState(NetworkState state, DnsConfiguration dns, std::string name = {});

  const std::string& name() const { return name_; }
  // The dictionary under `key`, or nullopt.
  std::optional<Dictionary> copyValue(std::string_view key) const;
  // Every key that the pattern matches as a whole, in key order.
  std::vector<std::string> copyKeyList(const std::regex& pattern) const;
  const std::vector<NetworkInterface>& interfaces() const { return interfaces_; }
  const NetworkState& state() const { return state_; }

 private:
  std::string name_;
  NetworkState state_;
  std::map<std::string, Dictionary, std::less<>> values_;
  std::vector<NetworkInterface> interfaces_;
};

// The string under `field` of a dictionary when it is a string.
std::optional<std::string> stringValue(const Dictionary& d, std::string_view field);
// The array under `field` when it is an array of strings.
std::optional<std::vector<std::string>> stringArrayValue(const Dictionary& d, std::string_view field);

}  // namespace zavo::sysconfig
