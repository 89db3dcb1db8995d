#pragma once
// The named values of the client's live state that the helper's app host
// works with. Each key's text equals its case name.
#include <array>
#include <optional>
#include <string_view>

namespace zavo {

enum class SdpAppHostRuntimePayloadKey {
  isInOfficeMode,
  tunnelState,
  vpnConnected,
  vpnConnecting,
  isInBypassMode,
  captivePortalDetected,
  tunnelConnectionGeneration,
  isAlwaysOnEnabled,
  failOpenActive,
  receivedBytes,
  uploadedBytes,
  roundTripTime,
  internalIp,
  remoteIp,
  serverName,
  sessionStartTime,
  isInZavoEnv,
  isTcpMode,
  isSplitTunnelActive,
  isWebOnlyMode,
  sdpAccessLevel,
  alwaysOnBypassType,
  alwaysOnBypassDurationSeconds,
  alwaysOnBypassStartTimestamp,
  alwaysOnBypassReason,
  demStatus,
  demHwMetricsEnabled,
  vpnClientControlPlaneEnabled,
  vpnClientMacosControlPlaneEnabled,
  vpnClientMacosControlPlaneDefaultAdapterIpEnabled,
  deviceUuidUintRand,
  registrationAvailable,
  epToken,
  accountId,
  accountName,
  userId,
  formation,
  userEmail,
  startTimestampMs,
  managedNetworkDetected,
  trustedNetworkDetected,
  trustedNetworkType,
};

inline constexpr std::array<std::string_view, 42> kSdpAppHostRuntimePayloadKeyTexts = {
    "isInOfficeMode",
    "tunnelState",
    "vpnConnected",
    "vpnConnecting",
    "isInBypassMode",
    "captivePortalDetected",
    "tunnelConnectionGeneration",
    "isAlwaysOnEnabled",
    "failOpenActive",
    "receivedBytes",
    "uploadedBytes",
    "roundTripTime",
    "internalIp",
    "remoteIp",
    "serverName",
    "sessionStartTime",
    "isInZavoEnv",
    "isTcpMode",
    "isSplitTunnelActive",
    "isWebOnlyMode",
    "sdpAccessLevel",
    "alwaysOnBypassType",
    "alwaysOnBypassDurationSeconds",
    "alwaysOnBypassStartTimestamp",
    "alwaysOnBypassReason",
    "demStatus",
    "demHwMetricsEnabled",
    "vpnClientControlPlaneEnabled",
    "vpnClientMacosControlPlaneEnabled",
    "vpnClientMacosControlPlaneDefaultAdapterIpEnabled",
    "deviceUuidUintRand",
    "registrationAvailable",
    "epToken",
    "accountId",
    "accountName",
    "userId",
    "formation",
    "userEmail",
    "startTimestampMs",
    "managedNetworkDetected",
    "trustedNetworkDetected",
    "trustedNetworkType",
};

inline std::string_view rawValue(SdpAppHostRuntimePayloadKey key) {
  return kSdpAppHostRuntimePayloadKeyTexts[static_cast<size_t>(key)];
}

// Exact, case-sensitive lookup.
inline std::optional<SdpAppHostRuntimePayloadKey> sdpAppHostRuntimePayloadKey(std::string_view text) {
  for (size_t i = 0; i < kSdpAppHostRuntimePayloadKeyTexts.size(); ++i)
    if (kSdpAppHostRuntimePayloadKeyTexts[i] == text) return static_cast<SdpAppHostRuntimePayloadKey>(i);
  return std::nullopt;
}

}  // namespace zavo
