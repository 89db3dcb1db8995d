#pragma once
// The container registrations of the connection state and the names of the
// services the connection manager resolves.
#include <ZavoClientCore/Container.hpp>

namespace zavo {

namespace ContainerNames {
inline constexpr const char* connectionStore = "connectionStore";
inline constexpr const char* connectionManager = "connectionManager";
inline constexpr const char* connectionAPI = "connectionAPI";
inline constexpr const char* statisticsAPI = "statisticsAPI";
inline constexpr const char* activeUserService = "activeUserService";
inline constexpr const char* vpnConfigurationManager = "vpnConfigurationManager";
inline constexpr const char* accessLevelStore = "accessLevelStore";
// The process-wide central controller and always-on coordinator, as the
// connection manager sees them.
inline constexpr const char* sharedManager = "sharedManager";
inline constexpr const char* alwaysOnCoordinator = "alwaysOnCoordinator";
inline constexpr const char* feedbackManager = "feedbackManager";
inline constexpr const char* hardwareMetricsManager = "hardwareMetricsManager";
inline constexpr const char* blacklistingManager = "blacklistingManager";
inline constexpr const char* poorWiFiWarningManagerFactory = "poorWiFiWarningManagerFactory";
inline constexpr const char* clientDispatch = "clientDispatch";
}  // namespace ContainerNames

// "connectionStore" (a store with the initial state), "connectionManager"
// and "connectionAPI" (the same manager), all three shared.
void registerConnectionServices(Container& container);

// For every other name above that has no registration yet: "activeUserService"
// and "clientDispatch" get the real ones (the shared settings' active-user
// service; the main queue, real serial queues and the boot-clock timers);
// the rest get named placeholders that log what they would do, until the
// services' own registrations replace them.
void registerConnectionPlaceholders(Container& container);

}  // namespace zavo
