#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "ZavoSharedUtils/LANMaskingRoutes.hpp"

using namespace zavo;
using namespace zavo::LANMaskingRoutes;

namespace {

LocalNetworkRange v4(const char* net, int prefix) {
  return *LocalNetworkRange::create("eth0", AddressKind::ipv4, net, prefix);
}

NEIPv4Route cidr(const std::string& text) {
  auto slash = text.find('/');
  int prefix = std::stoi(text.substr(slash + 1));
  return NEIPv4Route(text.substr(0, slash), IPAddressUtils::ipv4String(*IPAddressUtils::ipv4Mask(prefix)));
}

std::vector<std::string> texts(const std::vector<NEIPv4Route>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) {
    auto p = IPAddressUtils::ipv4PrefixLength(r.destinationSubnetMask());
    out.push_back(r.destinationAddress() + "/" + (p ? std::to_string(*p) : r.destinationSubnetMask()));
  }
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(LANMaskingRoutes, IncludedRoutesTable) {
  struct Case {
    const char* name;
    std::vector<LocalNetworkRange> ranges;
    std::vector<NEIPv4Route> excluded;
    Strings bypass;
    Strings want;
  } cases[] = {
      {"halves", {v4("192.168.1.0", 24)}, {}, {}, {"192.168.1.0/25", "192.168.1.128/25"}},
      {"bypass address",
       {v4("192.168.1.0", 24)},
       {},
       {"192.168.1.10"},
       {"192.168.1.0/29", "192.168.1.8/31", "192.168.1.11/32", "192.168.1.12/30", "192.168.1.16/28",
        "192.168.1.32/27", "192.168.1.64/26", "192.168.1.128/25"}},
      {"excluded route inside",
       {v4("10.0.0.0", 8)},
       {cidr("10.20.0.0/16")},
       {},
       {"10.0.0.0/12", "10.16.0.0/14", "10.21.0.0/16", "10.22.0.0/15", "10.24.0.0/13", "10.32.0.0/11",
        "10.64.0.0/10", "10.128.0.0/9"}},
      {"excluded route covers the range", {v4("10.1.0.0", 16)}, {cidr("10.0.0.0/8")}, {}, {}},
      {"prefix 32 and 31", {v4("192.0.2.7", 32), v4("192.0.2.8", 31)}, {}, {}, {"192.0.2.8/32", "192.0.2.9/32"}},
      {"duplicate range", {v4("192.168.1.0", 24), v4("192.168.1.0", 24)}, {}, {}, {"192.168.1.0/25", "192.168.1.128/25"}},
      {"ipv6 ignored", {*LocalNetworkRange::create("eth0", AddressKind::ipv6, "fd00::", 64)}, {}, {}, {}},
      {"invalid exclusions and bypass skipped",
       {v4("192.168.1.0", 24)},
       {NEIPv4Route("192.168.1.0", "255.0.255.0"), NEIPv4Route("not-an-address", "255.255.255.0")},
       {"fe80::1", "bogus"},
       {"192.168.1.0/25", "192.168.1.128/25"}},
      {"multicast and broadcast carved out",
       {v4("224.0.0.0", 3)},
       {},
       {},
       {"240.0.0.0/5", "248.0.0.0/6", "252.0.0.0/7",
        "254.0.0.0/8", "255.0.0.0/9", "255.128.0.0/10", "255.192.0.0/11", "255.224.0.0/12", "255.240.0.0/13",
        "255.248.0.0/14", "255.252.0.0/15", "255.254.0.0/16", "255.255.0.0/17", "255.255.128.0/18",
        "255.255.192.0/19", "255.255.224.0/20", "255.255.240.0/21", "255.255.248.0/22", "255.255.252.0/23",
        "255.255.254.0/24", "255.255.255.0/25", "255.255.255.128/26", "255.255.255.192/27",
        "255.255.255.224/28", "255.255.255.240/29", "255.255.255.248/30", "255.255.255.252/31",
        "255.255.255.254/32"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(includedRoutes(c.ranges, c.excluded, c.bypass)), c.want) << c.name;
}

TEST(LANMaskingRoutes, InvalidExcludedRouteIsLogged) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("t", sink));
  includedRoutes({v4("192.168.1.0", 24)}, {NEIPv4Route("10.0.0.0", "255.0.255.0")}, {});
  spdlog::set_default_logger(previous);
  EXPECT_NE(out.str().find("LAN masking: skipping invalid excluded route 10.0.0.0/255.0.255.0"), std::string::npos)
      << out.str();
}

TEST(LANMaskingRoutes, RoutesExcludingAddresses) {
  auto got = texts(routes({cidr("172.16.0.0/12"), cidr("10.0.0.0/8"), cidr("192.168.0.0/16")}, {"10.0.0.1"}));
  ASSERT_EQ(got.size(), 26u);
  EXPECT_EQ(got.front(), "10.0.0.0/32");
  EXPECT_EQ(got[1], "10.0.0.2/31");
  EXPECT_EQ(got[2], "10.0.0.4/30");
  EXPECT_EQ(got[23], "10.128.0.0/9");
  EXPECT_EQ(got[24], "172.16.0.0/12");
  EXPECT_EQ(got[25], "192.168.0.0/16");

  NEIPv4Route odd("10.0.0.0", "255.0.255.0");
  auto mixed = routes({NEIPv4Route("192.168.1.5", "255.255.255.0"), odd}, {});
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0], NEIPv4Route("192.168.1.0", "255.255.255.0"));
  EXPECT_EQ(mixed[1], odd);

  // Unsigned order: 128.0.0.0/1 after 10.0.0.0/8.
  EXPECT_EQ(texts(routes({cidr("128.0.0.0/1"), cidr("10.0.0.0/8")}, {})), (Strings{"10.0.0.0/8", "128.0.0.0/1"}));
}

TEST(LANMaskingRoutes, Predicates) {
  EXPECT_TRUE(shouldAddRoutes(true, true, false, false, false));
  EXPECT_FALSE(shouldAddRoutes(true, true, true, false, false));
  EXPECT_FALSE(shouldAddRoutes(true, true, false, true, false));
  EXPECT_FALSE(shouldAddRoutes(true, true, false, false, true));
  EXPECT_FALSE(shouldAddRoutes(true, false, false, false, false));
  EXPECT_FALSE(shouldAddRoutes(false, true, false, false, false));
  EXPECT_TRUE(shouldUseLocalDNS(true, false));
  EXPECT_FALSE(shouldUseLocalDNS(true, true));
  EXPECT_FALSE(shouldUseLocalDNS(false, false));
}
