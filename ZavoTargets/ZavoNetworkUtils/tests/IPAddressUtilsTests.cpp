#include "ZavoNetworkUtils/IPAddressUtils.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <stdexcept>

using namespace zavo;

TEST(IPAddressUtils, PrefixLengthOfMaskBytes) {
  struct Case {
    std::vector<std::uint8_t> mask;
    std::optional<int> want;
  } cases[] = {
      {{255, 255, 255, 0}, 24},
      {{255, 0, 255, 0}, std::nullopt},
      {{0, 0, 0, 0}, 0},
      {{}, 0},
      {{255, 255, 255, 255}, 32},
      {{255, 255, 255, 254}, 31},
      {{255, 255, 128, 0}, 17},
      {{255, 255, 64, 0}, std::nullopt},
      {{255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}, 64},
      {{0, 255, 255, 255}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPAddressUtils::prefixLength(c.mask), c.want) << "mask of " << c.mask.size() << " bytes";
  }
}

TEST(IPAddressUtils, MaskTextAndMaskValues) {
  EXPECT_EQ(IPAddressUtils::ipv4PrefixLength("255.255.255.128"), 25);
  EXPECT_EQ(IPAddressUtils::ipv4PrefixLength("255.255.0.255"), std::nullopt);
  EXPECT_EQ(IPAddressUtils::ipv4PrefixLength("not a mask"), std::nullopt);

  EXPECT_EQ(IPAddressUtils::ipv4Mask(0), 0u);
  EXPECT_EQ(IPAddressUtils::ipv4Mask(24), IPAddressUtils::ipv4Value("255.255.255.0"));
  EXPECT_EQ(IPAddressUtils::ipv4Mask(32), 0xffffffffu);
  EXPECT_EQ(IPAddressUtils::ipv4Mask(1), 0x80000000u);
  EXPECT_EQ(IPAddressUtils::ipv4Mask(33), std::nullopt);
  EXPECT_EQ(IPAddressUtils::ipv4Mask(-1), std::nullopt) << "negative counts as too large";
}

TEST(IPAddressUtils, IPv4ValuesAndText) {
  EXPECT_EQ(IPAddressUtils::ipv4Value("10.1.2.3"), 0x0a010203u);
  EXPECT_EQ(IPAddressUtils::ipv4String(0x0a010203u), "10.1.2.3");
  EXPECT_EQ(IPAddressUtils::ipv4String(0), "0.0.0.0");
  EXPECT_EQ(IPAddressUtils::ipv4String(0xffffffffu), "255.255.255.255");
  for (const char* bad : {"256.1.1.1", "10.1", "10.1.2.3.4", "", " 10.1.2.3", "::1"})
    EXPECT_EQ(IPAddressUtils::ipv4Value(bad), std::nullopt) << bad;
}

TEST(IPAddressUtils, AddressKindsAndWildcards) {
  EXPECT_EQ(IPAddressUtils::addressKind("192.168.1.1"), AddressKind::ipv4);
  EXPECT_EQ(IPAddressUtils::addressKind("fe80::1"), AddressKind::ipv6);
  EXPECT_EQ(IPAddressUtils::addressKind("fe80::1%eth0"), AddressKind::ipv6);
  EXPECT_EQ(IPAddressUtils::addressKind("::ffff:10.0.0.1"), AddressKind::ipv6);
  EXPECT_EQ(IPAddressUtils::addressKind("dns.example"), AddressKind::unknown);
  EXPECT_EQ(IPAddressUtils::addressKind("fe80::1%"), AddressKind::unknown);
  EXPECT_EQ(wildcardAddress(AddressKind::ipv4), "0.0.0.0");
  EXPECT_EQ(wildcardAddress(AddressKind::ipv6), "::");
  EXPECT_EQ(wildcardAddress(AddressKind::unknown), "");
  EXPECT_TRUE(IPAddressUtils::isWildcard("0.0.0.0"));
  EXPECT_TRUE(IPAddressUtils::isWildcard("::"));
  EXPECT_FALSE(IPAddressUtils::isWildcard("0.0.0.1"));
  EXPECT_FALSE(IPAddressUtils::isWildcard("::0"));
}

TEST(IPAddressUtils, NumericHostOfSocketAddressesWithoutALengthByte) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "198.18.77.23", &v4.sin_addr);
  EXPECT_EQ(IPAddressUtils::numericHost(reinterpret_cast<const sockaddr*>(&v4)), "198.18.77.23");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::23", &v6.sin6_addr);
  EXPECT_EQ(IPAddressUtils::numericHost(reinterpret_cast<const sockaddr*>(&v6)), "2001:db8::23");

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(IPAddressUtils::numericHost(reinterpret_cast<const sockaddr*>(&un)), std::nullopt);
  EXPECT_EQ(IPAddressUtils::numericHost(static_cast<const sockaddr*>(nullptr)), std::nullopt);

  in_addr a;
  inet_pton(AF_INET, "10.0.0.9", &a);
  EXPECT_EQ(IPAddressUtils::numericHost(a), "10.0.0.9");
  in6_addr b;
  inet_pton(AF_INET6, "fd00:1::", &b);
  EXPECT_EQ(IPAddressUtils::numericHost(b), "fd00:1::");
}

TEST(IPAddressUtils, LocalAddressNeedsAnInterfaceAndAKnownKind) {
  EXPECT_EQ(IPAddressUtils::localAddressForInterface(std::nullopt, AddressKind::ipv4), std::nullopt);
  EXPECT_EQ(IPAddressUtils::localAddressForInterface("lo", AddressKind::unknown), std::nullopt);
  EXPECT_EQ(IPAddressUtils::localAddressForDestination(""), std::nullopt);
  EXPECT_EQ(IPAddressUtils::localAddressForDestination("dns.example"), std::nullopt) << "names are not resolved";
}

TEST(IPAddressUtils, VisitorStopsAndItsErrorArrives) {
  int calls = 0;
  IPAddressUtils::forEachInterfaceAddress([&](const ifaddrs&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_THROW(IPAddressUtils::forEachInterfaceAddress([&](const ifaddrs&) -> bool {
    ++calls;
    throw std::runtime_error("visitor");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
}
