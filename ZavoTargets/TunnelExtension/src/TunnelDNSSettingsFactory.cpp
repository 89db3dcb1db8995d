#include "TunnelExtension/TunnelDNSSettingsFactory.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <zavo/paths/paths.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <set>

#include "TunnelExtension/ProviderLog.hpp"

namespace zavo {

namespace {

constexpr char kFile[] = "TunnelExtension/TunnelDNSSettingsFactory";
constexpr char kMakeSettings[] = "makeSettings(_:)";
constexpr char kMissingServers[] =
    "makeSettings: authenticated tunnel missing DNS servers from auth response and received configuration, "
    "fallback to register response";
constexpr char kNoServiceDomains[] =
    "tunnel DNS: the deployment names no sign-on or service domains, their DNS rules match nothing: ";

#define ZV_DNS_LOG(flag, function, ...)                                                               \
  do {                                                                                                \
    if (ProviderLog::wants(flag)) providerLogEmit((flag), kFile, (function), __LINE__, __VA_ARGS__); \
  } while (0)

// First occurrences, in their order; texts compared exactly.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isDomainName(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

std::string_view rawValue(TunnelDNSAuthenticatedSource source) {
  return source == TunnelDNSAuthenticatedSource::authResponse ? "authResponse" : "receivedConfiguration";
}

std::vector<std::string> TunnelServiceDomains::signOnList() const {
  if (signOnDomain.empty()) return {};
  return {signOnDomain};
}

std::vector<std::string> TunnelServiceDomains::serviceList() const {
  if (signOnDomain.empty() || serviceDomains.size() != 3) return {};
  std::vector<std::string> out{signOnDomain};
  out.insert(out.end(), serviceDomains.begin(), serviceDomains.end());
  return out;
}

TunnelServiceDomains TunnelServiceDomains::fromDeployment(const std::filesystem::path& file) {
  TunnelServiceDomains domains;
  std::string problem;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    problem = "no " + file.string();
  } else if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    problem = file.string() + " is not root-owned and closed to other writers";
  } else {
    std::ifstream in(file);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      problem = file.string() + " is not a JSON object";
    } else {
      auto signOn = doc.find("dnsSignOnDomain");
      if (signOn != doc.end() && signOn->is_string() && isDomainName(signOn->get<std::string>()))
        domains.signOnDomain = signOn->get<std::string>();
      auto service = doc.find("dnsServiceDomains");
      if (service != doc.end() && service->is_array() && service->size() == 3 &&
          std::all_of(service->begin(), service->end(),
                      [](const auto& e) { return e.is_string() && isDomainName(e.template get<std::string>()); }))
        for (const auto& e : *service) domains.serviceDomains.push_back(e.get<std::string>());
      if (domains.signOnDomain.empty() || domains.serviceDomains.empty())
        problem = file.string() + " lacks dnsSignOnDomain or three dnsServiceDomains";
    }
  }
  if (!problem.empty()) {
    domains = {};
    ZV_DNS_LOG(LogFlag::warning, kMakeSettings, kNoServiceDomains, problem);
  }
  return domains;
}

const TunnelServiceDomains& TunnelServiceDomains::current() {
  static const TunnelServiceDomains* domains =
      new TunnelServiceDomains(fromDeployment(paths::configDir() / "tunnelextension.json"));
  return *domains;
}

TunnelDNSSettingsResult TunnelDNSSettingsFactory::makeSettings(const TunnelDNSSettingsInput& input) {
  return makeSettings(input, TunnelServiceDomains::current());
}

TunnelDNSSettingsResult TunnelDNSSettingsFactory::makeSettings(const TunnelDNSSettingsInput& input,
                                                               const TunnelServiceDomains& domains) {
  std::vector<std::string> servers;
  std::vector<std::string> defaults;
  if (!input.isTunnelAuthenticated) {
    servers = withoutRepeats(input.dnsServersFromRegisterResponse);
    defaults = input.dnsServersFromRegisterResponse;
  } else {
    const auto& chosen = input.latestAuthenticatedDNSSource == TunnelDNSAuthenticatedSource::receivedConfiguration
                             ? input.dnsServersFromReceivedConfiguration
                             : input.dnsServersFromAuthResponse;
    if (!chosen.empty()) {
      servers = withoutRepeats(chosen);
    } else {
      ZV_DNS_LOG(LogFlag::warning, kMakeSettings, kMissingServers);
      servers = withoutRepeats(input.dnsServersFromRegisterResponse);
      defaults = input.dnsServersFromRegisterResponse;
    }
  }

  netext::NEDNSSettings settings(std::move(servers));
  const std::vector<std::string> matchAll{""};
  if (!input.isTunnelAuthenticated || input.isInZavoEnvironment || input.isInBypassMode) {
    settings.matchDomains = domains.signOnList();
    settings.matchDomainsNoSearch = true;
  } else if (input.isLocalDNSServer) {
    settings.matchDomains = domains.serviceList();
  } else if (input.dnsSuffixes.empty()) {
    settings.matchDomains = matchAll;
  } else {
    settings.searchDomains = input.dnsSuffixes;
    if (input.usesIncludedRoutesSplitTunnel) {
      std::vector<std::string> match = input.dnsSuffixes;
      for (const char* tld : {"com", "net", "org"}) match.emplace_back(tld);
      std::set<std::string> seen;
      for (const auto& m : match) seen.insert(lowered(m));
      for (const auto& reserved : input.reservedDomains)
        if (seen.insert(lowered(reserved)).second) match.push_back(reserved);
      settings.matchDomains = std::move(match);
    } else {
      settings.matchDomains = matchAll;
    }
  }
  return TunnelDNSSettingsResult{std::move(settings), std::move(defaults)};
}

std::vector<std::string> dnsServerList(const RegisterResponse& response) {
  if (response.dns_servers && !response.dns_servers->empty()) return *response.dns_servers;
  if (response.dns && !response.dns->empty()) return {*response.dns};
  return {};
}

}  // namespace zavo
