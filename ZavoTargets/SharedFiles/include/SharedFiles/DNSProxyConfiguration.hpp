#pragma once
// What the DNS relay forwards, for which domain suffixes, and how it binds its
// upstream sockets. Written by the client and the tunnel extension, acted on
// by the (root) DNS relay, so every value is validated on decoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavo {

enum class DNSRelayBindingStrategy : int { physicalAdapter = 0, interface = 1, bestRoute = 2 };

struct DNSProxyConfiguration {
  // Limits on what a record may carry; larger lists are refused.
  static constexpr size_t kMaxDNSServers = 64;
  static constexpr size_t kMaxDomainSuffixes = 10000;

  std::vector<std::string> dnsServerIPs;
  uint16_t dnsServerPort = 53;
  std::vector<std::string> domainSuffixes;
  bool isSplitInclude = false;
  DNSRelayBindingStrategy bindingStrategy = DNSRelayBindingStrategy::interface;
  bool promoteOtherTunnels = true;
  std::string tunnelBindAddress;

  // No record for absent data or anything that is not a valid record.
  static std::optional<DNSProxyConfiguration> fromJSONData(const std::optional<std::string>& jsonData);
  static DNSProxyConfiguration decode(const nlohmann::json& doc);  // throws DecodingError
  nlohmann::json encode() const;
  // The JSON encoding as text.
  std::string description() const;

  bool operator==(const DNSProxyConfiguration&) const = default;
};

// Address and domain-suffix syntax used by the validation above.
bool isIPAddressText(std::string_view text);
bool isDomainSuffixText(std::string_view text);

}  // namespace zavo
