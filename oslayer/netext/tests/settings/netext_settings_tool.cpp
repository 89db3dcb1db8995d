// Test helper: plays a tunnel extension's part in the network settings, so a
// test can kill it mid-tunnel and check what the recovery leaves.
//   netext_settings_tool apply <resolv.conf> <dns state dir> <proxy file>
//     opens a TUN device, applies a full tunnel (0/1 and 128/1, an excluded
//     route and the remote's host route via the physical path, IPv6 blocked,
//     DNS for every name, a proxy), prints "applied <tun>" and waits to be
//     killed.
//   netext_settings_tool recover <resolv.conf> <dns state dir> <proxy file>
//     runs the recovery and prints "recovered <n>".
#include "zavo/netext/netext_recovery.hpp"
#include "zavo/netext/settings_applier.hpp"
#include "zavo/netext/tun_device.hpp"

#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <iostream>

using namespace zavo::netext;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: netext_settings_tool apply|recover <resolv.conf> <dns state dir> <proxy file>\n";
    return 64;
  }
  // Standard output carries the answers; log lines go to standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("netext_settings_tool"));
  const std::string mode = argv[1];
  if (mode == "recover") {
    RecoveryOptions o;
    o.resolvConf = argv[2];
    o.dnsStateDir = argv[3];
    o.proxyFile = argv[4];
    const auto report = recoverTunnelNetworkSettings(o);
    std::cout << "recovered " << report.routesRemoved << std::endl;
    return report.ok() ? 0 : 1;
  }
  if (mode != "apply") return 64;
  // What the extension does before creating its device.
  RecoveryOptions o;
  o.resolvConf = argv[2];
  o.dnsStateDir = argv[3];
  o.proxyFile = argv[4];
  recoverTunnelNetworkSettings(o);

  TunDevice tun;
  SettingsApplier::Options opts;
  opts.tunIndex = tun.index();
  opts.dns = std::make_shared<ResolvConfBackend>(argv[2], argv[3]);
  opts.proxyFile = argv[4];
  SettingsApplier applier(opts);

  NEPacketTunnelNetworkSettings s("198.18.200.1");
  s.ipv4Settings.emplace(std::vector<std::string>{"100.64.0.7"}, std::vector<std::string>{"255.255.255.255"});
  s.ipv4Settings->includedRoutes = {NEIPv4Route::defaultRoute()};
  s.ipv4Settings->excludedRoutes = {NEIPv4Route("198.18.150.0", "255.255.255.0")};
  s.ipv6Settings.emplace(std::vector<std::string>{"2001:0db8:85a3:0000:0000:8a2e:0370:7334"}, std::vector<int>{64});
  s.ipv6Settings->includedRoutes = {NEIPv6Route("::", 1), NEIPv6Route("8000::", 1)};
  NEDNSSettings dns({"198.18.0.53"});
  dns.matchDomains = std::vector<std::string>{""};
  s.dnsSettings = dns;
  NEProxySettings proxy;
  proxy.autoProxyConfigurationEnabled = true;
  proxy.proxyAutoConfigurationURL = "http://198.18.0.80/proxy.pac";
  s.proxySettings = proxy;
  s.tunnelOverheadBytes = 141;
  std::string detail;
  if (const int e = applier.setTunnelNetworkSettings(s, &detail)) {
    std::cerr << "apply failed: " << std::strerror(e) << " " << detail << std::endl;
    return 1;
  }
  std::cout << "applied " << tun.name() << std::endl;
  for (;;) ::pause();  // until killed
}
