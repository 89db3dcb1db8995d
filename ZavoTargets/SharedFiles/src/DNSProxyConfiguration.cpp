#include "SharedFiles/DNSProxyConfiguration.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "ZavoSharedObjects/JSONCoding.hpp"

namespace zavo {

using namespace json_coding;

bool isIPAddressText(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Labels of letters, digits, '-' and '_' (1..63 each), separated by single
// dots, at most 253 characters; one leading or trailing dot is allowed.
bool isDomainSuffixText(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

namespace {

DecodingError corrupted(const std::string& key, const std::string& why) {
  return DecodingError(DecodingError::Kind::dataCorrupted, key, why);
}

}  // namespace

DNSProxyConfiguration DNSProxyConfiguration::decode(const json& doc) {
  requireObject(doc);
  DNSProxyConfiguration c;
  c.dnsServerIPs = require<std::vector<std::string>>(doc, "dnsServerIPs");
  {
    auto it = doc.find("dnsServerPort");
    if (it == doc.end()) throw DecodingError(DecodingError::Kind::keyNotFound, "dnsServerPort", "missing key \"dnsServerPort\"");
    c.dnsServerPort = decodeInteger<uint16_t>(*it, "dnsServerPort");
  }
  c.domainSuffixes = require<std::vector<std::string>>(doc, "domainSuffixes");
  for (auto& s : c.domainSuffixes)
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  c.isSplitInclude = optional<bool>(doc, "isSplitInclude").value_or(false);
  if (auto it = doc.find("bindingStrategy"); it != doc.end() && !it->is_null()) {
    auto raw = decodeInteger<int>(*it, "bindingStrategy");
    if (raw < 0 || raw > 2) throw corrupted("bindingStrategy", "invalid binding strategy");
    c.bindingStrategy = static_cast<DNSRelayBindingStrategy>(raw);
  }
  c.promoteOtherTunnels = optional<bool>(doc, "promoteOtherTunnels").value_or(true);
  c.tunnelBindAddress = require<std::string>(doc, "tunnelBindAddress");

  // The relay runs as root and acts on these values: refuse anything it
  // could not use safely rather than pass it on.
  if (c.dnsServerPort == 0) throw corrupted("dnsServerPort", "port 0");
  if (c.dnsServerIPs.size() > kMaxDNSServers) throw corrupted("dnsServerIPs", "too many DNS servers");
  for (const auto& ip : c.dnsServerIPs)
    if (!isIPAddressText(ip)) throw corrupted("dnsServerIPs", "invalid DNS server address");
  if (c.domainSuffixes.size() > kMaxDomainSuffixes) throw corrupted("domainSuffixes", "too many domain suffixes");
  for (const auto& s : c.domainSuffixes)
    if (!isDomainSuffixText(s)) throw corrupted("domainSuffixes", "invalid domain suffix");
  if (!c.tunnelBindAddress.empty() && !isIPAddressText(c.tunnelBindAddress))
    throw corrupted("tunnelBindAddress", "invalid tunnel bind address");
  return c;
}

std::optional<DNSProxyConfiguration> DNSProxyConfiguration::fromJSONData(const std::optional<std::string>& jsonData) {
  if (!jsonData) return std::nullopt;
  try {
    return decode(parse(*jsonData));
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

json DNSProxyConfiguration::encode() const {
  return json{{"dnsServerIPs", dnsServerIPs},
              {"dnsServerPort", dnsServerPort},
              {"domainSuffixes", domainSuffixes},
              {"isSplitInclude", isSplitInclude},
              {"bindingStrategy", static_cast<int>(bindingStrategy)},
              {"promoteOtherTunnels", promoteOtherTunnels},
              {"tunnelBindAddress", tunnelBindAddress}};
}

std::string DNSProxyConfiguration::description() const {
  try {
    return encode().dump();
  } catch (const json::exception&) {
    return "";
  }
}

}  // namespace zavo
