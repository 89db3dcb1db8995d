#pragma once
// Where the system's DNS servers come from: systemd-resolved when it runs
// (its per-link state files and its list of uplink servers), otherwise the
// namespace's resolv.conf. Every location is under the installation root.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::sysconfig {

// "nameserver" lines of resolv.conf text, in order, numeric addresses only
// (an IPv6 zone suffix such as "%eth0" is kept); anything else is ignored.
std::vector<std::string> parseResolvConf(std::string_view text);

// The value of `key` in a systemd state file ("KEY=value" lines), if present.
std::optional<std::string> stateFileValue(std::string_view text, std::string_view key);

// A blank-separated server list of a systemd state file. Entries may carry a
// port, an interface and a server name ("192.0.2.1:53", "[2001:db8::1]:53",
// "192.0.2.1%3#dns.example"); only the numeric address is returned, and
// entries that are not addresses are dropped.
std::vector<std::string> parseServerList(std::string_view value);

struct DnsConfiguration {
  bool resolvedRunning = false;
  // The system-wide servers: resolved's uplink servers, or resolv.conf's.
  std::vector<std::string> globalServers;
  // Per interface index, only when resolved runs.
  std::map<int, std::vector<std::string>> linkServers;
};

// Reads the configuration now. `linkIndexes` are the interfaces whose
// per-link servers are wanted.
DnsConfiguration readDnsConfiguration(const std::vector<int>& linkIndexes);

}  // namespace zavo::sysconfig
