#pragma once
// rtnetlink: the parser of link, address and route messages, and a socket
// that dumps the kernel's tables or listens to their change notifications.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zavo::sysconfig {

// One network interface (RTM_NEWLINK).
struct Link {
  int index = 0;
  std::string name;
  std::uint32_t flags = 0;        // IFF_*
  std::uint16_t type = 0;         // ARPHRD_*
  std::uint8_t operState = 0;     // IF_OPER_*
  std::string kind;               // IFLA_INFO_KIND ("veth", "tun", "wireguard"...), empty when none
  std::vector<std::uint8_t> hardwareAddress;
  bool operator==(const Link&) const = default;
};

// One interface address (RTM_NEWADDR). `address` is the local address: for
// point-to-point links the kernel gives the peer in IFA_ADDRESS and the local
// one in IFA_LOCAL, so IFA_LOCAL wins when present.
struct Address {
  int index = 0;
  std::uint8_t family = 0;        // AF_INET or AF_INET6
  std::uint8_t prefixLength = 0;
  std::uint8_t scope = 0;         // RT_SCOPE_*
  std::uint32_t flags = 0;        // IFA_F_*
  std::vector<std::uint8_t> address;  // 4 or 16 bytes, network order
  bool operator==(const Address&) const = default;
};

// One route (RTM_NEWROUTE). Multipath routes list every next hop's interface.
struct Route {
  std::uint8_t family = 0;
  std::uint8_t dstLength = 0;
  std::uint32_t table = 0;        // RTA_TABLE, else rtm_table
  std::uint8_t protocol = 0;      // RTPROT_*
  std::uint8_t scope = 0;
  std::uint8_t type = 0;          // RTN_*
  std::vector<std::uint8_t> destination;  // empty for a default route
  std::vector<std::uint8_t> gateway;
  int outputInterface = 0;
  std::vector<int> nextHopInterfaces;  // RTA_MULTIPATH
  std::uint32_t priority = 0;     // the metric
  bool operator==(const Route&) const = default;

  bool isDefault() const { return dstLength == 0; }
  // The interfaces this route sends through (RTA_OIF and every next hop).
  std::vector<int> interfaces() const;
};

// What one message of a netlink buffer meant.
struct NetlinkMessage {
  enum class Kind { newLink, delLink, newAddress, delAddress, newRoute, delRoute, done, error, other };
  Kind kind = Kind::other;
  std::uint32_t sequence = 0;
  std::uint16_t flags = 0;
  int error = 0;  // for Kind::error: the positive errno (0 is an acknowledgement)
  Link link;
  Address address;
  Route route;
};

// Parses one buffer as received from a NETLINK_ROUTE socket. Every length is
// checked against the buffer: a truncated or malformed message ends the walk
// (the messages before it are returned and `malformed` is set), malformed
// attributes are skipped. Never reads outside [data, data + size).
struct ParseResult {
  std::vector<NetlinkMessage> messages;
  bool malformed = false;
};
ParseResult parseNetlinkBuffer(const std::uint8_t* data, std::size_t size);

// Change notification groups of a listening socket.
enum NetlinkGroups : std::uint32_t {
  kGroupLink = 1u << 0,         // RTMGRP_LINK
  kGroupIPv4Address = 1u << 4,  // RTMGRP_IPV4_IFADDR
  kGroupIPv4Route = 1u << 6,    // RTMGRP_IPV4_ROUTE
  kGroupIPv6Address = 1u << 8,  // RTMGRP_IPV6_IFADDR
  kGroupIPv6Route = 1u << 10,   // RTMGRP_IPV6_ROUTE
};

// The kernel's link, address and route tables at one moment.
struct NetworkTables {
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;
};

// A NETLINK_ROUTE socket. Throws std::system_error when it cannot be opened.
class NetlinkSocket {
 public:
  explicit NetlinkSocket(std::uint32_t groups = 0);
  ~NetlinkSocket();
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  int fd() const { return fd_; }

  // Dumps links, addresses and routes (every family, every table). A dump the
  // kernel marks as interrupted by a concurrent change is taken again, up to
  // a few times. Throws std::system_error on a socket error.
  NetworkTables dumpTables();

  // Reads every message waiting on the socket without blocking; returns true
  // when at least one arrived (or the socket overflowed, which also means
  // "something changed").
  bool drain();

  // Reads and parses every message waiting on the socket without blocking.
  // `overflowed` is set when the kernel dropped notifications (ENOBUFS): the
  // caller must then read the tables afresh.
  std::vector<NetlinkMessage> receivePending(bool& overflowed);

 private:
  template <typename Fn>
  void dump(std::uint16_t type, std::uint8_t family, Fn&& onMessage);
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

// Change notifications of links, addresses and routes (IPv4 and IPv6), each
// batch parsed, delivered on the monitor's own thread.
class NetlinkMonitor {
 public:
  // `overflowed`: notifications were lost; re-read the tables.
  using Handler = std::function<void(const std::vector<NetlinkMessage>& messages, bool overflowed)>;

  NetlinkMonitor();
  ~NetlinkMonitor();  // cancels
  NetlinkMonitor(const NetlinkMonitor&) = delete;
  NetlinkMonitor& operator=(const NetlinkMonitor&) = delete;

  // Subscribes to `groups` (NetlinkGroups) and starts the thread. Throws
  // std::system_error when netlink cannot be opened, std::logic_error when
  // already started. Notifications are received from the moment start()
  // returns.
  void start(Handler handler, std::uint32_t groups = kGroupLink | kGroupIPv4Address | kGroupIPv6Address |
                                                      kGroupIPv4Route | kGroupIPv6Route,
             std::string threadName = "NetlinkMonitor");
  // No handler call starts after cancel() returns (from inside the handler:
  // after that call). Idempotent.
  void cancel();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Convenience: one dump on a fresh socket; nullopt when netlink fails.
std::optional<NetworkTables> readNetworkTables();

}  // namespace zavo::sysconfig
