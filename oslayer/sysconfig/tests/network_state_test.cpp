#include "state_fixture.hpp"
#include "zavo/sysconfig/dynamic_store.hpp"
#include "zavo/sysconfig/path_monitor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace zavo::sysconfig;
using namespace zavo::sysconfig::testsupport;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("sysconfig-test-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(ClassifyLink, TunnelsLoopbackAndWiredFromNetlink) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint32_t flags;
    const char* kind;
    LinkKind want;
  } cases[] = {
      {"lo", ARPHRD_LOOPBACK, IFF_LOOPBACK, "", LinkKind::loopback},
      {"zvtun0", ARPHRD_NONE, IFF_POINTOPOINT, "tun", LinkKind::tunnel},
      {"wg0", ARPHRD_NONE, IFF_POINTOPOINT, "wireguard", LinkKind::tunnel},
      {"gre1", ARPHRD_IPGRE, 0, "gre", LinkKind::tunnel},
      {"utun2", ARPHRD_ETHER, 0, "", LinkKind::tunnel},
      {"eth0", ARPHRD_ETHER, 0, "", LinkKind::ethernet},
      {"br0", ARPHRD_ETHER, 0, "bridge", LinkKind::ethernet},
      {"veth1", ARPHRD_ETHER, 0, "veth", LinkKind::ethernet},
      {"ppp0", ARPHRD_PPP, IFF_POINTOPOINT, "", LinkKind::other},
  };
  for (const auto& c : cases) {
    Link l;
    l.index = 5;
    l.name = c.name;
    l.type = c.type;
    l.flags = c.flags;
    l.kind = c.kind;
    EXPECT_EQ(classifyLink(l, "/nonexistent"), c.want) << c.name;
  }
}

TEST(ClassifyLink, WirelessCellularAndBluetoothFromSysfs) {
  TempDir dir;
  write(dir.path / "wlp2s0/ifindex", "3\n");
  write(dir.path / "wlp2s0/uevent", "INTERFACE=wlp2s0\nIFINDEX=3\nDEVTYPE=wlan\n");
  write(dir.path / "wwan0/ifindex", "4\n");
  write(dir.path / "wwan0/uevent", "DEVTYPE=wwan\n");
  write(dir.path / "bnep0/ifindex", "5\n");
  write(dir.path / "bnep0/uevent", "DEVTYPE=bluetooth\n");
  // Same name in another namespace: a different ifindex, so sysfs is not believed.
  write(dir.path / "wlan1/ifindex", "40\n");
  write(dir.path / "wlan1/uevent", "DEVTYPE=wlan\n");
  struct Case {
    const char* name;
    int index;
    LinkKind want;
  } cases[] = {{"wlp2s0", 3, LinkKind::wifi},
               {"wwan0", 4, LinkKind::cellular},
               {"bnep0", 5, LinkKind::bluetooth},
               {"wlan1", 6, LinkKind::ethernet},
               {"../wlp2s0", 3, LinkKind::ethernet}};
  for (const auto& c : cases) {
    Link l;
    l.index = c.index;
    l.name = c.name;
    l.type = ARPHRD_ETHER;
    EXPECT_EQ(classifyLink(l, dir.path), c.want) << c.name;
  }
}

TEST(ComputePath, SatisfiedByTheBestPhysicalDefaultRouteTunnelIgnored) {
  const auto state = typicalTables().state();
  const Path p = computePath(state);
  EXPECT_EQ(p.status, Path::Status::satisfied);
  ASSERT_EQ(p.usedInterfaces.size(), 2u);
  EXPECT_EQ(p.usedInterfaces[0].name, "eth0") << "metric 100 before 600";
  EXPECT_EQ(p.usedInterfaces[1].name, "wlan0");
  std::vector<std::string> available;
  for (const auto& i : p.availableInterfaces) available.push_back(i.name);
  EXPECT_EQ(available, (std::vector<std::string>{"eth0", "wlan0", "lo"}));
  EXPECT_TRUE(p.usesInterfaceType(InterfaceType::wiredEthernet));
  EXPECT_FALSE(p.usesInterfaceType(InterfaceType::loopback));

  // The tunnel's own address and routes are not part of the path.
  auto withoutTunnel = typicalTables();
  withoutTunnel.t.links.pop_back();
  withoutTunnel.t.addresses.pop_back();
  withoutTunnel.t.routes.resize(2);
  EXPECT_EQ(computePath(withoutTunnel.state()), p);
}

TEST(ComputePath, UnsatisfiedWithoutAPhysicalDefaultRoute) {
  // Only the tunnel has a default route; the uplink has none.
  TablesBuilder b;
  b.link(1, "lo", ARPHRD_LOOPBACK, IFF_UP | IFF_RUNNING | IFF_LOOPBACK)
      .link(2, "eth0")
      .link(9, "tun0", ARPHRD_NONE, IFF_UP | IFF_RUNNING, "tun")
      .address(2, "198.18.1.10", 24)
      .defaultRoute(9, "0.0.0.0", 0);
  Path p = computePath(b.state());
  EXPECT_EQ(p.status, Path::Status::unsatisfied);
  EXPECT_TRUE(p.usedInterfaces.empty());

  // A default route through a link that is down does not count.
  TablesBuilder down;
  down.link(2, "eth0", ARPHRD_ETHER, IFF_UP).defaultRoute(2, "198.18.1.1", 0);
  EXPECT_EQ(computePath(down.state()).status, Path::Status::unsatisfied);
}

TEST(ComputePath, ANewNetworkOnTheSameInterfaceIsAnotherPath) {
  auto a = typicalTables();
  auto b = typicalTables();
  b.t.addresses[1].address = ip("198.18.5.10");
  b.t.routes[1].gateway = ip("198.18.5.1");
  EXPECT_NE(computePath(a.state()), computePath(b.state()));
  EXPECT_EQ(computePath(a.state()).usedInterfaces, computePath(b.state()).usedInterfaces);
}

TEST(DynamicStore, ServicesFollowTheMetricsAndCarryResolvConfServers) {
  DnsConfiguration dns;
  dns.globalServers = {"198.18.0.53", "198.18.0.54"};
  auto tables = typicalTables();
  tables.link(4, "eth1");  // no address: inactive, no servers
  const auto store = DynamicStore::fromState(tables.state(), dns, "test");

  auto order = store.copyValue("Setup:/Network/Global/IPv4");
  ASSERT_TRUE(order);
  EXPECT_EQ(stringArrayValue(*order, kSCPropNetServiceOrder),
            (std::vector<std::string>{"eth0", "wlan0", "eth1"}));

  auto primary = store.copyValue("State:/Network/Global/IPv4");
  ASSERT_TRUE(primary);
  EXPECT_EQ(stringValue(*primary, kSCDynamicStorePropNetPrimaryService), "eth0");
  EXPECT_EQ(stringValue(*primary, kSCPropNetRouter), "198.18.1.1");
  EXPECT_FALSE(store.copyValue("State:/Network/Global/IPv6"));

  auto ipv4 = store.copyValue("State:/Network/Service/wlan0/IPv4");
  ASSERT_TRUE(ipv4);
  EXPECT_EQ(stringValue(*ipv4, kSCPropInterfaceName), "wlan0");
  EXPECT_FALSE(store.copyValue("State:/Network/Service/eth1/IPv4"));

  auto dnsOfWlan = store.copyValue("State:/Network/Service/wlan0/DNS");
  ASSERT_TRUE(dnsOfWlan);
  EXPECT_EQ(stringArrayValue(*dnsOfWlan, kSCPropNetDNSServerAddresses), dns.globalServers);
  EXPECT_FALSE(store.copyValue("State:/Network/Service/eth1/DNS"));
  EXPECT_FALSE(store.copyValue("State:/Network/Service/utun4/DNS"));

  auto globalDns = store.copyValue("State:/Network/Global/DNS");
  ASSERT_TRUE(globalDns);
  EXPECT_EQ(stringArrayValue(*globalDns, kSCPropNetDNSServerAddresses), dns.globalServers);

  std::vector<std::string> names;
  for (const auto& i : store.interfaces()) names.push_back(i.bsdName + ":" + i.type);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0:Ethernet", "wlan0:Ethernet", "eth1:Ethernet"}));
}

TEST(DynamicStore, ResolvedGivesPerLinkServersAndTunnelRuntimeServices) {
  DnsConfiguration dns;
  dns.resolvedRunning = true;
  dns.globalServers = {"198.18.0.53"};
  dns.linkServers[3] = {"198.18.2.53"};
  dns.linkServers[9] = {"100.64.0.53"};
  auto tables = typicalTables();
  tables.address(2, "2001:db8:1::10", 64).address(3, "fe80::1", 64, RT_SCOPE_LINK).defaultRoute(3, "fe80::ff", 50);
  const auto store = DynamicStore::fromState(tables.state(), dns);

  EXPECT_FALSE(store.copyValue("State:/Network/Service/eth0/DNS")) << "resolved has none for eth0";
  EXPECT_TRUE(store.copyValue("State:/Network/Service/wlan0/DNS"));
  EXPECT_TRUE(store.copyValue("State:/Network/Service/eth0/IPv6"));
  EXPECT_FALSE(store.copyValue("State:/Network/Service/wlan0/IPv6")) << "link-local only";
  EXPECT_EQ(store.copyKeyList(std::regex("State:/Network/Service/[^/]+/DNS")),
            (std::vector<std::string>{"State:/Network/Service/utun4/DNS", "State:/Network/Service/wlan0/DNS"}));
  auto v6 = store.copyValue("State:/Network/Global/IPv6");
  ASSERT_TRUE(v6);
  EXPECT_EQ(stringValue(*v6, kSCDynamicStorePropNetPrimaryInterface), "wlan0");
  auto order = store.copyValue("Setup:/Network/Global/IPv4");
  EXPECT_EQ(stringArrayValue(*order, kSCPropNetServiceOrder), (std::vector<std::string>{"wlan0", "eth0"}))
      << "wlan0's IPv6 default route has the best metric";
}

TEST(DynamicStore, ValuesOfAnotherTypeAreAbsent) {
  Dictionary d{{"a", std::string("x")}, {"b", std::vector<std::string>{"y"}}};
  EXPECT_EQ(stringValue(d, "a"), "x");
  EXPECT_FALSE(stringValue(d, "b"));
  EXPECT_FALSE(stringArrayValue(d, "a"));
  EXPECT_FALSE(stringValue(d, "c"));
}
