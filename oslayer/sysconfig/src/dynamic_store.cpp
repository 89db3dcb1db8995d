#include "zavo/sysconfig/dynamic_store.hpp"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace zavo::sysconfig {

std::string keyCreateNetworkGlobalEntity(std::string_view domain, std::string_view entity) {
  std::string k(domain);
  k += "/Network/Global/";
  k += entity;
  return k;
}

std::string keyCreateNetworkServiceEntity(std::string_view domain, std::string_view serviceID,
                                          std::string_view entity) {
  std::string k(domain);
  k += "/Network/Service/";
  k += serviceID;
  if (!entity.empty()) {
    k += "/";
    k += entity;
  }
  return k;
}

std::optional<std::string> stringValue(const Dictionary& d, std::string_view field) {
  auto it = d.find(field);
  if (it == d.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<std::vector<std::string>> stringArrayValue(const Dictionary& d, std::string_view field) {
  auto it = d.find(field);
  if (it == d.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::vector<std::string>>(&it->second)) return *v;
  return std::nullopt;
}

namespace {

std::string interfaceTypeFor(LinkKind kind) {
  switch (kind) {
    case LinkKind::ethernet: return std::string(kSCNetworkInterfaceTypeEthernet);
    case LinkKind::wifi: return std::string(kSCNetworkInterfaceTypeIEEE80211);
    case LinkKind::cellular: return std::string(kSCNetworkInterfaceTypeWWAN);
    case LinkKind::bluetooth: return std::string(kSCNetworkInterfaceTypeBluetooth);
    default: return std::string(kSCNetworkInterfaceTypeOther);
  }
}

bool isServiceAddress(const Address& a) {
  if (a.family == AF_INET) return true;
  // Link-local IPv6 alone does not make IPv6 configured.
  return a.family == AF_INET6 && a.scope == RT_SCOPE_UNIVERSE && !(a.flags & IFA_F_TENTATIVE);
}

}  // namespace

std::optional<DynamicStore> DynamicStore::create(std::string_view name) {
  auto state = captureNetworkState();
  if (!state) return std::nullopt;
  std::vector<int> indexes;
  for (const auto& l : state->tables.links) indexes.push_back(l.index);
  auto dns = readDnsConfiguration(indexes);
  return fromState(std::move(*state), std::move(dns), std::string(name));
}

DynamicStore DynamicStore::fromState(NetworkState state, DnsConfiguration dns, std::string name) {
  DynamicStore s;
  s.name_ = std::move(name);
  s.state_ = std::move(state);
  const NetworkState& st = s.state_;
  const auto defaults = st.defaultRoutes();

  // Services: non-loopback, non-tunnel links, ordered by their best default metric.
  struct Candidate {
    const Link* link;
    std::uint64_t metric;
  };
  std::vector<Candidate> services;
  for (const auto& l : st.tables.links) {
    const LinkKind kind = st.kindOf(l);
    if (kind == LinkKind::loopback || kind == LinkKind::tunnel || l.name.empty()) continue;
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (const auto& r : defaults) {
      const auto ifs = r.interfaces();
      if (std::find(ifs.begin(), ifs.end(), l.index) != ifs.end()) best = std::min<std::uint64_t>(best, r.priority);
    }
    services.push_back({&l, best});
    s.interfaces_.push_back({l.name, interfaceTypeFor(kind), std::nullopt});
  }
  std::stable_sort(services.begin(), services.end(), [](const Candidate& a, const Candidate& b) {
    return std::tuple(a.metric, a.link->index) < std::tuple(b.metric, b.link->index);
  });

  std::vector<std::string> order;
  for (const auto& c : services) {
    const Link& l = *c.link;
    order.push_back(l.name);
    Dictionary iface;
    iface[std::string(kSCPropNetInterfaceDeviceName)] = l.name;
    iface[std::string(kSCPropNetInterfaceType)] = interfaceTypeFor(st.kindOf(l));
    s.values_[keyCreateNetworkServiceEntity(kSCDynamicStoreDomainSetup, l.name, kSCCompInterface)] = iface;

    bool active = false;
    if (NetworkState::isUsable(l)) {
      for (const auto& [family, entity] : {std::pair{AF_INET, kSCEntNetIPv4}, std::pair{AF_INET6, kSCEntNetIPv6}}) {
        std::vector<std::string> addresses;
        for (const auto& a : st.tables.addresses)
          if (a.index == l.index && a.family == family && isServiceAddress(a)) addresses.push_back(addressText(a.address));
        if (addresses.empty()) continue;
        Dictionary d;
        d[std::string(kSCPropInterfaceName)] = l.name;
        d[std::string(kSCPropNetIPAddresses)] = addresses;
        for (const auto& r : defaults) {
          const auto ifs = r.interfaces();
          if (r.family == family && !r.gateway.empty() && std::find(ifs.begin(), ifs.end(), l.index) != ifs.end()) {
            d[std::string(kSCPropNetRouter)] = addressText(r.gateway);
            break;
          }
        }
        s.values_[keyCreateNetworkServiceEntity(kSCDynamicStoreDomainState, l.name, entity)] = d;
        active = true;
      }
    }
    std::vector<std::string> servers;
    if (dns.resolvedRunning) {
      if (auto it = dns.linkServers.find(l.index); it != dns.linkServers.end()) servers = it->second;
    } else if (active) {
      servers = dns.globalServers;
    }
    if (!servers.empty())
      s.values_[keyCreateNetworkServiceEntity(kSCDynamicStoreDomainState, l.name, kSCEntNetDNS)] =
          Dictionary{{std::string(kSCPropNetDNSServerAddresses), servers}};
  }
  s.values_[keyCreateNetworkGlobalEntity(kSCDynamicStoreDomainSetup, kSCEntNetIPv4)] =
      Dictionary{{std::string(kSCPropNetServiceOrder), order}};

  // Tunnels with their own DNS in resolved: runtime-only services.
  if (dns.resolvedRunning) {
    for (const auto& l : st.tables.links) {
      if (st.kindOf(l) != LinkKind::tunnel || l.name.empty()) continue;
      if (auto it = dns.linkServers.find(l.index); it != dns.linkServers.end())
        s.values_[keyCreateNetworkServiceEntity(kSCDynamicStoreDomainState, l.name, kSCEntNetDNS)] =
            Dictionary{{std::string(kSCPropNetDNSServerAddresses), it->second}};
    }
  }

  // Primary service per family: the best usable default route of any link.
  for (const auto& [family, entity] : {std::pair{AF_INET, kSCEntNetIPv4}, std::pair{AF_INET6, kSCEntNetIPv6}}) {
    for (const auto& r : defaults) {
      if (r.family != family) continue;
      const Link* l = nullptr;
      for (int i : r.interfaces())
        if (const Link* c = st.linkByIndex(i); c && NetworkState::isUsable(*c) && !c->name.empty()) {
          l = c;
          break;
        }
      if (!l) continue;
      Dictionary d;
      d[std::string(kSCDynamicStorePropNetPrimaryService)] = l->name;
      d[std::string(kSCDynamicStorePropNetPrimaryInterface)] = l->name;
      if (!r.gateway.empty()) d[std::string(kSCPropNetRouter)] = addressText(r.gateway);
      s.values_[keyCreateNetworkGlobalEntity(kSCDynamicStoreDomainState, entity)] = d;
      break;
    }
  }

  if (!dns.globalServers.empty())
    s.values_[keyCreateNetworkGlobalEntity(kSCDynamicStoreDomainState, kSCEntNetDNS)] =
        Dictionary{{std::string(kSCPropNetDNSServerAddresses), dns.globalServers}};
  return s;
}

std::optional<Dictionary> DynamicStore::copyValue(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DynamicStore::copyKeyList(const std::regex& pattern) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_)
    if (std::regex_match(k, pattern)) out.push_back(k);
  return out;
}

}  // namespace zavo::sysconfig
