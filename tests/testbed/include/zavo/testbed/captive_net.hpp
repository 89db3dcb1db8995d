#pragma once
// A guest network for tests of captive-portal and NAT64 detection: a client
// namespace joined to a "network" namespace that runs
//   - dnsmasq on 198.18.60.2:53: the two connectivity-probe host names (from
//     a hosts directory the test can rewrite) and ipv4only.arpa (A only);
//   - nginx on 198.18.60.2:80: the probe pages, answered according to the
//     mode the test sets (open, sign-in redirect, 511, 403, 503, redirect to
//     a non-web URL);
//   - unbound with DNS64 (prefix 2001:db8:64::/96) on 198.18.60.2:5300,
//     forwarding everything to that dnsmasq only;
//   - a second dnsmasq on 198.18.60.2:5301 that forwards to unbound and drops
//     IPv4 answers (an IPv6-only network's resolver).
// Nothing listens or forwards outside the namespaces; everything goes with
// the object.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/process.hpp>

namespace zavo::testbed {

class CaptiveNetwork {
 public:
  enum class Mode { Open, SignInRedirect, Status511, Blocked403, ServerError503, NonWebRedirect };

  static constexpr const char* kServer = "198.18.60.2";        // DNS, web
  static constexpr const char* kSpareAddress = "198.18.60.3";  // on the network side, nothing bound
  static constexpr const char* kSignInUrl = "http://portal.guest.test/login?from=probe";
  static constexpr const char* kDns64Prefix = "2001:db8:64::";

  CaptiveNetwork();
  ~CaptiveNetwork();
  CaptiveNetwork(const CaptiveNetwork&) = delete;
  CaptiveNetwork& operator=(const CaptiveNetwork&) = delete;

  const Netns& client() const { return *client_; }
  const Netns& network() const { return *net_; }

  // DNS servers ("addr:port") of the three resolvers.
  static std::string plainDns() { return std::string(kServer) + ":53"; }
  static std::string dns64() { return std::string(kServer) + ":5300"; }
  static std::string dns64Ipv6Only() { return std::string(kServer) + ":5301"; }

  // What nginx answers on the probe pages from now on.
  void setMode(Mode mode);
  // Points the probe host names at `ipv4` (dnsmasq reloads its hosts
  // directory by itself); returns once the answer is served.
  void pointProbesAt(const std::string& ipv4);
  // Adds a name to dnsmasq's answers; returns once it is served.
  void addHost(const std::string& name, const std::string& ipv4);

  const std::filesystem::path& dir() const { return dir_; }
  std::string serverLogs() const;

 private:
  void pointProbesAtNoWait(const std::string& ipv4);
  void waitServed(const std::vector<std::string>& names, const std::string& ipv4);
  void startDnsmasq();
  void startNginx();
  void startUnbound();
  void waitUdp(int port) const;
  void waitTcp(int port) const;

  std::filesystem::path dir_;
  std::unique_ptr<Netns> client_, net_;
  std::unique_ptr<VethPair> link_;
  std::vector<BackgroundProcess> servers_;
};

}  // namespace zavo::testbed
