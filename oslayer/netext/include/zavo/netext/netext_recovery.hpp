#pragma once
// Clean-up of the tunnel's network settings after a provider ended, also
// when it died: every route of the product's protocol goes (IPv4 and IPv6),
// the tunnel's claim on resolv.conf is released (a left-over backup comes
// back), and the proxy file is removed.
#include <filesystem>
#include <string>
#include <vector>

namespace zavo::netext {

struct RecoveryOptions {
  std::filesystem::path resolvConf;   // default: systemResolvConfPath()
  std::filesystem::path dnsStateDir;  // default: dnsStateDirectory()
  std::filesystem::path proxyFile;    // default: tunnelProxyFilePath()
};

struct RecoveryReport {
  int routesRemoved = 0;
  std::vector<std::string> errors;
  bool ok() const { return errors.empty(); }
};

RecoveryReport recoverTunnelNetworkSettings(const RecoveryOptions& options = {});

}  // namespace zavo::netext
