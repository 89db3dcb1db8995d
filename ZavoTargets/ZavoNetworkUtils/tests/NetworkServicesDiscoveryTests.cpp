#include "ZavoNetworkUtils/NetworkServicesDiscovery.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <set>

using namespace zavo;
using NSD = NetworkServicesDiscovery;
using Kind = NSD::InterfaceKind;
using sysconfig::Dictionary;

namespace {

using Strings = std::vector<std::string>;

// An in-memory store with the same keys as the live one.
struct FakeStore {
  std::map<std::string, Dictionary> values;
  std::map<std::string, NSD::InterfaceFacts> facts;
  std::set<std::string> loopback;
  Strings runtimeIDs;

  FakeStore& order(Strings ids) {
    values["Setup:/Network/Global/IPv4"]["ServiceOrder"] = ids;
    return *this;
  }
  FakeStore& primary(const std::string& entity, const std::string& id) {
    values["State:/Network/Global/" + entity]["PrimaryService"] = id;
    return *this;
  }
  // A service on `bsd` of `kind`; active gives it an IPv4 state entity.
  FakeStore& service(const std::string& id, const std::string& bsd, std::optional<Kind> kind, bool active,
                     Strings runtimeDNS = {}, Strings configuredDNS = {}) {
    values["Setup:/Network/Service/" + id + "/Interface"]["DeviceName"] = bsd;
    if (kind) facts[bsd] = NSD::InterfaceFacts{*kind, std::nullopt};
    if (active) values["State:/Network/Service/" + id + "/IPv4"]["InterfaceName"] = bsd;
    if (!runtimeDNS.empty()) values["State:/Network/Service/" + id + "/DNS"]["ServerAddresses"] = runtimeDNS;
    if (!configuredDNS.empty()) values["Setup:/Network/Service/" + id + "/DNS"]["ServerAddresses"] = configuredDNS;
    return *this;
  }
  NSD::DataSource source() const {
    NSD::DataSource ds;
    ds.copyValue = [this](const std::string& key) -> std::optional<Dictionary> {
      auto it = values.find(key);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    ds.interfaceFacts = [this](const std::string& bsd) -> std::optional<NSD::InterfaceFacts> {
      auto it = facts.find(bsd);
      if (it == facts.end()) return std::nullopt;
      return it->second;
    };
    ds.isLoopbackInterface = [this](const std::string& bsd) { return loopback.count(bsd) > 0; };
    ds.runtimeDNSServiceIDs = [this] { return runtimeIDs; };
    return ds;
  }
};

Strings ids(const std::vector<NSD::ServiceInfo>& services) {
  Strings out;
  for (const auto& s : services) out.push_back(s.serviceID);
  return out;
}

// Captures the log lines of one test.
struct LogCapture {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  LogCapture() {
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous); }
  Strings lines() const {
    Strings out = sink->last_formatted();
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
};

}  // namespace

TEST(NetworkServicesDiscovery, InterfaceKinds) {
  EXPECT_EQ(NSD::interfaceKind("bluetoothPAN"), Kind::bluetoothPAN);
  EXPECT_EQ(NSD::interfaceKind("likelyTunnel"), Kind::likelyTunnel);
  EXPECT_EQ(NSD::interfaceKind("WiFi"), std::nullopt);
  EXPECT_EQ(NSD::interfaceKind("Ethernet"), std::nullopt);
  EXPECT_EQ(NSD::interfaceKindFromInterfaceType(std::nullopt), std::nullopt);
  EXPECT_EQ(NSD::interfaceKindFromInterfaceType("IEEE80211"), Kind::wifi);
  EXPECT_EQ(NSD::interfaceKindFromInterfaceType("WWAN"), Kind::cellular);
  EXPECT_EQ(NSD::interfaceKindFromInterfaceType("Bluetooth"), Kind::bluetoothPAN);
  EXPECT_EQ(NSD::interfaceKindFromInterfaceType("Ethernet"), Kind::ethernet);
  EXPECT_EQ(NSD::interfaceKindFromInterfaceType("Bond"), Kind::other);
  for (Kind k : {Kind::wifi, Kind::ethernet, Kind::cellular}) EXPECT_TRUE(NSD::isPhysical(k));
  for (Kind k : {Kind::bluetoothPAN, Kind::likelyTunnel, Kind::other}) EXPECT_FALSE(NSD::isPhysical(k));
}

TEST(NetworkServicesDiscovery, DescriptionAndDisplayName) {
  NSD::ServiceInfo s{"id", "Office", "eth0", Kind::ethernet, {"198.18.0.53", "198.18.0.54"}};
  EXPECT_EQ(s.description(), "Office (eth0, ethernet) \u2192 198.18.0.53, 198.18.0.54");
  EXPECT_EQ(NSD::displayName("User", "Local", "en0"), "User");
  EXPECT_EQ(NSD::displayName(std::nullopt, "Local", "en0"), "Local");
  EXPECT_EQ(NSD::displayName(std::nullopt, std::nullopt, "en0"), "en0");
}

TEST(NetworkServicesDiscovery, RuntimeOnlyServicesAreListedWithoutAServiceOrder) {
  FakeStore f;
  f.runtimeIDs = {"VPN", "LAN"};
  f.service("VPN", "utun3", std::nullopt, true, {"100.64.0.53"});
  f.service("LAN", "eth0", Kind::ethernet, true, {"198.18.0.53"});
  f.primary("IPv4", "LAN");
  const auto ds = f.source();
  auto all = NSD::orderedNetworkServices(false, false, ds);
  EXPECT_EQ(ids(all), (Strings{"LAN", "VPN"}));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].interfaceKind, Kind::likelyTunnel) << "unknown, not loopback";
  EXPECT_EQ(all[1].serviceName, "utun3");

  LogCapture log;
  EXPECT_TRUE(NSD::orderedNetworkServices(true, false, ds).empty()) << "runtime services only join when not physical-only";
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back(),
            "warning orderedNetworkServices: no service order in Setup:/Network/Global/IPv4 and no runtime DNS services");
}

TEST(NetworkServicesDiscovery, PhysicalOnlyLeavesOutTunnelsBluetoothAndOthers) {
  FakeStore f;
  f.order({"A", "BT", "TUN", "LO", "WIFI"})
      .service("A", "eth0", Kind::ethernet, true, {"198.18.0.53"})
      .service("BT", "bnep0", Kind::bluetoothPAN, true, {"198.18.1.53"})
      .service("TUN", "tun0", std::nullopt, true, {"198.18.2.53"})
      .service("LO", "lo", std::nullopt, true, {"198.18.3.53"})
      .service("WIFI", "wlan0", Kind::wifi, true, {"198.18.4.53"});
  f.loopback = {"lo"};
  const auto ds = f.source();
  EXPECT_EQ(ids(NSD::orderedNetworkServices(true, false, ds)), (Strings{"A", "WIFI"}));
  const auto all = NSD::orderedNetworkServices(false, false, ds);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2].interfaceKind, Kind::likelyTunnel);
  EXPECT_EQ(all[3].interfaceKind, Kind::other) << "loopback falls back to other";
}

TEST(NetworkServicesDiscovery, DNSPrecedenceAndActivity) {
  FakeStore f;
  f.order({"NODNS", "INACTIVE", "CONFIGURED", "RUNTIME"})
      .service("NODNS", "eth0", Kind::ethernet, true)
      .service("INACTIVE", "eth1", Kind::ethernet, false, {}, {"198.18.9.53"})
      .service("CONFIGURED", "eth2", Kind::ethernet, true, {}, {"198.18.2.53"})
      .service("RUNTIME", "eth3", Kind::ethernet, true, {"198.18.3.53"}, {"198.18.33.53"});
  const auto ds = f.source();
  LogCapture log;
  const auto services = NSD::orderedNetworkServices(true, false, ds);
  EXPECT_EQ(ids(services), (Strings{"CONFIGURED", "RUNTIME"}));
  EXPECT_EQ(services[0].servers, (Strings{"198.18.2.53"}));
  EXPECT_EQ(services[1].servers, (Strings{"198.18.3.53"}));
  EXPECT_EQ(log.lines(), (Strings{"warning effectiveDNSServers: no servers for NODNS"}))
      << "the inactive service is silent";
  EXPECT_EQ(NSD::orderedPhysicalInterfaceNames(ds), (Strings{"eth0", "eth2", "eth3"}))
      << "active physical services, DNS or not";

  // Values of another type count as absent.
  f.values["State:/Network/Service/RUNTIME/DNS"]["ServerAddresses"] = std::string("198.18.3.53");
  EXPECT_EQ(NSD::effectiveDNSServers("RUNTIME", f.source().copyValue), (Strings{"198.18.33.53"}));
}

TEST(NetworkServicesDiscovery, PrimaryPromotion) {
  FakeStore f;
  f.order({"A", "B", "C"})
      .service("A", "eth0", Kind::ethernet, true, {"a"})
      .service("B", "eth1", Kind::ethernet, true, {"b"})
      .service("C", "eth2", Kind::ethernet, true, {"c"});
  f.primary("IPv4", "NOT-LISTED");
  EXPECT_EQ(ids(NSD::orderedNetworkServices(true, true, f.source())), (Strings{"A", "B", "C"}));
  f.primary("IPv4", "C").primary("IPv6", "C");
  EXPECT_EQ(ids(NSD::orderedNetworkServices(true, true, f.source())), (Strings{"C", "A", "B"}));
  f.primary("IPv6", "B");
  EXPECT_EQ(ids(NSD::orderedNetworkServices(true, true, f.source())), (Strings{"C", "B", "A"}));
  EXPECT_EQ(ids(NSD::orderedNetworkServices(true, false, f.source())), (Strings{"C", "A", "B"}));
  EXPECT_EQ(NSD::orderedPhysicalInterfaceNames(f.source()), (Strings{"eth2", "eth0", "eth1"}))
      << "only the IPv4 primary is promoted";
}

TEST(NetworkServicesDiscovery, BSDNamePrecedence) {
  FakeStore f;
  f.order({"S1", "S2", "S3", "S4"});
  f.values["Setup:/Network/Service/S1/Interface"]["DeviceName"] = std::string("eth0");
  f.values["State:/Network/Service/S1/IPv4"]["InterfaceName"] = std::string("wrong");
  f.values["State:/Network/Service/S2/IPv4"]["InterfaceName"] = std::string("eth1");
  f.values["State:/Network/Service/S3/IPv6"]["InterfaceName"] = std::string("eth2");
  f.values["State:/Network/Service/S4/IPv4"]["Other"] = std::string("x");  // no name: left out
  for (auto n : {"eth0", "eth1", "eth2"}) f.facts[n] = {Kind::ethernet, std::nullopt};
  f.values["Setup:/Network/Service/S1"]["UserDefinedName"] = std::string("Office LAN");
  EXPECT_EQ(NSD::orderedPhysicalInterfaceNames(f.source()), (Strings{"eth0", "eth1", "eth2"}));
  for (auto s : {"S1", "S2", "S3"}) f.values[std::string("State:/Network/Service/") + s + "/DNS"]["ServerAddresses"] = Strings{"d"};
  const auto services = NSD::orderedNetworkServices(true, false, f.source());
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0].serviceName, "Office LAN");
  EXPECT_EQ(services[1].serviceName, "eth1");
}

TEST(NetworkServicesDiscovery, DNSListKeepsFirstOccurrences) {
  std::vector<NSD::ServiceInfo> services{{"1", "x", "en0", Kind::wifi, {"a", "b"}},
                                         {"2", "y", "en1", Kind::ethernet, {"b", "c"}}};
  EXPECT_EQ(NSD::orderedDNSList(services), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(NSD::orderedDNSList(std::vector<NSD::ServiceInfo>{}).empty());
}

TEST(NetworkServicesDiscovery, UnderlayIsWiFiWhenTheFirstActivePhysicalServiceIs) {
  FakeStore f;
  f.order({"TUN", "OFF", "WIFI", "LAN"})
      .service("TUN", "tun0", std::nullopt, true)
      .service("OFF", "eth9", Kind::ethernet, false)
      .service("WIFI", "wlan0", Kind::wifi, true)
      .service("LAN", "eth0", Kind::ethernet, true);
  EXPECT_TRUE(NSD::activePhysicalUnderlayIsWiFi(f.source()));
  f.primary("IPv6", "LAN");
  EXPECT_FALSE(NSD::activePhysicalUnderlayIsWiFi(f.source())) << "the IPv6 primary is promoted too";
  FakeStore none;
  none.service("WIFI", "wlan0", Kind::wifi, true);
  EXPECT_FALSE(NSD::activePhysicalUnderlayIsWiFi(none.source())) << "no service order";
}
