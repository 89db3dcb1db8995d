#pragma once
// The relay lab: a relay namespace joined by a "tunnel" veth to a namespace
// with dnsmasq and by a "LAN" veth to a namespace with unbound (TCP on, a TXT
// record over 2,000 bytes), plus the scripted upstream (dns-upstream) in both
// of them. One address, kShared, exists in both server namespaces; the relay
// routes it through the tunnel side (metric 10) before the LAN side (metric
// 20), so where a query to it arrives shows which interface carried it.
// Addresses from 198.18.0.0/15 and 2001:db8::/32 only.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/process.hpp>

#include "dns_upstream/upstream.hpp"

namespace dns_relay::testing {

class RelayLab {
 public:
  // Relay side of the two links and the far ends.
  static constexpr const char* kRelayTunnel = "198.18.72.1";
  static constexpr const char* kRelayTunnel6 = "2001:db8:72::1";
  static constexpr const char* kDnsmasq = "198.18.72.2";
  static constexpr const char* kDnsmasq6 = "2001:db8:72::2";
  static constexpr const char* kTunnelUpstream = "198.18.72.3";
  static constexpr const char* kRelayLan = "198.18.73.1";
  static constexpr const char* kUnbound = "198.18.73.2";
  static constexpr const char* kLanUpstream = "198.18.73.3";
  static constexpr const char* kShared = "198.18.90.53";
  static constexpr const char* kNotHere = "198.18.74.1";  // on no interface of the relay
  static constexpr const char* kTunnelZone = "tun.test";   // dnsmasq: every name 198.18.80.1
  static constexpr const char* kLanZone = "lan.test";      // unbound: host A 198.18.81.1, big TXT

  RelayLab();
  ~RelayLab();
  RelayLab(const RelayLab&) = delete;
  RelayLab& operator=(const RelayLab&) = delete;

  const zavo::testbed::Netns& relay() const { return *relay_; }
  const zavo::testbed::Netns& tunnelSide() const { return *tunnel_; }
  const zavo::testbed::Netns& lanSide() const { return *lan_; }

  // Queries that reached the scripted upstream on each side (tags 72 and 73).
  std::vector<zavo::dnsupstream::Arrival> tunnelArrivals() const { return read(tunnelRecord_); }
  std::vector<zavo::dnsupstream::Arrival> lanArrivals() const { return read(lanRecord_); }
  // Silences every DNS server of one side (UDP and TCP port 53 dropped on
  // input with nftables): queries vanish without an answer or an error.
  void silenceTunnelSide() const { dropDns(*tunnel_); }
  void silenceLanSide() const { dropDns(*lan_); }
  // tcpdump on the relay's end of each veth (DNS over UDP and TCP); returns
  // once both are listening. stopCapture() ends them; the texts stay readable.
  void startCapture();
  void stopCapture();
  std::string tunnelCapture() const;
  std::string lanCapture() const;
  std::string dnsmasqLog() const;
  std::string unboundLog() const;
  std::string logs() const;
  // The size of the TXT answer unbound gives for big.lan.test.
  static constexpr size_t kBigTxtBytes = 2400;

 private:
  static std::vector<zavo::dnsupstream::Arrival> read(const std::filesystem::path& file);
  void startServers();
  static void dropDns(const zavo::testbed::Netns& ns);

  std::filesystem::path dir_;
  std::unique_ptr<zavo::testbed::Netns> relay_, tunnel_, lan_;
  std::unique_ptr<zavo::testbed::VethPair> tunnelLink_, lanLink_;
  std::vector<zavo::testbed::BackgroundProcess> servers_;
  std::vector<zavo::testbed::BackgroundProcess> captures_;
  std::filesystem::path tunnelRecord_, lanRecord_;
};

}  // namespace dns_relay::testing
