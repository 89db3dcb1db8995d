#pragma once
// DNS part of the tunnel's network settings.
#include <optional>
#include <string>
#include <vector>

namespace zavo::netext {

class NEDNSSettings {
 public:
  enum class DNSProtocol { cleartext };

  NEDNSSettings() = default;
  explicit NEDNSSettings(std::vector<std::string> servers) : servers(std::move(servers)) {}

  std::vector<std::string> servers;
  // Names whose queries go to these servers; nullopt or a list holding ""
  // means every name.
  std::optional<std::vector<std::string>> matchDomains;
  // The match domains only route queries; they are not appended to short names.
  bool matchDomainsNoSearch = false;
  std::optional<std::vector<std::string>> searchDomains;
  std::optional<std::string> domainName;
  DNSProtocol dnsProtocol = DNSProtocol::cleartext;

  bool operator==(const NEDNSSettings&) const = default;

  // Every name is sent to these servers.
  bool matchesAllDomains() const {
    if (!matchDomains) return true;
    for (const auto& d : *matchDomains)
      if (d.empty()) return true;
    return false;
  }
};

}  // namespace zavo::netext
