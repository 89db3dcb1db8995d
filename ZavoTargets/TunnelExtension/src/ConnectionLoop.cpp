// The connection loop: one operation on zavoRunQueue per session, blocked
// in the library while a tunnel is created and while it carries traffic.
// Other threads steer it only through the retry window, the stop
// coordinator and the provider's flags.
#include <zavolib/formation.h>
#include <zavolib/time_measure.h>
#include <zavolib/zavo_connection_cache.h>
#include <zavolib/zavo_errors.h>
#include <zavolib/zavo_session.h>
#include <zavolib/zavo_steering.h>
#include <SharedFiles/ZVConnectHelper.hpp>
#include <ZavoSharedUtils/DeviceUtils.hpp>

#include <chrono>
#include <cstdlib>

#include "ProviderSessionInternal.hpp"
#include "TunnelExtension/ConnectionDecisions.hpp"
#include "TunnelExtension/PacketTunnelProvider.hpp"
#include "TunnelExtension/ProviderLog.hpp"

namespace zavo {

namespace cd = connectiondecisions;

namespace {
constexpr char kLoop[] = "connectionLoop()";
constexpr std::uint32_t CONNECT_TIME_ID_START = 1;
constexpr std::uint32_t CONNECT_TIME_ID_CONNECTING_START = 3;
constexpr std::uint32_t CONNECT_TIME_ID_ZAVORUN_START = 5;
constexpr std::int32_t kUserInterrupted = 11;
constexpr std::int32_t kCaptivePortal = 39;
constexpr std::int32_t kNetworkUnreachable = 102;

double nowSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

// The six session variables, shared by the operation and the steps it runs.
struct ConnectionSession {
  std::int64_t loopId = 0;
  std::optional<LoopRestartReason> restartReason;
  std::int32_t lastResult = 0;
  std::uint8_t fastReconnecting = 0;
  bool captivePortalChecked = false;
  bool fullSweepRequired = false;
};

void PacketTunnelProvider::connectionLoop() {
  ZV_PROVIDER_LOG(LogFlag::info, kLoop, "connectionLoop: add to queue");
  auto session = std::make_shared<ConnectionSession>();
  void* previous = read([](const ProviderStoredState& s) { return s.timeMeasureContext; });
  if (previous != nullptr) {
    if (context* ctx = zavoContext()) zavo_set_time_measure(ctx, nullptr);
    time_measure_destroy_context(previous);
  }
  void* measure = time_measure_create_context();
  update([measure](ProviderStoredState& s) { s.timeMeasureContext = measure; });
  if (measure != nullptr) {
    time_measure_init_context(measure);
    if (context* ctx = zavoContext()) zavo_set_time_measure(ctx, measure);
  } else {
    ZV_PROVIDER_LOG(LogFlag::error, kLoop, "Failed to create time measure context");
  }
  setProviderStateMachine(ProviderState::WAITING_IN_QUEUE);
  std::weak_ptr<PacketTunnelProvider> weak = sharedProvider();
  zavoRunQueue.addOperation([weak, session](const OperationQueue::Operation& operation) {
    auto provider = weak.lock();
    if (!provider || operation.isCancelled()) {
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "connectionLoop: zavoRunQueue cancelled");
      return;
    }
    provider->runSession(session);
  });
}

void PacketTunnelProvider::sessionEndStep() {
  clearRemoteTunnelRefreshRequests();
  ZV_PROVIDER_LOG(LogFlag::info, kLoop, "connectionLoop: zavoRunQueue <---------");
  if (observingDefaultPath_.exchange(false)) {
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "removing observer for defaultPath");
  } else {
    ZV_PROVIDER_LOG(LogFlag::warning, kLoop, "observationInfo is nil, no observers to remove, this shouldn't happen");
  }
}

void PacketTunnelProvider::runSession(const std::shared_ptr<ConnectionSession>& session) {
  auto& S = *session;
  context* const ctx = zavoContext();
  auto addTimepoint = [this](std::uint32_t id) {
    if (void* m = read([](const ProviderStoredState& s) { return s.timeMeasureContext; })) time_measure_add_timepoint(m, id);
  };
  auto isSleeping = [this] { return read([](const ProviderStoredState& s) { return s.isSleeping; }); };
  auto stopPending = [this] { return read([](const ProviderStoredState& s) { return static_cast<bool>(s.pendingStopCompletion); }); };
  auto markStarting = [this] { captivePortalStopCoordinator->performUnlessStopped([this] { markConnectionAttemptStarting(); }); };

  // Session start.
  ZV_PROVIDER_LOG(LogFlag::info, kLoop, "connectionLoop: zavoRunQueue --------->");
  update([](ProviderStoredState& s) { s.tunnelSettings.reset(); });
  beginConnectionEpisodeUnlessStopping();
  markStarting();
  setTunnelState(TunnelAuthStates::NOT_AUTHENTICATED);
  update([](ProviderStoredState& s) {
    s.unauthLoginUrl.clear();
    s.lastDPError.reset();
  });
  addTimepoint(CONNECT_TIME_ID_START);
  if (observingDefaultPath_.exchange(true)) {
    ZV_PROVIDER_LOG(LogFlag::warning, kLoop, "observationInfo already exists!, this shouldn't happen");
  } else {
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "add observer for defaultPath");
  }

  auto commonEnd = [&] {
    sessionEndStep();
    const auto state = providerStateMachine();
    if (state != ProviderState::PREPARING_FOR_SLEEP && state != ProviderState::SLEEP)
      setProviderStateMachine(ProviderState::IDLE);
    seams().leaveLongWaitingDispatchGroupsAndTimers(*this);
  };
  auto writeDisconnectionTime = [this] {
    setUserDefaults("lastDisconnectionTime", plist::Value(plist::Date::fromSecondsSince1970(nowSince1970())));
  };

  if (!read([](const ProviderStoredState& s) { return s.usingSteering; })) {
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "non steering, call zavo run,");
    connect_arg arg = read([](const ProviderStoredState& s) { return s.connectionArg; });
    S.lastResult = zavo_run(ctx, &arg, 0);
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "non steering, zavo_run finished running");
    writeDisconnectionTime();
    if (stopPending()) {
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "didn't call pendingStopCompletionHanlder yet, do it now");
      userStopWhileConnecting();
    }
    commonEnd();
    return;
  }

  // Recurring steps.
  auto resumedAttemptReset = [&] {
    update([](ProviderStoredState& s) { s.deferredConnectionError.reset(); });
    S.captivePortalChecked = false;
    S.fullSweepRequired = false;
    captivePortalStopCoordinator->performUnlessStopped([this] { startFailOpenTimerUnlessSleeping(); });
  };
  auto sleepInterruption = [&] {
    if (!connectionRetryWindow->waitForWakeIfNeeded()) return false;
    resumedAttemptReset();
    return true;
  };
  // A sleep exit ends the operation and leaves the rest to sleep handling.
  bool sleepExit = false;
  auto sleepCheck = [&](const char* message, bool disconnect = false) {
    if (!enterSleepIfNeeded(disconnect, message)) return false;
    sleepExit = true;
    sessionEndStep();
    return true;
  };
  auto tunnelInfoCopy = [this] { return read([](const ProviderStoredState& s) { return s.tunnelInfo; }); };

  enum class Next { restart, loopExit, sleepExit };
  auto restartWith = [&](LoopRestartReason reason) {
    S.restartReason = reason;
    if (reason != LoopRestartReason::connectionCacheRetry) ++S.loopId;
    return Next::restart;
  };

  // One iteration of the steering loop.
  auto iteration = [&]() -> Next {
    (void)sleepInterruption();
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "================= client loop started, id:", S.loopId, " =================");
    S.restartReason.reset();

    // Network-update wait.
    const auto [shouldReconnect, waitSec] = read([](const ProviderStoredState& s) {
      return std::pair<bool, int>(s.networkUpdateShouldReconnect, s.networkUpdateTimeToWaitBeforeReconnectingSec);
    });
    if (shouldReconnect) {
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "trying to reconnect after a network path update");
      if (waitSec > 0) {
        if (currentPathSatisfied()) {
          ZV_PROVIDER_LOG(LogFlag::info, kLoop, "a usable network path is already available, no need to wait");
        } else {
          ZV_PROVIDER_LOG(LogFlag::info, kLoop, "wait up to ", waitSec, " sec for a usable network path");
          const bool reported = connectionRetryWindow->waitForNetwork(std::chrono::seconds(waitSec));
          ZV_PROVIDER_LOG(LogFlag::info, kLoop, "wait for a usable network path ended, pathReported:", reported ? 1 : 0);
        }
      }
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "unset networkUpdateShouldReconnect");
      update([](ProviderStoredState& s) {
        s.networkUpdateTimeToWaitBeforeReconnectingSec = 0;
        s.networkUpdateShouldReconnect = false;
      });
    }

    // Attempt start.
    switch (connectionRetryWindow->attemptStarted()) {
      case ConnectionRetryWindow::AttemptStart::started:
        break;
      case ConnectionRetryWindow::AttemptStart::resumed:
        resumedAttemptReset();
        break;
      case ConnectionRetryWindow::AttemptStart::cancelled:
        if (sleepCheck("stop or a reported failure cancelled the pending attempt")) return Next::sleepExit;
        return Next::loopExit;
    }
    markStarting();
    addTimepoint(CONNECT_TIME_ID_CONNECTING_START);

    // Connection cache of the current network.
    zavo_context_reset_cache(ctx);
    auto gateway = env_.defaultGateway ? env_.defaultGateway() : DeviceUtils::defaultGatewayAddress();
    std::optional<std::string> mac;
    if (gateway) mac = ZVConnectHelper::resolveMACAddressForIP(*gateway, env_.arpTable);
    if (gateway && mac) {
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "Discovered default GW ip ", *gateway, ", MAC address: ", *mac);
      const std::string network = *gateway + ":" + *mac;
      zavo_context_load_connection_cache(ctx, network.c_str());
    } else {
      ZV_PROVIDER_LOG(LogFlag::warning, kLoop, "Failed to discover default gateway");
    }

    seams().configureConnectionArgsForOfficeModeDetection(*this);
    const std::int32_t type = seams().connectionType(*this);
    update([type](ProviderStoredState& s) {
      s.connectionType = type;
      s.connectionArg.isCellularNetwork = type == 2;
    });
    addTimepoint(CONNECT_TIME_ID_ZAVORUN_START);
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "start preflight checks");

    // Preflight. The records are worked on as copies: the library blocks in
    // these calls and other threads read the stored ones.
    connect_arg arg = read([](const ProviderStoredState& s) { return s.connectionArg; });
    zavo_tunnel_info info = tunnelInfoCopy();
    S.lastResult = zavo_network_preflight_checks(ctx, &arg, &info);
    ZVConnectHelper::releaseTunnellessCollector(&arg.tnls);
    update([&](ProviderStoredState& s) {
      s.connectionArg = arg;
      s.tunnelInfo = info;
    });
    if (S.lastResult != 0)
      ZV_PROVIDER_LOG(LogFlag::warning, kLoop, "================= network preflight checks failed, error: ", S.lastResult,
                      " =================");
    if (S.lastResult == kUserInterrupted) {
      switch (connectionRetryWindow->claimTerminalFailure()) {
        case ConnectionRetryWindow::FailureDisposition::retryAfterWake:
          resumedAttemptReset();
          return restartWith(LoopRestartReason::retryAfterFailure);
        case ConnectionRetryWindow::FailureDisposition::claimed:
        case ConnectionRetryWindow::FailureDisposition::cancelled:
          ZV_PROVIDER_LOG(LogFlag::info, kLoop, "user requested to disconnect");
          return Next::loopExit;
      }
    }
    if (sleepCheck("sleep was called after zavo_network_preflight_checks")) return Next::sleepExit;

    // Fast-reconnect test.
    if (S.fastReconnecting) {
      info = tunnelInfoCopy();
      const bool worth = zavo_should_fast_reconnect(ctx, &info);
      if (!worth) {
        ZV_PROVIDER_LOG(LogFlag::warning, kLoop,
                        "fastReconnecting is set, but should_not_fast_reconnect is also set. Falling back to a full connection attempt");
        S.fastReconnecting = 0;
        info.worker_id = -1;
      }
      update([&](ProviderStoredState& s) { s.tunnelInfo = info; });
    }
    applyPendingSteeringReevaluation();

    // Candidate limit.
    const bool previousPop = canReconnectToPreviousPop();
    const bool boundedSweep = !S.fullSweepRequired && !S.captivePortalChecked && !S.fastReconnecting && !previousPop &&
                              isBoundedFirstSweepAllowed();
    const std::uint8_t limit = boundedSweep ? cd::limitedSteeringCandidateCount : 0;
    update([limit](ProviderStoredState& s) {
      s.connectionArg.candidate_limit = limit;
      s.deferredConnectionError.reset();
    });
    const bool previousPopAttempt = canReconnectToPreviousPop();
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "zavo_tunnel_create -------> (candidate_limit:", static_cast<int>(limit), ")");

    // Creation.
    arg = read([](const ProviderStoredState& s) { return s.connectionArg; });
    info = tunnelInfoCopy();
    update([](ProviderStoredState& s) { s.tunnelCreationInFlight = true; });
    S.lastResult = zavo_tunnel_create(ctx, &arg, &info);
    update([&](ProviderStoredState& s) {
      s.tunnelCreationInFlight = false;
      s.tunnelInfo = info;
    });
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "zavo_tunnel_create <-------");

    if (S.lastResult == 0) {
      if (sleepInterruption()) {
        zavo_lib_disconnect(ctx);
        return restartWith(LoopRestartReason::retryAfterFailure);
      }
      beginConnectionEpisodeUnlessStopping();
      S.captivePortalChecked = false;
      S.fullSweepRequired = false;
      if (sleepCheck("sleep was called after zavo_tunnel_create, disconnect and sleep", true)) return Next::sleepExit;
      bool capture = false;
      update([&](ProviderStoredState& s) { capture = std::exchange(s.shouldCaptureTraffic, false); });
      if (capture) {
        ZV_PROVIDER_LOG(LogFlag::info, kLoop, "shouldCaptureTraffic is set, unset it and start capturing");
        seams().startCapturingTunnelTraffic(*this);
      }
      // The PoP of the tunnel.
      std::string popName = ctx != nullptr ? [&] {
        char buf[256] = {};
        (void)zavo_get_server_name(ctx, buf, sizeof buf);
        return std::string(buf);
      }()
                                           : std::string();
      const std::string popId = std::to_string(ctx != nullptr ? zavo_get_pop_id(ctx) : 0);
      const char* group = formation_get_formation_str(static_cast<formation_t>(info.formation));
      const std::string popGroup = group != nullptr && group[0] != '\0' ? group : "N/A";
      update([&](ProviderStoredState& s) {
        s.serverNameString = popName;
        s.popID = popId;
      });
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "popName:", popName, ", popId:", popId, ", popGroup:", popGroup);
      on_connected_fn(ctx);
      S.lastResult = 0;
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "================= established an unauth tunnel =================");
      seams().onConnectedWithUnauthTunnel(*this, nullptr, nullptr, 0, 0, nullptr, 0);
      if (sleepCheck("sleep was called after on_connected_with_unauth_tunnel_fn, call to disconnect", true))
        return Next::sleepExit;

      // Hand-over to the library loop, unless a stop or a sleep came first.
      bool handedOver = false;
      captivePortalStopCoordinator->performUnlessStopped([&] {
        if (isSleeping() || connectionRetryWindow->wasInterruptedBySleep()) return;
        update([](ProviderStoredState& s) {
          s.onZavoLoop = true;
          s.sleepStartTimestamp.reset();
          s.networkPathChangedDuringSleep = false;
          s.keepTunnelSuspendsServed = s.keepTunnelSuspendsSent;
        });
        handedOver = true;
      });
      if (!handedOver) {
        zavo_lib_disconnect(ctx);
        if (sleepInterruption()) return restartWith(LoopRestartReason::retryAfterFailure);
        if (sleepCheck("sleep interrupted the tunnel loop handoff")) return Next::sleepExit;
        return Next::loopExit;
      }
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "call on_loop_started");
      seams().onLoopStarted(*this, ctx);
      if (sleepCheck("sleep was called after on_loop_started_fn, call to disconnect", true)) return Next::sleepExit;

      update([](ProviderStoredState& s) { s.networkUpdateShouldReconnect = false; });
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "zavo_tunnel_loop ------->");
      S.lastResult = zavo_tunnel_loop(ctx, &S.fastReconnecting);
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "zavo_tunnel_loop <-------");
      update([](ProviderStoredState& s) { s.onZavoLoop = false; });
      // The loop leaves the PoP's channel open; closing it tells the PoP
      // that the session ended instead of leaving it to time out.
      zavo_lib_disconnect(ctx);

      std::optional<LoopRestartReason> reason;
      bool fast = S.fastReconnecting != 0;
      if (consumeRemoteTunnelRefresh(S.lastResult, fast)) {
        reason = LoopRestartReason::remoteRefresh;
      } else if (S.fastReconnecting) {
        reason = LoopRestartReason::fastReconnect;
      } else if (read([](const ProviderStoredState& s) { return s.networkUpdateShouldReconnect; })) {
        reason = LoopRestartReason::networkUpdate;
      }
      S.fastReconnecting = fast ? 1 : 0;
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "================= disconnected from tunnel, res:", S.lastResult,
                      " =================");
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "client loop ended, id:", S.loopId, ", restart:",
                      reason ? rawValue(*reason) : std::string_view("none"));
      ++S.loopId;
      S.restartReason = reason;
      return reason ? Next::restart : Next::loopExit;
    }

    // Failed creation.
    ZV_PROVIDER_LOG(LogFlag::info, kLoop, "================= failed to establish a tunnel, error:", S.lastResult,
                    " =================");
    bool sweepRetry = false;
    if (boundedSweep) {
      S.fullSweepRequired = true;
      if (sleepCheck("sleep was called while in zavo_tunnel_create")) return Next::sleepExit;
      sweepRetry = !cd::errorEndsConnectionAttempt(S.lastResult) && std::abs(S.lastResult) != kNetworkUnreachable;
    } else if (sleepCheck("sleep was called while in zavo_tunnel_create")) {
      return Next::sleepExit;
    }

    // Captive portal.
    bool cacheRetryExcluded = false;
    bool toRetryWait = true;  // step 5 (false: step 4, the full sweep)
    if (S.captivePortalChecked) {
      toRetryWait = !sweepRetry;
    } else {
      const auto outcome = checkCaptivePortalAfterConnectFailure(S.lastResult);
      if (outcome == CaptivePortalCheckOutcome::notChecked) {
        toRetryWait = !sweepRetry;
      } else {
        if (outcome != CaptivePortalCheckOutcome::notDetected) sweepRetry = false;
        S.captivePortalChecked = true;
        if (sleepCheck("sleep was called during the captive portal check")) return Next::sleepExit;
        switch (outcome) {
          case CaptivePortalCheckOutcome::loggedIn:
            update([](ProviderStoredState& s) { s.deferredConnectionError.reset(); });
            beginConnectionEpisodeUnlessStopping();
            return restartWith(LoopRestartReason::captivePortalLogin);
          case CaptivePortalCheckOutcome::notDetected:
            toRetryWait = !sweepRetry;
            break;
          case CaptivePortalCheckOutcome::loginPending:
            S.lastResult = kCaptivePortal;
            update([](ProviderStoredState& s) { s.deferredConnectionError = kCaptivePortal; });
            [[fallthrough]];
          case CaptivePortalCheckOutcome::interrupted:
          default:
            if (sleepInterruption()) return restartWith(LoopRestartReason::retryAfterFailure);
            cacheRetryExcluded = true;
            toRetryWait = false;
            sweepRetry = false;
            break;
        }
      }
    }

    bool goTerminal = cacheRetryExcluded;
    if (!goTerminal && !toRetryWait) {
      // Step 4: the bounded first sweep failed.
      if (!isSleeping() && !stopPending()) {
        ZV_PROVIDER_LOG(LogFlag::info, kLoop, "connectionLoop: the bounded first sweep failed, sweep every candidate, error:",
                        S.lastResult);
        return restartWith(LoopRestartReason::fullSweepAfterBoundedSweep);
      }
    }
    if (!goTerminal) {
      // Step 5: the retry wait.
      const bool popFailure = popFailedOnUsablePath(S.lastResult);
      bool stillOpen = false;
      if (isRetryAllowed(S.lastResult))
        stillOpen = connectionRetryWindow->waitBeforeRetry(popFailure ? ConnectionRetryWindow::RetryBudget::popFailure
                                                                      : ConnectionRetryWindow::RetryBudget::networkRecovery);
      // Step 6.
      if (sleepInterruption()) return restartWith(LoopRestartReason::retryAfterFailure);
      if (isSteeringRetryEligible(S.lastResult)) {
        if (previousPopAttempt && popFailure) {
          ZV_PROVIDER_LOG(LogFlag::info, kLoop, "connectionLoop: reconnect to the previous PoP failed, retry with full steering");
          S.fastReconnecting = 0;
          S.fullSweepRequired = true;
          update([](ProviderStoredState& s) { s.tunnelInfo = zavo_tunnel_info{}; });
          return restartWith(LoopRestartReason::retryAfterFailure);
        }
        if (stillOpen) {
          ZV_PROVIDER_LOG(LogFlag::info, kLoop, "connectionLoop: retry the connection after a transient failure, error:",
                          S.lastResult);
          return restartWith(LoopRestartReason::retryAfterFailure);
        }
      }
    }

    // Step 7: terminal decision.
    if (sleepCheck("sleep was called while waiting to retry the connection")) return Next::sleepExit;
    if (!cacheRetryExcluded && connectionRetryWindow->isOpen() && zavo_context_used_cache_for_connection(ctx)) {
      ZV_PROVIDER_LOG(LogFlag::info, kLoop, "Tunnel establishment failed and connection cache was used - try reconnect.");
      return restartWith(LoopRestartReason::connectionCacheRetry);
    }
    switch (connectionRetryWindow->claimTerminalFailure()) {
      case ConnectionRetryWindow::FailureDisposition::retryAfterWake:
        resumedAttemptReset();
        return restartWith(LoopRestartReason::retryAfterFailure);
      case ConnectionRetryWindow::FailureDisposition::claimed: {
        std::optional<std::int32_t> deferred;
        update([&](ProviderStoredState& s) { deferred = std::exchange(s.deferredConnectionError, std::nullopt); });
        reportConnectionFailure(ctx, deferred.value_or(S.lastResult));
        seams().activateFailOpenIfAllowed(*this, S.lastResult);
        return Next::loopExit;
      }
      case ConnectionRetryWindow::FailureDisposition::cancelled:
        return Next::loopExit;
    }
    return Next::loopExit;
  };

  Next next;
  do {
    next = iteration();
  } while (next == Next::restart);
  if (next == Next::sleepExit) return;

  ZV_PROVIDER_LOG(LogFlag::info, kLoop, "================= Zavo loop END =================");
  seams().onSessionEnded(*this, ctx, S.lastResult);
  writeDisconnectionTime();
  commonEnd();
}

}  // namespace zavo
