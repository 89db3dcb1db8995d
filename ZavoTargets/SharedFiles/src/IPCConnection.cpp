#include "SharedFiles/IPCConnection.hpp"

#include <ZavoSharedUtils/Constants.hpp>
#include <spdlog/spdlog.h>
#include <zavo/dispatch/queue.hpp>
#include <zavo/paths/paths.hpp>

namespace zavo {

std::shared_ptr<IPCConnection> IPCConnection::sharedPointer() {
  static const auto* instance = new std::shared_ptr<IPCConnection>(make());
  return *instance;
}

IPCConnection& IPCConnection::shared() { return *sharedPointer(); }

std::shared_ptr<IPCConnection> IPCConnection::make() { return std::make_shared<IPCConnection>(Private{}); }

void IPCConnection::setServiceRequirement(std::optional<xpc::PeerRequirement> requirement) {
  std::lock_guard lock(mutex_);
  serviceRequirement_ = std::move(requirement);
}

bool IPCConnection::hasAppConnection() const {
  std::lock_guard lock(mutex_);
  return appConnection_ != nullptr;
}

IPCConnection::ReconnectHandler IPCConnection::reconnectHandler() const {
  std::lock_guard lock(mutex_);
  return reconnectHandler_;
}

void IPCConnection::setReconnectHandler(ReconnectHandler handler) {
  std::lock_guard lock(mutex_);
  reconnectHandler_ = std::move(handler);
}

std::shared_ptr<AppCommunication> IPCConnection::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void IPCConnection::setDelegate(const std::shared_ptr<AppCommunication>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

std::string IPCConnection::extensionMachServiceName(const std::optional<Bundle>& bundle) {
  if (bundle) {
    auto extension = bundle->objectForInfoDictionaryKey("NetworkExtension");
    if (extension.is_object()) {
      auto name = extension.find("NEMachServiceName");
      if (name != extension.end() && name->is_string()) return name->get<std::string>();
    }
  }
  spdlog::error("Mach service name is missing from the Info.plist");
  return Constants::SystemExtension::networkExtensionMachServiceName(AppVersion::main().buildNumber);
}

// ---------------------------------------------------------------------------
// Registration

void IPCConnection::registerWithExtension(const std::optional<Bundle>& extensionBundle,
                                          const std::shared_ptr<AppCommunication>& delegate, Completion completion) {
  spdlog::debug("register");
  RegistrationState state;
  {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
    if (isRegistering_) {
      registrationCompletions_.push_back(std::move(completion));
      state = RegistrationState::waiting;
    } else if (appConnection_) {
      state = RegistrationState::alreadyConnected;
    } else {
      isRegistering_ = true;
      registrationCompletions_ = {std::move(completion)};
      state = RegistrationState::start;
    }
  }

  if (state == RegistrationState::waiting) {
    spdlog::debug("register: registration already in progress");
    return;
  }

  if (state == RegistrationState::alreadyConnected) {
    spdlog::debug("Already registered with the provider - check if really registered");
    std::weak_ptr<IPCConnection> weak = weak_from_this();
    askProviderIsRegisteredToIpc([weak, extensionBundle, delegate, completion](bool registered) {
      auto self = weak.lock();
      if (registered) {
        spdlog::debug("still registered to provider");
        if (self) {
          std::lock_guard lock(self->mutex_);
          self->shouldReconnect_ = true;
        }
        completion(true);
        return;
      }
      spdlog::info("didn't get the expected response from extension, reset appConnection and try to re-register");
      if (!self) return completion(false);
      self->closeConnection("register health-check failed", true);
      self->registerWithExtension(extensionBundle, delegate, completion);
    });
    return;
  }

  const std::string name = extensionMachServiceName(extensionBundle);
  spdlog::debug("register: Mach Service Name: {}", name);
  std::optional<xpc::PeerRequirement> requirement;
  {
    std::lock_guard lock(mutex_);
    requirement = serviceRequirement_;
  }
  auto connection = requirement ? xpc::Connection::toSocket(paths::systemServiceSocket(name), *requirement)
                                : xpc::Connection::toService(name, xpc::ServiceScope::System);
  if (delegate) connection->setExportedInterface(exportAppCommunication(delegate));
  std::weak_ptr<IPCConnection> weak = weak_from_this();
  std::weak_ptr<xpc::Connection> weakConnection = connection;
  connection->setInvalidationHandler([weak, weakConnection] {
    spdlog::debug("register: invalidationHandler");
    auto self = weak.lock();
    auto conn = weakConnection.lock();
    if (self && conn) self->handleUnexpectedConnectionClose(conn, "invalidation");
  });
  connection->setInterruptionHandler([weak, weakConnection] {
    spdlog::debug("register: interruptionHandler");
    auto self = weak.lock();
    auto conn = weakConnection.lock();
    if (self && conn) self->handleUnexpectedConnectionClose(conn, "interruption");
  });
  {
    std::lock_guard lock(mutex_);
    appConnection_ = connection;
  }

  // registerApp: is queued before the connection is resumed, so that a
  // service that cannot be reached fails this call (its error handler runs
  // before the invalidation handler) rather than only invalidating.
  // The registration's reply and error handlers hold the instance strongly.
  auto self = shared_from_this();
  ProviderCommunicationProxy proxy(connection, [self](const xpc::Error& error) {
    spdlog::error("Failed to register with the provider: {}", error.describe());
    self->closeConnection("register error", true);
    self->finishRegistration(false);
  });
  proxy.registerApp([self](bool accepted) {
    if (accepted) {
      {
        std::lock_guard lock(self->mutex_);
        self->shouldReconnect_ = true;
      }
      self->finishRegistration(true);
    } else {
      self->closeConnection("provider rejected registration", true);
      self->finishRegistration(false);
    }
  });
  connection->resume();
  spdlog::debug("register completed");
}

void IPCConnection::finishRegistration(bool success) {
  std::vector<Completion> completions;
  {
    std::lock_guard lock(mutex_);
    isRegistering_ = false;
    completions.swap(registrationCompletions_);
  }
  for (auto& completion : completions) completion(success);
}

void IPCConnection::askProviderIsRegisteredToIpc(Completion completion) {
  auto shared = std::make_shared<Completion>(std::move(completion));
  auto proxy = makeProviderProxy("askProviderIsRegisteredToIpc: app isn't registered",
                                 "askProviderIsRegisteredToIpc: error creating proxy", false,
                                 [shared] { (*shared)(false); });
  if (!proxy) return (*shared)(false);
  proxy->answerIfRegister([shared](bool answer) {
    spdlog::debug("got a response from extension:{}", answer ? 1 : 0);
    (*shared)(answer);
  });
}

void IPCConnection::sendDemTelemetry(const IPCBytes& data) {
  auto proxy = makeProviderProxy("Cannot send DEM telemetry because the app isn't registered",
                                 "sendDemTelemetry failed", true, nullptr);
  if (proxy) proxy->sendDemTelemetry(data);
}

std::shared_ptr<ProviderCommunication> IPCConnection::makeProviderProxy(const std::string& missingConnectionLog,
                                                                        const std::string& errorLogPrefix,
                                                                        bool requestReconnectOnError,
                                                                        std::function<void()> onError) {
  std::shared_ptr<xpc::Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = appConnection_;
  }
  if (!connection) {
    spdlog::error("{}", missingConnectionLog);
    return nullptr;
  }
  std::weak_ptr<IPCConnection> weak = weak_from_this();
  std::weak_ptr<xpc::Connection> weakConnection = connection;
  return std::make_shared<ProviderCommunicationProxy>(
      connection, [weak, weakConnection, errorLogPrefix, requestReconnectOnError, onError](const xpc::Error& error) {
        spdlog::error("{}: {}", errorLogPrefix, error.describe());
        const std::string reason = errorLogPrefix + " proxy error";
        if (auto self = weak.lock()) {
          if (requestReconnectOnError) {
            if (auto conn = weakConnection.lock()) self->closeAndReconnectIfCurrent(conn, reason);
          } else {
            self->closeConnection(reason, true);
          }
        }
        if (onError) onError();
      });
}

// ---------------------------------------------------------------------------
// Closing and reconnecting

void IPCConnection::closeAndReconnectIfCurrent(const std::shared_ptr<xpc::Connection>& connection,
                                               const std::string& reason) {
  bool current = false;
  bool reconnect = false;
  {
    std::lock_guard lock(mutex_);
    current = appConnection_ == connection;
    reconnect = shouldReconnect_;
  }
  if (!current) {
    connection->invalidate();
    return;
  }
  closeConnection(reason, true);
  if (reconnect) requestReconnect(reason);
}

void IPCConnection::handleUnexpectedConnectionClose(const std::shared_ptr<xpc::Connection>& connection,
                                                    const std::string& reason) {
  bool matched = false;
  {
    std::lock_guard lock(mutex_);
    if (appConnection_ == connection) {
      appConnection_.reset();
      matched = true;
    }
    if (helperConnection_ == connection) {
      helperConnection_.reset();
      matched = true;
    }
  }
  if (!matched) return;
  // The lost connection is dropped here as well, so its link cannot come
  // back behind a newer registration.
  connection->invalidate();
  finishRegistration(false);
  bool reconnect;
  {
    std::lock_guard lock(mutex_);
    reconnect = shouldReconnect_;
  }
  if (reconnect) {
    spdlog::debug("reconnect triggered after {}", reason);
    requestReconnect(reason);
  } else {
    spdlog::debug("reconnect skipped after {}: reconnect disabled", reason);
  }
}

void IPCConnection::closeConnection(const std::string& reason, bool shouldReconnect) {
  spdlog::info("closeConnection reason: {}, shouldReconnect: {}", reason, shouldReconnect ? 1 : 0);
  std::shared_ptr<xpc::Connection> app, helper;
  std::vector<Completion> completions;
  {
    std::lock_guard lock(mutex_);
    if (!shouldReconnect) shouldReconnect_ = false;
    app = std::move(appConnection_);
    helper = std::move(helperConnection_);
    appConnection_.reset();
    helperConnection_.reset();
    if (helper == app) helper.reset();
    isRegistering_ = false;
    completions.swap(registrationCompletions_);
  }
  if (app) app->invalidate();
  if (helper) helper->invalidate();
  for (auto& completion : completions) completion(false);
}

void IPCConnection::requestReconnect(const std::string& reason) {
  auto handler = reconnectHandler();
  if (!handler) {
    spdlog::debug("reconnect skipped after {}: no reconnect handler", reason);
    return;
  }
  dispatch::Queue::main()->async([handler, reason] { handler(reason); });
}

}  // namespace zavo
