#pragma once
// The provider side of network extensions: the bases a provider process
// subclasses (NEPacketTunnelProvider, NEDNSProxyProvider) and
// startSystemExtensionMode(), which adopts the host link that nesessiond
// handed the process and delivers the host's calls.
//
// - The host link is descriptor ZAVO_NE_HOST_FD (3), a socket whose other
//   end nesessiond created; the creator must be the installed nesessiond
//   running as root, else the process refuses to serve.
// - Every host call, and every completion the provider calls, runs on one
//   serial thread (the "system" queue of the process); the provider is made
//   at the first start.
// - Completions are one-shot: a second answer is dropped and logged.
// - A lost link is a stop with reason none; the process ends within 10 s.
#include <zavo/netext/provider_stop_reason.hpp>
#include <zavo/netext/types.hpp>
#include <zavo/plist/plist.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zavo::netext {

// The settings a packet-tunnel provider hands to the system; defined by the
// tunnel-network-settings part of this module.
class NETunnelNetworkSettings;

namespace detail {
class HostRuntime;
}

using Bytes = std::vector<std::uint8_t>;

// Who sent a provider message, as nesessiond checked it.
struct AppMessageSender {
  uid_t uid = static_cast<uid_t>(-1);
  std::string program;  // file name of the installed program
};

class NEProvider : public std::enable_shared_from_this<NEProvider> {
 public:
  virtual ~NEProvider();
  // The machine is about to sleep; call the completion when ready.
  virtual void sleep(std::function<void()> completion);
  virtual void wake();

 protected:
  NEProvider();
  // The host link of this process (null before the runtime adopts the provider).
  std::shared_ptr<detail::HostRuntime> host() const { return host_.lock(); }

 private:
  friend class detail::HostRuntime;
  std::weak_ptr<detail::HostRuntime> host_;
};

class NETunnelProvider : public NEProvider {
 public:
  using MessageCompletion = std::function<void(std::optional<Bytes> response)>;
  // A message from a client through nesessiond. The default answers nothing.
  virtual void handleAppMessage(const Bytes& data, MessageCompletion completion);
  // The same with the sender nesessiond checked; the default calls the
  // two-argument form.
  virtual void handleAppMessage(const Bytes& data, const AppMessageSender& sender, MessageCompletion completion);

  // The protocol of the configuration this provider was started for.
  const NETunnelProviderProtocol& protocolConfiguration() const { return protocol_; }

  bool reasserting() const { return reasserting_; }
  // Tells the system (connected <-> reasserting).
  void setReasserting(bool value);

 private:
  friend class detail::HostRuntime;
  NETunnelProviderProtocol protocol_;
  bool reasserting_ = false;
};

class NEPacketTunnelProvider : public NETunnelProvider {
 public:
  using StartCompletion = std::function<void(std::optional<NEError> error)>;
  using SettingsCompletion = std::function<void(std::optional<NEError> error)>;

  // `options` is absent when the system starts the tunnel (on demand).
  virtual void startTunnel(const std::optional<plist::Dictionary>& options, StartCompletion completion) = 0;
  virtual void stopTunnel(NEProviderStopReason reason, std::function<void()> completion) = 0;

  // Asks the system to stop the tunnel; it answers with stopTunnel (reason
  // providerFailed with an error, none without).
  void cancelTunnelWithError(std::optional<NEError> error);

  // Applies (or, with null, removes) the tunnel's network settings. The hook
  // point of the tunnel-network-settings part: until it is built this logs
  // what it would apply and completes without error.
  virtual void setTunnelNetworkSettings(std::shared_ptr<const NETunnelNetworkSettings> settings,
                                        SettingsCompletion completion);

 protected:
  // Records what was applied, so that nesessiond can hand it to the session
  // clean-up hook if this process ends without undoing it. `record` is
  // journalled by the daemon (never logged).
  void reportTunnelSettingsApplied(const plist::Value& record);
};

class NEDNSProxyProvider : public NEProvider {
 public:
  using StartCompletion = std::function<void(std::optional<NEError> error)>;
  virtual void startProxy(const std::optional<plist::Dictionary>& options, StartCompletion completion) = 0;
  virtual void stopProxy(NEProviderStopReason reason, std::function<void()> completion) = 0;
  // The provider configuration of the DNS-proxy configuration.
  const plist::Dictionary& providerConfiguration() const { return providerConfiguration_; }
  void cancelProxyWithError(std::optional<NEError> error);

 private:
  friend class detail::HostRuntime;
  plist::Dictionary providerConfiguration_;
};

struct ProviderFactory {
  std::function<std::shared_ptr<NEPacketTunnelProvider>()> packetTunnel;
  std::function<std::shared_ptr<NEDNSProxyProvider>()> dnsProxy;
};

// Adopts the host link named by ZAVO_NE_HOST_FD and serves the host's calls
// until the provider has been stopped (or the link is gone); returns the
// process's exit status (0 after a stop). Without ZAVO_NE_HOST_FD it logs
// that no host is present and returns 1; a host that fails the creator check
// returns 1 as well.
int startSystemExtensionMode(ProviderFactory factory);

}  // namespace zavo::netext
