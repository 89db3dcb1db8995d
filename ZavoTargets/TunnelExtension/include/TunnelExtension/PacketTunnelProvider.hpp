#pragma once
// The packet-tunnel provider of TunnelExtension: one object holds the whole
// state of one tunnel session. This header gives its stored state with the
// initial values, the observed properties, the settings access with its
// cache file, and the messages to the client application; the start, the
// connection loop, the library callbacks and the IPC service extend it.
//
// Threading (see docs/ARCHITECTURE.md, "Tunnel provider threading"): the
// plain state sits behind one lock (snapshot()/read()/update()); the settings
// map and the message cache keep their own queues; no lock is held across a
// bounded wait, an IPC call, a library call or an observer.
#include <SharedFiles/LogUpload.hpp>
#include <SharedFiles/PopBlackListApiWrapper.hpp>
#include <SharedFiles/RegisterResponse.hpp>
#include <ZavoSharedObjects/Date.hpp>
#include <ZavoSharedUtils/CancellationToken.hpp>
#include <ZavoSharedUtils/CaptivePortalStopCoordinator.hpp>
#include <ZavoSharedUtils/ConnectionRetryWindow.hpp>
#include <ZavoSharedUtils/ConnectionSleepGate.hpp>
#include <zavo/combine/combine.hpp>
#include <zavo/defaults/defaults.hpp>
#include <zavo/dispatch/group.hpp>
#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/semaphore.hpp>
#include <zavo/netext/provider.hpp>
#include <zavo/plist/plist.hpp>
#include <zavo/sysconfig/path_monitor.hpp>
#include <ZavoSharedUtils/MonitorClock.hpp>
#include <zavolib/zavo_steering.h>
#include <zavolib/zavolib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TunnelExtension/AppLink.hpp"
#include "TunnelExtension/ContainingAppMessageCache.hpp"
#include "TunnelExtension/OperationQueue.hpp"
#include "TunnelExtension/ProviderSeams.hpp"
#include "TunnelExtension/ProviderState.hpp"
#include "TunnelExtension/SettingsCacheFile.hpp"
#include "TunnelExtension/StoreOrder.hpp"
#include "TunnelExtension/TunnelDNSSettingsFactory.hpp"
#include "TunnelExtension/ZavoServiceRoutes.hpp"

namespace zavo {

namespace netext {
class NEPacketTunnelNetworkSettings;  // the tunnel network settings (oslayer/netext)
}
class ManagedNetworkManager;        // the managed-network detector (a later issue)
class ZVPacketTunnelProviderUtils;

// The domain-based routing manager; filled by the domain-routing issue.
class FqdnBasedRoutingManager {
 public:
  virtual ~FqdnBasedRoutingManager() = default;
};

enum class SplitTunnelConf { USE_FROM_REMOTE, USE_FROM_LOCAL };
std::string_view rawValue(SplitTunnelConf conf);

// An error handed to the system's completions.
struct ProviderError {
  std::string domain;
  int code = 0;
  std::string description;
  bool operator==(const ProviderError&) const = default;
};
using StartCompletion = std::function<void(const std::optional<ProviderError>&)>;
using Completion = std::function<void()>;

// The library's connection-information record has no fields in this build;
// the status-reply issue fills it from the library.
struct LibraryConnectionInfo {
  bool operator==(const LibraryConnectionInfo&) const = default;
};

// The provider's variable stored properties, in declaration order, with
// their initial values. Constants, queues, locks and objects with their own
// locks are members of the provider itself. The observed properties
// (providerStateMachine, tunnelState, zavoContext, accessState) have
// accessors of their own.
struct ProviderStoredState {
  // Group 1: library context, start and stop.
  void* timeMeasureContext = nullptr;
  StartCompletion pendingStartCompletionHandler;
  Completion pendingStopCompletion;
  bool userStoppedZavo = false;
  // Group 2: sleep.
  int inactivityTimeDuringSleepMin = 15;
  std::optional<Date> sleepStartTimestamp;
  int keepTunnelSuspendsSent = 0;
  int keepTunnelSuspendsServed = 0;
  std::optional<Date> lastWakeTimestamp;
  std::optional<Date> lastReauthTransportRebuildTimestamp;
  // Group 3: library records and tunnel identity.
  connect_arg connectionArg{};
  device_info deviceInfo{};
  std::optional<callbacks> zavolibCallbacks;
  zavo_tunnel_info tunnelInfo{};
  int tunnelId = 0;
  bool shouldCaptureTraffic = false;
  // Group 4: network path.
  std::shared_ptr<dispatch::Timer> pathNotificationsDebounceTimer;
  bool networkUpdateShouldReconnect = false;
  int networkUpdateTimeToWaitBeforeReconnectingSec = 0;
  bool networkPathChangedDuringSleep = false;
  std::shared_ptr<const netext::NEPacketTunnelNetworkSettings> tunnelSettings;
  // Group 5: the connected PoP.
  std::optional<std::string> popID;
  std::optional<std::string> serverAddress;
  std::optional<std::string> localAddress;
  std::optional<std::string> serverNameString;
  std::int32_t socketDescriptor = -1;
  // Group 6: routes and split tunnel.
  std::optional<RouteList> routesIncludeFromRemoteConf;
  std::optional<RouteList> routesExcludeFromRemoteConf;
  std::optional<RouteList> routesIncludeFromLocalConf;
  std::optional<RouteList> routesExcludeFromLocalConf;
  bool usesIncludedRoutesSplitTunnel = false;
  RouteList routesIncludeFromRemoteIpOnly;
  RouteList routesExcludeFromRemoteIpOnly;
  SplitTunnelConf splitTunnelConf = SplitTunnelConf::USE_FROM_REMOTE;
  std::shared_ptr<FqdnBasedRoutingManager> fqdnBasedManager;
  // Group 7: DNS and proxy.
  std::vector<std::string> dnsServersFromAuthResponse;
  std::vector<std::string> dnsServersFromReceivedConfiguration;
  std::vector<std::string> dnsServersFromRegisterResponse;
  TunnelDNSAuthenticatedSource latestAuthenticatedDNSSource = TunnelDNSAuthenticatedSource::authResponse;
  std::vector<std::string> dnsSuffixesArray;
  std::vector<std::string> dnsReservedAddresses;
  std::optional<std::string> proxyPathUrl;
  // Group 8: environment and policy flags.
  bool isInZavoEnvironment = false;
  bool isWebOnlyMode = false;
  std::optional<std::string> bypassSeed;
  int isConnectionInitiatedByUser = 0;
  LibraryConnectionInfo connectivityTest{};
  bool blockIPv6 = false;
  // Group 9: authentication state.
  std::optional<RegisterResponse> authTunnelSettings;
  std::optional<RegisterResponse> latestAppHostRegisterResponse;
  Completion pendingSleepCompletionHandler;
  // Group 10: sleep and path timers.
  bool isSleeping = false;
  std::shared_ptr<dispatch::Timer> enterSleepTimer;
  std::shared_ptr<dispatch::Timer> unsatisfiedPathTimer;
  std::optional<sysconfig::Path> pathSnapshotAtTunnelConnect;
  std::optional<std::vector<bool>> physicalInterfacesAtTunnelConnect;
  std::string unauthLoginUrl;
  // Group 11: loop and app communication flags, re-authentication counter.
  bool onZavoLoop = false;
  bool allowContainingAppCommunication = true;
  int reauthRequestsFailuresCounter = 0;
  // Group 12: waits and token.
  std::optional<dispatch::Group> cancellableWaitDispatchGroup;
  std::optional<std::string> lastUsedToken;
  // Group 13: opening the app, managed networks and re-authentication.
  std::shared_ptr<dispatch::Timer> openContainingAppTimer;
  int openContainingAppCounter = 0;
  std::shared_ptr<ManagedNetworkManager> managedNetworkManager;
  std::optional<CancellationToken> sessionExpiryTask;
  bool silentEarlyReauthInProgress = false;
  bool detectedNetworksIsManaged = false;
  std::optional<bool> managedNetworkDetectionForReporting;
  std::optional<std::string> trustedNetworkTypeForReporting;
  std::optional<bool> trustedNetworkDetectionForReporting;
  std::optional<std::int32_t> lastDPError;
  bool usingSteering = true;
  bool shouldTryLoginFromExtension = true;
  bool popInChina = false;
  // Group 14: always-on bypass in force (ZAVO_BYPASS_METHOD_*).
  std::optional<std::int32_t> currentAlwaysOnBypassMethod;
  std::uint32_t currentAlwaysOnBypassDurationSeconds = 0;
  std::uint64_t currentAlwaysOnBypassStartTimestamp = 0;
  std::string currentAlwaysOnBypassReason;
  // Group 15: remote actions.
  std::map<std::string, std::vector<std::uint8_t>> remoteActionResponses;
  std::vector<std::string> remoteActionRequestOrder;
  bool remoteTunnelRefreshPending = false;
  // Group 16: traffic capture and fail-open.
  bool isRecordingPcap = false;
  std::optional<dispatch::Group> pcapFileDispatchGroup;
  std::optional<std::string> pcapFilePath;
  std::shared_ptr<dispatch::Timer> recordingTimer;
  std::shared_ptr<dispatch::Timer> failOpenCheckTimer;
  double failOpenCheckTimeSec = 30.0;
  // Group 17: connection control.
  std::int32_t connectionType = 0;
  std::optional<std::int32_t> deferredConnectionError;
  bool tunnelCreationInFlight = false;
  bool isPerAppVPN = false;
  bool isReconnectOnDistantPop = false;
};

// Where the provider finds the world. standard() is the extension's own;
// tests replace parts.
struct ProviderEnvironment {
  // The client application; null gives UnconnectedAppLink.
  std::shared_ptr<AppLink> appLink;
  // The shared settings suite (root-written keys marked); null when it
  // cannot be opened.
  std::shared_ptr<defaults::Suite> suite;
  // Deadlines of the bounded waits; null gives a real dispatch queue.
  std::shared_ptr<dispatch::Scheduler> clock;
  // The user's documents and application-support folders (first location);
  // none when the system has none.
  std::function<std::optional<std::filesystem::path>()> documentsDirectory;
  std::function<std::optional<std::filesystem::path>()> applicationSupportDirectory;
  // The process's domain-routing manager, resolved by the initializer.
  std::function<std::shared_ptr<FqdnBasedRoutingManager>()> fqdnManagerFactory;
  // Set up the extension's file logger (once per process).
  bool installFileLogger = true;
  // The clock of the connection retry window; null gives the kernel clocks.
  std::shared_ptr<MonitorClock> monitorClock;
  // Ends the process with a status; null gives _exit after the log flush.
  std::function<void(int status)> exitProcess;
  // Whether the current network path is satisfied; null asks pathMonitor.
  std::function<bool()> pathSatisfied;
  // Whether the previous run of the extension crashed; null asks the crash
  // reporter's run marker.
  std::function<bool()> previousRunCrashed;
  // The physical default gateway; null asks the routing table.
  std::function<std::optional<std::string>()> defaultGateway;
  // The neighbour table the gateway's MAC address is read from.
  std::string arpTable = "/proc/net/arp";
  // The system UUID handed to the device-posture cache; null asks MacUtils.
  std::function<std::optional<std::string>()> systemUUID;
  // Behaviour that later parts of the extension build (see ProviderSeams.hpp);
  // null gives the minimal defaults.
  std::shared_ptr<ProviderSeams> seams;

  static ProviderEnvironment standard();
};

struct ConnectionSession;
// A decimal option text as an unsigned 32-bit number: an optional leading
// "+", digits only, no overflow; anything else gives 0.
std::uint32_t providerDecimal(const std::string& text);
// Start-preflight decision values: 0 proceed, 1 ignoreDuplicateStart,
// 2 forceRestartForStaleInit.
using StartTunnelPreflightDecisionValue = int;

// How the extension process ends (its exit status, read by nesessiond).
enum class ExtensionExitStatus : int {
  sessionEnded = 0,            // a session that ended normally, a stop
  firstConnectionFailed = 20,  // no tunnel could be made for the start
  contextCreationFailed = 21,  // the library context could not be made
  staleStart = 22,             // a start met a library left initialised
  emergencyExit = 23,          // emergency exit (watchdog, stale start teardown)
};

// The session variables of one connection-loop operation.
enum class LoopRestartReason : std::uint8_t {
  remoteRefresh = 0,
  fastReconnect = 1,
  networkUpdate = 2,
  connectionCacheRetry = 3,
  retryAfterFailure = 4,
  captivePortalLogin = 5,
  fullSweepAfterBoundedSweep = 6,
};
std::string_view rawValue(LoopRestartReason reason);


class PacketTunnelProvider : public netext::NEPacketTunnelProvider, public LogUploadMessageSender {
 public:
  // Constants.
  static constexpr int protocolTypeIPv4 = 2;
  static constexpr double dispatchGroupShortTimeoutSec = 1.0;
  static constexpr double dispatchGroupTimeoutSec = 5.0;
  static constexpr std::string_view fakeServerAddress = "192.168.43.27";
  static constexpr std::string_view emptyIPAddress = "0.0.0.0";
  static constexpr int maxCachedRemoteActionResponses = 32;
  static constexpr double maxRecordingTimeSec = 310.0;
  static constexpr std::string_view userDefaultsQueueLabel = "com.zavonetworks.TunnelExtension.userDefaults";
  static constexpr std::string_view cacheMessagesQueueLabel = "com.zavonetworks.TunnelExtension.cacheMessages";
  static constexpr std::string_view remoteActionRequestQueueLabel = "com.zavonetworks.remote-action-request";
  static constexpr std::string_view pathUpdatesQueueLabel = "path.monitor.q";
  static constexpr std::string_view runQueueLabel = "com.zavonetworks.TunnelExtension.zavoRunQueue";
  static constexpr std::string_view extensionLogFolder = "AppExtensionLogs";

  static std::shared_ptr<PacketTunnelProvider> create(ProviderEnvironment environment = ProviderEnvironment::standard());
  ~PacketTunnelProvider() override;
  PacketTunnelProvider(const PacketTunnelProvider&) = delete;
  PacketTunnelProvider& operator=(const PacketTunnelProvider&) = delete;

  // ---- Process-wide values ----
  // The provider of the running tunnel (set by the tunnel start); the
  // library callbacks reach the provider through it.
  static std::shared_ptr<PacketTunnelProvider> currentProvider();
  static void setCurrentProvider(std::shared_ptr<PacketTunnelProvider> provider);
  static std::mutex& emergencyExitLock();
  // "10.0.0.0"/"255.0.0.0", "172.16.0.0"/"255.240.0.0", "192.168.0.0"/"255.255.0.0".
  static const std::map<std::string, std::string>& defaultPrivateRanges();
  // How many times this process set up the extension's file logger (0 or 1).
  static int fileLoggerSetUps();

  // ---- Plain stored state ----
  ProviderStoredState snapshot() const;
  template <class F>
  auto read(F&& reader) const {
    std::lock_guard lock(stateMutex_);
    return std::forward<F>(reader)(static_cast<const ProviderStoredState&>(state_));
  }
  // A short closure that changes the state; it must not call out.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(stateMutex_);
    std::forward<F>(change)(state_);
  }

  // ---- Observed properties ----
  ProviderState providerStateMachine() const;
  void setProviderStateMachine(ProviderState state);
  std::shared_ptr<ProviderStateObserver> providerStateWatchdog() const;
  void setProviderStateWatchdog(std::shared_ptr<ProviderStateObserver> watchdog);

  TunnelAuthStates tunnelState() const;
  void setTunnelState(TunnelAuthStates state);
  // Every assignment, equal values too; the current value first.
  combine::Publisher<TunnelAuthStates> tunnelStatePublisher() const { return tunnelStateSubject_; }

  context* zavoContext() const;
  void setZavoContext(context* handle);

  std::optional<AccessLevelState> accessState() const;
  void setAccessState(std::optional<AccessLevelState> state);
  // In-place change; a change that throws stores and mirrors nothing.
  void modifyAccessState(const std::function<void(std::optional<AccessLevelState>&)>& change);

  const std::shared_ptr<PeriodicLogs> extLogs;
  const std::shared_ptr<PeriodicLogs> appLogs;

  // ---- Constants and objects with their own locks ----
  const std::shared_ptr<dispatch::Queue> sleepQueue;
  const std::shared_ptr<dispatch::Queue> userDefaultsQueue;
  const std::shared_ptr<dispatch::Queue> cacheMessagesQueue;
  const std::shared_ptr<dispatch::Queue> remoteActionRequestQueue;
  const std::shared_ptr<dispatch::Queue> pathUpdatesQueue;
  OperationQueue zavoRunQueue;
  dispatch::Semaphore openTunnelLock{1};
  std::mutex remoteTunnelRefreshLock;
  const std::shared_ptr<ConnectionSleepGate> connectionSleepGate;
  const std::shared_ptr<CaptivePortalStopCoordinator> captivePortalStopCoordinator;
  const std::shared_ptr<ConnectionRetryWindow> connectionRetryWindow;
  const std::shared_ptr<ZVPacketTunnelProviderUtils> packetTunnelProviderUtils;
  const std::shared_ptr<LogUpload> logUpload;
  const std::shared_ptr<PopBlackListApiWrapper> popBlackListApiWrapper;
  const std::shared_ptr<sysconfig::PathMonitor> pathMonitor;  // not started
  const std::optional<std::filesystem::path> cacheUserDefaultsFileURL;

  // Subscriptions kept alive for the provider's life (domain routing).
  void addCancellable(combine::AnyCancellable cancellable);
  std::size_t cancellableCount() const;

  // The steering folder: the first application-support folder +
  // "com.zavonetworks.shared/steering/", computed on the first read and kept
  // (empty when there is no such folder).
  std::string steeringPath();
  void setSteeringPath(std::string path);

  // ---- Settings access ----
  std::optional<plist::Value> getUserDefaultsValue(const std::string& key, bool forceFetchFromApp = false);
  std::optional<plist::Data> getUserDefaultsDataValue(const std::string& key, bool forceFetchFromApp = false);
  void getUserDefaults(const std::string& key, std::function<void(std::optional<plist::Value>)> responseHandler);
  void getUserDefaultsBool(const std::string& key, std::function<void(std::optional<bool>)> responseHandler);
  void getUserDefaultsNumber(const std::string& key, std::function<void(std::optional<plist::Value>)> responseHandler);
  void getUserDefaultsData(const std::string& key, std::function<void(std::optional<plist::Data>)> responseHandler);
  void setUserDefaults(const std::string& key, const std::optional<plist::Value>& value);
  // Keys the provider reads from and writes to the shared suite itself.
  bool isRootWrittenSetting(std::string_view key) const;

  std::optional<plist::Dictionary> tunnelOptions() const;
  void setTunnelOptions(std::optional<plist::Dictionary> options);
  SettingsMap cacheUserDefaults() const;
  // Empties the map (the provider's clean-up).
  void clearCacheUserDefaults();

  // ---- Settings cache file ----
  void writeUserDefaultsToCache();
  void loadUserDefaultsFromCache(const plist::Dictionary& preservingActiveUserOptionsFrom);
  void deleteUserDefaultsCache();

  // ---- Messages to the client application ----
  void sendMessageToContainingApp(const std::string& message, const std::string& identifier);
  void cacheMessage(const std::string& message, const std::string& identifier);
  std::vector<ContainingAppMessageCache::Entry> takeCachedMessages();
  // The flush of the "registerToIPC" handler: takes the cached messages and
  // sends them again, oldest first. Returns how many were taken.
  std::size_t flushCachedMessagesToApp();
  void clearCachedMessages();
  bool allowContainingAppCommunication() const;
  void setAllowContainingAppCommunication(bool allow);

  // LogUploadMessageSender: the message id (and any payload after it) under
  // the log upload's identifier.
  void sendLogUploadMessage(const std::string& messageId, const std::string& payload) override;

  // ---- Service routes ----
  // Hands the service address range of an authentication answer to the
  // library (none: its default range); a refused range keeps the table.
  void updateZavoServiceAddresses(const std::optional<std::string>& range);
  // Appends host routes for the library's service addresses to `included`
  // and takes conflicting excluded host routes out of `excluded`. Without a
  // library context, or before the library is initialised, both stay as
  // they are.
  void ensureServiceIPsRoutedToTunnel(std::vector<netext::NEIPv4Route>& included,
                                      std::vector<netext::NEIPv4Route>& excluded);

  // ---- Start, stop and emergency exit ----
  void startTunnel(const std::optional<plist::Dictionary>& options,
                   netext::NEPacketTunnelProvider::StartCompletion completion) override;
  void stopTunnel(netext::NEProviderStopReason reason, std::function<void()> completion) override;
  using netext::NETunnelProvider::handleAppMessage;
  void handleAppMessage(const netext::Bytes& data, const netext::AppMessageSender& sender,
                        MessageCompletion completion) override;
  void sessionEnded();
  void firstConnectionFailed();
  void userStopWhileConnecting();
  // Flushes the log and ends the process (never returns in a real process).
  void forceExitOnMac(const std::string& message, ExtensionExitStatus status = ExtensionExitStatus::sessionEnded);
  void emergencyExit(const std::string& message,
                     netext::NEProviderStopReason stopReason = netext::NEProviderStopReason::providerFailed);
  // Run first by start, stop and app messages: during an emergency exit the
  // request is answered and the process ends. Returns false otherwise.
  // Exactly one of the completions is used, by the method's name.
  bool exitIfInEmergency(const std::string& methodName, bool sleepBeforeExit,
                         const std::function<void()>& answer);
  static bool isInEmergencyExit();

  // ---- Start support ----
  std::optional<std::string> tryGetRegionalServiceUrl();
  std::optional<std::string> tryGetRegionalLogsServiceUrl();
  StartTunnelPreflightDecisionValue startPreflightState();
  void switchManagedNetworks(const std::optional<std::string>& configuration, bool enable);
  // The options this start uses (options with "startTunnelFromUI"; else the
  // last ones a start from the client gave).
  void applyOptions(const std::optional<plist::Dictionary>& options);

  // ---- Connection loop ----
  void connectionLoop();
  int on_connected_fn(context* ctx);
  void reportConnectionFailure(context* ctx, std::int32_t res);
  bool enterSleepIfNeeded(bool shouldDisconnectTunnel, const std::string& debugMsg);
  // The "defaultPath" observation of the running session.
  bool isObservingDefaultPath() const;
  // A path change seen by the path monitor while "defaultPath" is observed.
  void defaultPathChanged();

  // ---- Connection-loop decisions ----
  void markConnectionAttemptStarting();
  void startFailOpenTimerUnlessSleeping();
  void beginConnectionEpisodeUnlessStopping();
  bool canReconnectToPreviousPop() const;
  bool popFailedOnUsablePath(std::int32_t code) const;
  bool isRetryAllowed(std::int32_t code) const;
  bool isSteeringRetryEligible(std::int32_t code) const;
  bool isBoundedFirstSweepAllowed() const;
  static void storeAllowLocalReply(const std::shared_ptr<std::optional<bool>>& holder, std::optional<bool> reply,
                                   dispatch::Group& group);
  bool currentPathSatisfied() const;
  CaptivePortalCheckOutcome checkCaptivePortalAfterConnectFailure(std::int32_t error);
  // Control-plane refresh flags (set by the control-plane handler).
  bool consumeRemoteTunnelRefresh(std::int32_t result, bool& fastReconnecting);
  void clearRemoteTunnelRefreshRequests();
  void applyPendingSteeringReevaluation();
  static void requestSteeringReevaluation();

  // The process-wide seams of later parts.
  ProviderSeams& seams() const { return *env_.seams; }

  // ---- Crash-report identity ----
  void updateCrashReportIdentity();
  void updateCrashReportIdentity(const std::optional<RegisterResponse>& registerResponse);

  const ProviderEnvironment& environment() const { return env_; }

  // This object as a PacketTunnelProvider (the shared-from-this of its base).
  std::shared_ptr<PacketTunnelProvider> sharedProvider() {
    return std::static_pointer_cast<PacketTunnelProvider>(shared_from_this());
  }

 private:
  struct Private {};

 public:
  PacketTunnelProvider(Private, ProviderEnvironment environment);

 private:
  void initialize();
  void runSession(const std::shared_ptr<ConnectionSession>& session);
  void sessionEndStep();
  void takeAndAnswerStart(const std::optional<netext::NEError>& error);
  bool takeAndAnswerStop();
  void exitProcess(ExtensionExitStatus status);
  void pauseOnBootClock(dispatch::Duration d);
  std::optional<std::string> validatedRegionalUrl(const char* key, const char* service, const char* invalidMessage);
  std::string readText(const std::string& key);
  std::optional<std::int64_t> readInteger(const std::string& key);
  std::optional<double> readNumber(const std::string& key);
  std::optional<bool> readBool(const std::string& key);
  std::optional<double> readDate(const std::string& key);
  void mirrorSessionExpiry(const std::optional<AccessLevelState>& state);
  void storeAccessState(std::optional<AccessLevelState> state);
  void assertNotOnUserDefaultsQueue() const;
  std::optional<plist::Value> readRootWrittenSetting(const std::string& key) const;
  void sendMessage(const std::string& message, const std::string& identifier, std::uint64_t sequence);
  void cacheMessage(const std::string& message, const std::string& identifier, std::uint64_t sequence);

  ProviderEnvironment env_;

  mutable std::mutex stateMutex_;
  ProviderStoredState state_;
  ProviderState providerStateMachine_ = ProviderState::IDLE;
  std::shared_ptr<ProviderStateObserver> providerStateWatchdog_;
  TunnelAuthStates tunnelState_ = TunnelAuthStates::NOT_AUTHENTICATED;
  context* zavoContext_ = nullptr;
  std::optional<AccessLevelState> accessState_;
  std::optional<std::string> steeringPath_;
  StoreOrder storeOrder_;
  combine::CurrentValueSubject<TunnelAuthStates> tunnelStateSubject_{TunnelAuthStates::NOT_AUTHENTICATED};

  std::optional<plist::Dictionary> lastOptionsFromApp_;
  std::atomic<bool> observingDefaultPath_{false};
  std::atomic<bool> pathMonitorStarted_{false};

  mutable std::mutex cancellablesMutex_;
  std::vector<combine::AnyCancellable> cancellables_;

  // On userDefaultsQueue only.
  SettingsMap cacheUserDefaults_;
  std::optional<plist::Dictionary> tunnelOptions_;

  // On cacheMessagesQueue only.
  ContainingAppMessageCache cacheMessages_;
  std::atomic<std::uint64_t> messageSequence_{0};
};

// The extension's utility object: forwards messages to the provider it
// points at, held weakly, and does nothing once the provider is gone.
class ZVPacketTunnelProviderUtils {
 public:
  // The process-wide instance, created on first use.
  static std::shared_ptr<ZVPacketTunnelProviderUtils> shared();

  // Set by the tunnel start, cleared (null) by the provider's clean-up.
  void setProvider(const std::shared_ptr<PacketTunnelProvider>& provider);
  std::shared_ptr<PacketTunnelProvider> provider() const;
  void sendMessageToContainingApp(const std::string& message, const std::string& identifier);

  // The library's connection type of the interface that carries the tunnel
  // socket (the provider's socketDescriptor): 3 wired (an Ethernet link
  // layer), 1 Wi-Fi, 0 unknown. Only IPv4 local addresses are classified; no
  // provider, no socket, an IPv6 address or an address on no interface give 0
  // without a log line.
  static constexpr int CONNECTIVITY_TYPE_UNKNOWN = 0;
  static constexpr int CONNECTIVITY_TYPE_WIFI = 1;
  static constexpr int CONNECTIVITY_TYPE_WIRED = 3;
  int connectionType() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<PacketTunnelProvider> provider_;
};

}  // namespace zavo
