#pragma once
// What nesessiond does after a provider process has ended: at every end, and
// at daemon start for each session of the journal whose provider is gone (a
// live leftover is killed first). The hook receives the last settings record
// the provider reported (tunnelSettingsApplied), so that routes, DNS and
// proxy settings of a provider that died can be undone. Per kind: a DNS-proxy
// provider's end undoes only the DNS proxy's claims, a tunnel provider's end
// only the tunnel's.
//
// The hook is filled by the tunnel-network-settings part; until then
// defaultSessionCleanup() only logs.
#include <zavo/plist/plist.hpp>

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace zavo::netext {

enum class ProviderKind { packetTunnel, dnsProxy };
std::string_view providerKindName(ProviderKind kind);  // "packet-tunnel" | "dns-proxy"

struct SessionEnd {
  ProviderKind kind = ProviderKind::packetTunnel;
  std::string configurationId;
  pid_t pid = 0;
  std::string program;
  // The last record the provider reported, none when it reported nothing.
  std::optional<plist::Value> lastSettingsRecord;
  // True when found in the journal at daemon start (the daemon had died).
  bool fromJournal = false;
};

using SessionCleanup = std::function<void(const SessionEnd&)>;

// The placeholder: logs "session cleanup: ..." with the kind, configuration,
// pid and whether a settings record exists; undoes nothing yet.
void defaultSessionCleanup(const SessionEnd& end);

// The hook nesessiond calls; defaultSessionCleanup unless replaced.
void setSessionCleanup(SessionCleanup hook);
void runSessionCleanup(const SessionEnd& end);

}  // namespace zavo::netext
