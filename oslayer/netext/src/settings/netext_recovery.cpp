#include "zavo/netext/netext_recovery.hpp"

#include "zavo/netext/dns_backend.hpp"
#include "zavo/netext/proxy_file.hpp"
#include "zavo/netext/route_applier.hpp"

#include <spdlog/spdlog.h>

#include <cstring>

namespace zavo::netext {

RecoveryReport recoverTunnelNetworkSettings(const RecoveryOptions& options) {
  RecoveryReport report;
  const int removed = removeProductRoutes();
  if (removed < 0) {
    report.errors.push_back(std::string("routes: ") + std::strerror(-removed));
  } else {
    report.routesRemoved = removed;
  }
  const auto stateDir = options.dnsStateDir.empty() ? dnsStateDirectory() : options.dnsStateDir;
  ResolvConfBackend resolv(options.resolvConf.empty() ? systemResolvConfPath() : options.resolvConf, stateDir);
  std::string detail;
  if (const int e = resolv.recover(DnsClaim::tunnel, &detail))
    report.errors.push_back("resolv.conf: " + (detail.empty() ? std::string(std::strerror(e)) : detail));
  const auto proxy = options.proxyFile.empty() ? tunnelProxyFilePath() : options.proxyFile;
  if (const int e = removeProxyFile(proxy)) report.errors.push_back(std::string("proxy file: ") + std::strerror(e));
  spdlog::info("tunnel network settings recovered: {} routes removed{}", report.routesRemoved,
               report.ok() ? "" : ", with errors");
  for (const auto& e : report.errors) spdlog::error("tunnel network settings recovery: {}", e);
  return report;
}

}  // namespace zavo::netext
