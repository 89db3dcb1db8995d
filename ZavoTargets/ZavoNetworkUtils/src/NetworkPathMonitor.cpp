#include "ZavoNetworkUtils/NetworkPathMonitor.hpp"

#include "Log.hpp"
#include "ZavoNetworkUtils/IPAddressUtils.hpp"

#include <zavo/sysconfig/dynamic_store.hpp>

#include <net/if.h>
#include <ifaddrs.h>

#include <vector>

namespace zavo {

using sysconfig::InterfaceType;
using sysconfig::Path;
using Type = NetworkPathMonitor::NetworkInterfaceType;

std::string_view toString(Type type) {
  switch (type) {
    case Type::none: return "none";
    case Type::wifi: return "wifi";
    case Type::ethernet: return "ethernet";
    case Type::cellular: return "cellular";
    case Type::other: return "other";
  }
  return "other";
}

std::string NetworkPathMonitor::NetworkConnectionInfo::description() const {
  return "Interface: " + interfaceName.value_or("Unknown") + ", IP: " + ipAddressString.value_or("NoIP") +
         ", DNS: " + dnsServerName.value_or("NoDNSServer");
}

namespace {

Type mapType(InterfaceType t) {
  switch (t) {
    case InterfaceType::wifi: return Type::wifi;
    case InterfaceType::wiredEthernet: return Type::ethernet;
    case InterfaceType::cellular: return Type::cellular;
    case InterfaceType::loopback: return Type::none;
    case InterfaceType::other: return Type::other;
  }
  return Type::other;
}

}  // namespace

NetworkPathMonitor::NetworkPathMonitor(Executor mainQueue) : mainQueue_(std::move(mainQueue)) {}

NetworkPathMonitor::~NetworkPathMonitor() {
  NetworkPathMonitor::stop();
  std::lock_guard lock(mutex_);
  *self_ = nullptr;
}

Type NetworkPathMonitor::activeNetworkInterface() const {
  std::lock_guard lock(mutex_);
  return active_;
}

NetworkPathMonitor::Cancellable NetworkPathMonitor::subscribeActiveNetworkInterface(
    std::function<void(Type)> receive) {
  Type current;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextSubscriber_++;
    activeSubscribers_[id] = receive;
    current = active_;
  }
  receive(current);
  std::weak_ptr<NetworkPathMonitor*> weak = self_;
  return Cancellable([weak, id] {
    if (auto s = weak.lock(); s && *s) {
      std::lock_guard lock((*s)->mutex_);
      (*s)->activeSubscribers_.erase(id);
    }
  });
}

NetworkPathMonitor::Cancellable NetworkPathMonitor::subscribePathUpdated(std::function<void()> receive) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextSubscriber_++;
    pathSubscribers_[id] = std::move(receive);
  }
  std::weak_ptr<NetworkPathMonitor*> weak = self_;
  return Cancellable([weak, id] {
    if (auto s = weak.lock(); s && *s) {
      std::lock_guard lock((*s)->mutex_);
      (*s)->pathSubscribers_.erase(id);
    }
  });
}

void NetworkPathMonitor::setActiveNetworkInterface(Type value) {
  std::vector<std::function<void(Type)>> receivers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, r] : activeSubscribers_) receivers.push_back(r);
  }
  for (auto& r : receivers) r(value);
  std::lock_guard lock(mutex_);
  active_ = value;
}

void NetworkPathMonitor::start() {
  ZV_INFO("[MNG NW] interface: start 'NetworkPathMonitor'");
  startMonitoring();
}

std::shared_ptr<sysconfig::PathMonitor> NetworkPathMonitor::currentMonitor() const {
  std::lock_guard lock(monitorMutex_);
  return pathMonitor_;
}

void NetworkPathMonitor::startMonitoring() {
  // A second start replaces the earlier platform monitor, which is cancelled
  // so that it delivers nothing more.
  auto monitor = std::make_shared<sysconfig::PathMonitor>();
  std::shared_ptr<sysconfig::PathMonitor> previous;
  {
    std::lock_guard lock(monitorMutex_);
    previous = std::exchange(pathMonitor_, monitor);
  }
  if (previous) previous->cancel();
  handlePathUpdate(monitor->currentPath());
  std::weak_ptr<NetworkPathMonitor> weak = weak_from_this();
  Executor queue = mainQueue_;
  try {
    monitor->start(
        [weak, queue](const Path& path) {
          queue([weak, path] {
            if (auto self = weak.lock()) self->handlePathUpdate(path);
          });
        },
        "NetworkPathMonitor");
  } catch (const std::exception& e) {
    ZV_ERROR("[MNG NW] interface: cannot follow the network path: {}", e.what());
  }
}

void NetworkPathMonitor::stop() {
  ZV_INFO("[MNG NW] interface: stop 'NetworkPathMonitor'");
  std::shared_ptr<sysconfig::PathMonitor> monitor;
  {
    std::lock_guard lock(monitorMutex_);
    monitor = std::exchange(pathMonitor_, nullptr);
  }
  if (monitor) monitor->cancel();
}

bool NetworkPathMonitor::isMonitoring() const { return currentMonitor() != nullptr; }

void NetworkPathMonitor::handlePathUpdate(const Path& path) {
  ZV_VERBOSE("[MNG NW] interface: Network Path update - Status: {}", sysconfig::toString(path.status));
  if (path.status == Path::Status::satisfied) {
    const Type type = getPrimaryInterface(path);
    if (type != activeNetworkInterface()) {
      ZV_VERBOSE("[MNG NW] interface: Primary interface is now {}", toString(type));
      setActiveNetworkInterface(type);
    }
  } else {
    ZV_VERBOSE("[MNG NW] interface: No network connection available");
    // Assigned on every such path: subscribers see each one.
    setActiveNetworkInterface(Type::none);
  }
  std::vector<std::function<void()>> receivers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, r] : pathSubscribers_) receivers.push_back(r);
  }
  for (auto& r : receivers) r();
}

Type NetworkPathMonitor::getPrimaryInterface(const Path& path) {
  const auto& interfaces = path.availableInterfaces;
  if (interfaces.empty()) {
    ZV_VERBOSE("[MNG NW] interface: No interfaces exist");
    return Type::none;
  }
  for (const auto& i : interfaces) {
    if (i.type == InterfaceType::loopback) continue;
    if (path.usesInterfaceType(i.type)) {
      ZV_VERBOSE("[MNG NW] interface: Found Main interface: {} ({})", i.name, sysconfig::toString(i.type));
      return mapType(i.type);
    }
  }
  const auto& first = interfaces.front();
  ZV_VERBOSE("[MNG NW] interface: Fallback to first available interface: {} ({})", first.name,
             sysconfig::toString(first.type));
  return mapType(first.type);
}

std::optional<NetworkPathMonitor::NetworkConnectionInfo> NetworkPathMonitor::getCurrentInterfaceInfo() {
  const auto monitor = currentMonitor();
  if (!monitor) return std::nullopt;
  const Path path = monitor->currentPath();
  if (path.status != Path::Status::satisfied) return std::nullopt;
  const sysconfig::PathInterface* chosen = nullptr;
  for (const auto& i : path.availableInterfaces)
    if (path.usesInterfaceType(i.type)) {
      chosen = &i;
      break;
    }
  if (!chosen) return std::nullopt;

  std::optional<std::pair<std::string, std::uint32_t>> address;
  try {
    IPAddressUtils::forEachInterfaceAddress([&](const ifaddrs& e) {
      if (!e.ifa_name || chosen->name != e.ifa_name) return true;
      if (!(e.ifa_flags & IFF_UP) || (e.ifa_flags & IFF_LOOPBACK)) return true;
      if (!e.ifa_addr || e.ifa_addr->sa_family != AF_INET) return true;
      auto text = IPAddressUtils::numericHost(e.ifa_addr);
      if (!text) return true;
      address = {*text, reinterpret_cast<const sockaddr_in*>(e.ifa_addr)->sin_addr.s_addr};
      return false;
    });
  } catch (const InterfaceAddressEnumerationError&) {
    return std::nullopt;
  }
  if (!address) return std::nullopt;
  NetworkConnectionInfo info;
  info.interfaceName = chosen->name;
  info.ipAddressString = address->first;
  info.ipAddressUInt32 = address->second;
  info.dnsServerName = getDNS();
  return info;
}

std::optional<std::string> NetworkPathMonitor::getDNS() {
  if (auto store = sysconfig::DynamicStore::create("DNSDetect")) {
    if (auto value = store->copyValue(
            sysconfig::keyCreateNetworkGlobalEntity(sysconfig::kSCDynamicStoreDomainState, sysconfig::kSCEntNetDNS))) {
      if (auto servers = sysconfig::stringArrayValue(*value, "ServerAddresses"); servers && !servers->empty())
        return servers->front();
    }
  }
  ZV_VERBOSE("[MNG NW] interface: DNS server Not Found in System Configuration");
  return std::nullopt;
}

}  // namespace zavo
