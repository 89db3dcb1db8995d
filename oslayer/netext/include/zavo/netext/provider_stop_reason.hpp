#pragma once
// The reasons a network-extension provider is stopped, with the platform's
// raw values (they cross the host link as these numbers).
#include <cstdint>
#include <string>

namespace zavo::netext {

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

}  // namespace zavo::netext
