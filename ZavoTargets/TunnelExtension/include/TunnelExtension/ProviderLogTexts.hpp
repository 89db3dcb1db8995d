#pragma once
// The provider's function names (the function field of its log lines) and
// the literal pieces of its log lines, in one table for every operation that
// emits them. Each constant is a character array, so ZV_PROVIDER_LOG takes it
// as message text, not as a value.
//
// Marked values: the message after invalidOnAuthFailed and shouldRetryOnLogin
// goes through redacted(); the configuration after updatedConfiguration
// through redacted(oneLine(...)) (a configuration carries secrets too);
// openTunnelNewSettings takes oneLine(...).
namespace zavo {

namespace fn {
inline constexpr char init[] = "init()";
inline constexpr char providerStateMachine[] = "providerStateMachine";
inline constexpr char tunnelState[] = "tunnelState";
inline constexpr char zavoContext[] = "zavoContext";
inline constexpr char accessState[] = "accessState";
inline constexpr char sharedInstance[] = "sharedInstance";
inline constexpr char startTunnel[] = "startTunnel(options:completionHandler:)";
inline constexpr char openTunnel[] = "openTunnel(serviceGroup:completion:)";
inline constexpr char connectionLoop[] = "connectionLoop()";
inline constexpr char handleAppMessage[] = "handleAppMessage(_:completionHandler:)";
inline constexpr char receivedConf[] = "received_conf_fn(text:length:jsonStructPointer:user_data:)";
inline constexpr char tokenLoginResponse[] = "on_auth_tun_token_login_response_fn(_:text:textLength:)";
inline constexpr char exitIfInEmergency[] = "exitIfInEmergency(methodName:sleepBeforeExit:completion:)";
inline constexpr char sendMessageToContainingApp[] = "sendMessageToContainingApp(_:identifier:)";
inline constexpr char cacheMessage[] = "cacheMessage(_:identifier:)";
inline constexpr char flushCachedMessages[] = "flushCachedMessagesToApp()";
inline constexpr char writeUserDefaultsToCache[] = "writeUserDefaultsToCache()";
inline constexpr char loadUserDefaultsFromCache[] = "loadUserDefaultsFromCache(preservingActiveUserOptionsFrom:)";
inline constexpr char deleteUserDefaultsCache[] = "deleteUserDefaultsCache()";
inline constexpr char getUserDefaultsValue[] = "getUserDefaultsValue(_:forceFetchFromApp:)";
inline constexpr char getUserDefaultsDataValue[] = "getUserDefaultsDataValue(_:forceFetchFromApp:)";
inline constexpr char setUserDefaults[] = "setUserDefaults(_:value:)";
inline constexpr char updateCrashReportIdentity[] = "updateCrashReportIdentity()";
inline constexpr char updateCrashReportIdentityRegisterResponse[] = "updateCrashReportIdentity(registerResponse:)";
inline constexpr char deinit[] = "deinit";
}  // namespace fn

namespace ProviderLogTexts {

// Observed properties.
inline constexpr char stateChangedFrom[] = "providerStateMachine changed from:";
inline constexpr char tunnelStateChangedFrom[] = "tunnelState changed from:";
inline constexpr char changedTo[] = " to:";
inline constexpr char contextReplaced[] = "zavoContext changed instance, but it's not expected! from: ";
inline constexpr char contextReplacedTo[] = " to: ";
inline constexpr char sharedInstanceReplaced[] =
    " *********** sharedInstance changed instance, but it's not expected! from: ";
inline constexpr char providerInitialized[] = "PacketTunnelProvider and its logger initialized";

// Settings cache file.
inline constexpr char cacheNotValidJson[] = "cachedUserDefaults is not a valid JSON, don't write it to cache, invalid key: ";
inline constexpr char cacheUnknownKey[] = "unknown";
inline constexpr char cacheWriteFailed[] = "Unable to write user defaults to file: ";
inline constexpr char cacheReadFailed[] = "Unable to read user defaults from file: ";
inline constexpr char cacheClearFailed[] = "Unable to clear cache file: ";
inline constexpr char atLoadUserDefaultsFromCache[] = "at loadUserDefaultsFromCache";
inline constexpr char atDeleteUserDefaultsCache[] = "at deleteUserDefaultsCache";
inline constexpr char startByOSLoadCache[] = "The tunnel start by the OS, load the user defaults cache";
inline constexpr char startByUIDeleteCache[] = "The tunnel start by the UI app, delete the user defaults cache";
inline constexpr char cacheSecretKeyLeftOut[] = "cachedUserDefaults: left a confidential key out of the cache file: ";

// Settings access.
inline constexpr char cannotSetUserDefaults[] = "Cannot set user defaults ";
inline constexpr char appNotRegistered[] = " because the app isn't registered";
inline constexpr char rootWrittenSetFailed[] = "Unable to write the root-written setting ";
inline constexpr char settingsReadLate[] = "no answer from the app within the wait, keep the cached value of ";

// Messages to the application.
inline constexpr char sendMessage[] = "sendMessageToContainingApp: ";
inline constexpr char backtick[] = "`";
inline constexpr char communicationNotAllowed[] =
    "communication to/from containing app is not allowed (entered sleep?), skip msg:";
inline constexpr char sendFailedAllowFalse[] = "Failed to send message to containing app (allow is false), save to cache";
inline constexpr char sendFailed[] = "Failed to send message to containing app, save to cache";
inline constexpr char cacheMessagesSend[] = "cacheMessages: send ";
inline constexpr char cacheMessagesSendTail[] = " messages to app";
inline constexpr char messageCacheFull[] = "message cache full, dropped the oldest pending message: ";

// startTunnel(options:completionHandler:)
inline constexpr char startWithOptionsVer[] = "* startTunnelWithOptions ver ";
inline constexpr char startWithOptionsBuildOpen[] = " (";
inline constexpr char startWithOptionsBuildClose[] = ") *";
inline constexpr char called[] = "called ";
inline constexpr char with[] = "with";
inline constexpr char without[] = "without";
inline constexpr char optionsTail[] = " options";
inline constexpr char initiatedByUser[] = "connection was initiated by the user:";
inline constexpr char staticServerIp[] = "static server ip: ";
inline constexpr char telemetryRemotely[] = "Client Telemetry service url defined - remotely: ";
inline constexpr char telemetryByUser[] = "Client Telemetry service url defined - by user: ";
inline constexpr char telemetryRegional[] = "Client Telemetry service url defined - regional: ";
inline constexpr char telemetryLegacy[] = "Client Telemetry service url defined - legacy: ";
inline constexpr char telemetryServerURL[] = "telemetryServerURL: ";
inline constexpr char logsRegional[] = "Client Logs upload service url defined - regional: ";
inline constexpr char logsLegacy[] = "Client Logs upload service url defined - legacy: ";
inline constexpr char logsUploadServerURL[] = "logsUploadServerURL: ";
inline constexpr char configuredUseSteering[] =
    "configuredUseSteering: using configured configuredUseSteering from Varnel:";
inline constexpr char usingSteering[] = "using steering:";
inline constexpr char deleteFile[] = "delete file:";
inline constexpr char deleteSteeringFailed[] = "failed to delete Steering files, error:";
inline constexpr char createSteeringDirFailed[] = "failed to create steering directory, error:";

// openTunnel(serviceGroup:completion:)
inline constexpr char changeLocalAddress[] = "change localAddressString (";
inline constexpr char changeLocalAddressTail[] = ") to address from register response:";
inline constexpr char dnsSettings[] = "DNS settings: ";
inline constexpr char pacFile[] = "pac file: using proxy (PAC file) with url:";
inline constexpr char setTunnelOverhead[] = "set tunnelOverheadBytes as:";
inline constexpr char authServerIs[] = "auth server is ";
inline constexpr char dontIncludeIt[] = " don't include it";
inline constexpr char dnsServerIs[] = "dnsserver is ";
inline constexpr char dnsServerDontInclude[] = ", don't include it";
inline constexpr char includeRoutesToDns[] = "include routes to dns server:";
inline constexpr char includeRouteIp[] = "include route ip: ";
inline constexpr char excludeRouteIp[] = "exclude route ip: ";
inline constexpr char routeMask[] = " mask: ";
inline constexpr char lanMaskingAdded[] = "LAN masking: added ";
inline constexpr char lanMaskingRoutesFrom[] = " routes from ";
inline constexpr char lanMaskingLocalNetworks[] = " local networks";
inline constexpr char lanMaskingFailed[] = "LAN masking: failed to prepare routes: ";
inline constexpr char openTunnelNewSettings[] = "openTunnel set new tunnel settings: ";

// connectionLoop()
inline constexpr char discoveredDefaultGw[] = "Discovered default GW ip ";
inline constexpr char macAddress[] = ", MAC address: ";
inline constexpr char tunnelCreateCandidateLimit[] = "zavo_tunnel_create -------> (candidate_limit:";
inline constexpr char closeParen[] = ")";
inline constexpr char popName[] = "popName:";
inline constexpr char popId[] = ", popId:";
inline constexpr char popGroup[] = ", popGroup:";

// handleAppMessage(_:completionHandler:)
inline constexpr char invalidOnAuthFailed[] = "invalid onAuthFailed request: ";
inline constexpr char invalidRunIperf[] = "invalid run iperf request: ";
inline constexpr char gotMessage[] = "handleAppMessage: got message:";
inline constexpr char invalidBypassCode[] = "invalid bypass code message:";
inline constexpr char gotBypassMessage[] = "handleAppMessage: got bypass message:";
inline constexpr char invalidBypassMessage[] = "invalid bypass message:";
inline constexpr char shouldRetryOnLogin[] = "get 'should retry on login attempt failed?' message:";
inline constexpr char invalidMessage[] = "invalid message:";
inline constexpr char shouldRetryNotHandling[] =
    "shouldRetryOnLoginAttemptFailed: not hanlding traffic, don't retry login (providerStateMachine: ";

// received_conf_fn(text:length:jsonStructPointer:user_data:)
inline constexpr char updatedConfiguration[] = "updated configuration: ";
inline constexpr char telemetryState[] = "telemetryState:";
inline constexpr char telemetryServerURLConf[] = "telemetryServerURL:";

// on_auth_tun_token_login_response_fn(_:text:textLength:)
inline constexpr char userNotRegistered[] = "user is not registered, notify app that tunnel is unauth. failureType:";
inline constexpr char errorPiece[] = ", error:";
inline constexpr char noErrorDescription[] = "no error description";

}  // namespace ProviderLogTexts
}  // namespace zavo
