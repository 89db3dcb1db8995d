#pragma once
// Records of the domain-resolution exchange between the tunnel extension
// (requests) and the DNS relay (answers), and the resolver interface.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZavoSharedObjects/Date.hpp"

namespace zavo {

struct FQDNResolvedIPEntry {
  std::string address;
  Date expirationTime;

  FQDNResolvedIPEntry() = default;
  FQDNResolvedIPEntry(std::string address, Date expirationTime)
      : address(std::move(address)), expirationTime(expirationTime) {}

  // Entries are the same address whatever their expiry.
  bool operator==(const FQDNResolvedIPEntry& o) const { return address == o.address; }
  std::string description() const { return address; }

  nlohmann::json encode() const;
  static FQDNResolvedIPEntry decode(const nlohmann::json& doc);
};

struct FQDNResolvedData {
  std::string fqdn;
  std::vector<FQDNResolvedIPEntry> resolvedIPs;

  FQDNResolvedData() = default;
  FQDNResolvedData(std::string fqdn, std::vector<FQDNResolvedIPEntry> resolvedIPs)
      : fqdn(std::move(fqdn)), resolvedIPs(std::move(resolvedIPs)) {}
  // Every address expires in the distant past.
  static FQDNResolvedData withIPv4Addresses(std::string fqdn, const std::vector<std::string>& ipv4Addresses);

  bool hasIPv4() const { return !resolvedIPs.empty(); }
  size_t totalIPCount() const { return resolvedIPs.size(); }
  std::vector<std::string> ipv4Addresses() const;
  // The earliest expiry; the distant future when there is no address.
  Date expirationTime() const;
  // "<fqdn> → a, b"
  std::string description() const;

  bool operator==(const FQDNResolvedData&) const = default;
  nlohmann::json encode() const;
  static FQDNResolvedData decode(const nlohmann::json& doc);
};

struct FQDNIPCRequestData {
  std::string requestId;
  std::vector<std::string> domains;
  bool reset = false;

  bool operator==(const FQDNIPCRequestData&) const = default;
  nlohmann::json encode() const;
  static FQDNIPCRequestData decode(const nlohmann::json& doc);
};

struct FQDNIPCResponseData {
  std::string requestId;
  std::vector<FQDNResolvedData> resolvedDomains;

  bool operator==(const FQDNIPCResponseData&) const = default;
  nlohmann::json encode() const;
  static FQDNIPCResponseData decode(const nlohmann::json& doc);
};

namespace FQDNConstants {
inline constexpr int requestChunkSize = 50;
inline constexpr int maxConcurrentDNSResolutions = 40;
inline constexpr double responseTimeoutInterval = 20.0;
inline constexpr double validityIntervalInSec = 3600.0;
inline constexpr double cleanupIntervalSeconds = 1200.0;
inline constexpr bool cleanupPolicyFixIntervalOnly = true;
inline constexpr bool noCachingBetweenTunnels = true;
inline constexpr double pendingTableRefreshInterval = 120.0;
}  // namespace FQDNConstants

// A domain resolver: completes, never failing, with the domains it could resolve.
class FQDNResolverProtocol {
 public:
  using Completion = std::function<void(std::vector<FQDNResolvedData>)>;
  virtual ~FQDNResolverProtocol() = default;
  virtual void resolveDomains(const std::vector<std::string>& domains, bool reset, Completion completion) = 0;
  void resolveDomains(const std::vector<std::string>& domains, Completion completion) {
    resolveDomains(domains, false, std::move(completion));
  }
};

}  // namespace zavo
