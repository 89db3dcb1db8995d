#pragma once
// The client side of network extensions: tunnel configurations
// (NETunnelProviderManager), their sessions (NETunnelProviderSession) and the
// DNS-proxy configuration (NEDNSProxyManager), all kept by nesessiond and
// reached over its local service. Calls are synchronous and bounded (30 s);
// status changes arrive through a publisher.
#include <zavo/combine/combine.hpp>
#include <zavo/netext/types.hpp>
#include <zavo/xpc/peer.hpp>
#include <zavo/xpc/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavo::netext {

using Bytes = std::vector<std::uint8_t>;

// Where the client library finds nesessiond: by default the system service
// socket, served by an installed program running as root.
struct DaemonEndpoint {
  std::filesystem::path socket;
  xpc::PeerRequirement requirement;
  static DaemonEndpoint system();
};
// Points this process's client library elsewhere (tests with a daemon of
// their own); takes effect for connections made afterwards.
void setDaemonEndpoint(DaemonEndpoint endpoint);

template <class T>
struct NEResult {
  std::optional<T> value;
  std::optional<NEError> error;
  bool ok() const { return !error; }
};

namespace detail {
class DaemonClient;
struct SessionCore;
}  // namespace detail

class NETunnelProviderSession {
 public:
  explicit NETunnelProviderSession(std::string configurationId);
  ~NETunnelProviderSession();

  // The last status the daemon announced (asked once when first needed).
  NEVPNStatus status() const;
  // The error the last ended session ended with, if any.
  std::optional<NEError> lastDisconnectError() const;
  // NEVPNStatusDidChange: the current status first, then each change once.
  // Follows the daemon across its restarts.
  combine::Publisher<NEVPNStatus> statusPublisher() const;

  std::optional<NEError> startTunnel(const std::optional<plist::Dictionary>& options = std::nullopt);
  std::optional<NEError> stopTunnel();
  // The provider's answer (none when it answered nothing).
  NEResult<std::optional<Bytes>> sendProviderMessage(const Bytes& data);

  const std::string& configurationId() const { return id_; }

 private:
  void ensureTracked() const;
  std::string id_;
  std::shared_ptr<detail::SessionCore> core_;
  mutable bool tracked_ = false;
};

class NETunnelProviderManager {
 public:
  // A new configuration, saved by saveToPreferences().
  NETunnelProviderManager();
  explicit NETunnelProviderManager(TunnelConfiguration configuration);

  static NEResult<std::vector<std::shared_ptr<NETunnelProviderManager>>> loadAllFromPreferences();

  std::optional<NEError> saveToPreferences();
  std::optional<NEError> removeFromPreferences();
  // Reads this configuration again from the daemon.
  std::optional<NEError> loadFromPreferences();

  const TunnelConfiguration& configuration() const { return config_; }
  TunnelConfiguration& configuration() { return config_; }
  const std::string& identifier() const { return config_.identifier; }
  const std::string& localizedDescription() const { return config_.localizedDescription; }
  void setLocalizedDescription(std::string d) { config_.localizedDescription = std::move(d); }
  bool isEnabled() const { return config_.enabled; }
  void setEnabled(bool e) { config_.enabled = e; }
  bool isOnDemandEnabled() const { return config_.onDemandEnabled; }
  void setOnDemandEnabled(bool e) { config_.onDemandEnabled = e; }
  const std::vector<NEOnDemandRule>& onDemandRules() const { return config_.onDemandRules; }
  void setOnDemandRules(std::vector<NEOnDemandRule> r) { config_.onDemandRules = std::move(r); }
  const std::optional<NETunnelProviderProtocol>& protocolConfiguration() const { return config_.protocolConfiguration; }
  void setProtocolConfiguration(std::optional<NETunnelProviderProtocol> p) { config_.protocolConfiguration = std::move(p); }

  // The session of this configuration (after the first save).
  NETunnelProviderSession& connection();

 private:
  TunnelConfiguration config_;
  std::unique_ptr<NETunnelProviderSession> session_;
};

class NEDNSProxyManager {
 public:
  static NEDNSProxyManager& shared();
  std::optional<NEError> loadFromPreferences();
  std::optional<NEError> saveToPreferences();
  std::optional<NEError> removeFromPreferences();
  // Whether a proxy process runs now.
  NEResult<bool> isRunning();

  const DNSProxyConfiguration& configuration() const { return config_; }
  DNSProxyConfiguration& configuration() { return config_; }
  bool isEnabled() const { return config_.enabled; }
  void setEnabled(bool e) { config_.enabled = e; }

 private:
  DNSProxyConfiguration config_;
};

namespace detail {
// A bounded call to the daemon (used by the library and zavo-tunnelctl).
NEResult<xpc::Value> callDaemon(std::string_view method, xpc::Value args);
}  // namespace detail

}  // namespace zavo::netext
