#pragma once
// The end-to-end network: a client namespace, one namespace per PoP (each
// joined to the client by its own veth pair) and a "corporate" namespace
// behind the PoPs with real servers from Debian: dnsmasq (corp.test names),
// nginx (HTTP on 80, HTTPS on 443 with a test CA made for this topology) and
// iperf3 -s. Everything is removed when the object goes.
//
// Addressing (i = PoP index, 0-based):
//   client <-> pop i    198.18.(10+i).0/24, 2001:db8:(10+i)::/64 (client .1, pop .2)
//   pop i  <-> corp     198.18.(100+i).0/24, 2001:db8:(100+i)::/64 (pop .1, corp .2)
//   tunnel pool of pop i 198.19.i.0/24 and 2001:db8:f00i::/64, routed by corp back to pop i
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zavo/testbed/netns.hpp>

namespace zavo::testbed {

struct TopologyOptions {
  int pops = 1;
  bool dnsmasq = false;
  bool nginx = false;
  bool iperf3 = false;
};

class Topology {
 public:
  explicit Topology(const TopologyOptions& opts = {});
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  const Netns& client() const { return *client_; }
  const Netns& pop(int i) const { return *pops_.at(static_cast<size_t>(i)); }
  const Netns& corp() const { return *corp_; }
  int popCount() const { return static_cast<int>(pops_.size()); }

  // The link between the client and PoP i (a() on the client, b() on the PoP).
  const VethPair& clientLink(int i) const { return *clientLinks_.at(static_cast<size_t>(i)); }
  // The link between PoP i and the corporate namespace (a() on the PoP).
  const VethPair& corpLink(int i) const { return *corpLinks_.at(static_cast<size_t>(i)); }

  // The corporate servers' address (on the link to PoP 0) and the tunnel pool.
  std::string corpIpv4() const { return corpLink(0).b().ipv4; }
  std::string corpIpv6() const { return corpLink(0).b().ipv6; }
  static std::string poolIpv4(int pop, int host) {
    return "198.19." + std::to_string(pop) + "." + std::to_string(host);
  }
  static std::string poolIpv6(int pop, int host) {
    return "2001:db8:f00" + std::to_string(pop) + "::" + std::to_string(host);
  }

  // Work directory of this topology (configurations, logs, the test CA).
  const std::filesystem::path& dir() const { return dir_; }
  // The CA that signed nginx's certificate (PEM file), when nginx runs.
  std::filesystem::path caCert() const { return dir_ / "corp-ca.pem"; }

  // Log text of the corporate servers, for failure messages.
  std::string serverLogs() const;

 private:
  void startDnsmasq();
  void startNginx();
  void startIperf3();
  void waitTcp(const std::string& addr, int port) const;

  std::filesystem::path dir_;
  std::unique_ptr<Netns> client_;
  std::vector<std::unique_ptr<Netns>> pops_;
  std::unique_ptr<Netns> corp_;
  std::vector<std::unique_ptr<VethPair>> clientLinks_;
  std::vector<std::unique_ptr<VethPair>> corpLinks_;
  std::vector<BackgroundProcess> servers_;
};

}  // namespace zavo::testbed
