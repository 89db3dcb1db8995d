#pragma once
// The client application's end of the link with the tunnel extension: one
// connection to the extension's local service, on which the application
// exports its AppCommunication object, registers, checks the registration
// again when asked twice, asks its owner to reconnect when a registered link
// is lost, and sends experience telemetry.
//
// State sits behind one lock; no completion, handler or transport call runs
// while it is held. Completions are called exactly once each.
#include <ZavoSharedUtils/AppVersion.hpp>
#include <zavo/xpc/connection.hpp>
#include <zavo/xpc/peer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SharedFiles/TunnelExtensionIPC.hpp"

namespace zavo {

class IPCConnection final : public std::enable_shared_from_this<IPCConnection> {
 public:
  using Completion = std::function<void(bool)>;
  using ReconnectHandler = std::function<void(const std::string& reason)>;

  // The process's instance, made on first use; never released.
  static IPCConnection& shared();
  static std::shared_ptr<IPCConnection> sharedPointer();
  // A separate instance (tests).
  static std::shared_ptr<IPCConnection> make();

  // The requirement the extension's end must satisfy; default an installed
  // program of the product running as root.
  void setServiceRequirement(std::optional<xpc::PeerRequirement> requirement);

  bool hasAppConnection() const;
  ReconnectHandler reconnectHandler() const;
  void setReconnectHandler(ReconnectHandler handler);
  std::shared_ptr<AppCommunication> delegate() const;
  void setDelegate(const std::shared_ptr<AppCommunication>& delegate);

  // Registers with the extension named by `extensionBundle` (none: the
  // fallback name of this build). The completion gets true once the
  // extension accepted the registration, false otherwise.
  void registerWithExtension(const std::optional<Bundle>& extensionBundle,
                             const std::shared_ptr<AppCommunication>& delegate, Completion completion);
  void sendDemTelemetry(const IPCBytes& data);
  void askProviderIsRegisteredToIpc(Completion completion);
  void closeConnection(const std::string& reason, bool shouldReconnect = false);

  static std::string extensionMachServiceName(const std::optional<Bundle>& bundle);

 private:
  struct Private {};

 public:
  explicit IPCConnection(Private) {}

 private:
  enum class RegistrationState { start, alreadyConnected, waiting };

  void finishRegistration(bool success);
  std::shared_ptr<ProviderCommunication> makeProviderProxy(const std::string& missingConnectionLog,
                                                           const std::string& errorLogPrefix,
                                                           bool requestReconnectOnError, std::function<void()> onError);
  void closeAndReconnectIfCurrent(const std::shared_ptr<xpc::Connection>& connection, const std::string& reason);
  void handleUnexpectedConnectionClose(const std::shared_ptr<xpc::Connection>& connection, const std::string& reason);
  void requestReconnect(const std::string& reason);

  mutable std::mutex mutex_;
  std::weak_ptr<AppCommunication> delegate_;
  std::optional<xpc::PeerRequirement> serviceRequirement_;
  std::shared_ptr<xpc::Connection> appConnection_;
  std::shared_ptr<xpc::Connection> helperConnection_;  // the extension's end only; always none here
  ReconnectHandler reconnectHandler_;
  bool shouldReconnect_ = false;
  bool isRegistering_ = false;
  std::vector<Completion> registrationCompletions_;
};

}  // namespace zavo
