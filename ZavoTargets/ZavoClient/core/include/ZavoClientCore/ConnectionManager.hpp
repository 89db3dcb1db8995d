#pragma once
// ConnectionManager: the client's ConnectionAPI. It is the only writer of the
// connection store; it follows the controller's system status and error
// text, the always-on coordinator, the active user's settings, the tunnel
// statistics and the tunnel extension's reports (relayed by the
// controller), and carries out toggle, disconnect-and-reconnect, reconnect
// and private-access requests.
//
// Threading: subscriptions to the controller, the coordinator and the store's
// derived values run on the publisher's thread and only write the store
// through its locked operations; the store's own values are handled on the
// serial update queue "com.zavonetworks.connectionmanager.updates", which
// alone reads and writes previousState. The toggle decision runs on the main
// queue. pendingReconnect and didRecoverAuthState are atomics.
#include <ZavoClientCore/ConnectionCollaborators.hpp>
#include <ZavoClientCore/ConnectionState.hpp>
#include <ZavoClientCore/ConnectionStore.hpp>
#include <ZavoClientCore/Container.hpp>
#include <ZavoSharedUtils/ActiveUserService.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zavo {

class ConnectionManager final : public ConnectionAPI, public std::enable_shared_from_this<ConnectionManager> {
 public:
  static constexpr const char* kUpdateQueueLabel = "com.zavonetworks.connectionmanager.updates";

  struct Dependencies {
    std::shared_ptr<ConnectionStore> connectionStore;
    std::shared_ptr<StatisticsAPI> statisticsAPI;
    std::shared_ptr<ActiveUserManaging> activeUserService;
    std::shared_ptr<VPNConfigurationManaging> vpnConfigurationManager;
    std::shared_ptr<AccessLevelStoring> accessLevelStore;
    std::shared_ptr<ConnectionControlling> controller;
    std::shared_ptr<AlwaysOnStateProviding> alwaysOnCoordinator;
    std::shared_ptr<FeedbackNotifying> feedbackManager;
    std::shared_ptr<HardwareMetricsReporting> hardwareMetrics;
    std::shared_ptr<BlacklistingErrorSource> blacklistingManager;
    PoorWiFiWarningFactory poorWiFiWarningFactory;
    ClientDispatch dispatch;

    // Every collaborator under its registration name.
    static Dependencies resolve(Container& container);
  };

  // Creates the manager and runs its initialisation (seeds, registration
  // with the controller, subscriptions).
  static std::shared_ptr<ConnectionManager> create(Dependencies dependencies);

  ~ConnectionManager() override;

  // ConnectionAPI
  ConnectionState connectionState() const override;
  combine::Publisher<ConnectionState> connectionStatePublisher() const override;
  std::optional<AccessLevelState> accessState() const override;
  combine::Publisher<std::optional<AccessLevelState>> accessStatePublisher() const override;
  WiFiSignalQuality wifiSignalQuality() const override;
  bool poorWifiWarning() const override;
  combine::Publisher<bool> poorWifiWarningPublisher() const override;
  void toggleConnection(bool startedByUserReconnectFlow) override;
  void disconnectAndReconnect() override;
  std::shared_ptr<Cancellable> reconnect(std::uint64_t disableNextAttemptForSec,
                                         std::function<void()> completion) override;
  void setPrivateAccess(bool enabled) override;
  bool canRequestBypass() const override;
  bool canConnect() const override;
  bool canDisconnect() const override;
  bool canTogglePrivateAccess() const override;
  using ConnectionAPI::toggleConnection;

  // Called by the controller (access level).
  void updateAccessLevel(const RegisterResponse& registerResponse);
  void updateAccessState(const AccessLevelState& accessState);
  void updateAccessExpiration(std::optional<Date> expiration);

  // The tunnel extension's reports, relayed by the controller (and
  // tunnelReportedConnected by the profile manager's IPC registration).
  void tunnelReportedConnected();
  void tunnelBecameAuthenticated();
  void tunnelLostAuthentication();
  void setOfficeMode(bool inOffice);

  bool pendingReconnect() const { return pendingReconnect_.load(); }
  bool didRecoverAuthState() const { return didRecoverAuthState_.load(); }
  const std::shared_ptr<dispatch::Scheduler>& updateQueue() const { return updateQueue_; }

 private:
  struct Private {};

 public:
  ConnectionManager(Private, Dependencies dependencies);

 private:
  void init();
  void subscribe();
  void reconnectTunnel(bool isConnected);
  void disconnectCompletion(bool allowed);
  void handleOSVPNStatusChange(std::int64_t status);
  void evaluateOverrideMode();
  void syncTunnelState(std::function<void(bool isAuthenticated)> completion);
  void handleStateChange(const ConnectionState& newState, const ConnectionState& previousState);
  void applyStatistics(const StatisticsData& statistics);

  Dependencies d_;
  std::shared_ptr<dispatch::Scheduler> updateQueue_;
  std::atomic<bool> pendingReconnect_{false};
  std::atomic<bool> didRecoverAuthState_{false};
  ConnectionState previousState_;  // update queue only
  std::shared_ptr<PoorWiFiWarningManaging> poorWifiWarningManager_;
  std::mutex cancellablesMutex_;
  std::vector<combine::AnyCancellable> cancellables_;
};

}  // namespace zavo
