#pragma once
// Names shared by nesessiond, its clients and the providers it starts. The
// schema of every call is in docs/nesessiond-wire.md.
#include <zavo/plist/plist.hpp>
#include <zavo/xpc/error.hpp>
#include <zavo/xpc/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zavo::netext {

struct NEError;

// The daemon's root service: paths::systemServiceSocket(kServiceName).
inline constexpr std::string_view kServiceName = "com.zavonetworks.nesessiond";

// Environment of a provider process.
inline constexpr std::string_view kHostFdVariable = "ZAVO_NE_HOST_FD";
inline constexpr std::string_view kProviderKindVariable = "ZAVO_NE_PROVIDER";
inline constexpr std::string_view kPacketTunnelKind = "packet-tunnel";
inline constexpr std::string_view kDNSProxyKind = "dns-proxy";
// The descriptor number of the host link in the provider.
inline constexpr int kHostFd = 3;
// The program that may have created a provider's host link.
inline constexpr std::string_view kDaemonProgram = "nesessiond";

namespace method {
// Client -> daemon.
inline constexpr std::string_view loadAll = "loadAllConfigurations";
inline constexpr std::string_view save = "saveConfiguration";
inline constexpr std::string_view remove = "removeConfiguration";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view subscribe = "subscribe";
inline constexpr std::string_view start = "startTunnel";
inline constexpr std::string_view stop = "stopTunnel";
inline constexpr std::string_view providerMessage = "sendProviderMessage";
inline constexpr std::string_view sleep = "sleep";
inline constexpr std::string_view wake = "wake";
inline constexpr std::string_view activateExtension = "activateExtension";
inline constexpr std::string_view deactivateExtension = "deactivateExtension";
inline constexpr std::string_view extensionProperties = "extensionProperties";
inline constexpr std::string_view listExtensions = "listExtensions";
inline constexpr std::string_view loadDNSProxy = "loadDNSProxyConfiguration";
inline constexpr std::string_view saveDNSProxy = "saveDNSProxyConfiguration";
inline constexpr std::string_view removeDNSProxy = "removeDNSProxyConfiguration";
inline constexpr std::string_view dnsProxyStatus = "dnsProxyStatus";
// Daemon -> subscribed client.
inline constexpr std::string_view statusChanged = "statusChanged";
// Host -> provider.
inline constexpr std::string_view hostStartTunnel = "startTunnel";
inline constexpr std::string_view hostStopTunnel = "stopTunnel";
inline constexpr std::string_view hostAppMessage = "handleAppMessage";
inline constexpr std::string_view hostSleep = "sleep";
inline constexpr std::string_view hostWake = "wake";
inline constexpr std::string_view hostStartProxy = "startProxy";
inline constexpr std::string_view hostStopProxy = "stopProxy";
// Provider -> host.
inline constexpr std::string_view setReasserting = "setReasserting";
inline constexpr std::string_view cancelTunnel = "cancelTunnelWithError";
inline constexpr std::string_view settingsApplied = "tunnelSettingsApplied";
}  // namespace method

// Property lists cross the wire as plist JSON text, so every type survives.
xpc::Value plistToWire(const plist::Value& v);
// None when the value is not a string holding plist JSON.
std::optional<plist::Value> plistFromWire(const xpc::Value& v);

// An NEError as the error answer of a call, and back.
xpc::Error toXpcError(const NEError& e);
// The NEError carried by a call's error; other failures (the daemon cannot be
// reached, a refusal) become NEVPNErrorDomain errors with their text.
NEError fromXpcError(const xpc::Error& e);

}  // namespace zavo::netext
