#include "zavo/netext/network_settings.hpp"

namespace zavo::netext {

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

}  // namespace

std::string describe(const NEPacketTunnelNetworkSettings& s) {
  std::string out = "remote=" + s.tunnelRemoteAddress;
  if (s.ipv4Settings) {
    out += " ipv4=[" + join(s.ipv4Settings->addresses) + "] included=" +
           std::to_string(s.ipv4Settings->includedRoutes.size()) +
           " excluded=" + std::to_string(s.ipv4Settings->excludedRoutes.size());
  }
  if (s.ipv6Settings) {
    out += " ipv6=[" + join(s.ipv6Settings->addresses) + "] included6=" +
           std::to_string(s.ipv6Settings->includedRoutes.size());
  }
  if (s.mtu) out += " mtu=" + std::to_string(*s.mtu);
  if (s.tunnelOverheadBytes) out += " overhead=" + std::to_string(*s.tunnelOverheadBytes);
  if (s.dnsSettings) {
    out += " dns=[" + join(s.dnsSettings->servers()) + "]";
    if (s.dnsSettings->matchDomains) out += " match=[" + join(*s.dnsSettings->matchDomains) + "]";
    if (s.dnsSettings->searchDomains) out += " search=[" + join(*s.dnsSettings->searchDomains) + "]";
  }
  if (s.proxySettings) out += s.proxySettings->autoProxyConfigurationEnabled ? " proxy=pac" : " proxy=manual";
  return out;
}

}  // namespace zavo::netext
