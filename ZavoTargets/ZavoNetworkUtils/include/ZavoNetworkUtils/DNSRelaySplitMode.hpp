#pragma once
// Whether the DNS relay's suffix list includes or excludes, and readable
// texts for the reasons a network-extension provider is stopped.
#include <cstdint>
#include <string>

namespace zavo {

enum class DNSRelaySplitMode {
  unspecified,    // any number but 1 and 2 of the split-tunnel mode: the older rule decides
  defaultToZavo,  // 1: DNS goes through the service; the suffixes are exceptions
  defaultOut,     // 2: DNS goes out locally; the suffixes go through the tunnel
};

// The case for a split-tunnel mode number (SplitTunnelMode).
DNSRelaySplitMode dnsRelaySplitModeFromNumber(std::int64_t splitTunnelMode);

// The split-include flag to use, given the one the older rule gives.
bool isSplitInclude(DNSRelaySplitMode mode, bool legacyIsSplitInclude);

// The reasons a provider is stopped, with the platform's raw values.
enum class NEProviderStopReason : std::int64_t {
  none = 0,
  userInitiated = 1,
  providerFailed = 2,
  noNetworkAvailable = 3,
  unrecoverableNetworkChange = 4,
  providerDisabled = 5,
  authenticationCanceled = 6,
  configurationFailed = 7,
  idleTimeout = 8,
  configurationDisabled = 9,
  configurationRemoved = 10,
  superceded = 11,
  userLogout = 12,
  userSwitch = 13,
  connectionFailed = 14,
  sleep = 15,
  appUpdate = 16,
  internalError = 17,
};

// "userInitiated: The user stopped the provider." and so on; any value
// outside the list gives "unknown(<value>): ...". Never fails.
std::string description(NEProviderStopReason reason);

}  // namespace zavo
