#pragma once
// The network as the rest of the stand-in sees it: the kernel's tables plus
// what kind each interface is (Wi-Fi, wired, cellular, Bluetooth, tunnel).
#include "zavo/sysconfig/netlink.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::sysconfig {

enum class LinkKind { loopback, ethernet, wifi, cellular, bluetooth, tunnel, other };
std::string_view toString(LinkKind kind);

// Classifies a link. Tunnels are recognised by the link kind the kernel
// reports (tun, wireguard, ipip, gre, sit, ...), by the hardware types that
// carry no link layer, and by the name prefix "utun"; Wi-Fi, cellular and
// Bluetooth by the DEVTYPE of the device in sysfs (`sysfsNetDir`, normally
// /sys/class/net). sysfs shows the interfaces of the namespace it was mounted
// in, so its answer is only taken when its ifindex matches the link's.
LinkKind classifyLink(const Link& link, const std::filesystem::path& sysfsNetDir);

// sysfs class/net directory under the installation root (see oslayer/paths).
std::filesystem::path defaultSysfsNetDir();

struct NetworkState {
  NetworkTables tables;
  std::vector<LinkKind> kinds;  // one per tables.links entry

  const Link* linkByIndex(int index) const;
  const Link* linkByName(std::string_view name) const;
  LinkKind kindOf(const Link& link) const;
  bool isTunnel(std::string_view name) const;
  // IFF_UP and IFF_RUNNING.
  static bool isUsable(const Link& link);
  // Default routes of the main table that send through a usable link, in
  // ascending metric order (ties: IPv4 first, then lower interface index).
  std::vector<Route> defaultRoutes() const;
};

NetworkState makeNetworkState(NetworkTables tables, const std::filesystem::path& sysfsNetDir);
// Reads the kernel's tables now; nullopt when netlink cannot be read.
std::optional<NetworkState> captureNetworkState();

// Numeric text of 4 or 16 address bytes; empty for other lengths.
std::string addressText(const std::vector<std::uint8_t>& bytes);

}  // namespace zavo::sysconfig
