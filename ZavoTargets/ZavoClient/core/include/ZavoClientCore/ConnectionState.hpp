#pragma once
// The client's one view of the tunnel connection: the state value, its four
// enumerations, the predicates every view reads, and ConnectionAPI, the
// interface through which the rest of the client reads the state and asks
// for connect, disconnect, reconnect and private-access changes.
#include <SharedFiles/RegisterResponse.hpp>
#include <ZavoSharedObjects/Date.hpp>
#include <zavo/combine/combine.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

// The operating system's tunnel status as the client keeps it.
enum class VPNStatus { disconnected, connecting, connected, disconnecting, reasserting, invalid };

// The platform's raw status numbers (0 invalid ... 5 disconnecting).
namespace NEVPNStatusValue {
inline constexpr std::int64_t invalid = 0;
inline constexpr std::int64_t disconnected = 1;
inline constexpr std::int64_t connecting = 2;
inline constexpr std::int64_t connected = 3;
inline constexpr std::int64_t reasserting = 4;
inline constexpr std::int64_t disconnecting = 5;
}  // namespace NEVPNStatusValue

// How far the tunnel extension has brought the tunnel.
enum class TunnelPhase { idle, established, operational };

// A condition that changes how a connected tunnel is presented.
enum class OverrideMode { normal, officeMode, bypassed, captivePortal };

// The connection policy pushed by the service.
enum class ConnectionPolicy { standard, alwaysOn, perAppVPN };

// Any raw value outside 0...5 is `invalid`.
VPNStatus vpnStatus(std::int64_t rawNEVPNStatus);

std::string_view caseName(VPNStatus status);
std::string_view caseName(TunnelPhase phase);
std::string_view caseName(OverrideMode mode);
std::string_view caseName(ConnectionPolicy policy);

struct ConnectionState {
  VPNStatus vpnStatus = VPNStatus::disconnected;
  TunnelPhase tunnelPhase = TunnelPhase::idle;
  OverrideMode mode = OverrideMode::normal;
  ConnectionPolicy policy = ConnectionPolicy::standard;
  std::optional<std::string> user;
  std::optional<std::string> account;
  std::optional<std::string> serverAddress;
  std::optional<Date> connectionStartTime;
  std::optional<Date> connectingStartTime;
  std::optional<std::string> errorMessage;
  std::optional<Date> bypassExpiry;

  // disconnected, idle, normal, standard, nothing else; built once, shared.
  static const ConnectionState& initial();

  // All eleven fields, times compared exactly.
  bool operator==(const ConnectionState&) const = default;

  bool isTunnelEstablished() const { return tunnelPhase != TunnelPhase::idle; }
  bool isTunnelOperational() const { return tunnelPhase == TunnelPhase::operational; }
  bool isConnected() const { return vpnStatus == VPNStatus::connected || vpnStatus == VPNStatus::reasserting; }
  bool isActive() const { return vpnStatus == VPNStatus::connecting || isConnected(); }

  // {"vpn": "connected", "tunnel": "idle", "mode": "normal", "policy": "standard", "error": false}
  std::string description() const;
  // What changed since `previous` among status, phase, mode, policy and
  // error, or "(no change)".
  std::string changes(const ConnectionState& previous) const;
};

// The rules of the four action flags over one state (ConnectionAPI reads the
// coordinator's bypassAllowed and the private-access setting at the same
// moment and passes them in).
bool canRequestBypass(const ConnectionState& state, bool bypassAllowed);
bool canConnect(const ConnectionState& state);
bool canDisconnect(const ConnectionState& state, bool bypassAllowed);
bool canTogglePrivateAccess(const ConnectionState& state, bool allowDisablePrivateAccess);

// Wi-Fi signal quality classes of the poor-Wi-Fi warning.
enum class WiFiSignalQuality { unknown, poor, fair, good };

// A long-running request that the caller may end early.
class Cancellable {
 public:
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;
};

class ConnectionAPI {
 public:
  virtual ~ConnectionAPI() = default;

  // 1-7: reads.
  virtual ConnectionState connectionState() const = 0;
  virtual combine::Publisher<ConnectionState> connectionStatePublisher() const = 0;
  virtual std::optional<AccessLevelState> accessState() const = 0;
  virtual combine::Publisher<std::optional<AccessLevelState>> accessStatePublisher() const = 0;
  virtual WiFiSignalQuality wifiSignalQuality() const = 0;
  virtual bool poorWifiWarning() const = 0;
  virtual combine::Publisher<bool> poorWifiWarningPublisher() const = 0;
  // 8-11: requests.
  virtual void toggleConnection(bool startedByUserReconnectFlow) = 0;
  virtual void disconnectAndReconnect() = 0;
  // Asks for a new login on the running tunnel, then calls `completion` once
  // the given seconds have passed on the boot clock (at once for 0), or when
  // the returned operation is cancelled, whichever comes first.
  virtual std::shared_ptr<Cancellable> reconnect(std::uint64_t disableNextAttemptForSec,
                                                 std::function<void()> completion) = 0;
  virtual void setPrivateAccess(bool enabled) = 0;
  // 12-15: what the views may offer now.
  virtual bool canRequestBypass() const = 0;
  virtual bool canConnect() const = 0;
  virtual bool canDisconnect() const = 0;
  virtual bool canTogglePrivateAccess() const = 0;

  // Derived for every implementation.
  VPNStatus currentVPNStatus() const { return connectionState().vpnStatus; }
  bool isTunnelOperational() const { return connectionState().isTunnelOperational(); }
  void toggleConnection() { toggleConnection(false); }
};

}  // namespace zavo
