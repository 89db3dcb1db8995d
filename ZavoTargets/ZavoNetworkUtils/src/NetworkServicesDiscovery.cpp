#include "ZavoNetworkUtils/NetworkServicesDiscovery.hpp"

#include "Log.hpp"
#include "ZavoNetworkUtils/IPAddressUtils.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>

namespace zavo {

namespace sc = sysconfig;
using Kind = NetworkServicesDiscovery::InterfaceKind;

namespace {

constexpr std::string_view kStoreName = "com.zavonetworks.NetworkServicesDiscovery";

std::string setupKey(const std::string& id, std::string_view entity = {}) {
  return sc::keyCreateNetworkServiceEntity(sc::kSCDynamicStoreDomainSetup, id, entity);
}
std::string stateKey(const std::string& id, std::string_view entity = {}) {
  return sc::keyCreateNetworkServiceEntity(sc::kSCDynamicStoreDomainState, id, entity);
}

std::optional<std::string> field(const NetworkServicesDiscovery::CopyValue& copy, const std::string& key,
                                 std::string_view name) {
  auto d = copy(key);
  if (!d) return std::nullopt;
  return sc::stringValue(*d, name);
}

std::optional<std::vector<std::string>> arrayField(const NetworkServicesDiscovery::CopyValue& copy,
                                                   const std::string& key, std::string_view name) {
  auto d = copy(key);
  if (!d) return std::nullopt;
  return sc::stringArrayValue(*d, name);
}

// Algorithm 1.
std::optional<std::vector<std::string>> serviceOrder(const NetworkServicesDiscovery::DataSource& ds) {
  return arrayField(ds.copyValue, sc::keyCreateNetworkGlobalEntity(sc::kSCDynamicStoreDomainSetup, sc::kSCEntNetIPv4),
                    sc::kSCPropNetServiceOrder);
}

// Algorithm 2.
std::vector<std::string> promotePrimary(const std::vector<std::string>& ids, bool useIPv6Primary,
                                        const NetworkServicesDiscovery::DataSource& ds) {
  std::vector<std::string_view> entities{sc::kSCEntNetIPv4};
  if (useIPv6Primary) entities.push_back(sc::kSCEntNetIPv6);
  std::vector<std::string> collected;
  for (auto entity : entities) {
    auto primary = field(ds.copyValue, sc::keyCreateNetworkGlobalEntity(sc::kSCDynamicStoreDomainState, entity),
                         sc::kSCDynamicStorePropNetPrimaryService);
    if (primary && std::find(collected.begin(), collected.end(), *primary) == collected.end())
      collected.push_back(*primary);
  }
  std::vector<std::string> promoted;
  for (const auto& c : collected)
    if (std::find(ids.begin(), ids.end(), c) != ids.end()) promoted.push_back(c);
  if (promoted.empty()) return ids;
  std::vector<std::string> out = promoted;
  for (const auto& id : ids)
    if (std::find(promoted.begin(), promoted.end(), id) == promoted.end()) out.push_back(id);
  return out;
}

// Algorithm 4.1.
std::optional<std::string> bsdName(const std::string& id, const NetworkServicesDiscovery::DataSource& ds) {
  if (auto n = field(ds.copyValue, setupKey(id, sc::kSCCompInterface), sc::kSCPropNetInterfaceDeviceName)) return n;
  if (auto n = field(ds.copyValue, stateKey(id, sc::kSCEntNetIPv4), sc::kSCPropInterfaceName)) return n;
  return field(ds.copyValue, stateKey(id, sc::kSCEntNetIPv6), sc::kSCPropInterfaceName);
}

// Algorithm 4.4.
bool isActive(const std::string& id, const NetworkServicesDiscovery::CopyValue& copy) {
  return copy(stateKey(id, sc::kSCEntNetIPv4)).has_value() || copy(stateKey(id, sc::kSCEntNetIPv6)).has_value();
}

struct ResolvedService {
  std::string id;
  std::optional<std::string> serviceName;
  std::string bsdName;
  NetworkServicesDiscovery::InterfaceFacts facts;
};

// Algorithm 4.
std::vector<ResolvedService> resolve(const std::vector<std::string>& ids,
                                     const NetworkServicesDiscovery::DataSource& ds) {
  std::vector<ResolvedService> out;
  for (const auto& id : ids) {
    auto name = bsdName(id, ds);
    if (!name) continue;
    ResolvedService r;
    r.id = id;
    r.bsdName = *name;
    r.serviceName = field(ds.copyValue, setupKey(id), sc::kSCPropUserDefinedName);
    if (auto facts = ds.interfaceFacts(*name)) {
      r.facts = *facts;
    } else {
      r.facts.kind = ds.isLoopbackInterface(*name) ? Kind::other : Kind::likelyTunnel;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Algorithm 8: the key pattern and template, built once.
struct RuntimeDNSKeys {
  std::regex pattern;
  std::vector<std::string> templateParts;
  std::size_t placeholder = 0;
};

std::vector<std::string> splitNonEmpty(const std::string& key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : key) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

const RuntimeDNSKeys& runtimeDNSKeys() {
  static const RuntimeDNSKeys keys = [] {
    RuntimeDNSKeys k;
    // The key text is literal apart from the identifier part.
    k.pattern = std::regex(std::string("State:/Network/Service/") + std::string(sc::kSCCompAnyRegex) + "/DNS");
    constexpr std::string_view placeholder = "__PLACEHOLDER__";
    k.templateParts = splitNonEmpty(stateKey(std::string(placeholder), sc::kSCEntNetDNS));
    k.placeholder = static_cast<std::size_t>(
        std::find(k.templateParts.begin(), k.templateParts.end(), placeholder) - k.templateParts.begin());
    return k;
  }();
  return keys;
}

std::vector<std::string> runtimeDNSServiceIDs(const sc::DynamicStore& store) {
  const auto& k = runtimeDNSKeys();
  std::vector<std::string> ids;
  for (const auto& key : store.copyKeyList(k.pattern)) {
    const auto parts = splitNonEmpty(key);
    if (parts.size() != k.templateParts.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (i != k.placeholder && parts[i] != k.templateParts[i]) same = false;
    if (same) ids.push_back(parts[k.placeholder]);
  }
  return ids;
}

std::set<std::string> loopbackNames() {
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (const ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_name && (i->ifa_flags & IFF_LOOPBACK)) names.insert(i->ifa_name);
  freeifaddrs(list);
  return names;
}

}  // namespace

std::string_view NetworkServicesDiscovery::rawValue(Kind kind) {
  switch (kind) {
    case Kind::wifi: return "wifi";
    case Kind::ethernet: return "ethernet";
    case Kind::cellular: return "cellular";
    case Kind::bluetoothPAN: return "bluetoothPAN";
    case Kind::likelyTunnel: return "likelyTunnel";
    case Kind::other: return "other";
  }
  return "other";
}

std::optional<Kind> NetworkServicesDiscovery::interfaceKind(std::string_view raw) {
  for (Kind k : {Kind::wifi, Kind::ethernet, Kind::cellular, Kind::bluetoothPAN, Kind::likelyTunnel, Kind::other})
    if (rawValue(k) == raw) return k;
  return std::nullopt;
}

std::optional<Kind> NetworkServicesDiscovery::interfaceKindFromInterfaceType(std::optional<std::string_view> type) {
  if (!type) return std::nullopt;
  if (*type == sc::kSCNetworkInterfaceTypeIEEE80211) return Kind::wifi;
  if (*type == sc::kSCNetworkInterfaceTypeWWAN) return Kind::cellular;
  if (*type == sc::kSCNetworkInterfaceTypeBluetooth) return Kind::bluetoothPAN;
  if (*type == sc::kSCNetworkInterfaceTypeEthernet) return Kind::ethernet;
  return Kind::other;
}

bool NetworkServicesDiscovery::isPhysical(Kind kind) {
  return kind == Kind::wifi || kind == Kind::ethernet || kind == Kind::cellular;
}

std::string NetworkServicesDiscovery::ServiceInfo::description() const {
  std::string s = serviceName + " (" + bsdName + ", " + std::string(rawValue(interfaceKind)) + ") \u2192 ";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i) s += ", ";
    s += servers[i];
  }
  return s;
}

std::string NetworkServicesDiscovery::displayName(const std::optional<std::string>& serviceName,
                                                  const std::optional<std::string>& interfaceLocalizedName,
                                                  const std::string& fallback) {
  if (serviceName) return *serviceName;
  if (interfaceLocalizedName) return *interfaceLocalizedName;
  return fallback;
}

std::vector<std::string> NetworkServicesDiscovery::effectiveDNSServers(const std::string& serviceID,
                                                                      const CopyValue& copyValue) {
  if (auto runtime = arrayField(copyValue, stateKey(serviceID, sc::kSCEntNetDNS), sc::kSCPropNetDNSServerAddresses);
      runtime && !runtime->empty())
    return *runtime;
  if (!isActive(serviceID, copyValue)) return {};
  if (auto configured = arrayField(copyValue, setupKey(serviceID, sc::kSCEntNetDNS), sc::kSCPropNetDNSServerAddresses);
      configured && !configured->empty())
    return *configured;
  ZV_WARN("effectiveDNSServers: no servers for {}", serviceID);
  return {};
}

std::optional<NetworkServicesDiscovery::DataSource> NetworkServicesDiscovery::liveDataSource() {
  auto created = sc::DynamicStore::create(kStoreName);
  if (!created) return std::nullopt;
  auto store = std::make_shared<const sc::DynamicStore>(std::move(*created));
  // Later interfaces of the same name replace earlier ones.
  auto interfaces = std::make_shared<std::map<std::string, sc::NetworkInterface>>();
  for (const auto& i : store->interfaces()) (*interfaces)[i.bsdName] = i;
  auto loopback = std::make_shared<const std::set<std::string>>(loopbackNames());

  DataSource ds;
  ds.copyValue = [store](const std::string& key) { return store->copyValue(key); };
  ds.interfaceFacts = [interfaces](const std::string& name) -> std::optional<InterfaceFacts> {
    auto it = interfaces->find(name);
    if (it == interfaces->end()) return std::nullopt;
    auto kind = interfaceKindFromInterfaceType(it->second.type);
    if (!kind) return std::nullopt;
    return InterfaceFacts{*kind, it->second.localizedName};
  };
  ds.isLoopbackInterface = [loopback](const std::string& name) { return loopback->count(name) > 0; };
  ds.runtimeDNSServiceIDs = [store] { return runtimeDNSServiceIDs(*store); };
  return ds;
}

std::vector<NetworkServicesDiscovery::ServiceInfo> NetworkServicesDiscovery::orderedNetworkServices(
    bool physicalOnly, bool useIPv6Primary) {
  auto ds = liveDataSource();
  if (!ds) {
    ZV_ERROR("orderedNetworkServices: SCDynamicStoreCreate failed \u2014 cannot read network state");
    return {};
  }
  return orderedNetworkServices(physicalOnly, useIPv6Primary, *ds);
}

std::vector<NetworkServicesDiscovery::ServiceInfo> NetworkServicesDiscovery::orderedNetworkServices(
    bool physicalOnly, bool useIPv6Primary, const DataSource& ds) {
  std::vector<std::string> ids = serviceOrder(ds).value_or(std::vector<std::string>{});
  if (!physicalOnly)
    for (const auto& id : ds.runtimeDNSServiceIDs())
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (ids.empty()) {
    ZV_WARN("orderedNetworkServices: no service order in Setup:/Network/Global/IPv4 and no runtime DNS services");
    return {};
  }
  ids = promotePrimary(ids, useIPv6Primary, ds);
  std::vector<ServiceInfo> out;
  for (const auto& r : resolve(ids, ds)) {
    if (physicalOnly && !isPhysical(r.facts.kind)) continue;
    auto servers = effectiveDNSServers(r.id, ds.copyValue);
    if (servers.empty()) continue;
    out.push_back(ServiceInfo{r.id, displayName(r.serviceName, r.facts.localizedName, r.bsdName), r.bsdName,
                              r.facts.kind, std::move(servers)});
  }
  return out;
}

std::vector<std::string> NetworkServicesDiscovery::orderedDNSList(
    const std::optional<std::vector<ServiceInfo>>& fromServices) {
  const auto services = fromServices ? *fromServices : orderedNetworkServices(true, false);
  std::vector<std::string> out;
  for (const auto& s : services)
    for (const auto& server : s.servers)
      if (std::find(out.begin(), out.end(), server) == out.end()) out.push_back(server);
  return out;
}

std::vector<std::string> NetworkServicesDiscovery::orderedPhysicalInterfaceNames() {
  auto ds = liveDataSource();
  if (!ds) {
    ZV_ERROR("orderedPhysicalInterfaceNames: SCDynamicStoreCreate failed \u2014 cannot read network state");
    return {};
  }
  return orderedPhysicalInterfaceNames(*ds);
}

std::vector<std::string> NetworkServicesDiscovery::orderedPhysicalInterfaceNames(const DataSource& ds) {
  auto order = serviceOrder(ds);
  if (!order || order->empty()) {
    ZV_WARN("orderedPhysicalInterfaceNames: no service order in Setup:/Network/Global/IPv4");
    return {};
  }
  std::vector<std::string> names;
  for (const auto& r : resolve(promotePrimary(*order, false, ds), ds))
    if (isPhysical(r.facts.kind) && isActive(r.id, ds.copyValue)) names.push_back(r.bsdName);
  return names;
}

bool NetworkServicesDiscovery::activePhysicalUnderlayIsWiFi() {
  auto ds = liveDataSource();
  if (!ds) {
    ZV_ERROR("activePhysicalUnderlayIsWiFi: SCDynamicStoreCreate failed \u2014 cannot read network state");
    return false;
  }
  return activePhysicalUnderlayIsWiFi(*ds);
}

bool NetworkServicesDiscovery::activePhysicalUnderlayIsWiFi(const DataSource& ds) {
  const auto ids = promotePrimary(serviceOrder(ds).value_or(std::vector<std::string>{}), true, ds);
  for (const auto& id : ids) {
    auto name = bsdName(id, ds);
    if (!name) continue;
    auto facts = ds.interfaceFacts(*name);
    if (!facts || !isPhysical(facts->kind) || !isActive(id, ds.copyValue)) continue;
    return facts->kind == Kind::wifi;
  }
  return false;
}

std::optional<std::string> NetworkServicesDiscovery::primaryActiveInterface(bool ipv4) {
  auto store = sc::DynamicStore::create(kStoreName);
  if (!store) return std::nullopt;
  auto d = store->copyValue(sc::keyCreateNetworkGlobalEntity(sc::kSCDynamicStoreDomainState,
                                                             ipv4 ? sc::kSCEntNetIPv4 : sc::kSCEntNetIPv6));
  if (!d) return std::nullopt;
  return sc::stringValue(*d, sc::kSCDynamicStorePropNetPrimaryInterface);
}

std::optional<std::pair<std::string, std::string>>
NetworkServicesDiscovery::getFirstActivePhysicalInterfaceDNSandAdapterIP() {
  const auto services = orderedNetworkServices(true, false);
  const auto dns = orderedDNSList(services);
  if (services.empty()) return std::nullopt;
  auto address = IPAddressUtils::localIP(services.front().bsdName, AF_INET);
  if (!address || dns.empty()) return std::nullopt;
  return std::pair{dns.front(), *address};
}

}  // namespace zavo
