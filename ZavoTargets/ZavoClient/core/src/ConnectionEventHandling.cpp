// The manager's event side: the subscriptions that keep the connection state
// current, the system status handling, the override-mode evaluation with its
// one-time read-back of the tunnel state, the tunnel extension's reports and
// the side effects of every state change.
#include <ZavoSharedUtils/UserDefaults.hpp>

#include "ClientLog.hpp"
#include "ZavoClientCore/ConnectionManager.hpp"
#include "ZavoClientCore/PublisherOperators.hpp"

namespace zavo {

namespace lvl = spdlog::level;
using clientcore::flag;

namespace {

void log(lvl::level_enum level, const char* function, const std::string& msg) {
  clientcore::logTagged(level, "ConnectionManager", function, msg);
}

}  // namespace

void ConnectionManager::subscribe() {
  std::vector<combine::AnyCancellable> bag;
  std::weak_ptr<ConnectionManager> weak = weak_from_this();
  auto& store = d_.connectionStore;
  auto& coordinator = d_.alwaysOnCoordinator;
  auto onQueue = [this](auto publisher) { return publisher.receive(updateQueue_); };

  // 1. The warning manager follows the states on the update queue.
  poorWifiWarningManager_ = d_.poorWiFiWarningFactory(updateQueue_);
  poorWifiWarningManager_->start(store->statePublisher());

  // 2. Active-user bookkeeping: runs on the delivering thread, never touches the store.
  store->statePublisher()
      .map([](const ConnectionState& s) { return s.isTunnelOperational(); })
      .removeDuplicates()
      .combineLatest(UserDefaults::currentUser().projectedValue())
      .sink([weak](const std::tuple<bool, std::optional<std::string>>& value) {
        auto self = weak.lock();
        if (!self) return;
        if (std::get<0>(value) && std::get<1>(value)) self->d_.activeUserService->markActiveUserAuthenticated();
      })
      .store(bag);

  // 3. Bypass mode (its value at subscription is skipped).
  publishers::dropFirst(coordinator->isInBypassModePublisher().removeDuplicates())
      .sink([weak](const bool& inBypass) {
        if (auto self = weak.lock())
          self->d_.connectionStore->update(
              [inBypass](ConnectionState& s) { s.mode = inBypass ? OverrideMode::bypassed : OverrideMode::normal; });
      })
      .store(bag);

  // 4. Always-on policy.
  coordinator->alwaysOnEnabledPublisher()
      .sink([weak](const bool& on) {
        if (auto self = weak.lock())
          self->d_.connectionStore->update(
              [on](ConnectionState& s) { s.policy = on ? ConnectionPolicy::alwaysOn : ConnectionPolicy::standard; });
      })
      .store(bag);

  // 5. Per-app VPN (a false value changes nothing).
  coordinator->isPerAppVPNPublisher()
      .sink([weak](const bool& perApp) {
        if (!perApp) return;
        if (auto self = weak.lock())
          self->d_.connectionStore->update([](ConnectionState& s) { s.policy = ConnectionPolicy::perAppVPN; });
      })
      .store(bag);

  // 6. Bypass expiry.
  coordinator->bypassExpiryPublisher()
      .sink([weak](const std::optional<Date>& expiry) {
        if (auto self = weak.lock()) self->d_.connectionStore->update([&](ConnectionState& s) { s.bypassExpiry = expiry; });
      })
      .store(bag);

  // 7. The system status.
  d_.controller->currentVPNConnectionStatusPublisher()
      .removeDuplicates()
      .sink([weak](const std::int64_t& status) {
        if (auto self = weak.lock()) self->handleOSVPNStatusChange(status);
      })
      .store(bag);

  // 8. Error texts of the controller and the blacklisting manager.
  d_.controller->lastErrorMessagePublisher()
      .merge(d_.blacklistingManager->lastErrorMessagePublisher())
      .sink([weak](const std::optional<std::string>& message) {
        if (auto self = weak.lock())
          self->d_.connectionStore->update([&](ConnectionState& s) { s.errorMessage = message; });
      })
      .store(bag);

  // 9. Every new state, on the update queue.
  onQueue(store->statePublisher())
      .sink([weak](const ConnectionState& state) {
        auto self = weak.lock();
        if (!self) return;
        self->handleStateChange(state, self->previousState_);
        self->previousState_ = state;
      })
      .store(bag);

  // 10, 11. The active user's name and account.
  onQueue(UserDefaults::currentUser().projectedValue())
      .sink([weak](const std::optional<std::string>& user) {
        if (auto self = weak.lock()) self->d_.connectionStore->update([&](ConnectionState& s) { s.user = user; });
      })
      .store(bag);
  onQueue(UserDefaults::currentAccount().projectedValue())
      .sink([weak](const std::optional<std::string>& account) {
        if (auto self = weak.lock())
          self->d_.connectionStore->update([&](ConnectionState& s) { s.account = account; });
      })
      .store(bag);

  // 12. Statistics.
  onQueue(d_.statisticsAPI->statisticsPublisher())
      .sink([weak](const StatisticsData& statistics) {
        if (auto self = weak.lock()) self->applyStatistics(statistics);
      })
      .store(bag);

  // 13-15. Edges of the state.
  onQueue(store->tunnelEstablishedPublisher())
      .sink([weak](const Void&) {
        if (auto self = weak.lock()) self->d_.statisticsAPI->fetchStatistics(nullptr);
      })
      .store(bag);
  onQueue(store->tunnelOperationalPublisher())
      .sink([weak](const Void&) {
        auto self = weak.lock();
        if (!self) return;
        self->d_.feedbackManager->notifyIfPossible(true);
        self->d_.statisticsAPI->fetchStatistics(nullptr);
      })
      .store(bag);
  onQueue(store->vpnDisconnectedPublisher())
      .sink([weak](const Void&) {
        if (auto self = weak.lock()) self->d_.statisticsAPI->resetStatistics();
      })
      .store(bag);

  std::lock_guard lock(cancellablesMutex_);
  for (auto& c : bag) cancellables_.push_back(std::move(c));
}

void ConnectionManager::applyStatistics(const StatisticsData& statistics) {
  d_.connectionStore->update([&](ConnectionState& s) {
    if (statistics.serverName && !statistics.serverName->empty()) s.serverAddress = statistics.serverName;
    std::optional<Date> candidate;
    if (s.isTunnelOperational() && statistics.sessionStartTime != 0)
      candidate = Date{static_cast<double>(statistics.sessionStartTime)};
    if (candidate != s.connectionStartTime) s.connectionStartTime = candidate;
  });
}

void ConnectionManager::handleOSVPNStatusChange(std::int64_t status) {
  log(lvl::info, __func__, "Handling OS VPN status change");
  d_.connectionStore->updateVPNStatus(status);
  switch (status) {
    case NEVPNStatusValue::reasserting:
      didRecoverAuthState_.store(false);
      break;
    case NEVPNStatusValue::connected:
      evaluateOverrideMode();
      break;
    case NEVPNStatusValue::disconnected:
      d_.accessLevelStore->clearSession();
      if (d_.alwaysOnCoordinator->isInBypassMode()) {
        log(lvl::info, __func__, "VPN disconnected while in bypass mode, skipping reconnect");
        break;
      }
      if (pendingReconnect_.exchange(false)) {
        log(lvl::info, __func__, "Disconnect complete with pending reconnect, reconnecting now");
        toggleConnection(false);
      }
      break;
    default:
      break;
  }
}

void ConnectionManager::evaluateOverrideMode() {
  if (UserDefaults::captivePortalDetected().wrappedValue() == std::optional<bool>(true)) {
    log(lvl::info, __func__, "Captive portal detected, OverrideMode → captivePortal, status → connecting");
    d_.connectionStore->updateMode(OverrideMode::captivePortal);
    return;
  }
  const bool inBypass = d_.alwaysOnCoordinator->isInBypassMode();
  if (inBypass) {
    log(lvl::info, __func__, "evaluateOverrideMode: in bypass mode, OverrideMode → bypassed");
    d_.connectionStore->update([](ConnectionState& s) { s.mode = OverrideMode::bypassed; });
  }
  if (didRecoverAuthState_.load()) return;
  log(lvl::info, __func__,
      std::string("evaluateOverrideMode: recovering tunnel state, isInBypassMode: ") +
          flag(d_.alwaysOnCoordinator->isInBypassMode()));
  syncTunnelState([weak = weak_from_this()](bool) {
    if (auto self = weak.lock()) self->didRecoverAuthState_.store(true);
  });
}

void ConnectionManager::syncTunnelState(std::function<void(bool isAuthenticated)> completion) {
  d_.controller->requestTunnelStatus([weak = weak_from_this(), completion = std::move(completion)](
                                         std::optional<TunnelStatusAnswer> answer) {
    auto self = weak.lock();
    if (!self || !answer) return;
    const std::int64_t current = self->d_.controller->currentVPNConnectionStatus();
    if (current != NEVPNStatusValue::connected && current != NEVPNStatusValue::reasserting) {
      log(lvl::debug, "syncTunnelState", "VPN status is not connected/reasserting");
      // The status the controller holds now, not a blanket disconnected: the
      // answer may come back while the tunnel is connecting again.
      self->d_.connectionStore->updateVPNStatus(current);
      return;
    }
    const bool authenticated = answer->tunnelState && isAuthenticated(*answer->tunnelState);
    log(lvl::info, "syncTunnelState",
        "syncTunnelState: tunnelState: " +
            (answer->tunnelState ? std::string(rawValue(*answer->tunnelState)) : std::string("nil")) +
            ", isAuthenticated: " + flag(authenticated) + ", officeMode: " + flag(answer->isInOfficeMode));
    self->d_.connectionStore->applyRecoveredTunnelState(
        authenticated ? TunnelPhase::operational : TunnelPhase::established, answer->isInOfficeMode);
    if (answer->accessState) {
      log(lvl::info, "syncTunnelState", "syncTunnelState: restoring access state from extension");
      self->d_.accessLevelStore->update(*answer->accessState);
    }
    completion(authenticated);
  });
}

void ConnectionManager::tunnelReportedConnected() {
  if (d_.connectionStore->state().tunnelPhase != TunnelPhase::idle) return;
  log(lvl::info, __func__, "Tunnel IPC: reported connected (DTLS tunnel up)");
  d_.connectionStore->updateTunnelPhase(TunnelPhase::established);
}

void ConnectionManager::tunnelBecameAuthenticated() {
  log(lvl::info, __func__, "Tunnel IPC: became authenticated");
  d_.connectionStore->updateTunnelPhase(TunnelPhase::operational);
}

void ConnectionManager::tunnelLostAuthentication() {
  if (d_.connectionStore->state().tunnelPhase != TunnelPhase::operational) return;
  log(lvl::info, __func__, "Tunnel IPC: no longer operational");
  d_.connectionStore->updateTunnelPhase(TunnelPhase::established);
  d_.accessLevelStore->clearSession();
}

void ConnectionManager::setOfficeMode(bool inOffice) {
  d_.connectionStore->updateMode(inOffice ? OverrideMode::officeMode : OverrideMode::normal);
}

void ConnectionManager::handleStateChange(const ConnectionState& newState, const ConnectionState& previousState) {
  log(lvl::info, __func__,
      "ConnectionState changed: " + newState.changes(previousState) + " → " + newState.description());
  d_.hardwareMetrics->setTunnelConnected(newState.isTunnelOperational());
  d_.hardwareMetrics->setOfficeModeEnabled(newState.mode == OverrideMode::officeMode);
}

}  // namespace zavo
