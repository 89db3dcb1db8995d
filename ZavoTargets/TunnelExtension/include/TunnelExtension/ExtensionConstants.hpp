#pragma once
// Values the extension's parts share: the local services it connects to,
// the private IPv4 networks, the expiry test of control-plane requests, and
// the connection factory to the privileged helper's command service.
#include <zavo/xpc/connection.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavo::extension {

struct ExtensionConstants {
  ExtensionConstants() = delete;
  static constexpr std::string_view helperServiceName = "com.zavonetworks.mac.client.daemon";
  static constexpr std::string_view agentServiceName = "com.zavonetworks.mac.client.useragent";

  // (network, mask) as dotted text: 10/8, 172.16/12, 192.168/16, in that order.
  static const std::vector<std::pair<std::string, std::string>>& privateNetworks();

  // True when `deadlineMs` (milliseconds since 1970) is at or before now;
  // false without a deadline, and for a deadline that is not a number.
  static bool isExpired(std::optional<double> deadlineMs,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

// Method names of the helper's command interface that the extension calls
// (served by the helper).
namespace HelperCommandSelector {
inline constexpr std::string_view pingIP = "pingIPWithIpAddress:interfaceIP:timeout:completion:";
inline constexpr std::string_view pingHostName = "pingHostNameWithHostName:interfaceIP:timeout:completion:";
inline constexpr std::string_view remoteBypassModeActivate =
    "remoteBypassModeActivateWithBypassModeDurationTimeSec:durationSeconds:startTimestampMs:expiresAtMs:completion:";
inline constexpr std::string_view updateAppHostRegistrationFromProvider =
    "updateAppHostRegistrationFromProviderWithEpToken:accountId:accountName:userId:formation:userEmail:completion:";
inline constexpr std::string_view enqueueAppHostEvent = "enqueueAppHostEvent:completion:";
}  // namespace HelperCommandSelector

// A new connection to the helper's command service (the helper must be the
// installed PrivilegedHelper running as root), resumed only when asked. Each
// call makes its own connection; the caller invalidates it when done.
std::shared_ptr<xpc::Connection> helperDaemonXPCConnection(bool resume = false);

}  // namespace zavo::extension
