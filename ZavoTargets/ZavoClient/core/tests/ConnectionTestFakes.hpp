#pragma once
// Fakes of the connection manager's collaborators that record what they are
// asked, and a container wired with them on one virtual clock.
#include <zavo/dispatch/virtual_scheduler.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "ZavoClientCore/ConnectionManager.hpp"
#include "ZavoClientCore/ConnectionServices.hpp"

namespace zavo::testfakes {

class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeController final : public ConnectionControlling {
 public:
  void connectVPN() override { log.add("connectVPN"); }
  void disconnectVPN(bool logout, bool userReconnectFlow, std::function<void(bool)> completion) override {
    log.add(std::string("disconnectVPN(") + (logout ? "1" : "0") + "," + (userReconnectFlow ? "1" : "0") + ")");
    if (completion) completion(allowDisconnect);
  }
  void makeLoginRequest(bool isConnected) override {
    log.add(std::string("makeLoginRequest(") + (isConnected ? "1" : "0") + ")");
  }
  void sendMessageToProvider(const std::string& message, std::function<void(bool, const Bytes&)> completion) override {
    log.add("sendMessageToProvider(" + message + (completion ? ",completion)" : ")"));
  }
  void requestTunnelStatus(std::function<void(std::optional<TunnelStatusAnswer>)> completion) override {
    log.add("requestTunnelStatus");
    pendingStatusRequests.push_back(std::move(completion));
  }
  std::int64_t currentVPNConnectionStatus() const override { return status.value(); }
  combine::Publisher<std::int64_t> currentVPNConnectionStatusPublisher() const override { return status; }
  combine::Publisher<std::optional<std::string>> lastErrorMessagePublisher() const override { return error; }
  void setShouldLoginAfterAppLaunch(bool v) override {
    log.add(std::string("setShouldLoginAfterAppLaunch(") + (v ? "1" : "0") + ")");
  }
  void setIsTunnelDisconnectedByUser(bool v) override {
    log.add(std::string("setIsTunnelDisconnectedByUser(") + (v ? "1" : "0") + ")");
  }
  void setConnectionManager(std::weak_ptr<ConnectionManager> m) override {
    log.add("setConnectionManager");
    manager = std::move(m);
  }

  // Answers the oldest status request.
  void answerStatus(std::optional<TunnelStatusAnswer> answer) {
    auto completion = std::move(pendingStatusRequests.front());
    pendingStatusRequests.erase(pendingStatusRequests.begin());
    completion(std::move(answer));
  }

  CallLog log;
  bool allowDisconnect = true;
  std::weak_ptr<ConnectionManager> manager;
  std::vector<std::function<void(std::optional<TunnelStatusAnswer>)>> pendingStatusRequests;
  combine::CurrentValueSubject<std::int64_t> status{NEVPNStatusValue::disconnected};
  combine::CurrentValueSubject<std::optional<std::string>> error{std::nullopt};
};

class FakeCoordinator final : public AlwaysOnStateProviding {
 public:
  bool alwaysOnEnabled() const override { return alwaysOn.value(); }
  bool bypassAllowed() const override { return allowBypass; }
  bool isInBypassMode() const override { return bypass.value(); }
  std::optional<Date> bypassExpiry() const override { return expiry.value(); }
  bool isPerAppVPN() const override { return perApp.value(); }
  combine::Publisher<bool> alwaysOnEnabledPublisher() const override { return alwaysOn; }
  combine::Publisher<bool> isInBypassModePublisher() const override { return bypass; }
  combine::Publisher<bool> isPerAppVPNPublisher() const override { return perApp; }
  combine::Publisher<std::optional<Date>> bypassExpiryPublisher() const override { return expiry; }

  bool allowBypass = false;
  combine::CurrentValueSubject<bool> alwaysOn{false};
  combine::CurrentValueSubject<bool> bypass{false};
  combine::CurrentValueSubject<bool> perApp{false};
  combine::CurrentValueSubject<std::optional<Date>> expiry{std::nullopt};
};

class FakeStatistics final : public StatisticsAPI {
 public:
  combine::Publisher<StatisticsData> statisticsPublisher() const override { return statistics; }
  void fetchStatistics(std::function<void()> completion) override {
    log.add(completion ? "fetchStatistics(completion)" : "fetchStatistics");
  }
  void resetStatistics() override { log.add("resetStatistics"); }
  CallLog log;
  combine::PassthroughSubject<StatisticsData> statistics;
};

// The tunnel profile: its status follows the controller's.
class FakeVPNConfiguration final : public VPNConfigurationManaging {
 public:
  explicit FakeVPNConfiguration(std::shared_ptr<FakeController> controller) : controller_(std::move(controller)) {}
  bool hasTargetManager() const override { return true; }
  std::int64_t status() const override { return controller_->status.value(); }
  bool isOnDemandEnabled() const override { return false; }
  bool isEnabled() const override { return true; }
  void createZavoVpnConf(std::function<void(bool)>) override {}
  void createVPNConfAndConnect() override {}
  void loadZavoVpnConf(std::function<void(bool)>) override {}
  void saveConfiguration(bool, bool, std::function<void(bool)>) override {}
  bool isConnectingOrConnected() const override { return status() >= 2 && status() <= 4; }
  bool isConnected() const override { return status() == 3 || status() == 4; }
  void stopVPNTunnel() override { log.add("stopVPNTunnel"); }
  CallLog log;

 private:
  std::shared_ptr<FakeController> controller_;
};

class FakeAccessLevelStore final : public AccessLevelStoring {
 public:
  std::optional<AccessLevelState> accessState() const override { return state.value(); }
  combine::Publisher<std::optional<AccessLevelState>> accessStatePublisher() const override { return state; }
  void update(const RegisterResponse&) override { log.add("update(from:)"); }
  void update(const AccessLevelState& s) override {
    log.add("update(accessState:)");
    state.send(s);
  }
  void updateExpiration(std::optional<Date>) override { log.add("updateExpiration"); }
  void clearSession() override {
    log.add("clearSession");
    state.send(std::nullopt);
  }
  CallLog log;
  combine::CurrentValueSubject<std::optional<AccessLevelState>> state{std::nullopt};
};

class FakeFeedback final : public FeedbackNotifying {
 public:
  void notifyIfPossible(bool withDelay) override {
    log.add(std::string("notifyIfPossible(") + (withDelay ? "1" : "0") + ")");
  }
  CallLog log;
};

class FakeHardwareMetrics final : public HardwareMetricsReporting {
 public:
  void setTunnelConnected(bool v) override { log.add(std::string("tunnelConnected=") + (v ? "1" : "0")); }
  void setOfficeModeEnabled(bool v) override { log.add(std::string("officeModeEnabled=") + (v ? "1" : "0")); }
  CallLog log;
};

class FakeBlacklisting final : public BlacklistingErrorSource {
 public:
  combine::Publisher<std::optional<std::string>> lastErrorMessagePublisher() const override { return error; }
  combine::CurrentValueSubject<std::optional<std::string>> error{std::nullopt};
};

class FakePoorWiFi final : public PoorWiFiWarningManaging {
 public:
  WiFiSignalQuality wifiSignalQuality() const override { return WiFiSignalQuality::fair; }
  bool poorWifiWarning() const override { return warning.value(); }
  combine::Publisher<bool> warningPublisher() const override { return warning; }
  void start(combine::Publisher<ConnectionState> states) override {
    started = true;
    subscription = states.sink([](const ConnectionState&) {});
  }
  bool started = false;
  combine::AnyCancellable subscription;
  combine::CurrentValueSubject<bool> warning{false};
};

// Every fake registered in a container of its own, all work on one virtual clock.
struct Harness {
  Harness() {
    clock = dispatch::VirtualScheduler::create();
    controller = std::make_shared<FakeController>();
    vpn = std::make_shared<FakeVPNConfiguration>(controller);
    auto d = std::make_shared<ClientDispatch>();
    d->main = clock;
    d->makeSerialQueue = [this](const std::string& label) -> std::shared_ptr<dispatch::Scheduler> {
      queueLabels.push_back(label);
      return clock;
    };
    d->timers = clock;
    d->wallClock = clock;
    instance(ContainerNames::clientDispatch, d);
    instance<ConnectionControlling>(ContainerNames::sharedManager, controller);
    instance<VPNConfigurationManaging>(ContainerNames::vpnConfigurationManager, vpn);
    instance<AlwaysOnStateProviding>(ContainerNames::alwaysOnCoordinator, coordinator);
    instance<StatisticsAPI>(ContainerNames::statisticsAPI, statistics);
    instance<AccessLevelStoring>(ContainerNames::accessLevelStore, accessLevel);
    instance<FeedbackNotifying>(ContainerNames::feedbackManager, feedback);
    instance<HardwareMetricsReporting>(ContainerNames::hardwareMetricsManager, hardware);
    instance<BlacklistingErrorSource>(ContainerNames::blacklistingManager, blacklisting);
    instance(ContainerNames::poorWiFiWarningManagerFactory,
             std::make_shared<PoorWiFiWarningFactory>([this](std::shared_ptr<dispatch::Scheduler> queue) {
               poorWiFiQueue = queue;
               return poorWiFi;
             }));
    registerConnectionServices(container);
    registerConnectionPlaceholders(container);  // the real active-user service
  }

  template <class T>
  void instance(const char* name, std::shared_ptr<T> value) {
    container.registerFactory<T>(name, Scope::singleton, [value](Container&) { return value; });
  }

  std::shared_ptr<ConnectionAPI> api() { return container.resolve<ConnectionAPI>(ContainerNames::connectionAPI); }
  std::shared_ptr<ConnectionManager> manager() {
    return container.resolve<ConnectionManager>(ContainerNames::connectionManager);
  }
  std::shared_ptr<ConnectionStore> store() { return container.resolve<ConnectionStore>(ContainerNames::connectionStore); }

  Container container;
  std::shared_ptr<dispatch::VirtualScheduler> clock;
  std::shared_ptr<FakeController> controller;
  std::shared_ptr<FakeVPNConfiguration> vpn;
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  std::shared_ptr<FakeStatistics> statistics = std::make_shared<FakeStatistics>();
  std::shared_ptr<FakeAccessLevelStore> accessLevel = std::make_shared<FakeAccessLevelStore>();
  std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>();
  std::shared_ptr<FakeHardwareMetrics> hardware = std::make_shared<FakeHardwareMetrics>();
  std::shared_ptr<FakeBlacklisting> blacklisting = std::make_shared<FakeBlacklisting>();
  std::shared_ptr<FakePoorWiFi> poorWiFi = std::make_shared<FakePoorWiFi>();
  std::shared_ptr<dispatch::Scheduler> poorWiFiQueue;
  std::vector<std::string> queueLabels;
};

}  // namespace zavo::testfakes
