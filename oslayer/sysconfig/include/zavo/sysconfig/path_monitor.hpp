#pragma once
// The network path and a monitor of its changes, on rtnetlink.
//
// A path is "satisfied" when a default route of the main table sends through
// a usable (up and running) interface that is not a tunnel. Tunnel interfaces
// (the product's own TUN device among them) and everything on them are left
// out of the path entirely, so bringing the tunnel up with its routes and
// addresses is not a change of the path.
#include "zavo/sysconfig/network_state.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::sysconfig {

enum class InterfaceType { other, wifi, cellular, wiredEthernet, loopback };
std::string_view toString(InterfaceType type);

struct PathInterface {
  std::string name;
  int index = 0;
  InterfaceType type = InterfaceType::other;
  bool operator==(const PathInterface&) const = default;
};

struct Path {
  enum class Status { satisfied, unsatisfied, requiresConnection };
  Status status = Status::unsatisfied;
  // Usable non-tunnel interfaces: those with a default route first (best
  // metric first), then the others by index, loopback last.
  std::vector<PathInterface> availableInterfaces;
  // Interfaces that carry a usable default route.
  std::vector<PathInterface> usedInterfaces;
  // What else makes two paths different networks: the addresses and default
  // gateways of the available interfaces, as sorted text.
  std::vector<std::string> details;

  bool usesInterfaceType(InterfaceType type) const;
  bool operator==(const Path&) const = default;
};
std::string_view toString(Path::Status status);

InterfaceType interfaceTypeOf(LinkKind kind);
Path computePath(const NetworkState& state);

// Follows the path. After start(), the handler runs on the monitor's own
// thread with the current path once, then with every path that differs from
// the last one delivered. Netlink notifications of links, IPv4/IPv6
// addresses and IPv4/IPv6 routes trigger a fresh reading of the tables.
class PathMonitor {
 public:
  using Handler = std::function<void(const Path&)>;

  PathMonitor();
  ~PathMonitor();  // cancels
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  // Starts the monitor thread (named `threadName`). Throws std::system_error
  // when netlink cannot be opened. Starting twice is refused (logic_error).
  void start(Handler handler, std::string threadName = "PathMonitor");
  // Stops delivery: no handler call starts after cancel() returns (unless
  // cancel() is called from inside the handler, which ends the thread after
  // that call). Idempotent.
  void cancel();

  // The last path computed while running; before start() and after cancel()
  // a fresh reading. Unsatisfied when the tables cannot be read.
  Path currentPath() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zavo::sysconfig
