#include "zavo/sysconfig/network_state.hpp"

#include "zavo/paths/paths.hpp"

#include <net/if.h>
#include <arpa/inet.h>
#include <net/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <tuple>

namespace zavo::sysconfig {

namespace fs = std::filesystem;

std::string_view toString(LinkKind kind) {
  switch (kind) {
    case LinkKind::loopback: return "loopback";
    case LinkKind::ethernet: return "ethernet";
    case LinkKind::wifi: return "wifi";
    case LinkKind::cellular: return "cellular";
    case LinkKind::bluetooth: return "bluetooth";
    case LinkKind::tunnel: return "tunnel";
    case LinkKind::other: return "other";
  }
  return "other";
}

namespace {

constexpr std::uint16_t kArphrdIp6Gre = 823;  // not in every libc header

bool isTunnelKind(std::string_view kind) {
  static constexpr std::array<std::string_view, 16> kinds = {
      "tun",  "wireguard", "ipip",  "gre",    "gretap", "ip6gre", "ip6gretap", "sit",
      "ip6tnl", "vti",     "vti6",  "xfrm",   "ipoib",  "erspan", "ip6erspan", "amt"};
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

bool isTunnelHardware(std::uint16_t type) {
  switch (type) {
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArphrdIp6Gre:
      return true;
    default:
      return false;
  }
}

std::string readSmallFile(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return {};
  std::string s;
  s.resize(4096);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// DEVTYPE of the device in sysfs when the entry belongs to this link.
std::string sysfsDeviceType(const Link& link, const fs::path& netDir) {
  if (link.name.empty() || link.name.find('/') != std::string::npos || link.name == "." || link.name == "..")
    return {};
  const fs::path dir = netDir / link.name;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  const std::string ifindex = readSmallFile(dir / "ifindex");
  try {
    if (ifindex.empty() || std::stoi(ifindex) != link.index) return {};
  } catch (...) {
    return {};
  }
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return "wlan";
  const std::string uevent = readSmallFile(dir / "uevent");
  std::size_t pos = 0;
  while (pos < uevent.size()) {
    std::size_t end = uevent.find('\n', pos);
    if (end == std::string::npos) end = uevent.size();
    const std::string_view line(uevent.data() + pos, end - pos);
    if (line.substr(0, 8) == "DEVTYPE=") return std::string(line.substr(8));
    pos = end + 1;
  }
  return {};
}

}  // namespace

LinkKind classifyLink(const Link& link, const fs::path& sysfsNetDir) {
  if ((link.flags & IFF_LOOPBACK) || link.type == ARPHRD_LOOPBACK) return LinkKind::loopback;
  if (isTunnelKind(link.kind) || isTunnelHardware(link.type) || link.name.rfind("utun", 0) == 0)
    return LinkKind::tunnel;
  const std::string devtype = sysfsDeviceType(link, sysfsNetDir);
  if (devtype == "wlan") return LinkKind::wifi;
  if (devtype == "wwan") return LinkKind::cellular;
  if (devtype == "bluetooth") return LinkKind::bluetooth;
  // Wired uplinks on Linux are often bridges, bonds, VLANs or (in containers)
  // veth ends: everything with an Ethernet link layer counts as wired.
  if (link.type == ARPHRD_ETHER) return LinkKind::ethernet;
  if (link.type == ARPHRD_PPP) return LinkKind::other;
  return LinkKind::other;
}

fs::path defaultSysfsNetDir() { return paths::root() / "sys/class/net"; }

const Link* NetworkState::linkByIndex(int index) const {
  for (const auto& l : tables.links)
    if (l.index == index) return &l;
  return nullptr;
}

const Link* NetworkState::linkByName(std::string_view name) const {
  for (const auto& l : tables.links)
    if (l.name == name) return &l;
  return nullptr;
}

LinkKind NetworkState::kindOf(const Link& link) const {
  for (std::size_t i = 0; i < tables.links.size() && i < kinds.size(); ++i)
    if (&tables.links[i] == &link || tables.links[i].index == link.index) return kinds[i];
  return LinkKind::other;
}

bool NetworkState::isTunnel(std::string_view name) const {
  const Link* l = linkByName(name);
  if (!l) return name.rfind("utun", 0) == 0;
  return kindOf(*l) == LinkKind::tunnel;
}

bool NetworkState::isUsable(const Link& link) { return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING); }

std::vector<Route> NetworkState::defaultRoutes() const {
  std::vector<Route> out;
  for (const auto& r : tables.routes) {
    if (!r.isDefault() || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST) continue;
    if (r.family != AF_INET && r.family != AF_INET6) continue;
    bool usable = false;
    for (int i : r.interfaces()) {
      const Link* l = linkByIndex(i);
      if (l && isUsable(*l)) usable = true;
    }
    if (usable) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const Route& a, const Route& b) {
    const int ia = a.interfaces().empty() ? 0 : a.interfaces().front();
    const int ib = b.interfaces().empty() ? 0 : b.interfaces().front();
    return std::tuple(a.priority, a.family != AF_INET, ia) < std::tuple(b.priority, b.family != AF_INET, ib);
  });
  return out;
}

NetworkState makeNetworkState(NetworkTables tables, const fs::path& sysfsNetDir) {
  NetworkState s;
  s.tables = std::move(tables);
  s.kinds.reserve(s.tables.links.size());
  for (const auto& l : s.tables.links) s.kinds.push_back(classifyLink(l, sysfsNetDir));
  return s;
}

std::optional<NetworkState> captureNetworkState() {
  auto tables = readNetworkTables();
  if (!tables) return std::nullopt;
  return makeNetworkState(std::move(*tables), defaultSysfsNetDir());
}

std::string addressText(const std::vector<std::uint8_t>& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) {
    if (inet_ntop(AF_INET, bytes.data(), buf, sizeof buf)) return buf;
  } else if (bytes.size() == 16) {
    if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf)) return buf;
  }
  return {};
}

}  // namespace zavo::sysconfig
