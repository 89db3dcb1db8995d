#include "ZavoClientCore/ConnectionServices.hpp"

#include <ZavoSharedUtils/ActiveUserService.hpp>
#include <zavo/dispatch/dispatch.hpp>

#include "ClientLog.hpp"
#include "ZavoClientCore/ConnectionManager.hpp"

namespace zavo {

namespace {

namespace lvl = spdlog::level;

void wouldDo(const char* placeholder, const char* function, const std::string& what) {
  clientcore::logTagged(lvl::debug, placeholder, function, std::string(placeholder) + " (placeholder): " + what);
}

// The central controller until it is built: nothing connects; the status
// stays disconnected.
class PlaceholderSharedManager final : public ConnectionControlling {
 public:
  void connectVPN() override { wouldDo(kName, __func__, "would start the tunnel"); }
  void disconnectVPN(bool, bool, std::function<void(bool)> completion) override {
    wouldDo(kName, __func__, "would stop the tunnel");
    if (completion) completion(false);
  }
  void makeLoginRequest(bool) override { wouldDo(kName, __func__, "would ask the tunnel extension for a login"); }
  void sendMessageToProvider(const std::string& message, std::function<void(bool, const Bytes&)> completion) override {
    wouldDo(kName, __func__, "would send a provider message of " + std::to_string(message.size()) + " characters");
    static const std::string failed = "failedToSendMessage";
    if (completion) completion(false, Bytes(failed.begin(), failed.end()));
  }
  void requestTunnelStatus(std::function<void(std::optional<TunnelStatusAnswer>)> completion) override {
    wouldDo(kName, __func__, "would ask the tunnel extension for its status");
    if (completion) completion(std::nullopt);
  }
  std::int64_t currentVPNConnectionStatus() const override { return NEVPNStatusValue::disconnected; }
  combine::Publisher<std::int64_t> currentVPNConnectionStatusPublisher() const override { return status_; }
  combine::Publisher<std::optional<std::string>> lastErrorMessagePublisher() const override { return error_; }
  void setShouldLoginAfterAppLaunch(bool) override {}
  void setIsTunnelDisconnectedByUser(bool) override {}
  void setConnectionManager(std::weak_ptr<ConnectionManager>) override {}

 private:
  static constexpr const char* kName = "ZVSharedManager";
  combine::CurrentValueSubject<std::int64_t> status_{NEVPNStatusValue::disconnected};
  combine::CurrentValueSubject<std::optional<std::string>> error_{std::nullopt};
};

// The always-on coordinator until it is built: no policy, no bypass.
class PlaceholderAlwaysOnCoordinator final : public AlwaysOnStateProviding {
 public:
  bool alwaysOnEnabled() const override { return false; }
  bool bypassAllowed() const override { return false; }
  bool isInBypassMode() const override { return false; }
  std::optional<Date> bypassExpiry() const override { return std::nullopt; }
  bool isPerAppVPN() const override { return false; }
  combine::Publisher<bool> alwaysOnEnabledPublisher() const override { return off_; }
  combine::Publisher<bool> isInBypassModePublisher() const override { return off_; }
  combine::Publisher<bool> isPerAppVPNPublisher() const override { return off_; }
  combine::Publisher<std::optional<Date>> bypassExpiryPublisher() const override { return expiry_; }

 private:
  combine::CurrentValueSubject<bool> off_{false};
  combine::CurrentValueSubject<std::optional<Date>> expiry_{std::nullopt};
};

// The tunnel profile manager until it is built: no profile.
class PlaceholderVPNConfiguration final : public VPNConfigurationManaging {
 public:
  bool hasTargetManager() const override { return false; }
  std::int64_t status() const override { return NEVPNStatusValue::disconnected; }
  bool isOnDemandEnabled() const override { return false; }
  bool isEnabled() const override { return false; }
  void createZavoVpnConf(std::function<void(bool)> completion) override {
    wouldDo(kName, __func__, "would create the tunnel profile");
    if (completion) completion(false);
  }
  void createVPNConfAndConnect() override { wouldDo(kName, __func__, "would create the profile and connect"); }
  void loadZavoVpnConf(std::function<void(bool)> completion) override {
    wouldDo(kName, __func__, "would load the tunnel profile");
    if (completion) completion(false);
  }
  void saveConfiguration(bool, bool, std::function<void(bool)> completion) override {
    wouldDo(kName, __func__, "would save the tunnel profile");
    if (completion) completion(false);
  }
  bool isConnectingOrConnected() const override { return false; }
  bool isConnected() const override { return false; }
  void stopVPNTunnel() override { wouldDo(kName, __func__, "would stop the tunnel"); }

 private:
  static constexpr const char* kName = "ZVVpnConfManager";
};

class PlaceholderStatistics final : public StatisticsAPI {
 public:
  combine::Publisher<StatisticsData> statisticsPublisher() const override { return statistics_; }
  void fetchStatistics(std::function<void()> completion) override {
    wouldDo("StatisticsAPI", __func__, "would ask the tunnel extension for statistics");
    if (completion) completion();
  }
  void resetStatistics() override { wouldDo("StatisticsAPI", __func__, "would publish empty statistics"); }

 private:
  combine::PassthroughSubject<StatisticsData> statistics_;
};

// Keeps the last state it was given, so readers see what the controller and
// the tunnel extension reported.
class PlaceholderAccessLevelStore final : public AccessLevelStoring {
 public:
  std::optional<AccessLevelState> accessState() const override { return state_.value(); }
  combine::Publisher<std::optional<AccessLevelState>> accessStatePublisher() const override { return state_; }
  void update(const RegisterResponse&) override {
    wouldDo("AccessLevelStore", __func__, "would set the access level from a registration answer");
  }
  void update(const AccessLevelState& accessState) override {
    wouldDo("AccessLevelStore", __func__, "access level updated from tunnel");
    state_.send(accessState);
  }
  void updateExpiration(std::optional<Date> expiration) override {
    wouldDo("AccessLevelStore", __func__, "expiration updated");
    if (auto current = state_.value()) state_.send(current->withSessionExpirationTime(expiration));
  }
  void clearSession() override {
    wouldDo("AccessLevelStore", __func__, "session cleared");
    state_.send(std::nullopt);
  }

 private:
  combine::CurrentValueSubject<std::optional<AccessLevelState>> state_{std::nullopt};
};

class PlaceholderPoorWiFiWarning final : public PoorWiFiWarningManaging {
 public:
  WiFiSignalQuality wifiSignalQuality() const override { return WiFiSignalQuality::unknown; }
  bool poorWifiWarning() const override { return false; }
  combine::Publisher<bool> warningPublisher() const override { return warning_; }
  void start(combine::Publisher<ConnectionState>) override {
    wouldDo("PoorWiFiWarningManager", __func__, "would watch the Wi-Fi quality while connected");
  }

 private:
  combine::CurrentValueSubject<bool> warning_{false};
};

class PlaceholderFeedback final : public FeedbackNotifying {
 public:
  void notifyIfPossible(bool withDelay) override {
    wouldDo("FeedbackManager", __func__, std::string("would consider a feedback reminder, delayed: ") +
                                             clientcore::flag(withDelay));
  }
};

class PlaceholderHardwareMetrics final : public HardwareMetricsReporting {
 public:
  void setTunnelConnected(bool) override {}
  void setOfficeModeEnabled(bool) override {}
};

class PlaceholderBlacklisting final : public BlacklistingErrorSource {
 public:
  combine::Publisher<std::optional<std::string>> lastErrorMessagePublisher() const override { return error_; }

 private:
  combine::CurrentValueSubject<std::optional<std::string>> error_{std::nullopt};
};

template <class Interface, class Implementation>
void registerIfMissing(Container& c, const char* name, Scope scope) {
  if (c.isRegistered(name)) return;
  c.registerFactory<Interface>(name, scope,
                               [](Container&) -> std::shared_ptr<Interface> { return std::make_shared<Implementation>(); });
}

}  // namespace

void registerConnectionServices(Container& c) {
  c.registerFactory<ConnectionStore>(ContainerNames::connectionStore, Scope::shared, [](Container& c) {
    auto dispatch = c.resolve<ClientDispatch>(ContainerNames::clientDispatch);
    return std::make_shared<ConnectionStore>(ConnectionState::initial(), dispatch->wallClock);
  });
  c.registerFactory<ConnectionManager>(ContainerNames::connectionManager, Scope::shared, [](Container& c) {
    return ConnectionManager::create(ConnectionManager::Dependencies::resolve(c));
  });
  c.registerFactory<ConnectionAPI>(ContainerNames::connectionAPI, Scope::shared, [](Container& c) {
    return std::static_pointer_cast<ConnectionAPI>(c.resolve<ConnectionManager>(ContainerNames::connectionManager));
  });
}

void registerConnectionPlaceholders(Container& c) {
  if (!c.isRegistered(ContainerNames::clientDispatch))
    c.registerFactory<ClientDispatch>(ContainerNames::clientDispatch, Scope::singleton, [](Container&) {
      auto d = std::make_shared<ClientDispatch>();
      d->main = dispatch::Queue::main();
      d->makeSerialQueue = [](const std::string& label) -> std::shared_ptr<dispatch::Scheduler> {
        return dispatch::Queue::serial(label);
      };
      d->timers = dispatch::Queue::serial("com.zavonetworks.zavoclient.timers");
      d->wallClock = dispatch::systemWallClock();
      return d;
    });
  if (!c.isRegistered(ContainerNames::activeUserService))
    c.registerFactory<ActiveUserManaging>(ContainerNames::activeUserService, Scope::singleton, [](Container&) {
      return std::make_shared<ActiveUserService>(std::make_shared<SharedActiveUserStorage>());
    });
  registerIfMissing<ConnectionControlling, PlaceholderSharedManager>(c, ContainerNames::sharedManager,
                                                                     Scope::singleton);
  registerIfMissing<AlwaysOnStateProviding, PlaceholderAlwaysOnCoordinator>(c, ContainerNames::alwaysOnCoordinator,
                                                                            Scope::singleton);
  registerIfMissing<VPNConfigurationManaging, PlaceholderVPNConfiguration>(c, ContainerNames::vpnConfigurationManager,
                                                                          Scope::singleton);
  registerIfMissing<StatisticsAPI, PlaceholderStatistics>(c, ContainerNames::statisticsAPI, Scope::shared);
  registerIfMissing<AccessLevelStoring, PlaceholderAccessLevelStore>(c, ContainerNames::accessLevelStore,
                                                                     Scope::shared);
  registerIfMissing<FeedbackNotifying, PlaceholderFeedback>(c, ContainerNames::feedbackManager, Scope::singleton);
  registerIfMissing<HardwareMetricsReporting, PlaceholderHardwareMetrics>(c, ContainerNames::hardwareMetricsManager,
                                                                          Scope::singleton);
  registerIfMissing<BlacklistingErrorSource, PlaceholderBlacklisting>(c, ContainerNames::blacklistingManager,
                                                                      Scope::singleton);
  if (!c.isRegistered(ContainerNames::poorWiFiWarningManagerFactory))
    c.registerFactory<PoorWiFiWarningFactory>(ContainerNames::poorWiFiWarningManagerFactory, Scope::singleton,
                                              [](Container&) {
                                                return std::make_shared<PoorWiFiWarningFactory>(
                                                    [](std::shared_ptr<dispatch::Scheduler>) {
                                                      return std::make_shared<PlaceholderPoorWiFiWarning>();
                                                    });
                                              });
}

}  // namespace zavo
