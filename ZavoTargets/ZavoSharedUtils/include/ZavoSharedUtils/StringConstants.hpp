#pragma once
// Names of the short provider messages between the client application and
// the tunnel extension that concern tunnel options and re-authentication.
// A message is its name, the separator "___:" and its payload; the receiver
// recognises it by the prefix and takes the rest as the payload.
#include <string_view>

namespace zavo::StringConstants {

// Key in the tunnel start options: true in every start the client asks for.
inline constexpr std::string_view startTunnelFromUI = "startTunnelFromUI";
// Client -> extension: followed directly by the JSON text of the active
// user's options.
inline constexpr std::string_view updateTunnelOptionsPrefix = "updateTunnelOptions___:";
// Extension -> client: followed by the message's text argument.
inline constexpr std::string_view onAuthTunnelConnectMessagePrefix = "onAuthTunnelConnect___:";
inline constexpr std::string_view onSilentReauthMessagePrefix = "onSilentReauth___:";
// Client -> extension, the whole message: silent re-authentication failed.
inline constexpr std::string_view silentReauthFailedMessage = "silentReauthFailed";

}  // namespace zavo::StringConstants
