#pragma once
// The DNS part of the tunnel's network settings, computed from a snapshot of
// the provider's state: which servers, for which domains, with which search
// domains.
#include <SharedFiles/RegisterResponse.hpp>
#include <zavo/netext/dns_settings.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// The two sources of DNS servers once the tunnel is authenticated.
enum class TunnelDNSAuthenticatedSource { authResponse, receivedConfiguration };
std::string_view rawValue(TunnelDNSAuthenticatedSource source);

struct TunnelDNSSettingsInput {
  bool isTunnelAuthenticated = false;
  bool isInternetOnlyAtLowConfidence = false;  // not consulted by the rules
  bool isInZavoEnvironment = false;
  bool isInBypassMode = false;
  bool isLocalDNSServer = false;
  bool usesIncludedRoutesSplitTunnel = false;
  TunnelDNSAuthenticatedSource latestAuthenticatedDNSSource = TunnelDNSAuthenticatedSource::authResponse;
  std::vector<std::string> dnsServersFromAuthResponse;
  std::vector<std::string> dnsServersFromReceivedConfiguration;
  std::vector<std::string> dnsServersFromRegisterResponse;
  std::vector<std::string> dnsSuffixes;
  std::vector<std::string> reservedDomains;
};

struct TunnelDNSSettingsResult {
  netext::NEDNSSettings dnsSettings{{}};
  // The registration servers as they came, when they had to be used.
  std::vector<std::string> defaultDNSServersFromAuthResponse;
};

// The service's own domain names: deployment values of the extension's
// root-only configuration (<configDir>/tunnelextension.json, members
// "dnsSignOnDomain" and "dnsServiceDomains"), never built in.
struct TunnelServiceDomains {
  std::string signOnDomain;                 // the single sign-on endpoints' domain
  std::vector<std::string> serviceDomains;  // the service's three own domains

  // The sign-on list (one entry) and the service list (sign-on + three own);
  // empty when the deployment does not name them.
  std::vector<std::string> signOnList() const;
  std::vector<std::string> serviceList() const;

  // The file's values; missing or unusable names give empty lists and one
  // warning per process. The file counts only when root owns it and nobody
  // else can write it.
  static TunnelServiceDomains fromDeployment(const std::filesystem::path& file);
  static const TunnelServiceDomains& current();
};

struct TunnelDNSSettingsFactory {
  static TunnelDNSSettingsResult makeSettings(const TunnelDNSSettingsInput& input);
  static TunnelDNSSettingsResult makeSettings(const TunnelDNSSettingsInput& input, const TunnelServiceDomains& domains);
};

// The servers a registration or authentication answer carries: dns_servers
// when present and not empty, else [dns] when present and not empty, else none.
std::vector<std::string> dnsServerList(const RegisterResponse& response);

}  // namespace zavo
