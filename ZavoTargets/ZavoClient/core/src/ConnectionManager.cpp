// The manager's creation, its ConnectionAPI members and its four requests.
// The subscriptions and the event handling are in ConnectionEventHandling.cpp.
#include "ZavoClientCore/ConnectionManager.hpp"

#include <ZavoSharedUtils/UserDefaults.hpp>

#include <chrono>

#include "ClientLog.hpp"
#include "ZavoClientCore/ConnectionServices.hpp"

namespace zavo {

namespace lvl = spdlog::level;
using clientcore::flag;

namespace {

void log(lvl::level_enum level, const char* function, const std::string& msg) {
  clientcore::logTagged(level, "ConnectionManager", function, msg);
}

// A settings write the store refuses is logged; the request goes on.
template <class F>
void writeSetting(const char* function, const char* key, F&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    log(lvl::err, function, std::string("Failed to write ") + key + ": " + e.what());
  }
}

// Longer waits than this (about 136 years) cannot be put on a clock here; such
// a wait ends only when it is cancelled.
constexpr std::uint64_t kLongestTimedWaitSec = std::uint64_t{1} << 32;

// The reconnect wait: completes once, at its deadline or when cancelled.
class ReconnectWait final : public Cancellable, public std::enable_shared_from_this<ReconnectWait> {
 public:
  explicit ReconnectWait(std::function<void()> completion) : completion_(std::move(completion)) {}

  void arm(dispatch::Scheduler& timers, std::uint64_t seconds) {
    if (seconds > kLongestTimedWaitSec) return;
    auto timer = timers.scheduleAfter(
        // The timer keeps the wait alive, so the completion comes even when
        // the caller let go of the handle.
        std::chrono::seconds(seconds), [self = shared_from_this()] { self->finish(); },
        dispatch::ClockKind::boottime);
    std::lock_guard lock(mutex_);
    if (done_) return;  // cancelled meanwhile: the timer handle cancels as it goes
    timer_ = std::move(timer);
  }

  void cancel() override { finish(); }
  void finish() {
    std::function<void()> completion;
    dispatch::Timer timer;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      completion = std::move(completion_);
      timer = std::move(timer_);
    }
    timer.cancel();
    if (completion) completion();
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::function<void()> completion_;
  dispatch::Timer timer_;
};

}  // namespace

ConnectionManager::Dependencies ConnectionManager::Dependencies::resolve(Container& c) {
  Dependencies d;
  d.connectionStore = c.resolve<ConnectionStore>(ContainerNames::connectionStore);
  d.statisticsAPI = c.resolve<StatisticsAPI>(ContainerNames::statisticsAPI);
  d.activeUserService = c.resolve<ActiveUserManaging>(ContainerNames::activeUserService);
  d.vpnConfigurationManager = c.resolve<VPNConfigurationManaging>(ContainerNames::vpnConfigurationManager);
  d.accessLevelStore = c.resolve<AccessLevelStoring>(ContainerNames::accessLevelStore);
  d.controller = c.resolve<ConnectionControlling>(ContainerNames::sharedManager);
  d.alwaysOnCoordinator = c.resolve<AlwaysOnStateProviding>(ContainerNames::alwaysOnCoordinator);
  d.feedbackManager = c.resolve<FeedbackNotifying>(ContainerNames::feedbackManager);
  d.hardwareMetrics = c.resolve<HardwareMetricsReporting>(ContainerNames::hardwareMetricsManager);
  d.blacklistingManager = c.resolve<BlacklistingErrorSource>(ContainerNames::blacklistingManager);
  d.poorWiFiWarningFactory = *c.resolve<PoorWiFiWarningFactory>(ContainerNames::poorWiFiWarningManagerFactory);
  d.dispatch = *c.resolve<ClientDispatch>(ContainerNames::clientDispatch);
  return d;
}

ConnectionManager::ConnectionManager(Private, Dependencies dependencies)
    : d_(std::move(dependencies)), previousState_(ConnectionState::initial()) {}

ConnectionManager::~ConnectionManager() {
  std::vector<combine::AnyCancellable> cancellables;
  {
    std::lock_guard lock(cancellablesMutex_);
    cancellables.swap(cancellables_);
  }
}

std::shared_ptr<ConnectionManager> ConnectionManager::create(Dependencies dependencies) {
  auto manager = std::make_shared<ConnectionManager>(Private{}, std::move(dependencies));
  manager->init();
  return manager;
}

void ConnectionManager::init() {
  // 1. Fields; the update queue.
  updateQueue_ = d_.dispatch.makeSerialQueue(kUpdateQueueLabel);
  // 2.
  log(lvl::trace, __func__, "ConnectionManager init");
  // 3. Policy and bypass from the coordinator.
  {
    const auto expiry = d_.alwaysOnCoordinator->bypassExpiry();
    const bool perApp = d_.alwaysOnCoordinator->isPerAppVPN();
    const bool alwaysOn = d_.alwaysOnCoordinator->alwaysOnEnabled();
    const auto now = std::chrono::duration<double>(d_.dispatch.wallClock->wallNow().time_since_epoch()).count();
    d_.connectionStore->update([&](ConnectionState& s) {
      if (expiry && expiry->timeIntervalSince1970 > now) s.mode = OverrideMode::bypassed;
      if (perApp)
        s.policy = ConnectionPolicy::perAppVPN;
      else if (alwaysOn)
        s.policy = ConnectionPolicy::alwaysOn;
    });
  }
  // 4. User and account: read now, applied on the update queue.
  {
    const ConnectionState seen = d_.connectionStore->state();
    auto user = UserDefaults::currentUser().wrappedValue();
    auto account = UserDefaults::currentAccount().wrappedValue();
    if (!user || !account) {
      auto current = d_.activeUserService->currentUser();
      if (!user && current) user = current->user;
      if (!account && current) account = current->account;
    }
    updateQueue_->schedule([weak = weak_from_this(), seen, user, account] {
      auto self = weak.lock();
      if (!self) return;
      self->previousState_ = seen;
      self->d_.connectionStore->update([&](ConnectionState& s) {
        s.user = user;
        s.account = account;
      });
    });
  }
  // 5. The controller holds the manager weakly.
  d_.controller->setConnectionManager(weak_from_this());
  // 6.
  subscribe();
}

ConnectionState ConnectionManager::connectionState() const { return d_.connectionStore->state(); }

combine::Publisher<ConnectionState> ConnectionManager::connectionStatePublisher() const {
  return d_.connectionStore->statePublisher();
}

std::optional<AccessLevelState> ConnectionManager::accessState() const { return d_.accessLevelStore->accessState(); }

combine::Publisher<std::optional<AccessLevelState>> ConnectionManager::accessStatePublisher() const {
  return d_.accessLevelStore->accessStatePublisher().removeDuplicates().eraseToAnyPublisher();
}

WiFiSignalQuality ConnectionManager::wifiSignalQuality() const { return poorWifiWarningManager_->wifiSignalQuality(); }

bool ConnectionManager::poorWifiWarning() const { return poorWifiWarningManager_->poorWifiWarning(); }

combine::Publisher<bool> ConnectionManager::poorWifiWarningPublisher() const {
  return poorWifiWarningManager_->warningPublisher().eraseToAnyPublisher();
}

void ConnectionManager::toggleConnection(bool startedByUserReconnectFlow) {
  log(lvl::info, __func__,
      std::string("toggleConnection requested (startedByUserReconnectFlow: ") + flag(startedByUserReconnectFlow) + ")");
  d_.connectionStore->update([](ConnectionState& s) { s.errorMessage.reset(); });
  d_.dispatch.main->schedule([weak = weak_from_this(), startedByUserReconnectFlow] {
    auto self = weak.lock();
    if (!self) return;
    writeSetting("toggleConnection", "captivePortalDetected",
                 [] { UserDefaults::captivePortalDetected().setWrappedValue(false); });
    self->d_.controller->setShouldLoginAfterAppLaunch(false);
    if (self->d_.vpnConfigurationManager->isConnectingOrConnected()) {
      log(lvl::info, "toggleConnection", "toggleConnection: currently connected/connecting → disconnecting");
      self->d_.controller->setIsTunnelDisconnectedByUser(true);
      // The completion is not tied to the manager's life: its feedback
      // request happens even when the manager has gone.
      auto feedback = self->d_.feedbackManager;
      self->d_.controller->disconnectVPN(false, startedByUserReconnectFlow,
                                         [weak = std::weak_ptr<ConnectionManager>(self), feedback](bool allowed) {
                                           feedback->notifyIfPossible(false);
                                           if (auto manager = weak.lock()) manager->disconnectCompletion(allowed);
                                         });
    } else {
      log(lvl::info, "toggleConnection", "toggleConnection: currently disconnected → connecting");
      writeSetting("toggleConnection", "isConnectionInitiatedByUser",
                   [] { UserDefaults::connectionIsInitiatedByUser().setWrappedValue(std::int64_t{1}); });
      self->d_.controller->connectVPN();
    }
  });
}

void ConnectionManager::disconnectCompletion(bool allowed) {
  const bool alwaysOn = d_.alwaysOnCoordinator->alwaysOnEnabled();
  if (alwaysOn && !UserDefaults::allowManualPopChange().wrappedValue()) return;
  // The controller refused the disconnect (always-on): stopping the tunnel
  // here would defeat it.
  if (!allowed) {
    log(lvl::info, "toggleConnection", "toggleConnection: disconnect refused, tunnel left running");
    return;
  }
  log(lvl::info, "toggleConnection", "toggleConnection: stopping VPN tunnel");
  d_.vpnConfigurationManager->stopVPNTunnel();
}

void ConnectionManager::disconnectAndReconnect() {
  log(lvl::info, __func__, "disconnectAndReconnect: scheduling reconnect after disconnect");
  pendingReconnect_.store(true);
  toggleConnection(true);
}

std::shared_ptr<Cancellable> ConnectionManager::reconnect(std::uint64_t disableNextAttemptForSec,
                                                          std::function<void()> completion) {
  reconnectTunnel(d_.connectionStore->isTunnelOperational());
  auto wait = std::make_shared<ReconnectWait>(std::move(completion));
  if (disableNextAttemptForSec == 0)
    wait->finish();
  else
    wait->arm(*d_.dispatch.timers, disableNextAttemptForSec);
  return wait;
}

void ConnectionManager::reconnectTunnel(bool isConnected) {
  log(lvl::info, __func__, std::string("reconnectTunnel: requesting login (isConnected: ") + flag(isConnected) + ")");
  d_.controller->makeLoginRequest(isConnected);
}

void ConnectionManager::setPrivateAccess(bool enabled) {
  log(lvl::info, __func__,
      std::string("setPrivateAccess: private access ") + (enabled ? "enabled" : "disabled") + " by user");
  writeSetting(__func__, "disablePrivateAccess",
               [enabled] { UserDefaults::userDisabledPrivateAccess().setWrappedValue(!enabled); });
  d_.controller->sendMessageToProvider("userDisabledPrivateAccess", nullptr);
}

bool ConnectionManager::canRequestBypass() const {
  return zavo::canRequestBypass(d_.connectionStore->state(), d_.alwaysOnCoordinator->bypassAllowed());
}

bool ConnectionManager::canConnect() const { return zavo::canConnect(d_.connectionStore->state()); }

bool ConnectionManager::canDisconnect() const {
  return zavo::canDisconnect(d_.connectionStore->state(), d_.alwaysOnCoordinator->bypassAllowed());
}

bool ConnectionManager::canTogglePrivateAccess() const {
  return zavo::canTogglePrivateAccess(d_.connectionStore->state(),
                                      UserDefaults::disablePrivateAccessFeatureAllowed().wrappedValue());
}

void ConnectionManager::updateAccessLevel(const RegisterResponse& registerResponse) {
  d_.accessLevelStore->update(registerResponse);
}

void ConnectionManager::updateAccessState(const AccessLevelState& accessState) {
  d_.accessLevelStore->update(accessState);
}

void ConnectionManager::updateAccessExpiration(std::optional<Date> expiration) {
  d_.accessLevelStore->updateExpiration(expiration);
}

}  // namespace zavo
