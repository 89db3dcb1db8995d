#pragma once
// The extension's end of its local IPC service: the listener the client
// application, the user agent and the privileged helper connect to, the
// roles those connections take (application, helper), and the calls the
// extension makes to the registered application.
//
// Who may talk (checked before any frame is read):
// - the listener admits the installed ZavoClient and ZavoUserAgent of any
//   uid, and the installed PrivilegedHelper running as root;
// - only a ZavoClient connection takes the application role through
//   registerApp: (any other peer is answered YES without it, and logged);
//   only the root helper takes the helper role;
// - the control-plane fetches are served to the root helper only.
//
// Role state sits behind one lock; nothing is called out while it is held
// (invalidations, completions and replies run after it is released).
#include <SharedFiles/TunnelExtensionIPC.hpp>
#include <ZavoSharedUtils/AppVersion.hpp>
#include <zavo/xpc/connection.hpp>
#include <zavo/xpc/listener.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TunnelExtension/AppLink.hpp"
#include "TunnelExtension/ZVExtensionService.hpp"

namespace zavo::extension {

// The role a peer's program allows on this service.
enum class PeerKind { application, userAgent, helper, other };

class IPCConnection final : public AppLink, public std::enable_shared_from_this<IPCConnection> {
 public:
  struct Options {
    // Where the extension's description lies; default
    // <programDir>/share/extensions/TunnelExtension.json.
    std::optional<std::filesystem::path> descriptionFile;
    // Installed-program directory and owner the peers must satisfy; default
    // the product's (zavo::paths::programBinDir(), root).
    std::optional<std::filesystem::path> programDir;
    uid_t programOwner = 0;
  };

  // The process's instance, made on first use with the default options.
  static IPCConnection& shared();
  static std::shared_ptr<IPCConnection> sharedPointer();
  static std::shared_ptr<IPCConnection> make(Options options);
  ~IPCConnection() override;

  // (Re)starts the named service: drops every held connection, resolves the
  // name and binds a new listener. Throws std::system_error when the socket
  // cannot be bound.
  void startListener();
  // The listener's delegate: refuses a peer whose role is not allowed,
  // otherwise exports a ZVExtensionService and resumes the connection.
  bool shouldAcceptNewConnection(const std::shared_ptr<xpc::Connection>& connection);
  void handleAcceptedConnectionClose(const std::shared_ptr<xpc::Connection>& connection, const std::string& reason);
  void closeConnection(const std::string& reason, bool shouldReconnect);
  void handleProxyError(const std::shared_ptr<xpc::Connection>& connection, const std::string& reason);

  bool isAppRegistered() const override;
  bool isHelperRegistered() const;
  // The name the listener serves, once started.
  std::optional<std::string> serviceName() const;

  // The description of the installed extension (its "bundle"), none when the
  // file is missing or not a JSON object.
  std::optional<Bundle> extensionBundle() const;
  // NetworkExtension.NEMachServiceName of the bundle, else (logged as an
  // error) the fallback name of this build.
  static std::string extensionMachServiceName(const std::optional<Bundle>& bundle);
  static PeerKind peerKind(const xpc::PeerInfo& peer);

  // ---- Calls to the application ----
  // Each call with a reply answers exactly once: the application's answer,
  // or the default when no application is registered or the call failed
  // after sending (which drops the application's and the helper's
  // connections).
  bool getMessageFromExtension(const plist::Dictionary& message, std::function<void(std::optional<plist::Value>)> handler);
  void setUserDefaultsValue(const std::string& key, const std::optional<plist::Value>& value);
  void getUserDefaultsValue(const std::string& key, std::function<void(std::optional<plist::Value>)> handler);
  void getUserDefaultsBoolValue(const std::string& key, std::function<void(bool)> handler);
  void getUserDefaultsNumberValue(const std::string& key, std::function<void(std::optional<plist::Value>)> handler);
  void getUserDefaultsDataValue(const std::string& key, std::function<void(std::optional<plist::Data>)> handler);
  // ifAppVisible is always sent as YES.
  void showUserNotification(const std::optional<std::string>& category, const std::string& message,
                            const std::string& title);
  void removeUserNotifications(const std::optional<std::string>& category);
  void removeConnectionRelatedUserNotifications();
  void saveLogs(const IPCBytes& logs);
  void pcapFromExtension(const IPCBytes& pcap);
  void getDeviceCertificate(const std::string& hint,
                            std::function<void(std::optional<IPCBytes>, std::int32_t)> handler);
  void getChallengeDecrypted(const IPCBytes& challenge, const IPCBytes& certificate,
                             std::function<void(std::optional<std::string>, std::int32_t)> handler);
  void getChallengeDecryptedUsingIdentityReference(const IPCBytes& challenge,
                                                   std::function<void(std::optional<std::string>, std::int32_t)> handler);
  void getToken(std::function<void(std::optional<std::string>)> handler);
  void setToken(const std::string& token);

  // The status the extension substitutes when the application cannot be
  // asked for a certificate or a challenge answer.
  static constexpr std::int32_t unreachableAppStatus = 6;

  // AppLink
  void getUserDefaults(const std::string& key, std::function<void(std::optional<plist::Value>)> handler) override;
  void getUserDefaultsBool(const std::string& key, std::function<void(std::optional<bool>)> handler) override;
  void getUserDefaultsNumber(const std::string& key, std::function<void(std::optional<plist::Value>)> handler) override;
  void getUserDefaultsData(const std::string& key, std::function<void(std::optional<plist::Data>)> handler) override;
  void setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) override;
  bool sendMessageToApp(const plist::Dictionary& message,
                        std::function<void(std::optional<plist::Value>)> handler) override;

 private:
  struct Private {};

 public:
  IPCConnection(Private, Options options);

 private:
  struct ProxyTexts {
    const char* function;
    std::string missingConnection;
    const char* errorPrefix;
  };
  // The registered application's proxy, or none (logged) when there is no
  // application. `onError` supplies the default after a failed call.
  std::shared_ptr<AppCommunication> makeAppProxy(const ProxyTexts& texts, std::function<void()> onError);
  void recordRole(const std::shared_ptr<xpc::Connection>& connection, bool helper);
  xpc::PeerRequirement listenerRequirement() const;

  const Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<xpc::Listener> listener_;
  std::optional<std::string> serviceName_;
  std::shared_ptr<xpc::Connection> appConnection_;
  std::shared_ptr<xpc::Connection> helperConnection_;
  bool shouldReconnect_ = false;
};

// The collected log text of a file logger: its files (as its sink lists
// them, oldest first) read whole and joined with nothing between; files
// that cannot be read, or whose text is not UTF-8, are skipped.
std::string collectedLogText(const std::vector<std::filesystem::path>& filesOldestFirst);

}  // namespace zavo::extension
