#pragma once
// The DNS part of the tunnel's network settings, as the provider hands it to
// the system: the servers, the domains whose names go to them, the search
// domains, and the protocol (always plain DNS here).
#include <optional>
#include <string>
#include <vector>

namespace zavo::netext {

// Raw values as the system numbers them.
enum class NEDNSProtocol : int { cleartext = 1, tls = 2, https = 3 };

class NEDNSSettings {
 public:
  explicit NEDNSSettings(std::vector<std::string> servers) : servers_(std::move(servers)) {}

  const std::vector<std::string>& servers() const { return servers_; }

  // Domains whose names go to these servers; none: not set. One empty text
  // matches every domain.
  std::optional<std::vector<std::string>> matchDomains;
  // The match domains are not appended to the search list.
  bool matchDomainsNoSearch = false;
  std::optional<std::vector<std::string>> searchDomains;
  std::optional<std::string> domainName;
  NEDNSProtocol dnsProtocol = NEDNSProtocol::cleartext;

  // servers=["a", "b"], matchDomains=[...] or nil, matchDomainsNoSearch=true,
  // searchDomains=..., domainName=..., dnsProtocol=cleartext. The failover
  // switch of newer macOS versions has no Linux counterpart and is not shown.
  std::string logDescription() const;

  // Every name is sent to these servers: no match domains, or one empty one.
  bool matchesAllDomains() const {
    if (!matchDomains) return true;
    for (const auto& d : *matchDomains)
      if (d.empty()) return true;
    return false;
  }

  bool operator==(const NEDNSSettings&) const = default;

 private:
  std::vector<std::string> servers_;
};

}  // namespace zavo::netext
