#include "TunnelExtension/IPCConnection.hpp"

#include <SharedFiles/ZVConnectHelper.hpp>
#include <ZavoSharedUtils/Constants.hpp>
#include <zavo/paths/paths.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <syslog.h>

#include "TunnelExtension/ProviderLog.hpp"
#include "TunnelExtension/ProviderLogTexts.hpp"

namespace zavo::extension {

namespace fs = std::filesystem;

namespace {

constexpr char kFile[] = "TunnelExtension/IPCConnection";

#define ZV_IPC_LOG(flag, function, ...)                                                              \
  do {                                                                                               \
    if (ProviderLog::wants(flag)) providerLogEmit((flag), kFile, (function), __LINE__, __VA_ARGS__); \
  } while (0)

constexpr char kProxyFailure[] = "Failed to create a remote object proxy for the app";
constexpr char kNotRegisteredDefaults[] = "Cannot get user defaults because the app isn't registered";

std::string programName(const xpc::PeerInfo& peer) { return peer.program.filename().string(); }

}  // namespace

// ---------------------------------------------------------------------------
// Instance

IPCConnection::IPCConnection(Private, Options options) : options_(std::move(options)) {}

IPCConnection::~IPCConnection() {
  std::shared_ptr<xpc::Listener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = std::move(listener_);
  }
  if (listener) listener->invalidate();
}

std::shared_ptr<IPCConnection> IPCConnection::make(Options options) {
  return std::make_shared<IPCConnection>(Private{}, std::move(options));
}

std::shared_ptr<IPCConnection> IPCConnection::sharedPointer() {
  // Made once, never destroyed: connections' handlers may still run while
  // the process exits.
  static const auto* instance = new std::shared_ptr<IPCConnection>(make(Options{}));
  return *instance;
}

IPCConnection& IPCConnection::shared() { return *sharedPointer(); }

// ---------------------------------------------------------------------------
// Service name

std::optional<Bundle> IPCConnection::extensionBundle() const {
  const fs::path file = options_.descriptionFile.value_or(
      paths::programDir() / "share" / "extensions" /
      (std::string(Constants::SystemExtension::vpnExtensionName) + ".json"));
  std::ifstream in(file);
  if (!in) return std::nullopt;
  auto json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  Bundle bundle;
  bundle.infoDictionary = std::move(json);
  return bundle;
}

std::string IPCConnection::extensionMachServiceName(const std::optional<Bundle>& bundle) {
  if (bundle) {
    auto extension = bundle->objectForInfoDictionaryKey("NetworkExtension");
    if (extension.is_object()) {
      auto name = extension.find("NEMachServiceName");
      if (name != extension.end() && name->is_string()) return name->get<std::string>();
    }
  }
  ZV_IPC_LOG(LogFlag::error, "extensionMachServiceName(from:)", "Mach service name is missing from the Info.plist");
  return Constants::SystemExtension::networkExtensionMachServiceName(AppVersion::main().buildNumber);
}

std::optional<std::string> IPCConnection::serviceName() const {
  std::lock_guard lock(mutex_);
  return serviceName_;
}

// ---------------------------------------------------------------------------
// Listener and roles

PeerKind IPCConnection::peerKind(const xpc::PeerInfo& peer) {
  const auto name = programName(peer);
  if (name == "ZavoClient") return PeerKind::application;
  if (name == "ZavoUserAgent") return PeerKind::userAgent;
  if (name == "PrivilegedHelper" && peer.uid == 0) return PeerKind::helper;
  return PeerKind::other;
}

xpc::PeerRequirement IPCConnection::listenerRequirement() const {
  xpc::PeerRequirement requirement;
  requirement.programDir = options_.programDir;
  requirement.programOwner = options_.programOwner;
  requirement.programs = {"ZavoClient", "ZavoUserAgent", "PrivilegedHelper"};
  return requirement;
}

void IPCConnection::startListener() {
  closeConnection("startListener reset", true);
  const std::string name = extensionMachServiceName(extensionBundle());
  ZV_IPC_LOG(LogFlag::info, "startListener()", "Starting XPC listener for mach service ", name);
  std::shared_ptr<xpc::Listener> old;
  {
    // The old listener gives its socket up before the new one binds it.
    std::lock_guard lock(mutex_);
    old = std::move(listener_);
  }
  if (old) old->invalidate();
  auto listener = xpc::Listener::forService(name, xpc::ServiceScope::System);
  listener->setPeerRequirement(listenerRequirement());
  std::weak_ptr<IPCConnection> weak = weak_from_this();
  listener->setDelegate([weak](const std::shared_ptr<xpc::Connection>& connection) {
    auto self = weak.lock();
    return self && self->shouldAcceptNewConnection(connection);
  });
  listener->resume();
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
  serviceName_ = name;
}

bool IPCConnection::shouldAcceptNewConnection(const std::shared_ptr<xpc::Connection>& connection) {
  const auto peer = connection->peer();
  const PeerKind kind = peer ? peerKind(*peer) : PeerKind::other;
  if (kind == PeerKind::other) {
    // The helper's program under another uid: refused before any frame.
    ZV_IPC_LOG(LogFlag::error, "listener(_:shouldAcceptNewConnection:)", "refused a connection from ",
               peer ? programName(*peer) : std::string("an unknown peer"), " uid ",
               peer ? static_cast<long long>(peer->uid) : -1LL);
    return false;
  }
  ::syslog(LOG_INFO, "Start add listener to IPC");
  std::weak_ptr<IPCConnection> weak = weak_from_this();
  std::weak_ptr<xpc::Connection> weakConnection = connection;
  auto onRegisterApp = [weak, weakConnection, kind, program = peer ? programName(*peer) : std::string()] {
    auto self = weak.lock();
    auto conn = weakConnection.lock();
    if (!self || !conn) return;
    if (kind != PeerKind::application) {
      ZV_IPC_LOG(LogFlag::info, "registerApp(_:)", "registerApp from ", program, ": answered without taking the application role");
      return;
    }
    self->recordRole(conn, false);
  };
  auto onRegisterHelper = [weak, weakConnection, kind, program = peer ? programName(*peer) : std::string()] {
    auto self = weak.lock();
    auto conn = weakConnection.lock();
    if (!self || !conn) return;
    if (kind != PeerKind::helper) {
      ZV_IPC_LOG(LogFlag::info, "registerHelper(_:)", "registerHelper from ", program, ": answered without taking the helper role");
      return;
    }
    self->recordRole(conn, true);
  };
  // The service holds the connection weakly: the connection owns its
  // exported object, and the role fields own the connection.
  auto service = std::make_shared<ZVExtensionService>(onRegisterApp, onRegisterHelper, kind == PeerKind::helper);
  connection->setExportedInterface(exportProviderCommunication(service));
  connection->setInvalidationHandler([weak, weakConnection] {
    auto self = weak.lock();
    auto conn = weakConnection.lock();
    if (self && conn) self->handleAcceptedConnectionClose(conn, "invalidation");
  });
  connection->setInterruptionHandler([weak, weakConnection] {
    auto self = weak.lock();
    auto conn = weakConnection.lock();
    if (self && conn) self->handleAcceptedConnectionClose(conn, "interruption");
  });
  connection->resume();
  ::syslog(LOG_INFO, "End add listener to IPC");
  return true;
}

void IPCConnection::recordRole(const std::shared_ptr<xpc::Connection>& connection, bool helper) {
  std::shared_ptr<xpc::Connection> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = helper ? helperConnection_ : appConnection_;
    // The previous holder of the role is replaced, not invalidated.
    replaced = std::exchange(slot, connection);
  }
}

void IPCConnection::handleAcceptedConnectionClose(const std::shared_ptr<xpc::Connection>& connection,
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
  if (matched) ZV_IPC_LOG(LogFlag::debug, "handleAcceptedConnectionClose(_:reason:)", "listener: ", reason);
}

void IPCConnection::closeConnection(const std::string& reason, bool shouldReconnect) {
  ZV_IPC_LOG(LogFlag::info, "closeConnection(reason:shouldReconnect:)", "closeConnection reason: ", reason,
             ", shouldReconnect: ", shouldReconnect);
  std::shared_ptr<xpc::Connection> app, helper;
  {
    std::lock_guard lock(mutex_);
    if (!shouldReconnect) shouldReconnect_ = false;
    app = std::move(appConnection_);
    helper = std::move(helperConnection_);
    appConnection_.reset();
    helperConnection_.reset();
    if (helper == app) helper.reset();
  }
  // No client registrations run in the extension, so there are no
  // completions to fail here.
  if (app) app->invalidate();
  if (helper) helper->invalidate();
}

void IPCConnection::handleProxyError(const std::shared_ptr<xpc::Connection>& connection, const std::string& reason) {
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
  // Only the client side sets shouldReconnect; the extension never asks
  // anybody to reconnect.
  if (reconnect) ZV_IPC_LOG(LogFlag::debug, "handleProxyError(_:reason:)", "reconnect skipped after ", reason);
}

bool IPCConnection::isAppRegistered() const {
  std::lock_guard lock(mutex_);
  return appConnection_ != nullptr;
}

bool IPCConnection::isHelperRegistered() const {
  std::lock_guard lock(mutex_);
  return helperConnection_ != nullptr;
}

// ---------------------------------------------------------------------------
// Calls to the application

std::shared_ptr<AppCommunication> IPCConnection::makeAppProxy(const ProxyTexts& texts, std::function<void()> onError) {
  std::shared_ptr<xpc::Connection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = appConnection_;
  }
  if (!connection) {
    ZV_IPC_LOG(LogFlag::error, texts.function, texts.missingConnection);
    return nullptr;
  }
  std::weak_ptr<IPCConnection> weak = weak_from_this();
  std::weak_ptr<xpc::Connection> weakConnection = connection;
  const std::string prefix = texts.errorPrefix;
  const char* function = texts.function;
  return std::make_shared<AppCommunicationProxy>(
      connection, [weak, weakConnection, prefix, function, onError = std::move(onError)](const xpc::Error& error) {
        ZV_IPC_LOG(LogFlag::error, function, prefix, ": ", error.describe());
        auto self = weak.lock();
        auto conn = weakConnection.lock();
        if (self && conn) self->handleProxyError(conn, prefix + " proxy error");
        if (onError) onError();
      });
}

namespace {
// Makes a one-shot out of a handler: the reply path and the error path of a
// call can never both answer.
template <class... Args>
std::function<void(Args...)> once(std::function<void(Args...)> handler) {
  auto slot = std::make_shared<std::pair<std::mutex, std::function<void(Args...)>>>();
  slot->second = std::move(handler);
  return [slot](Args... args) {
    std::function<void(Args...)> h;
    {
      std::lock_guard lock(slot->first);
      h = std::move(slot->second);
      slot->second = nullptr;
    }
    if (h) h(std::forward<Args>(args)...);
  };
}
}  // namespace

bool IPCConnection::getMessageFromExtension(const plist::Dictionary& message,
                                            std::function<void(std::optional<plist::Value>)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy({"getMessageFromExtension(_:responseHandler:)",
                             "Cannot get message from extension because the app isn't registered",
                             "Failed to get message from extension"},
                            [reply] { reply(plist::Value(false)); });
  if (!proxy) {
    reply(plist::Value(false));
    return false;
  }
  proxy->getMessageFromExtension(message, reply);
  return true;
}

void IPCConnection::setUserDefaultsValue(const std::string& key, const std::optional<plist::Value>& value) {
  auto proxy = makeAppProxy({"setUserDefaults(_:value:)",
                             std::string(ProviderLogTexts::cannotSetUserDefaults) + key +
                                 std::string(ProviderLogTexts::appNotRegistered),
                             "Failed to set user defaults"},
                            nullptr);
  if (proxy) proxy->setUserDefaults(key, value);
}

void IPCConnection::getUserDefaultsValue(const std::string& key,
                                         std::function<void(std::optional<plist::Value>)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy({"getUserDefaults(_:responseHandler:)", kNotRegisteredDefaults, "Failed to get user defaults"},
                            [reply] { reply(std::nullopt); });
  if (!proxy) return reply(std::nullopt);
  proxy->getUserDefaults(key, reply);
}

void IPCConnection::getUserDefaultsBoolValue(const std::string& key, std::function<void(bool)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy(
      {"getUserDefaultsBool(_:responseHandler:)", kNotRegisteredDefaults, "Failed to get user defaults"},
      [reply] { reply(false); });
  if (!proxy) return reply(false);
  proxy->getUserDefaultsBool(key, reply);
}

void IPCConnection::getUserDefaultsNumberValue(const std::string& key,
                                               std::function<void(std::optional<plist::Value>)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy(
      {"getUserDefaultsNumber(_:responseHandler:)", kNotRegisteredDefaults, "Failed to get user defaults"},
      [reply] { reply(std::nullopt); });
  if (!proxy) return reply(std::nullopt);
  proxy->getUserDefaultsNumber(key, [reply](std::optional<plist::Value> v) {
    // A number: an integer, a real or a Boolean; anything else is none.
    if (v && !v->is(plist::Kind::integer) && !v->is(plist::Kind::real) && !v->is(plist::Kind::boolean)) v.reset();
    reply(std::move(v));
  });
}

void IPCConnection::getUserDefaultsDataValue(const std::string& key,
                                             std::function<void(std::optional<plist::Data>)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy(
      {"getUserDefaultsData(_:responseHandler:)", kNotRegisteredDefaults, "Failed to get user defaults"},
      [reply] { reply(std::nullopt); });
  if (!proxy) return reply(std::nullopt);
  proxy->getUserDefaultsData(key, reply);
}

void IPCConnection::showUserNotification(const std::optional<std::string>& category, const std::string& message,
                                         const std::string& title) {
  auto proxy = makeAppProxy({"showUserNotification(category:message:title:)",
                             "Cannot show user notification because the app isn't registered",
                             "Failed to show user notification"},
                            nullptr);
  if (proxy) proxy->showUserNotificationWithCategory(category, message, title, true);
}

void IPCConnection::removeUserNotifications(const std::optional<std::string>& category) {
  auto proxy = makeAppProxy({"removeUserNotifications(category:)",
                             "Cannot remove user notification because the app isn't registered",
                             "Failed to remove user notification"},
                            nullptr);
  if (proxy) proxy->removeUserNotificationsWithCategory(category);
}

void IPCConnection::removeConnectionRelatedUserNotifications() {
  auto proxy = makeAppProxy({"removeConnectionRelatedUserNotifications()",
                             "Cannot remove connection related user notification because the app isn't registered",
                             "Failed to remove connection related user notification"},
                            nullptr);
  if (proxy) proxy->removeConnectionRelatedUserNotifications();
}

void IPCConnection::saveLogs(const IPCBytes& logs) {
  auto proxy = makeAppProxy({"saveLogs(_:)", "Cannot saveLogs because the app isn't registered", "Failed to saveLogs"},
                            nullptr);
  if (proxy) proxy->saveLogs(logs);
}

void IPCConnection::pcapFromExtension(const IPCBytes& pcap) {
  auto proxy = makeAppProxy(
      {"pcapFromExtension(_:)", "pcapFromExtension: failed: app isn't registered", "pcapFromExtension: failed"}, nullptr);
  if (proxy) proxy->pcapFromExtension(pcap);
}

void IPCConnection::getDeviceCertificate(const std::string& hint,
                                         std::function<void(std::optional<IPCBytes>, std::int32_t)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy({"getDeviceCertificate(_:completionHandler:)",
                             "Cannot get device certificate because the app isn't registered",
                             "Failed to get device certificate, error"},
                            [reply] { reply(std::nullopt, unreachableAppStatus); });
  if (!proxy) return reply(std::nullopt, unreachableAppStatus);
  proxy->getDeviceCertificate(hint, [reply](std::optional<plist::Value> v, std::int32_t status) {
    const auto* data = v ? v->asData() : nullptr;
    reply(data ? std::optional<IPCBytes>(*data) : std::nullopt, status);
  });
}

namespace {
std::function<void(std::optional<plist::Value>, std::int32_t)> textPair(
    std::function<void(std::optional<std::string>, std::int32_t)> reply) {
  return [reply](std::optional<plist::Value> v, std::int32_t status) {
    const auto* text = v ? v->asString() : nullptr;
    reply(text ? std::optional<std::string>(*text) : std::nullopt, status);
  };
}
}  // namespace

void IPCConnection::getChallengeDecrypted(const IPCBytes& challenge, const IPCBytes& certificate,
                                          std::function<void(std::optional<std::string>, std::int32_t)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy({"getChallengeDecrypted(_:certificate:completionHandler:)",
                             "Cannot get challenge data because the app isn't registered",
                             "Failed to get challenge data, error"},
                            [reply] { reply(std::nullopt, unreachableAppStatus); });
  if (!proxy) return reply(std::nullopt, unreachableAppStatus);
  proxy->getChallengeDecrypted(challenge, certificate, textPair(reply));
}

void IPCConnection::getChallengeDecryptedUsingIdentityReference(
    const IPCBytes& challenge, std::function<void(std::optional<std::string>, std::int32_t)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy({"getChallengeDecryptedUsingIdentityReference(_:completionHandler:)",
                             "Cannot get challenge data because the app isn't registered",
                             "Failed to get challenge data, error"},
                            [reply] { reply(std::nullopt, unreachableAppStatus); });
  if (!proxy) return reply(std::nullopt, unreachableAppStatus);
  proxy->getChallengeDecryptedUsingIdentityReference(challenge, textPair(reply));
}

void IPCConnection::getToken(std::function<void(std::optional<std::string>)> handler) {
  auto reply = once(std::move(handler));
  auto proxy = makeAppProxy(
      {"getToken(completionHandler:)", "getToken failed, the app isn't registered", "getToken failed with error"},
      [reply] { reply(std::nullopt); });
  if (!proxy) return reply(std::nullopt);
  ZV_IPC_LOG(LogFlag::debug, "getToken(completionHandler:)", "at getToken (IPC)");
  proxy->getToken(reply);
}

void IPCConnection::setToken(const std::string& token) {
  auto proxy = makeAppProxy(
      {"setToken(_:)", "Cannot set user token because the app isn't registered", "Failed to set user token"}, nullptr);
  if (proxy) proxy->setToken(token);
}

// ---------------------------------------------------------------------------
// AppLink: the provider's settings and messages over the same calls

void IPCConnection::getUserDefaults(const std::string& key, std::function<void(std::optional<plist::Value>)> handler) {
  getUserDefaultsValue(key, std::move(handler));
}

void IPCConnection::getUserDefaultsBool(const std::string& key, std::function<void(std::optional<bool>)> handler) {
  getUserDefaultsBoolValue(key, [handler = std::move(handler)](bool value) { handler(value); });
}

void IPCConnection::getUserDefaultsNumber(const std::string& key,
                                          std::function<void(std::optional<plist::Value>)> handler) {
  getUserDefaultsNumberValue(key, std::move(handler));
}

void IPCConnection::getUserDefaultsData(const std::string& key, std::function<void(std::optional<plist::Data>)> handler) {
  getUserDefaultsDataValue(key, std::move(handler));
}

void IPCConnection::setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) {
  setUserDefaultsValue(key, value);
}

bool IPCConnection::sendMessageToApp(const plist::Dictionary& message,
                                     std::function<void(std::optional<plist::Value>)> handler) {
  return getMessageFromExtension(message, std::move(handler));
}

// ---------------------------------------------------------------------------

std::string collectedLogText(const std::vector<fs::path>& filesOldestFirst) {
  std::string text;
  for (const auto& file : filesOldestFirst) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    if (!isValidUtf8(content)) continue;
    text += content;
  }
  return text;
}

}  // namespace zavo::extension
