#pragma once
// The configured network services, in the order the system prefers them,
// with their interfaces, interface kinds and effective DNS servers. Reads the
// system configuration store (oslayer/sysconfig) afresh on every call.
#include <zavo/sysconfig/dynamic_store.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavo {

class NetworkServicesDiscovery {
 public:
  NetworkServicesDiscovery() = delete;

  enum class InterfaceKind { wifi, ethernet, cellular, bluetoothPAN, likelyTunnel, other };
  static std::string_view rawValue(InterfaceKind kind);
  // Exactly the six case names, case-sensitive.
  static std::optional<InterfaceKind> interfaceKind(std::string_view rawValue);
  // From the interface list's type string; no type gives nothing.
  static std::optional<InterfaceKind> interfaceKindFromInterfaceType(std::optional<std::string_view> type);
  static bool isPhysical(InterfaceKind kind);

  struct InterfaceFacts {
    InterfaceKind kind = InterfaceKind::other;
    std::optional<std::string> localizedName;
    bool operator==(const InterfaceFacts&) const = default;
  };

  struct ServiceInfo {
    std::string serviceID;
    std::string serviceName;
    std::string bsdName;
    InterfaceKind interfaceKind = InterfaceKind::other;
    std::vector<std::string> servers;
    // "Name (en0, wifi) → 1.1.1.1, 8.8.8.8"
    std::string description() const;
    bool operator==(const ServiceInfo&) const = default;
  };

  using CopyValue = std::function<std::optional<sysconfig::Dictionary>(const std::string& key)>;

  // How the algorithms read the network state; tests give their own.
  struct DataSource {
    CopyValue copyValue;
    std::function<std::optional<InterfaceFacts>(const std::string& bsdName)> interfaceFacts;
    std::function<bool(const std::string& bsdName)> isLoopbackInterface;
    std::function<std::vector<std::string>()> runtimeDNSServiceIDs;
  };

  // The live data source over one snapshot of the store; nullopt when the
  // store cannot be opened.
  static std::optional<DataSource> liveDataSource();

  static std::vector<ServiceInfo> orderedNetworkServices(bool physicalOnly, bool useIPv6Primary);
  static std::vector<ServiceInfo> orderedNetworkServices(bool physicalOnly, bool useIPv6Primary,
                                                         const DataSource& dataSource);
  // All servers of the services in order, first occurrence kept; without
  // services, those of the physical services.
  static std::vector<std::string> orderedDNSList(const std::optional<std::vector<ServiceInfo>>& fromServices);
  static std::vector<std::string> orderedPhysicalInterfaceNames();
  static std::vector<std::string> orderedPhysicalInterfaceNames(const DataSource& dataSource);
  static bool activePhysicalUnderlayIsWiFi();
  static bool activePhysicalUnderlayIsWiFi(const DataSource& dataSource);
  static std::optional<std::string> primaryActiveInterface(bool ipv4);
  // (first DNS server, IPv4 address of the first physical service's interface)
  static std::optional<std::pair<std::string, std::string>> getFirstActivePhysicalInterfaceDNSandAdapterIP();
  static std::vector<std::string> effectiveDNSServers(const std::string& serviceID, const CopyValue& copyValue);
  static std::string displayName(const std::optional<std::string>& serviceName,
                                 const std::optional<std::string>& interfaceLocalizedName, const std::string& fallback);
};

}  // namespace zavo
