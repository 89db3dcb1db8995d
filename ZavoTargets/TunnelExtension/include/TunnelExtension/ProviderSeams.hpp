#pragma once
// Behaviour of the provider that later parts of the extension build: each
// hook here has the least default the connection side needs, and the part
// that builds the behaviour replaces the default (never adds beside it).
// Tests replace single hooks to drive the connection loop.
#include <ZavoSharedUtils/CaptivePortalStopCoordinator.hpp>
#include <zavolib/zavolib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zavo {

class PacketTunnelProvider;


// The managed-network detector the provider switches on and off.
class ManagedNetworkManager {
 public:
  virtual ~ManagedNetworkManager() = default;
  virtual void updateConfiguration(const std::string& configuration) = 0;
  virtual bool hasConfiguration() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
};

class ProviderSeams {
 public:
  virtual ~ProviderSeams() = default;

  // Tunnel network settings: applies them and calls the completion. Default:
  // completes at once.
  virtual void openTunnel(PacketTunnelProvider& provider, std::function<void()> completion);
  // The library's device-information request: fills `out` (may be null) and
  // answers 0. Default: a record of this machine with no persistent
  // device number, kept in the stored `deviceInfo`.
  virtual int getDeviceInfo(PacketTunnelProvider& provider, device_info* out);
  // Local split-tunnel configuration. Default: completes at once.
  virtual void handleLocalSplitTunnel(PacketTunnelProvider& provider, bool forceFetchFromApp);
  // The library's unauthenticated-tunnel callback. Default: logs.
  virtual void onConnectedWithUnauthTunnel(PacketTunnelProvider& provider, context* ctx, const char* url,
                                           std::size_t length, int type, const std::uint8_t* pb, std::size_t pbLen);
  // The library's loop start. Default: onZavoLoop, HANDLING_TRAFFIC.
  virtual void onLoopStarted(PacketTunnelProvider& provider, context* ctx);
  // The library's session end. Default: sessionEnded().
  virtual void onSessionEnded(PacketTunnelProvider& provider, context* ctx, int ret);
  // Fail-open. Default: nothing.
  virtual void startFailOpenTimer(PacketTunnelProvider& provider);
  virtual void activateFailOpenIfAllowed(PacketTunnelProvider& provider, std::int32_t code);
  // The captive-portal check after a failed creation on a usable path.
  // Default: notChecked.
  virtual CaptivePortalCheckOutcome checkCaptivePortalAfterConnectFailure(PacketTunnelProvider& provider,
                                                                          std::int32_t error);
  // Office-mode detection arguments of connectionArg. Default: nothing.
  virtual void configureConnectionArgsForOfficeModeDetection(PacketTunnelProvider& provider);
  // The machine's connectivity type (0 unknown, 1 Wi-Fi, 2 cellular, 3 wired). Default: 0.
  virtual std::int32_t connectionType(PacketTunnelProvider& provider);
  // Traffic capture requested before the tunnel existed. Default: nothing.
  virtual void startCapturingTunnelTraffic(PacketTunnelProvider& provider);
  // The managed-network detector of the switch. Default: none.
  virtual std::shared_ptr<ManagedNetworkManager> makeManagedNetworkManager(PacketTunnelProvider& provider);
  // Sleep entry. Default: answers the pending sleep.
  virtual void enterSleep(PacketTunnelProvider& provider);
  // Before every exit: writes the settings cache and cleans the library up.
  virtual void cacheAndCleanupBeforeExit(PacketTunnelProvider& provider);
  // Releases long waits and timers before the session ends. Default: nothing.
  virtual void leaveLongWaitingDispatchGroupsAndTimers(PacketTunnelProvider& provider);
  // The connectivity record of the library. Default: nothing.
  virtual void refreshConnectionInfo(PacketTunnelProvider& provider, context* ctx);
  // Asks the application to remove its connection notifications. Default: logs.
  virtual void removeConnectionRelatedUserNotifications(PacketTunnelProvider& provider);
  // Cancels the scheduled session-expiry re-authentication. Default: clears it.
  virtual void cancelSessionExpiryTask(PacketTunnelProvider& provider);
};

}  // namespace zavo
