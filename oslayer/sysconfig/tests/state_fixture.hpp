#pragma once
// Hand-made kernel tables for tests of what is computed from them.
#include "zavo/sysconfig/network_state.hpp"

#include <net/if.h>
#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/rtnetlink.h>

#include <string>

namespace zavo::sysconfig::testsupport {

inline std::vector<std::uint8_t> ip(const std::string& text) {
  std::vector<std::uint8_t> b(text.find(':') == std::string::npos ? 4 : 16);
  inet_pton(b.size() == 4 ? AF_INET : AF_INET6, text.c_str(), b.data());
  return b;
}

struct TablesBuilder {
  NetworkTables t;
  TablesBuilder& link(int index, std::string name, std::uint16_t type = ARPHRD_ETHER,
                      std::uint32_t flags = IFF_UP | IFF_RUNNING, std::string kind = "") {
    Link l;
    l.index = index;
    l.name = std::move(name);
    l.type = type;
    l.flags = flags;
    l.kind = std::move(kind);
    t.links.push_back(l);
    return *this;
  }
  TablesBuilder& address(int index, const std::string& text, int prefix, std::uint8_t scope = RT_SCOPE_UNIVERSE) {
    Address a;
    a.index = index;
    a.address = ip(text);
    a.family = a.address.size() == 4 ? AF_INET : AF_INET6;
    a.prefixLength = static_cast<std::uint8_t>(prefix);
    a.scope = scope;
    t.addresses.push_back(a);
    return *this;
  }
  TablesBuilder& defaultRoute(int index, const std::string& gateway, std::uint32_t metric) {
    Route r;
    r.gateway = ip(gateway);
    r.family = r.gateway.size() == 4 ? AF_INET : AF_INET6;
    r.table = RT_TABLE_MAIN;
    r.type = RTN_UNICAST;
    r.outputInterface = index;
    r.priority = metric;
    t.routes.push_back(r);
    return *this;
  }
  TablesBuilder& route(int index, const std::string& dst, int prefix) {
    Route r;
    r.destination = ip(dst);
    r.family = r.destination.size() == 4 ? AF_INET : AF_INET6;
    r.dstLength = static_cast<std::uint8_t>(prefix);
    r.table = RT_TABLE_MAIN;
    r.type = RTN_UNICAST;
    r.outputInterface = index;
    t.routes.push_back(r);
    return *this;
  }
  NetworkState state(const std::filesystem::path& sysfs = "/nonexistent") const { return makeNetworkState(t, sysfs); }
};

// The usual machine: lo, a wired and a wireless uplink and our tunnel.
inline TablesBuilder typicalTables() {
  TablesBuilder b;
  b.link(1, "lo", ARPHRD_LOOPBACK, IFF_UP | IFF_RUNNING | IFF_LOOPBACK)
      .link(2, "eth0")
      .link(3, "wlan0")
      .link(9, "utun4", ARPHRD_NONE, IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, "tun")
      .address(1, "127.0.0.1", 8, RT_SCOPE_HOST)
      .address(2, "198.18.1.10", 24)
      .address(3, "198.18.2.10", 24)
      .address(9, "100.64.0.2", 32)
      .defaultRoute(3, "198.18.2.1", 600)
      .defaultRoute(2, "198.18.1.1", 100)
      .route(9, "0.0.0.0", 1)
      .route(9, "128.0.0.0", 1);
  return b;
}

}  // namespace zavo::sysconfig::testsupport
