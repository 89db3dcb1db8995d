// From settings to what the kernel should hold, without touching the kernel.
#include "zavo/netext/route_applier.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

using namespace zavo::netext;

namespace {

std::vector<std::uint8_t> v4(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
  return {b, b + 4};
}

PhysicalPath lan() {
  PhysicalPath p;
  p.interfaceIndex = 7;
  p.interfaceName = "eth0";
  p.gateway4 = v4("198.18.70.1");
  Prefix connected{AF_INET, v4("198.18.70.0"), 24};
  p.onLink = {connected};
  p.mtu = 1500;
  return p;
}

// "dst/len via gw dev N" for each route, in the set's order.
std::vector<std::string> routeTexts(const KernelState& k) {
  std::vector<std::string> out;
  for (const auto& r : k.routes) {
    std::string s = zavo::sysconfig::addressText(r.destination.address) + "/" + std::to_string(r.destination.length);
    if (!r.gateway.empty()) s += " via " + zavo::sysconfig::addressText(r.gateway);
    s += " dev " + std::to_string(r.outputInterface) + " metric " + std::to_string(r.metric);
    out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

NEPacketTunnelNetworkSettings fullTunnel(const std::string& remote = "198.18.200.1") {
  NEPacketTunnelNetworkSettings s(remote);
  s.ipv4Settings.emplace(std::vector<std::string>{"100.64.0.7"}, std::vector<std::string>{"255.255.255.255"});
  s.ipv4Settings->includedRoutes = {NEIPv4Route::defaultRoute(), NEIPv4Route("198.18.0.53", "255.255.255.255")};
  s.ipv4Settings->excludedRoutes = {NEIPv4Route("198.18.150.0", "255.255.255.0"),
                                    NEIPv4Route("198.18.70.128", "255.255.255.128")};
  s.tunnelOverheadBytes = 141;
  return s;
}

}  // namespace

TEST(KernelState, FullTunnelSplitsDefaultAndSendsExclusionsTheWayThePathDoes) {
  const auto k = kernelStateFor(fullTunnel(), 3, lan());
  EXPECT_EQ(routeTexts(k), (std::vector<std::string>{
                               "0.0.0.0/1 dev 3 metric 2",
                               "128.0.0.0/1 dev 3 metric 2",
                               "198.18.0.53/32 dev 3 metric 2",
                               "198.18.150.0/24 via 198.18.70.1 dev 7 metric 1",  // beyond the gateway
                               "198.18.200.1/32 via 198.18.70.1 dev 7 metric 1",  // the remote's host route
                               "198.18.70.128/25 dev 7 metric 1",                 // on the LAN: on-link
                           }));
  ASSERT_EQ(k.addresses.size(), 1u);
  EXPECT_EQ(k.addresses.begin()->prefixLength, 32);
  EXPECT_EQ(k.mtu, 1359);
}

TEST(KernelState, MtuRemoteAndIPv6Cases) {
  auto s = fullTunnel();
  s.mtu = 1400;
  EXPECT_EQ(kernelStateFor(s, 3, lan()).mtu, 1400);

  auto p = lan();
  p.mtu = 9000;
  EXPECT_EQ(kernelStateFor(fullTunnel(), 3, p).mtu, 9000 - 141);
  EXPECT_EQ(kernelStateFor(fullTunnel(), 3, std::nullopt).mtu, 1359);  // unknown path: 1500

  // The placeholder remote gets no host route; without a path the excluded
  // routes wait.
  auto fake = kernelStateFor(fullTunnel("192.168.43.27"), 3, lan());
  for (const auto& r : routeTexts(fake)) EXPECT_EQ(r.find("192.168.43.27"), std::string::npos) << r;
  EXPECT_EQ(routeTexts(kernelStateFor(fullTunnel(), 3, std::nullopt)),
            (std::vector<std::string>{"0.0.0.0/1 dev 3 metric 2", "128.0.0.0/1 dev 3 metric 2",
                                      "198.18.0.53/32 dev 3 metric 2"}));

  s = fullTunnel();
  s.ipv6Settings.emplace(std::vector<std::string>{"2001:0db8:85a3:0000:0000:8a2e:0370:7334"}, std::vector<int>{64});
  s.ipv6Settings->includedRoutes = {NEIPv6Route("::", 1), NEIPv6Route("8000::", 1)};
  const auto k = kernelStateFor(s, 3, lan());
  EXPECT_EQ(k.addresses.size(), 2u);
  int v6Routes = 0;
  for (const auto& r : k.routes)
    if (r.destination.family == AF_INET6) {
      ++v6Routes;
      EXPECT_EQ(r.destination.length, 1);
      EXPECT_EQ(r.outputInterface, 3);
    }
  EXPECT_EQ(v6Routes, 2);
}

TEST(KernelState, BadValuesAreRefusedByName) {
  struct Case {
    const char* what;
    std::function<void(NEPacketTunnelNetworkSettings&)> change;
  };
  const Case cases[] = {
      {"mask not contiguous",
       [](auto& s) { s.ipv4Settings->includedRoutes.push_back(NEIPv4Route("10.0.0.0", "255.0.255.0")); }},
      {"address not numeric",
       [](auto& s) { s.ipv4Settings->excludedRoutes.push_back(NEIPv4Route("example.com", "255.255.255.0")); }},
      {"interface address", [](auto& s) { s.ipv4Settings->addresses = {"100.64.0.300"}; }},
      {"masks and addresses differ", [](auto& s) { s.ipv4Settings->subnetMasks.clear(); }},
      {"IPv6 prefix too long",
       [](auto& s) {
         s.ipv6Settings.emplace(std::vector<std::string>{"2001:db8::1"}, std::vector<int>{129});
       }},
      {"mtu too small", [](auto& s) { s.mtu = 100; }},
      {"overhead too big", [](auto& s) { s.tunnelOverheadBytes = 1400; }},
  };
  for (const auto& c : cases) {
    auto s = fullTunnel();
    c.change(s);
    EXPECT_THROW(kernelStateFor(s, 3, lan()), std::invalid_argument) << c.what;
  }
}

TEST(KernelState, PrefixParsing) {
  EXPECT_EQ(ipv4Prefix("10.1.2.3", "255.255.0.0")->length, 16);
  EXPECT_EQ(ipv4Prefix("10.1.2.3", "255.255.0.0")->address, v4("10.1.0.0"));
  EXPECT_EQ(ipv4Prefix("0.0.0.0", "0.0.0.0")->length, 0);
  EXPECT_FALSE(ipv4Prefix("10.0.0.0", "255.255.0.255"));
  EXPECT_FALSE(ipv4Prefix("10.0.0", "255.0.0.0"));
  EXPECT_EQ(ipv6Prefix("2001:db8:1::5", 48)->length, 48);
  EXPECT_FALSE(ipv6Prefix("2001:db8::", -1));
  Prefix wide{AF_INET, v4("198.18.0.0"), 15};
  EXPECT_TRUE(wide.contains(*ipv4Prefix("198.19.5.0", "255.255.255.0")));
  EXPECT_FALSE(wide.contains(*ipv4Prefix("198.20.0.0", "255.255.255.0")));
  EXPECT_FALSE(wide.contains(*ipv4Prefix("198.0.0.0", "255.0.0.0")));
}

TEST(NetworkSettings, StructuralEquality) {
  const auto a = fullTunnel();
  EXPECT_EQ(a, fullTunnel());
  std::vector<std::function<void(NEPacketTunnelNetworkSettings&)>> changes = {
      [](auto& s) { s.tunnelRemoteAddress = "198.18.200.2"; },
      [](auto& s) { s.dnsSettings = NEDNSSettings({"198.18.0.53"}); },
      [](auto& s) { s.proxySettings = NEProxySettings{}; },
      [](auto& s) { s.mtu = 1400; },
      [](auto& s) { s.ipv4Settings->excludedRoutes.pop_back(); },
      [](auto& s) { s.ipv6Settings.emplace(std::vector<std::string>{"2001:db8::1"}, std::vector<int>{64}); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto b = fullTunnel();
    changes[i](b);
    EXPECT_NE(a, b) << "change " << i;
  }
  // Route order is part of the value, as the settings object keeps it.
  auto reordered = fullTunnel();
  std::swap(reordered.ipv4Settings->excludedRoutes[0], reordered.ipv4Settings->excludedRoutes[1]);
  EXPECT_NE(a, reordered);
}
