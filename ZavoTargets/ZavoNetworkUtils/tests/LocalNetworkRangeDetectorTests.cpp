#include "ZavoNetworkUtils/LocalNetworkRangeDetector.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

using namespace zavo;
using Entry = LocalNetworkRangeDetector::InterfaceAddress;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) {
  std::vector<std::uint8_t> b(text.find(':') == std::string::npos ? 4 : 16);
  inet_pton(b.size() == 4 ? AF_INET : AF_INET6, text.c_str(), b.data());
  return b;
}

constexpr std::uint32_t kActive = IFF_UP | IFF_RUNNING;

Entry entry(const std::string& name, const std::string& address, const std::string& mask,
            std::uint32_t flags = kActive) {
  Entry e;
  e.name = name;
  e.flags = flags;
  e.address = bytes(address);
  e.netmask = bytes(mask);
  e.addressFamily = e.address.size() == 4 ? AddressKind::ipv4 : AddressKind::ipv6;
  return e;
}

std::vector<std::string> texts(const std::vector<LocalNetworkRange>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges)
    out.push_back(r.interfaceName() + " " + std::string(toString(r.addressFamily())) + " " + r.networkAddress() +
                  "/" + std::to_string(r.prefixLength()));
  return out;
}

const auto noTunnels = [](std::string_view) { return false; };

}  // namespace

TEST(LocalNetworkRange, CreateValidatesTheNetwork) {
  struct Case {
    AddressKind family;
    const char* address;
    int prefix;
    bool ok;
  } cases[] = {
      {AddressKind::ipv4, "192.168.1.0", 24, true},
      {AddressKind::ipv4, "192.168.1.1", 24, false},
      {AddressKind::ipv4, "192.168.1.0", 0, false},
      {AddressKind::ipv4, "192.168.1.0", 33, false},
      {AddressKind::ipv4, "fd00::", 8, false},
      {AddressKind::ipv4, "192.168.1.128", 25, true},
      {AddressKind::ipv4, "192.168.1.128", 24, false},
      {AddressKind::ipv4, "10.0.0.1", 32, true},
      {AddressKind::ipv6, "fd00:1::", 64, true},
      {AddressKind::ipv6, "fd00:1::", 129, false},
      {AddressKind::ipv6, "fd00:1::1", 64, false},
      {AddressKind::ipv6, "fe80::", 10, true},
      {AddressKind::unknown, "192.168.1.0", 24, false},
      {AddressKind::unknown, "fd00::", 64, false},
  };
  for (const auto& c : cases) {
    auto r = LocalNetworkRange::create("en0", c.family, c.address, c.prefix);
    EXPECT_EQ(r.has_value(), c.ok) << c.address << "/" << c.prefix;
    if (r) {
      EXPECT_EQ(r->networkAddress(), c.address);
    }
  }
}

TEST(LocalNetworkRangeDetector, NetworksOfActiveInterfaces) {
  const auto r = LocalNetworkRangeDetector::ranges(
      {
          entry("en0", "192.168.1.23", "255.255.255.0"),
          entry("en0", "192.168.1.24", "255.255.255.0"),  // same network: one range
          entry("en2", "198.18.5.5", "255.255.255.255"),
          entry("en3", "198.18.6.5", "0.0.0.0"),  // prefix 0: none
          entry("en4", "198.18.7.5", "255.0.255.0"),  // not contiguous
          entry("lo", "127.0.0.1", "255.0.0.0", kActive | IFF_LOOPBACK),
          entry("ppp0", "198.18.8.5", "255.255.255.0", kActive | IFF_POINTOPOINT),
          entry("en5", "198.18.9.5", "255.255.255.0", IFF_UP),
          entry("en6", "198.18.10.5", "255.255.255.0", IFF_RUNNING),
          entry("utun3", "198.18.11.5", "255.255.255.0"),
          entry("zvtun0", "198.18.12.5", "255.255.255.0"),
          entry("en7", "169.254.3.4", "255.255.0.0"),
      },
      [](std::string_view name) { return name == "zvtun0"; });
  EXPECT_EQ(texts(r), (std::vector<std::string>{"en0 ipv4 192.168.1.0/24", "en2 ipv4 198.18.5.5/32",
                                                "en7 ipv4 169.254.0.0/16"}));
}

TEST(LocalNetworkRangeDetector, SortedByNameFamilyTextAndPrefix) {
  auto r = LocalNetworkRangeDetector::ranges(
      {entry("en1", "10.1.2.3", "255.0.0.0"), entry("en0", "192.168.1.4", "255.255.255.0")}, noTunnels);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"en0 ipv4 192.168.1.0/24", "en1 ipv4 10.0.0.0/8"}));

  r = LocalNetworkRangeDetector::ranges({entry("en0", "192.168.1.4", "255.255.255.0"),
                                          entry("en0", "fd00::1", "ffff:ffff:ffff:ffff::"),
                                          entry("en0", "10.1.2.3", "255.0.0.0"),
                                          entry("en0", "9.1.2.3", "255.0.0.0"),
                                          entry("en0", "10.1.2.3", "255.255.0.0")},
                                         noTunnels);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"en0 ipv4 10.0.0.0/8", "en0 ipv4 10.1.0.0/16",
                                                "en0 ipv4 192.168.1.0/24", "en0 ipv4 9.0.0.0/8",
                                                "en0 ipv6 fd00::/64"}));

  // The same network on two interfaces is two ranges; mismatched sizes none.
  Entry odd = entry("en9", "10.0.0.1", "255.0.0.0");
  odd.netmask = bytes("ffff::");
  r = LocalNetworkRangeDetector::ranges(
      {entry("en1", "10.0.0.1", "255.0.0.0"), entry("en0", "10.0.0.2", "255.0.0.0"), odd}, noTunnels);
  EXPECT_EQ(texts(r), (std::vector<std::string>{"en0 ipv4 10.0.0.0/8", "en1 ipv4 10.0.0.0/8"}));
}
