#pragma once
// Network namespaces for tests: each object creates one namespace (or link,
// or TUN device) with a name unique to this process and removes it when it
// goes, so that tests running in parallel never collide and nothing is left
// behind when a test fails. Namespaces left by a process that died are swept
// the next time a namespace is created.
//
// Addresses come from 198.18.0.0/15 and 2001:db8::/32 only: traffic never
// leaves the machine.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zavo/testbed/process.hpp>

namespace zavo::testbed {

// True when the process can create namespaces (runs as root).
bool haveRoot();
// The message tests print when they skip for lack of root.
const char* skipReason();

// A name no other test process uses: "zt<pid>x<counter><suffix>" (kept short
// because interface names are at most 15 characters).
std::string uniqueName(const std::string& suffix = {});

// Removes namespaces named by uniqueName() whose creating process is gone.
void sweepStale();

class Netns {
 public:
  // Creates a namespace named uniqueName(role) with its loopback up.
  explicit Netns(const std::string& role = "ns");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // Runs a program inside the namespace (ip netns exec).
  RunResult run(const std::vector<std::string>& argv,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::string runChecked(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // argv prefixed so that it runs in this namespace.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
  // Starts a background program inside the namespace.
  BackgroundProcess spawn(const std::vector<std::string>& argv, const std::string& logFile) const;

  // Runs fn on a short-lived thread that has entered this namespace: sockets
  // and TUN devices it opens belong to the namespace. Exceptions propagate.
  void enter(const std::function<void()>& fn) const;

  // `ip -n <name> ...`
  void ip(const std::vector<std::string>& args) const;

  void addAddress(const std::string& dev, const std::string& cidr) const;
  void addRoute(const std::string& prefix, const std::string& via) const;
  void enableForwarding() const;

 private:
  std::string name_;
};

// One end of a link: its namespace, interface name and addresses.
struct LinkEnd {
  const Netns* ns = nullptr;
  std::string dev;
  std::string ipv4;  // without prefix length
  std::string ipv6;
};

// A veth pair joining two namespaces, numbered by `subnet` (0..255):
// 198.18.<subnet>.1/24 + 2001:db8:<subnet>::1/64 on side a, .2 / ::2 on side b.
// The pair goes with either namespace; the object only records it.
class VethPair {
 public:
  VethPair(const Netns& a, const Netns& b, int subnet);
  const LinkEnd& a() const { return a_; }
  const LinkEnd& b() const { return b_; }

 private:
  LinkEnd a_, b_;
};

// A TUN device (no packet-info header) created inside a namespace, its
// descriptor held by this object. Addresses are set when given.
class TunDevice {
 public:
  TunDevice(const Netns& ns, const std::string& ipv4Cidr = {}, const std::string& ipv6Cidr = {},
            int mtu = 1400);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Hands the descriptor to the caller, who then closes it.
  int release();

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace zavo::testbed
