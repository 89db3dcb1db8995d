#pragma once
// The kernel side of the tunnel's network settings: the TUN link's MTU, its
// addresses and the tunnel's routes, applied with rtnetlink as one
// transaction. Only what differs from what is applied is sent, in one batch
// with an acknowledgement per message; on the first refusal everything the
// batch changed is undone, so the tables are as they were.
//
// Every route goes in the main table tagged with kRouteProtocol, so that the
// routes of a process that died can be found and removed.
#include "zavo/netext/network_settings.hpp"
#include "zavo/sysconfig/network_state.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zavo::netext {

// The product's own route protocol (RTPROT_*): a number no routing daemon
// uses (see /etc/iproute2/rt_protos), so `ip route show proto 90` is ours.
inline constexpr std::uint8_t kRouteProtocol = 90;
// Metrics of the tunnel's routes: excluded routes win over included ones of
// the same prefix; both lose against a connected route of the same prefix
// (metric 0).
inline constexpr std::uint32_t kExcludedRouteMetric = 1;
inline constexpr std::uint32_t kIncludedRouteMetric = 2;

// A prefix: address bytes (4 or 16, host bits cleared) and its length.
struct Prefix {
  std::uint8_t family = 0;  // AF_INET or AF_INET6
  std::vector<std::uint8_t> address;
  std::uint8_t length = 0;
  auto operator<=>(const Prefix&) const = default;
  bool contains(const Prefix& inner) const;
};

// How the physical network reaches the world: the interface of the best
// non-tunnel default route, its gateways and the prefixes it reaches on-link.
struct PhysicalPath {
  int interfaceIndex = 0;
  std::string interfaceName;
  std::vector<std::uint8_t> gateway4;  // empty when the IPv4 default is on-link or absent
  std::vector<std::uint8_t> gateway6;
  std::vector<Prefix> onLink;          // connected routes of the interface
  int mtu = 0;                         // the interface's MTU, 0 when unknown
  bool operator==(const PhysicalPath&) const = default;
};
// nullopt when no usable non-tunnel interface carries a default route. Routes
// of our own protocol never count.
std::optional<PhysicalPath> physicalPathFrom(const sysconfig::NetworkState& state);
std::optional<PhysicalPath> currentPhysicalPath();

struct AddressSpec {
  std::uint8_t family = 0;
  std::vector<std::uint8_t> address;
  std::uint8_t prefixLength = 0;
  auto operator<=>(const AddressSpec&) const = default;
};

struct RouteSpec {
  Prefix destination;
  int outputInterface = 0;
  std::vector<std::uint8_t> gateway;  // empty: on-link
  std::uint32_t metric = 0;
  auto operator<=>(const RouteSpec&) const = default;
};

// What the kernel should hold for one set of settings.
struct KernelState {
  int linkIndex = 0;
  int mtu = 0;  // 0: leave the link's MTU alone
  std::set<AddressSpec> addresses;
  std::set<RouteSpec> routes;
  bool operator==(const KernelState&) const = default;
};

// Tunnel overhead when the settings give neither an MTU nor an overhead.
inline constexpr int kDefaultTunnelOverhead = 141;

// Turns settings into the kernel state for the TUN link `tunIndex`:
//  - the IPv4 and IPv6 addresses (IPv4 with its mask, IPv6 with its prefix);
//  - included routes to the TUN, the IPv4 default route as 0.0.0.0/1 and
//    128.0.0.0/1 (IPv6: ::/1 and 8000::/1), so connected LAN routes keep
//    their longest-prefix meaning;
//  - excluded routes and a host route for the remote address the way the
//    physical path reaches them: on-link when a connected route of the
//    physical interface covers them, else via its gateway. Without a
//    physical path they wait (left out). `skipRemoteHostRoute` is the
//    placeholder remote address the provider uses without a real server;
//  - the MTU: `mtu`, else the physical MTU (1500 when unknown) minus the
//    overhead.
// Throws std::invalid_argument naming the bad field (an address that is not
// numeric, a mask that is not contiguous, a prefix length out of range).
KernelState kernelStateFor(const NEPacketTunnelNetworkSettings& settings, int tunIndex,
                           const std::optional<PhysicalPath>& path,
                           const std::string& skipRemoteHostRoute = "192.168.43.27");

// Parses "a.b.c.d" with a dotted mask into a prefix; nullopt when either is
// malformed or the mask is not contiguous.
std::optional<Prefix> ipv4Prefix(const std::string& address, const std::string& mask);
std::optional<Prefix> ipv6Prefix(const std::string& address, int length);

class RouteApplier {
 public:
  struct Options {
    // Test hook: the n-th message (1-based, counted over this applier's
    // life) is sent so that the kernel refuses it (an interface that does
    // not exist).
    std::optional<std::size_t> refuseMessageNumber;
    // Largest batch written at once; acknowledgements are read after each.
    std::size_t chunkBytes = 32 * 1024;
  };

  RouteApplier();
  explicit RouteApplier(Options options);
  ~RouteApplier();
  RouteApplier(const RouteApplier&) = delete;
  RouteApplier& operator=(const RouteApplier&) = delete;

  // Brings the kernel from what this applier applied to `target`. Returns 0,
  // or the errno of the first refusal after undoing the batch (then
  // `applied()` is unchanged). `detail` gets a line naming the refused change.
  int apply(const KernelState& target, std::string* detail = nullptr);
  // Removes everything applied (routes, addresses) and gives the link its
  // MTU back; the link itself stays.
  int reset(std::string* detail = nullptr);

  const KernelState& applied() const { return applied_; }
  // Messages written to the kernel so far (undo messages included).
  std::size_t messagesSent() const { return messagesSent_; }

 private:
  struct Impl;
  Options options_;
  KernelState applied_;
  int originalMtu_ = 0;
  std::size_t messagesSent_ = 0;
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  int openSocket();
  struct Op;
  int run(std::vector<Op>& ops, std::string* detail);
};

// Deletes every route of kRouteProtocol (IPv4 and IPv6, every table) in the
// current namespace. Returns how many were removed, or -errno when netlink
// could not be read.
int removeProductRoutes();

}  // namespace zavo::netext
