// The tunnel session: the connection loop on zavoRunQueue, its decisions,
// the connected and failure events, and every way the session and the
// process end (stop, session end, failures, emergency exit).
#include <zavo/crash/crash_reporter.hpp>
#include <zavolib/time_measure.h>
#include <zavolib/formation.h>
#include <zavolib/zavo_connection_cache.h>
#include <zavolib/zavo_errors.h>
#include <zavolib/zavo_session.h>
#include <zavolib/zavo_steering.h>
#include <SharedFiles/ZVConnectHelper.hpp>
#include <ZavoSharedUtils/DeviceUtils.hpp>
#include <ZavoSharedUtils/MacUtils.hpp>
#include <unistd.h>

#include <chrono>
#include <future>

#include "ProviderSessionInternal.hpp"
#include "TunnelExtension/ConnectionDecisions.hpp"
#include "TunnelExtension/PacketTunnelProvider.hpp"
#include "TunnelExtension/ProviderLog.hpp"

namespace zavo {

namespace cd = connectiondecisions;

namespace {
constexpr char kLoop[] = "connectionLoop()";
constexpr char kStop[] = "stopTunnel(with:completionHandler:)";
constexpr char kSessionEnded[] = "sessionEnded()";
constexpr char kFirstFailed[] = "firstConnectionFailed()";
constexpr char kUserStop[] = "userStopWhileConnecting()";
constexpr char kForceExit[] = "forceExitOnMac(_:)";
constexpr char kEmergency[] = "emergencyExit(_:stopReason:)";
constexpr char kOnConnected[] = "on_connected_fn(_:)";
constexpr char kConnectFail[] = "on_connect_fail_fn(_:res:)";
constexpr char kEpisode[] = "beginConnectionEpisodeUnlessStopping()";
constexpr char kSeams[] = "ProviderSeams";

struct ProcessFlags {
  bool emergency = false;  // under PacketTunnelProvider::emergencyExitLock()
  std::mutex reevaluationMutex;
  bool steeringReevaluation = false;
};
ProcessFlags& processFlags() {
  static auto* f = new ProcessFlags;  // never destroyed: timers may fire while the process exits
  return *f;
}

std::string reasonText(netext::NEProviderStopReason reason) {
  return std::to_string(static_cast<std::int64_t>(reason)) + ": " + netext::description(reason);
}

}  // namespace

std::string_view rawValue(LoopRestartReason reason) {
  switch (reason) {
    case LoopRestartReason::remoteRefresh: return "remoteRefresh";
    case LoopRestartReason::fastReconnect: return "fastReconnect";
    case LoopRestartReason::networkUpdate: return "networkUpdate";
    case LoopRestartReason::connectionCacheRetry: return "connectionCacheRetry";
    case LoopRestartReason::retryAfterFailure: return "retryAfterFailure";
    case LoopRestartReason::captivePortalLogin: return "captivePortalLogin";
    case LoopRestartReason::fullSweepAfterBoundedSweep: return "fullSweepAfterBoundedSweep";
  }
  return "unknown";
}

// ---------------------------------------------------------------------------
// Library callbacks reach the provider through the shared instance.

namespace {
// With no provider the record is left alone and the answer is still 0: a
// non-zero answer fails the library's registration.
int cbGetDeviceInfo(context*, device_info* out) {
  auto p = PacketTunnelProvider::currentProvider();
  return p ? p->seams().getDeviceInfo(*p, out) : 0;
}
int cbOnConnected(context* ctx) {
  auto p = PacketTunnelProvider::currentProvider();
  return p ? p->on_connected_fn(ctx) : 0;
}
void cbOnConnectedWithUnauthTunnel(context* ctx, const char* url, size_t len, int type, const uint8_t* pb,
                                   size_t pbLen) {
  if (auto p = PacketTunnelProvider::currentProvider()) p->seams().onConnectedWithUnauthTunnel(*p, ctx, url, len, type, pb, pbLen);
}
void cbOnLoopStarted(context* ctx) {
  if (auto p = PacketTunnelProvider::currentProvider()) p->seams().onLoopStarted(*p, ctx);
}
void cbOnSessionEnded(context* ctx, int ret) {
  if (auto p = PacketTunnelProvider::currentProvider()) p->seams().onSessionEnded(*p, ctx, ret);
}
}  // namespace

callbacks providerCallbackTable() {
  callbacks table{};
  table.get_device_info = &cbGetDeviceInfo;
  table.on_connected = &cbOnConnected;
  table.on_session_ended = &cbOnSessionEnded;
  table.on_connected_with_unauth_tunnel = &cbOnConnectedWithUnauthTunnel;
  table.on_loop_started = &cbOnLoopStarted;
  return table;
}

// ---------------------------------------------------------------------------
// Default seams

void ProviderSeams::openTunnel(PacketTunnelProvider&, std::function<void()> completion) {
  ZV_PROVIDER_LOG(LogFlag::debug, kSeams, "openTunnel: the tunnel network settings are not built yet, complete at once");
  if (completion) completion();
}
int ProviderSeams::getDeviceInfo(PacketTunnelProvider& provider, device_info* out) {
  ZV_PROVIDER_LOG(LogFlag::info, kSeams, "get_device_info_fn");
  const auto sources = DeviceInfoSources::system();
  auto uuid = MacUtils::getSystemUUID();
  auto mac = MacUtils::getMACAddress();
  auto built = ZVConnectHelper::createDeviceInfoStruct(
      ZVConnectHelper::linuxDeviceType, 0, uuid.value_or(std::string()), std::string(), ZVConnectHelper::linuxOsType,
      ZVConnectHelper::detectedDeviceCategory(sources), mac.value_or(std::string()), sources);
  device_info info{};
  if (built.isSuccess())
    info = built.value();
  else
    ZV_PROVIDER_LOG(LogFlag::error, kSeams, "get_device_info_fn: ", built.error().message());
  info.conn_type = static_cast<decltype(info.conn_type)>(provider.read([](const ProviderStoredState& s) { return s.connectionType; }));
  provider.update([&](ProviderStoredState& s) { s.deviceInfo = info; });
  if (out != nullptr) *out = info;
  return 0;
}
void ProviderSeams::handleLocalSplitTunnel(PacketTunnelProvider&, bool) {
  ZV_PROVIDER_LOG(LogFlag::debug, kSeams, "handleLocalSplitTunnel: the local split tunnel is not built yet");
}
void ProviderSeams::onConnectedWithUnauthTunnel(PacketTunnelProvider&, context*, const char*, std::size_t, int type,
                                                const std::uint8_t* pb, std::size_t) {
  ZV_PROVIDER_LOG(LogFlag::info, kSeams, "on_connected_with_unauth_tunnel_fn, ", pb ? "with" : "without",
                  " pb, type:", type, " (the login side is not built yet)");
}
void ProviderSeams::onLoopStarted(PacketTunnelProvider& provider, context*) {
  ZV_PROVIDER_LOG(LogFlag::info, kSeams, "on_loop_started_fn");
  provider.update([](ProviderStoredState& s) { s.onZavoLoop = true; });
  provider.setProviderStateMachine(ProviderState::HANDLING_TRAFFIC);
}
void ProviderSeams::onSessionEnded(PacketTunnelProvider& provider, context*, int) {
  ZV_PROVIDER_LOG(LogFlag::info, kSeams, "on_session_ended_fn");
  provider.sessionEnded();
}
void ProviderSeams::startFailOpenTimer(PacketTunnelProvider&) {}
void ProviderSeams::activateFailOpenIfAllowed(PacketTunnelProvider&, std::int32_t code) {
  ZV_PROVIDER_LOG(LogFlag::debug, kSeams, "activateFailOpenIfAllowed: fail-open is not built yet, error:", code);
}
CaptivePortalCheckOutcome ProviderSeams::checkCaptivePortalAfterConnectFailure(PacketTunnelProvider&, std::int32_t) {
  return CaptivePortalCheckOutcome::notChecked;
}
void ProviderSeams::configureConnectionArgsForOfficeModeDetection(PacketTunnelProvider&) {}
std::int32_t ProviderSeams::connectionType(PacketTunnelProvider&) { return 0; }
void ProviderSeams::startCapturingTunnelTraffic(PacketTunnelProvider&) {
  ZV_PROVIDER_LOG(LogFlag::debug, kSeams, "startCapturingTunnelTraffic: traffic capture is not built yet");
}
std::shared_ptr<ManagedNetworkManager> ProviderSeams::makeManagedNetworkManager(PacketTunnelProvider&) {
  return nullptr;
}
void ProviderSeams::enterSleep(PacketTunnelProvider& provider) {
  zavo::Completion pending;
  provider.update([&](ProviderStoredState& s) { pending = std::exchange(s.pendingSleepCompletionHandler, nullptr); });
  if (pending) pending();
}
void ProviderSeams::cacheAndCleanupBeforeExit(PacketTunnelProvider& provider) {
  provider.writeUserDefaultsToCache();
  zavo_cleanup();
}
void ProviderSeams::leaveLongWaitingDispatchGroupsAndTimers(PacketTunnelProvider&) {}
void ProviderSeams::refreshConnectionInfo(PacketTunnelProvider&, context*) {}
void ProviderSeams::removeConnectionRelatedUserNotifications(PacketTunnelProvider& provider) {
  if (!provider.environment().appLink->isAppRegistered())
    ZV_PROVIDER_LOG(LogFlag::info, kSeams,
                    "Cannot remove connection related user notification because the app isn't registered");
}
void ProviderSeams::cancelSessionExpiryTask(PacketTunnelProvider& provider) {
  std::optional<CancellationToken> task;
  provider.update([&](ProviderStoredState& s) { task = std::exchange(s.sessionExpiryTask, std::nullopt); });
  if (task) task->cancel();
}

// ---------------------------------------------------------------------------
// Answering the system once

void PacketTunnelProvider::takeAndAnswerStart(const std::optional<netext::NEError>& error) {
  zavo::StartCompletion pending;
  update([&](ProviderStoredState& s) { pending = std::exchange(s.pendingStartCompletionHandler, nullptr); });
  if (!pending) return;
  if (error)
    pending(ProviderError{error->domain, static_cast<int>(error->code), error->description});
  else
    pending(std::nullopt);
}

bool PacketTunnelProvider::takeAndAnswerStop() {
  zavo::Completion pending;
  update([&](ProviderStoredState& s) { pending = std::exchange(s.pendingStopCompletion, nullptr); });
  if (!pending) return false;
  pending();
  return true;
}

// ---------------------------------------------------------------------------
// Process end

void PacketTunnelProvider::exitProcess(ExtensionExitStatus status) {
  if (env_.exitProcess) return env_.exitProcess(static_cast<int>(status));
  crash::CrashReporter::markOrderlyExit();
  ::_exit(static_cast<int>(status));
}

void PacketTunnelProvider::forceExitOnMac(const std::string& message, ExtensionExitStatus status) {
  ZV_PROVIDER_LOG(LogFlag::error, kForceExit, "********************** EXIT PROCESS! msg: '(", message,
                  ")'. (flush logs, sleep and then call exit) **********************");
  ProviderLog::flush();
  exitProcess(status);
}

bool PacketTunnelProvider::isInEmergencyExit() {
  std::lock_guard lock(emergencyExitLock());
  return processFlags().emergency;
}

void PacketTunnelProvider::pauseOnBootClock(dispatch::Duration d) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  auto timer = env_.clock->scheduleAfter(d, [done] { done->set_value(); }, dispatch::ClockKind::boottime);
  future.wait();
}

void PacketTunnelProvider::emergencyExit(const std::string& message, netext::NEProviderStopReason stopReason) {
  ZV_PROVIDER_LOG(LogFlag::error, kEmergency, "********************** EMERGENCY EXIT: '", message,
                  "' (stopReason: ", reasonText(stopReason), ") **********************");
  ProviderLog::flush();
  {
    std::lock_guard lock(emergencyExitLock());
    if (std::exchange(processFlags().emergency, true)) {
      ZV_PROVIDER_LOG(LogFlag::warning, kEmergency, "emergencyExit: already in progress, ignoring duplicate call ('",
                      message, "')");
      return;
    }
  }
  // The safety timer needs the provider only to end the process; it counts
  // through suspend. It holds the provider weakly: the clock the provider
  // owns must not keep it alive.
  std::weak_ptr<PacketTunnelProvider> weak = sharedProvider();
  env_.clock
      ->scheduleAfter(
          std::chrono::seconds(4),
          [weak] {
            if (auto provider = weak.lock())
              provider->forceExitOnMac("emergencyExit: safety timer fired after 4s — stopTunnel did not complete",
                                       ExtensionExitStatus::emergencyExit);
          },
          dispatch::ClockKind::boottime)
      .detach();
  ZV_PROVIDER_LOG(LogFlag::info, kEmergency, "emergencyExit: dispatching cancelTunnelWithError (reason: ",
                  reasonText(stopReason), ")");
  cancelTunnelWithError(providerError(static_cast<std::int64_t>(stopReason), message));
}

bool PacketTunnelProvider::exitIfInEmergency(const std::string& methodName, bool sleepBeforeExit,
                                             const std::function<void()>& answer) {
  if (!isInEmergencyExit()) return false;
  ZV_PROVIDER_LOG(LogFlag::warning, kEmergency, methodName, " called during emergency exit — acknowledging and exiting");
  ProviderLog::flush();
  if (answer) answer();
  if (sleepBeforeExit) pauseOnBootClock(std::chrono::seconds(1));
  forceExitOnMac(methodName + " during emergency exit", ExtensionExitStatus::emergencyExit);
  return true;
}

// ---------------------------------------------------------------------------
// Stop and session end

void PacketTunnelProvider::stopTunnel(netext::NEProviderStopReason reason, std::function<void()> completion) {
  auto answer = std::make_shared<std::function<void()>>(std::move(completion));
  if (exitIfInEmergency("stopTunnel", true, [answer] {
        if (*answer) (*answer)();
      }))
    return;
  ZV_PROVIDER_LOG(LogFlag::info, kStop, "***************** stopTunnelWithReason: ", reasonText(reason),
                  " *****************");
  setUserDefaults("lastDisconnectionTime", plist::Value(plist::Date::fromSecondsSince1970(
                                               std::chrono::duration<double>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count())));
  // The completion is answered once: whoever takes it from the state first.
  update([answer](ProviderStoredState& s) {
    s.userStoppedZavo = true;
    s.pendingStopCompletion = [answer] {
      if (*answer) (*answer)();
    };
  });
  context* ctx = zavoContext();
  std::optional<int> stopResult;
  captivePortalStopCoordinator->requestStop([&] {
    (void)zavo_stop_captive_portal_request();
    if (ctx != nullptr) {
      ZV_PROVIDER_LOG(LogFlag::warning, kStop, "stopTunnel: call zavo_stop");
      stopResult = zavo_stop(ctx);
    }
    connectionRetryWindow->cancel();
    connectionSleepGate->cancel();
  });
  seams().cancelSessionExpiryTask(*this);
  setUserDefaults("dnsRelayEnabled", plist::Value(false));
  if (ctx == nullptr) {
    seams().cacheAndCleanupBeforeExit(*this);
    ZV_PROVIDER_LOG(LogFlag::error, kStop,
                    "*** error: stopTunnelWithReason: zavoContext = nil, call completionHandler (pendingStopCompletion)");
    ProviderLog::flush();
    takeAndAnswerStop();
    forceExitOnMac("stopTunnel zavoContext = nil");
  } else if (stopResult && *stopResult == -99) {
    seams().cacheAndCleanupBeforeExit(*this);
    ZV_PROVIDER_LOG(LogFlag::error, kStop, "*** zavo_stop failed, calling completion handler anyway");
    ProviderLog::flush();
    // Taken from the state: a later session end finds nothing to answer.
    takeAndAnswerStop();
  }
}

void PacketTunnelProvider::sessionEnded() {
  ZV_PROVIDER_LOG(LogFlag::info, kSessionEnded, "sessionEnded");
  const bool sleepPending = read([](const ProviderStoredState& s) { return static_cast<bool>(s.pendingSleepCompletionHandler); });
  if (sleepPending) {
    auto keep = getUserDefaultsValue("isFeatureEnabledSleepAndKeepTunnel_macOS");
    if (!(keep && keep->kind() == plist::Kind::boolean && keep->asBool().value_or(false))) {
      ZV_PROVIDER_LOG(LogFlag::info, kSessionEnded, "sessionEnded pendingSleepCompletionHandler");
      seams().enterSleep(*this);
      return;
    }
  }
  ExtensionExitStatus status = ExtensionExitStatus::sessionEnded;
  const auto [startPending, stopPending] = read([](const ProviderStoredState& s) {
    return std::pair<bool, bool>(static_cast<bool>(s.pendingStartCompletionHandler), static_cast<bool>(s.pendingStopCompletion));
  });
  if (startPending) {
    ZV_PROVIDER_LOG(LogFlag::info, kSessionEnded, "sessionEnded: call pendingStartCompletionHandler with error");
    seams().cacheAndCleanupBeforeExit(*this);
    takeAndAnswerStart(providerError(14, std::string()));
    // A stop that ended the session before the start was answered is
    // answered too: the system waits for both.
    if (takeAndAnswerStop())
      ZV_PROVIDER_LOG(LogFlag::info, kSessionEnded, "sessionEnded: call pendingStopCompletion");
    else
      status = ExtensionExitStatus::firstConnectionFailed;
  } else if (stopPending) {
    seams().cacheAndCleanupBeforeExit(*this);
    ZV_PROVIDER_LOG(LogFlag::info, kSessionEnded,
                    "sessionEnded pendingStopCompletion (stopTunnelWithReason was called (user stopped tunnel/sleep/etc..), call pendingStopCompletion)");
    takeAndAnswerStop();
  } else {
    if (context* ctx = zavoContext(); ctx != nullptr && zavo_stop(ctx) == -99)
      ZV_PROVIDER_LOG(LogFlag::error, kSessionEnded, "*** zavo_stop failed");
    ZV_PROVIDER_LOG(LogFlag::error, kSessionEnded, "*** error: sessionEnded tunnel error, cancel tunnel with error");
    ZV_PROVIDER_LOG(LogFlag::error, kSessionEnded, "calling cacheAndCleanupBeforeExit");
    seams().cacheAndCleanupBeforeExit(*this);
  }
  ZV_PROVIDER_LOG(LogFlag::info, kSessionEnded, "stop watchdog");
  setProviderStateWatchdog(nullptr);
  forceExitOnMac("sessionEnded", status);
}

void PacketTunnelProvider::firstConnectionFailed() {
  ZV_PROVIDER_LOG(LogFlag::info, kFirstFailed, "at firstConnectionFailed");
  seams().cacheAndCleanupBeforeExit(*this);
  ExtensionExitStatus status = ExtensionExitStatus::firstConnectionFailed;
  const bool stopPending = read([](const ProviderStoredState& s) { return static_cast<bool>(s.pendingStopCompletion); });
  if (stopPending) {
    ZV_PROVIDER_LOG(LogFlag::info, kFirstFailed,
                    "**** firstConnectionFailed stop from user before connection created, call pendingStopCompletion");
    update([](ProviderStoredState& s) { s.pendingStartCompletionHandler = nullptr; });
    takeAndAnswerStop();
    status = ExtensionExitStatus::sessionEnded;
  } else if (read([](const ProviderStoredState& s) { return static_cast<bool>(s.pendingStartCompletionHandler); })) {
    ZV_PROVIDER_LOG(LogFlag::warning, kFirstFailed, "firstConnectionFailed: call pendingStartCompletionHandler with error");
    takeAndAnswerStart(providerError(14, std::string()));
  }
  forceExitOnMac("firstConnectionFailed", status);
}

void PacketTunnelProvider::userStopWhileConnecting() {
  ZV_PROVIDER_LOG(LogFlag::info, kUserStop, "at userStopWhileConnecting");
  seams().cacheAndCleanupBeforeExit(*this);
  if (read([](const ProviderStoredState& s) { return static_cast<bool>(s.pendingStopCompletion); })) {
    ZV_PROVIDER_LOG(LogFlag::info, kUserStop,
                    "**** userStopWhileConnecting stop from user before connection created, call pendingStopCompletion");
    update([](ProviderStoredState& s) { s.pendingStartCompletionHandler = nullptr; });
    takeAndAnswerStop();
  } else {
    ZV_PROVIDER_LOG(LogFlag::info, kUserStop, "pendingStopCompletion is nil (maybe we already called it?)");
  }
  forceExitOnMac("userStopWhileConnecting");
}

void PacketTunnelProvider::handleAppMessage(const netext::Bytes&, const netext::AppMessageSender&,
                                            MessageCompletion completion) {
  auto answer = std::make_shared<MessageCompletion>(std::move(completion));
  if (exitIfInEmergency("handleAppMessage", false, [answer] {
        if (*answer) (*answer)(std::nullopt);
      }))
    return;
  // The message dispatch comes with the first end-to-end connect.
  if (*answer) (*answer)(std::nullopt);
}

// ---------------------------------------------------------------------------
// Connected and failure events

int PacketTunnelProvider::on_connected_fn(context* ctx) {
  ZV_PROVIDER_LOG(LogFlag::info, kOnConnected, "on_connected_fn");
  setProviderStateMachine(ProviderState::TUNNEL_CREATED);
  setUserDefaults("NumOfAlertsMade", plist::Value(std::int64_t{0}));
  setUserDefaults("captivePortalDetected", plist::Value(false));
  sendMessageToContainingApp("connected", "connectionState");
  if (reasserting()) {
    ZV_PROVIDER_LOG(LogFlag::info, kOnConnected, "on_connected_fn: stop reasserting");
    setReasserting(false);
  }
  seams().removeConnectionRelatedUserNotifications(*this);
  writeUserDefaultsToCache();
  seams().refreshConnectionInfo(*this, ctx);
  return 0;
}

void PacketTunnelProvider::reportConnectionFailure(context* ctx, std::int32_t res) {
  seams().refreshConnectionInfo(*this, ctx);
  const auto [startWaiting, stopPending] = read([](const ProviderStoredState& s) {
    return std::pair<bool, bool>(static_cast<bool>(s.pendingStartCompletionHandler), static_cast<bool>(s.pendingStopCompletion));
  });
  if (!stopPending) {
    const char* text = zavo_get_err_str(res);
    const std::string message = text ? text : "";
    if (res != 0 && res != -11) ZV_PROVIDER_LOG(LogFlag::error, kConnectFail, "on_connect_fail_fn: error: ", message);
    sendMessageToContainingApp(message, "connectionError");
  }
  const auto state = providerStateMachine();
  if (state == ProviderState::PREPARING_FOR_SLEEP || state == ProviderState::SLEEP) return;
  if (startWaiting)
    firstConnectionFailed();
  else
    seams().activateFailOpenIfAllowed(*this, res);
}

bool PacketTunnelProvider::enterSleepIfNeeded(bool shouldDisconnectTunnel, const std::string& debugMsg) {
  if (!read([](const ProviderStoredState& s) { return static_cast<bool>(s.pendingSleepCompletionHandler); }))
    return false;
  auto keep = getUserDefaultsValue("isFeatureEnabledSleepAndKeepTunnel_macOS");
  if (keep && keep->kind() == plist::Kind::boolean && keep->asBool().value_or(false)) return false;
  ZV_PROVIDER_LOG(LogFlag::debug, kLoop, debugMsg);
  if (shouldDisconnectTunnel)
    if (context* ctx = zavoContext()) zavo_lib_disconnect(ctx);
  seams().enterSleep(*this);
  return true;
}

// ---------------------------------------------------------------------------
// Decisions

bool PacketTunnelProvider::currentPathSatisfied() const {
  if (env_.pathSatisfied) return env_.pathSatisfied();
  return pathMonitor->currentPath().status == sysconfig::Path::Status::satisfied;
}

void PacketTunnelProvider::markConnectionAttemptStarting() {
  if (read([](const ProviderStoredState& s) { return s.isSleeping; })) return;
  setProviderStateMachine(ProviderState::STARTING_CONNECTION_ATTEMPT);
}

void PacketTunnelProvider::startFailOpenTimerUnlessSleeping() {
  if (read([](const ProviderStoredState& s) { return s.isSleeping; })) return;
  seams().startFailOpenTimer(*this);
}

void PacketTunnelProvider::beginConnectionEpisodeUnlessStopping() {
  const bool ran = captivePortalStopCoordinator->performUnlessStopped([this] {
    const bool hold = read([](const ProviderStoredState& s) {
      return s.isSleeping || static_cast<bool>(s.pendingSleepCompletionHandler) || static_cast<bool>(s.pendingStopCompletion);
    });
    if (hold) {
      ZV_PROVIDER_LOG(LogFlag::debug, kEpisode, "connectionLoop: sleep or stop is pending, keep the retry window cancelled");
      return;
    }
    connectionRetryWindow->reset();
    if (context* ctx = zavoContext()) zavo_reset_stop_captive_portal_request(ctx);
  });
  if (!ran) ZV_PROVIDER_LOG(LogFlag::debug, kEpisode, "connectionLoop: stop is pending, keep the retry window cancelled");
}

bool PacketTunnelProvider::canReconnectToPreviousPop() const {
  return read([](const ProviderStoredState& s) {
    if (s.tunnelInfo.ip_sa.ss_family == 0) return false;
    if (s.tunnelInfo.is_office_mode) return false;
    return s.connectionArg.dest_ip[0] == '\0';
  });
}

bool PacketTunnelProvider::popFailedOnUsablePath(std::int32_t code) const {
  if (!currentPathSatisfied()) return false;
  return !cd::isNetworkConnectionError(code);
}

bool PacketTunnelProvider::isSteeringRetryEligible(std::int32_t code) const {
  const bool blocked = read([](const ProviderStoredState& s) {
    return !s.usingSteering || s.isSleeping || static_cast<bool>(s.pendingStopCompletion);
  });
  if (blocked) return false;
  return cd::isTransientConnectionError(code);
}

bool PacketTunnelProvider::isRetryAllowed(std::int32_t code) const {
  if (!isSteeringRetryEligible(code)) return false;
  return connectionRetryWindow->isOpen();
}

bool PacketTunnelProvider::isBoundedFirstSweepAllowed() const {
  const bool allowed = read([](const ProviderStoredState& s) {
    return s.usingSteering && !s.isSleeping && !s.pendingStopCompletion && s.connectionArg.captive_portal_detection != 0 &&
           !s.connectionArg.isCellularNetwork;
  });
  return allowed && currentPathSatisfied();
}

void PacketTunnelProvider::storeAllowLocalReply(const std::shared_ptr<std::optional<bool>>& holder,
                                                std::optional<bool> reply, dispatch::Group& group) {
  if (reply) *holder = reply;
  group.leave();
}

CaptivePortalCheckOutcome PacketTunnelProvider::checkCaptivePortalAfterConnectFailure(std::int32_t error) {
  return seams().checkCaptivePortalAfterConnectFailure(*this, error);
}

bool PacketTunnelProvider::consumeRemoteTunnelRefresh(std::int32_t, bool& fastReconnecting) {
  bool pending = false;
  {
    std::lock_guard lock(remoteTunnelRefreshLock);
    update([&](ProviderStoredState& s) { pending = std::exchange(s.remoteTunnelRefreshPending, false); });
  }
  if (!pending) return false;
  fastReconnecting = false;
  update([](ProviderStoredState& s) { s.tunnelInfo = zavo_tunnel_info{}; });
  return true;
}

void PacketTunnelProvider::clearRemoteTunnelRefreshRequests() {
  {
    std::lock_guard lock(remoteTunnelRefreshLock);
    update([](ProviderStoredState& s) { s.remoteTunnelRefreshPending = false; });
  }
  std::lock_guard lock(processFlags().reevaluationMutex);
  processFlags().steeringReevaluation = false;
}

void PacketTunnelProvider::requestSteeringReevaluation() {
  std::lock_guard lock(processFlags().reevaluationMutex);
  processFlags().steeringReevaluation = true;
}

void PacketTunnelProvider::applyPendingSteeringReevaluation() {
  bool pending;
  {
    std::lock_guard lock(processFlags().reevaluationMutex);
    pending = std::exchange(processFlags().steeringReevaluation, false);
  }
  if (!pending) return;
  if (context* ctx = zavoContext()) zavo_context_request_steering_reevaluation(ctx);
  ZV_PROVIDER_LOG(LogFlag::info, kLoop, "Consuming one-shot steering reevaluation for this tunnel attempt");
}

bool PacketTunnelProvider::isObservingDefaultPath() const { return observingDefaultPath_.load(); }

void PacketTunnelProvider::defaultPathChanged() {
  if (!observingDefaultPath_.load()) return;
  // The handler of the path observation belongs to the tunnel network
  // settings; it (re)starts the debounced path-notification timer.
  ZV_PROVIDER_LOG(LogFlag::debug, kLoop, "observeValue: defaultPath changed");
  connectionRetryWindow->networkBecameAvailable();
}

}  // namespace zavo
