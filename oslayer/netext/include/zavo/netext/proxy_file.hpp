#pragma once
// Linux has no system proxy setting: the tunnel's proxy settings go to a
// root-owned, world-readable file that the per-user agent applies to the
// user's session. Replaced atomically; every change is announced with a
// notification.
#include "zavo/netext/network_settings.hpp"

#include "zavo/sysconfig/proxies.hpp"

#include <filesystem>
#include <string>

namespace zavo::netext {

// /run/zavo/tunnel-proxy.json
std::filesystem::path tunnelProxyFilePath();
// Posted after the file was written or removed.
inline constexpr const char* kTunnelProxyChangedNotification = "com.zavonetworks.tunnel.proxySettingsChanged";

// The machine's own proxies (from the environment, the Linux counterpart of
// the system proxy dictionary) as tunnel proxy settings, for "keepLocalProxy":
// HTTP and HTTPS servers with their switches, the no_proxy entries as the
// exceptions. Credentials in a proxy value are not carried. nullopt when
// neither an HTTP nor an HTTPS proxy is set.
std::optional<NEProxySettings> proxySettingsFromSystem(const sysconfig::ProxySettings& system);

// The file's JSON text for `settings`.
std::string proxyFileContent(const NEProxySettings& settings);

// Writes (mode 0644, write, fsync, rename) and posts the notification.
// Returns 0 or an errno value.
int writeProxyFile(const NEProxySettings& settings, const std::filesystem::path& path = tunnelProxyFilePath());
// Removes the file (posting only when there was one). Returns 0 or an errno value.
int removeProxyFile(const std::filesystem::path& path = tunnelProxyFilePath());

}  // namespace zavo::netext
