// The tunnel's DNS settings: the choice of servers, the domain rules, the
// servers of a registration answer, the log description, and the service's
// domain names from the deployment.
#include <TunnelExtension/TunnelDNSSettingsFactory.hpp>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using Source = TunnelDNSAuthenticatedSource;
using List = std::vector<std::string>;

// The simulator's names for the service's domains.
TunnelServiceDomains testDomains() {
  return TunnelServiceDomains{"sso.zavo.test", {"api.zavo.test", "portal.zavo.test", "gw.zavo.test"}};
}

// An input with the given fields changed.
TunnelDNSSettingsInput with(const std::function<void(TunnelDNSSettingsInput&)>& change) {
  TunnelDNSSettingsInput in;
  change(in);
  return in;
}

TEST(TunnelDNSSettingsFactoryTest, CasesOfTheRules) {
  struct Row {
    const char* name;
    TunnelDNSSettingsInput input;
    std::string description;  // the settings' log line
    List defaults;
    bool warns;
  };
  auto authenticated = [](TunnelDNSSettingsInput in) {
    in.isTunnelAuthenticated = true;
    in.dnsServersFromAuthResponse = {"198.18.0.10", "198.18.0.11", "198.18.0.10"};
    in.dnsServersFromRegisterResponse = {"198.18.0.1"};
    return in;
  };
  const std::vector<Row> rows = {
      {"unauthenticated: registration servers without repeats, sign-on list",
       with([](TunnelDNSSettingsInput& in) { in.dnsServersFromRegisterResponse = {"198.18.0.1", "198.18.0.2", "198.18.0.1"}; }),
       R"(servers=["198.18.0.1", "198.18.0.2"], matchDomains=["sso.zavo.test"], matchDomainsNoSearch=true, searchDomains=nil, domainName=nil, dnsProtocol=cleartext)",
       {"198.18.0.1", "198.18.0.2", "198.18.0.1"},
       false},
      {"authenticated from a received configuration that is empty: registration servers and the warning",
       authenticated(with([](TunnelDNSSettingsInput& in) { in.latestAuthenticatedDNSSource = Source::receivedConfiguration; in.dnsSuffixes = {"corp.example"}; })),
       R"(servers=["198.18.0.1"], matchDomains=[""], matchDomainsNoSearch=false, searchDomains=["corp.example"], domainName=nil, dnsProtocol=cleartext)",
       {"198.18.0.1"},
       true},
      {"authenticated in office mode: its servers, the sign-on list",
       authenticated(with([](TunnelDNSSettingsInput& in) { in.isInZavoEnvironment = true; })),
       R"(servers=["198.18.0.10", "198.18.0.11"], matchDomains=["sso.zavo.test"], matchDomainsNoSearch=true, searchDomains=nil, domainName=nil, dnsProtocol=cleartext)",
       {},
       false},
      {"bypass mode: the sign-on list",
       authenticated(with([](TunnelDNSSettingsInput& in) { in.isInBypassMode = true; in.dnsSuffixes = {"corp.example"}; })),
       R"(servers=["198.18.0.10", "198.18.0.11"], matchDomains=["sso.zavo.test"], matchDomainsNoSearch=true, searchDomains=nil, domainName=nil, dnsProtocol=cleartext)",
       {},
       false},
      {"local DNS: the four service domains, no search domains",
       authenticated(with([](TunnelDNSSettingsInput& in) { in.isLocalDNSServer = true; in.dnsSuffixes = {"corp.example"}; })),
       R"(servers=["198.18.0.10", "198.18.0.11"], matchDomains=["sso.zavo.test", "api.zavo.test", "portal.zavo.test", "gw.zavo.test"], matchDomainsNoSearch=false, searchDomains=nil, domainName=nil, dnsProtocol=cleartext)",
       {},
       false},
      {"suffix with a split-include tunnel: suffixes, com, net, org, new reserved ones",
       authenticated(with([](TunnelDNSSettingsInput& in) { in.usesIncludedRoutesSplitTunnel = true; in.dnsSuffixes = {"corp.example"}; in.reservedDomains = {"NET", "intra.example", "Intra.Example"}; })),
       R"(servers=["198.18.0.10", "198.18.0.11"], matchDomains=["corp.example", "com", "net", "org", "intra.example"], matchDomainsNoSearch=false, searchDomains=["corp.example"], domainName=nil, dnsProtocol=cleartext)",
       {},
       false},
      {"suffixes without split include: match all",
       authenticated(with([](TunnelDNSSettingsInput& in) { in.dnsSuffixes = {"a.example", "b.example"}; })),
       R"(servers=["198.18.0.10", "198.18.0.11"], matchDomains=[""], matchDomainsNoSearch=false, searchDomains=["a.example", "b.example"], domainName=nil, dnsProtocol=cleartext)",
       {},
       false},
      {"no suffixes, even with split include: match all, no search domains",
       authenticated(with([](TunnelDNSSettingsInput& in) { in.usesIncludedRoutesSplitTunnel = true; in.reservedDomains = {"intra.example"}; })),
       R"(servers=["198.18.0.10", "198.18.0.11"], matchDomains=[""], matchDomainsNoSearch=false, searchDomains=nil, domainName=nil, dnsProtocol=cleartext)",
       {},
       false},
      {"authenticated with nothing anywhere: no servers, rules still apply",
       with([](TunnelDNSSettingsInput& in) { in.isTunnelAuthenticated = true; }),
       R"(servers=[], matchDomains=[""], matchDomainsNoSearch=false, searchDomains=nil, domainName=nil, dnsProtocol=cleartext)",
       {},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    auto result = TunnelDNSSettingsFactory::makeSettings(row.input, testDomains());
    EXPECT_EQ(result.dnsSettings.logDescription(), row.description);
    EXPECT_EQ(result.defaultDNSServersFromAuthResponse, row.defaults);
    EXPECT_EQ(log.countContaining("makeSettings: authenticated tunnel missing DNS servers from auth response and "
                                  "received configuration, fallback to register response"),
              row.warns ? 1 : 0);
  }
}

TEST(TunnelDNSSettingsFactoryTest, TheOtherAuthenticatedListIsNotConsulted) {
  TunnelDNSSettingsInput in;
  in.isTunnelAuthenticated = true;
  in.latestAuthenticatedDNSSource = Source::authResponse;
  in.dnsServersFromReceivedConfiguration = {"198.18.1.1"};
  in.dnsServersFromRegisterResponse = {"198.18.0.1"};
  auto result = TunnelDNSSettingsFactory::makeSettings(in, testDomains());
  EXPECT_EQ(result.dnsSettings.servers(), List{"198.18.0.1"});
}

TEST(NEDNSSettingsTest, DescriptionOfEveryPart) {
  netext::NEDNSSettings s({"198.18.0.1"});
  s.domainName = "corp.example";
  s.dnsProtocol = netext::NEDNSProtocol::https;
  EXPECT_EQ(s.logDescription(),
            R"(servers=["198.18.0.1"], matchDomains=nil, matchDomainsNoSearch=false, searchDomains=nil, domainName=corp.example, dnsProtocol=HTTPS)");
  s.dnsProtocol = static_cast<netext::NEDNSProtocol>(9);
  EXPECT_NE(s.logDescription().find("dnsProtocol=unknown(9)"), std::string::npos);
  netext::NEDNSSettings t({"198.18.0.1"});
  EXPECT_NE(s, t);
  t = s;
  EXPECT_EQ(s, t);
}

TEST(DnsServerListTest, ServersOfARegistrationAnswer) {
  RegisterResponse r;
  EXPECT_EQ(dnsServerList(r), List{});
  r.dns = "";
  EXPECT_EQ(dnsServerList(r), List{});
  r.dns = "198.18.0.53";
  EXPECT_EQ(dnsServerList(r), List{"198.18.0.53"});
  r.dns_servers = List{};
  EXPECT_EQ(dnsServerList(r), List{"198.18.0.53"});
  r.dns_servers = List{"198.18.0.1", "198.18.0.2"};
  EXPECT_EQ(dnsServerList(r), (List{"198.18.0.1", "198.18.0.2"}));
}

TEST(TunnelServiceDomainsTest, FromTheRootOnlyDeploymentFile) {
  paths::ScopedTestRoot root;
  LogCapture log;
  const auto file = paths::configDir() / "tunnelextension.json";
  // Missing: empty lists, one warning.
  auto none = TunnelServiceDomains::fromDeployment(file);
  EXPECT_TRUE(none.signOnList().empty());
  EXPECT_TRUE(none.serviceList().empty());
  EXPECT_EQ(log.countContaining("names no sign-on or service domains"), 1);

  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"dnsSignOnDomain": "sso.zavo.test",
                            "dnsServiceDomains": ["api.zavo.test", "portal.zavo.test", "gw.zavo.test"]})";
  ::chmod(file.c_str(), 0600);
  auto domains = TunnelServiceDomains::fromDeployment(file);
  EXPECT_EQ(domains.signOnList(), List{"sso.zavo.test"});
  EXPECT_EQ(domains.serviceList(), (List{"sso.zavo.test", "api.zavo.test", "portal.zavo.test", "gw.zavo.test"}));

  // Writable by others: not believed.
  ::chmod(file.c_str(), 0666);
  EXPECT_TRUE(TunnelServiceDomains::fromDeployment(file).signOnList().empty());
  // A name that is not a domain: refused as a whole.
  std::ofstream(file, std::ios::trunc) << R"({"dnsSignOnDomain": "sso zavo", "dnsServiceDomains": ["a", "b", "c"]})";
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(TunnelServiceDomains::fromDeployment(file).serviceList().empty());
}

}  // namespace
}  // namespace zavo::testing_provider
