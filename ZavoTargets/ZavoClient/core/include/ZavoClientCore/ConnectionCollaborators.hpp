#pragma once
// What the connection manager needs of the client services that other parts
// of the client build: narrow interfaces, resolved from the dependency
// container under the names below. Where a service does not exist yet,
// registerConnectionPlaceholders() (ConnectionServices.hpp) puts a named
// placeholder in its place that logs what it would do; the service's own
// registration replaces it.
#include <ZavoClientCore/ConnectionState.hpp>
#include <SharedFiles/RegisterResponse.hpp>
#include <zavo/combine/combine.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavo {

class ConnectionManager;

// The tunnel profile manager's interface (implemented by the profile manager).
class VPNConfigurationManaging {
 public:
  virtual ~VPNConfigurationManaging() = default;
  virtual bool hasTargetManager() const = 0;
  // Raw platform status of the profile's connection; disconnected without a profile.
  virtual std::int64_t status() const = 0;
  virtual bool isOnDemandEnabled() const = 0;
  virtual bool isEnabled() const = 0;
  virtual void createZavoVpnConf(std::function<void(bool)> completion) = 0;
  virtual void createVPNConfAndConnect() = 0;
  virtual void loadZavoVpnConf(std::function<void(bool)> completion) = 0;
  virtual void saveConfiguration(bool onDemand, bool ignoreAlwaysOn, std::function<void(bool)> completion) = 0;
  // connecting, connected or reasserting; false without a profile.
  virtual bool isConnectingOrConnected() const = 0;
  // connected or reasserting; false without a profile.
  virtual bool isConnected() const = 0;
  virtual void stopVPNTunnel() = 0;
};

// The tunnel extension's answer to "getTunnelStatus".
struct TunnelStatusAnswer {
  bool isInOfficeMode = false;
  std::optional<TunnelAuthStates> tunnelState;
  std::optional<AccessLevelState> accessState;
};

// What the connection manager uses of the central controller.
class ConnectionControlling {
 public:
  using Bytes = std::vector<std::uint8_t>;
  virtual ~ConnectionControlling() = default;

  virtual void connectVPN() = 0;
  // `completion` gets whether the disconnect was allowed and carried out.
  virtual void disconnectVPN(bool shouldLogoutOnAlwaysOn, bool startedByUserReconnectFlow,
                             std::function<void(bool allowed)> completion) = 0;
  virtual void makeLoginRequest(bool isConnected) = 0;
  // `completion` may be empty.
  virtual void sendMessageToProvider(const std::string& message,
                                     std::function<void(bool ok, const Bytes& data)> completion) = 0;
  // Nothing when the answer is missing or unreadable.
  virtual void requestTunnelStatus(std::function<void(std::optional<TunnelStatusAnswer>)> completion) = 0;

  // Raw platform status as the controller last recorded it, and its values
  // (the current one on subscription, then each change).
  virtual std::int64_t currentVPNConnectionStatus() const = 0;
  virtual combine::Publisher<std::int64_t> currentVPNConnectionStatusPublisher() const = 0;
  virtual combine::Publisher<std::optional<std::string>> lastErrorMessagePublisher() const = 0;

  virtual void setShouldLoginAfterAppLaunch(bool value) = 0;
  virtual void setIsTunnelDisconnectedByUser(bool value) = 0;
  // The controller holds the manager weakly.
  virtual void setConnectionManager(std::weak_ptr<ConnectionManager> manager) = 0;
};

// What the connection manager reads of the always-on coordinator. Each
// publisher gives the current value on subscription, then each change.
class AlwaysOnStateProviding {
 public:
  virtual ~AlwaysOnStateProviding() = default;
  virtual bool alwaysOnEnabled() const = 0;
  virtual bool bypassAllowed() const = 0;
  virtual bool isInBypassMode() const = 0;
  virtual std::optional<Date> bypassExpiry() const = 0;
  virtual bool isPerAppVPN() const = 0;
  virtual combine::Publisher<bool> alwaysOnEnabledPublisher() const = 0;
  virtual combine::Publisher<bool> isInBypassModePublisher() const = 0;
  virtual combine::Publisher<bool> isPerAppVPNPublisher() const = 0;
  virtual combine::Publisher<std::optional<Date>> bypassExpiryPublisher() const = 0;
};

// The tunnel statistics as the statistics source holds them.
struct StatisticsData {
  std::uint64_t receivedBytes = 0;
  std::uint64_t uploadedBytes = 0;
  std::optional<std::int64_t> roundTripTime;
  std::optional<std::int64_t> lastReadSec;
  std::optional<std::string> internalIp;
  std::optional<std::string> serverName;
  std::int64_t sessionStartTime = 0;  // whole seconds since 1970, 0 when unknown
  bool isInZavoEnv = false;
  std::optional<bool> isWebOnlyMode;
  std::optional<std::int64_t> isTcpMode;
  bool isProxyPacEnabled = false;
  bool isSplitTunnelActive = false;
  bool detectedNetworksIsManaged = false;
  bool operator==(const StatisticsData&) const = default;
};

class StatisticsAPI {
 public:
  virtual ~StatisticsAPI() = default;
  virtual combine::Publisher<StatisticsData> statisticsPublisher() const = 0;
  // `completion` may be empty.
  virtual void fetchStatistics(std::function<void()> completion) = 0;
  virtual void resetStatistics() = 0;
};

class AccessLevelStoring {
 public:
  virtual ~AccessLevelStoring() = default;
  virtual std::optional<AccessLevelState> accessState() const = 0;
  // The current value on subscription, then each change.
  virtual combine::Publisher<std::optional<AccessLevelState>> accessStatePublisher() const = 0;
  virtual void update(const RegisterResponse& registerResponse) = 0;
  virtual void update(const AccessLevelState& accessState) = 0;
  virtual void updateExpiration(std::optional<Date> expiration) = 0;
  virtual void clearSession() = 0;
};

class PoorWiFiWarningManaging {
 public:
  virtual ~PoorWiFiWarningManaging() = default;
  virtual WiFiSignalQuality wifiSignalQuality() const = 0;
  virtual bool poorWifiWarning() const = 0;
  virtual combine::Publisher<bool> warningPublisher() const = 0;
  virtual void start(combine::Publisher<ConnectionState> connectionStatePublisher) = 0;
};

// Makes the warning manager on the given update queue.
using PoorWiFiWarningFactory =
    std::function<std::shared_ptr<PoorWiFiWarningManaging>(std::shared_ptr<dispatch::Scheduler> updateQueue)>;

class FeedbackNotifying {
 public:
  virtual ~FeedbackNotifying() = default;
  virtual void notifyIfPossible(bool withDelay) = 0;
};

class HardwareMetricsReporting {
 public:
  virtual ~HardwareMetricsReporting() = default;
  virtual void setTunnelConnected(bool connected) = 0;
  virtual void setOfficeModeEnabled(bool enabled) = 0;
};

class BlacklistingErrorSource {
 public:
  virtual ~BlacklistingErrorSource() = default;
  // The current value on subscription, then each change.
  virtual combine::Publisher<std::optional<std::string>> lastErrorMessagePublisher() const = 0;
};

// Where the connection manager runs its work: the main queue (toggle
// decisions), serial queues it creates (its update queue), and timers on
// the boot clock (the reconnect wait). Tests give a virtual clock.
struct ClientDispatch {
  std::shared_ptr<dispatch::Scheduler> main;
  std::function<std::shared_ptr<dispatch::Scheduler>(const std::string& label)> makeSerialQueue;
  std::shared_ptr<dispatch::Scheduler> timers;
  std::shared_ptr<dispatch::WallClock> wallClock;
};

}  // namespace zavo
