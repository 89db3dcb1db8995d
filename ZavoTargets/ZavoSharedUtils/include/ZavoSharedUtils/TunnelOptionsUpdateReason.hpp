#pragma once
// Why the active user's tunnel options are pushed to the tunnel extension.
#include <optional>
#include <string_view>

namespace zavo {

enum class TunnelOptionsUpdateReason {
  activeUserChanged,
  deleteUser,
  setServerAddress,
  officeModeSettingChanged,
  captivePortalSettingChanged,
};

// The raw value is the case name.
constexpr std::string_view rawValue(TunnelOptionsUpdateReason reason) {
  switch (reason) {
    case TunnelOptionsUpdateReason::activeUserChanged: return "activeUserChanged";
    case TunnelOptionsUpdateReason::deleteUser: return "deleteUser";
    case TunnelOptionsUpdateReason::setServerAddress: return "setServerAddress";
    case TunnelOptionsUpdateReason::officeModeSettingChanged: return "officeModeSettingChanged";
    case TunnelOptionsUpdateReason::captivePortalSettingChanged: return "captivePortalSettingChanged";
  }
  return {};
}

// Exact, case-sensitive match of a raw value; none for any other text.
constexpr std::optional<TunnelOptionsUpdateReason> tunnelOptionsUpdateReason(std::string_view raw) {
  for (auto r : {TunnelOptionsUpdateReason::activeUserChanged, TunnelOptionsUpdateReason::deleteUser,
                 TunnelOptionsUpdateReason::setServerAddress, TunnelOptionsUpdateReason::officeModeSettingChanged,
                 TunnelOptionsUpdateReason::captivePortalSettingChanged})
    if (rawValue(r) == raw) return r;
  return std::nullopt;
}

}  // namespace zavo
