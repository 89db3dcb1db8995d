#pragma once
// Applies the tunnel's network settings on Linux, the system's part of
// setTunnelNetworkSettings: routes, addresses and MTU through the
// transactional RouteApplier, DNS through a DnsBackend, the proxy file.
// Calls are serialised; a refusal anywhere leaves everything as it was and
// answers with the error. None resets: everything applied goes, the device
// stays. The excluded and remote-address routes follow the physical path.
#include "zavo/netext/dns_backend.hpp"
#include "zavo/netext/network_settings.hpp"
#include "zavo/netext/route_applier.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zavo::sysconfig {
class PathMonitor;
}

namespace zavo::netext {

class SettingsApplier {
 public:
  struct Options {
    int tunIndex = 0;
    std::shared_ptr<DnsBackend> dns;         // none: DNS settings are not applied
    std::filesystem::path proxyFile;         // default: tunnelProxyFilePath()
    RouteApplier::Options routes;
    // Told a one-line description of each settings value put in force
    // (none: "reset"). Called under the applier's lock: it must not call
    // back into the applier.
    std::function<void(const std::string&)> onApplied;
  };

  explicit SettingsApplier(Options options);
  ~SettingsApplier();  // stops following the path; applies nothing
  SettingsApplier(const SettingsApplier&) = delete;
  SettingsApplier& operator=(const SettingsApplier&) = delete;

  // Returns 0 or an errno value (EINVAL for settings that name a bad
  // address or mask); `detail` gets the reason.
  int setTunnelNetworkSettings(const std::optional<NEPacketTunnelNetworkSettings>& settings,
                               std::string* detail = nullptr);

  // Follows the physical path with a path monitor of its own from now on.
  void startFollowingPath();
  // Reads the physical path afresh and moves the routes that depend on it.
  // Returns 0 or an errno value.
  int physicalPathChanged();

  std::optional<NEPacketTunnelNetworkSettings> current() const;
  std::size_t netlinkMessagesSent() const;

 private:
  int applyLocked(const std::optional<NEPacketTunnelNetworkSettings>& settings, std::string* detail);
  Options options_;
  mutable std::mutex mutex_;
  RouteApplier routes_;
  std::optional<NEPacketTunnelNetworkSettings> current_;
  std::optional<PhysicalPath> path_;
  std::unique_ptr<sysconfig::PathMonitor> monitor_;
};

}  // namespace zavo::netext
