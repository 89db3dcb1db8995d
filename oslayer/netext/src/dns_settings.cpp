#include "zavo/netext/dns_settings.hpp"

namespace zavo::netext {

namespace {

std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + list[i] + "\"";
  }
  return out + "]";
}

std::string protocolText(NEDNSProtocol protocol) {
  switch (protocol) {
    case NEDNSProtocol::cleartext:
      return "cleartext";
    case NEDNSProtocol::tls:
      return "TLS";
    case NEDNSProtocol::https:
      return "HTTPS";
  }
  return "unknown(" + std::to_string(static_cast<int>(protocol)) + ")";
}

}  // namespace

std::string NEDNSSettings::logDescription() const {
  std::string out = "servers=" + listText(servers_);
  out += ", matchDomains=" + (matchDomains ? listText(*matchDomains) : std::string("nil"));
  out += std::string(", matchDomainsNoSearch=") + (matchDomainsNoSearch ? "true" : "false");
  out += ", searchDomains=" + (searchDomains ? listText(*searchDomains) : std::string("nil"));
  out += ", domainName=" + (domainName ? *domainName : std::string("nil"));
  out += ", dnsProtocol=" + protocolText(dnsProtocol);
  return out;
}

}  // namespace zavo::netext
