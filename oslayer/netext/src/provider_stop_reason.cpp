#include "zavo/netext/provider_stop_reason.hpp"

#include <array>
#include <string_view>

namespace zavo::netext {

std::string description(NEProviderStopReason reason) {
  static constexpr std::array<std::string_view, 18> texts = {
      "none: No specific reason.",
      "userInitiated: The user stopped the provider.",
      "providerFailed: The provider failed.",
      "noNetworkAvailable: There is no network connectivity.",
      "unrecoverableNetworkChange: The device attached to a new network.",
      "providerDisabled: The provider was disabled.",
      "authenticationCanceled: The authentication process was cancelled.",
      "configurationFailed: The provider could not be configured.",
      "idleTimeout: The provider was idle for too long.",
      "configurationDisabled: The associated configuration was disabled.",
      "configurationRemoved: The associated configuration was deleted.",
      "superceded: A high-priority configuration was started.",
      "userLogout: The user logged out.",
      "userSwitch: The active user changed.",
      "connectionFailed: Failed to establish connection.",
      "sleep: The device went to sleep and disconnectOnSleep is enabled in the configuration.",
      "appUpdate: The NEProvider is being updated.",
      "internalError: An internal error occurred in the NetworkExtension framework.",
  };
  const auto raw = static_cast<std::int64_t>(reason);
  if (raw >= 0 && raw < static_cast<std::int64_t>(texts.size())) return std::string(texts[static_cast<std::size_t>(raw)]);
  return "unknown(" + std::to_string(raw) + "): Add this stop reason to NEProviderStopReason.description.";
}

}  // namespace zavo::netext
