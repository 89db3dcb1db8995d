#pragma once
// The two interfaces of the link between the tunnel extension and its peers
// (client application, user agent, privileged helper), and how their calls
// travel over an xpc connection.
//
// Wire form, shared by every process that speaks on the link:
// - a call's method name is the selector, verbatim ("registerApp:");
// - its arguments are one array, in selector order, of property-list values
//   carried as xpc values (an absent value is null); a reply block is not an
//   argument, it is the call's reply;
// - a reply is the value itself (Boolean, data, any property-list value or
//   null), except the two-value replies of the certificate and challenge
//   calls, which are an array [value or null, status];
// - a date travels as {"$date": microseconds since 1970}; a dictionary whose only
//   key starts with '$' gets one more '$' on the wire.
// Sizes and nesting are bounded by the xpc frame decoder.
#include <zavo/plist/plist.hpp>
#include <zavo/xpc/connection.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

using IPCBytes = std::vector<std::uint8_t>;

// ---- Selectors ----
namespace ProviderSelector {
inline constexpr std::string_view registerApp = "registerApp:";
inline constexpr std::string_view registerHelper = "registerHelper:";
inline constexpr std::string_view sendKeyToExtension = "sendKeyToExtension:";
inline constexpr std::string_view sendDemTelemetry = "sendDemTelemetry:";
inline constexpr std::string_view providerFetchConnectionStatus = "providerFetchConnectionStatus:";
inline constexpr std::string_view providerFetchControlPlaneConnectionStatus =
    "providerFetchControlPlaneConnectionStatus:";
inline constexpr std::string_view providerFetchStatistics = "providerFetchStatistics:";
inline constexpr std::string_view providerFetchControlPlaneStatistics = "providerFetchControlPlaneStatistics:";
inline constexpr std::string_view providerFetchControlPlaneEnablement = "providerFetchControlPlaneEnablement:";
inline constexpr std::string_view providerFetchRegistrationSnapshot = "providerFetchRegistrationSnapshot:";
inline constexpr std::string_view providerFetchSelectedUserIds = "providerFetchSelectedUserIds:";
inline constexpr std::string_view answerIfRegister = "answerIfRegister:";
}  // namespace ProviderSelector

namespace AppSelector {
inline constexpr std::string_view getMessageFromExtension = "getMessageFromExtensionWithAboutFlow:responseHandler:";
inline constexpr std::string_view setUserDefaults = "setUserDefaults:value:";
inline constexpr std::string_view getUserDefaults = "getUserDefaults:responseHandler:";
inline constexpr std::string_view getUserDefaultsBool = "getUserDefaultsBool:responseHandler:";
inline constexpr std::string_view getUserDefaultsNumber = "getUserDefaultsNumber:responseHandler:";
inline constexpr std::string_view getUserDefaultsData = "getUserDefaultsData:responseHandler:";
inline constexpr std::string_view showUserNotificationWithMsg = "showUserNotificationWithMsg:msgTitle:alertIfAppVisible:";
inline constexpr std::string_view showUserNotificationWithCategory =
    "showUserNotificationWithCategory:message:andTitle:ifAppVisible:";
inline constexpr std::string_view removeUserNotificationsWithCategory = "removeUserNotificationsWithCategory:";
inline constexpr std::string_view removeConnectionRelatedUserNotifications = "removeConnectionRelatedUserNotifications";
inline constexpr std::string_view saveLogs = "saveLogs:";
inline constexpr std::string_view pcapFromExtension = "pcapFromExtension:";
inline constexpr std::string_view getDeviceCertificate = "getDeviceCertificate:completionHandler:";
inline constexpr std::string_view getChallengeDecrypted = "getChallengeDecrypted:certificate:completionHandler:";
inline constexpr std::string_view getChallengeDecryptedUsingIdentityReference =
    "getChallengeDecryptedUsingIdentityReference:completionHandler:";
inline constexpr std::string_view getToken = "getTokenWithCompletionHandler:";
inline constexpr std::string_view setToken = "setToken:";
}  // namespace AppSelector

// The fetch selectors of ProviderCommunication, in declaration order.
const std::vector<std::string_view>& providerFetchSelectors();
// The five fetches that carry control-plane data (registration snapshot with
// the endpoint token, account identity, ...): served to the helper only.
bool isControlPlaneFetch(std::string_view selector);

// ---- Values ----
// Why a wire value was refused.
struct IPCWireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
xpc::Value toWire(const std::optional<plist::Value>& value);
// Null gives no value; a descriptor, or a tagged dictionary of the wrong
// shape, throws IPCWireError.
std::optional<plist::Value> fromWire(const xpc::Value& value);
// The arguments array of a call, and one argument of it (null when missing).
xpc::Value wireArguments(std::vector<xpc::Value> arguments);
const xpc::Value& wireArgument(const xpc::Value& arguments, std::size_t index);

// A two-value reply: [value or null, status].
xpc::Value wirePair(const std::optional<plist::Value>& value, std::int32_t status);
// The value and status of a two-value reply; IPCWireError when it is not one.
std::pair<std::optional<plist::Value>, std::int32_t> fromWirePair(const xpc::Value& value);

// ---- The interfaces ----
// What the extension serves. Every reply block is called exactly once.
class ProviderCommunication {
 public:
  virtual ~ProviderCommunication() = default;
  virtual void registerApp(std::function<void(bool)> reply) = 0;
  virtual void registerHelper(std::function<void(bool)> reply) = 0;
  // `key`: a keychain persistent reference of the key, or none.
  virtual void sendKeyToExtension(const std::optional<IPCBytes>& key) = 0;
  virtual void sendDemTelemetry(const IPCBytes& data) = 0;
  // Any of the fetch selectors.
  virtual void providerFetch(std::string_view selector, std::function<void(std::optional<IPCBytes>)> reply) = 0;
  virtual void answerIfRegister(std::function<void(bool)> reply) = 0;
};

// What the application serves back on the same connection.
class AppCommunication {
 public:
  using AnyReply = std::function<void(std::optional<plist::Value>)>;
  using PairReply = std::function<void(std::optional<plist::Value>, std::int32_t)>;
  virtual ~AppCommunication() = default;
  virtual void getMessageFromExtension(const plist::Dictionary& message, AnyReply reply) = 0;
  virtual void setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) = 0;
  virtual void getUserDefaults(const std::string& key, AnyReply reply) = 0;
  virtual void getUserDefaultsBool(const std::string& key, std::function<void(bool)> reply) = 0;
  virtual void getUserDefaultsNumber(const std::string& key, AnyReply reply) = 0;
  virtual void getUserDefaultsData(const std::string& key, std::function<void(std::optional<IPCBytes>)> reply) = 0;
  virtual void showUserNotificationWithMsg(const std::string& msg, const std::string& title, bool alertIfAppVisible) = 0;
  virtual void showUserNotificationWithCategory(const std::optional<std::string>& category, const std::string& message,
                                                const std::string& title, bool ifAppVisible) = 0;
  virtual void removeUserNotificationsWithCategory(const std::optional<std::string>& category) = 0;
  virtual void removeConnectionRelatedUserNotifications() = 0;
  virtual void saveLogs(const IPCBytes& logs) = 0;
  virtual void pcapFromExtension(const IPCBytes& pcap) = 0;
  // Data or none, status.
  virtual void getDeviceCertificate(const std::string& hint, PairReply reply) = 0;
  // Text or none, status.
  virtual void getChallengeDecrypted(const IPCBytes& challenge, const IPCBytes& certificate, PairReply reply) = 0;
  virtual void getChallengeDecryptedUsingIdentityReference(const IPCBytes& challenge, PairReply reply) = 0;
  virtual void getToken(std::function<void(std::optional<std::string>)> reply) = 0;
  virtual void setToken(const std::string& token) = 0;
};

// The exported form of each interface: method name → decode arguments, call
// the object, encode the reply. An argument of the wrong type is answered
// with an error and reaches no object.
std::shared_ptr<const xpc::Interface> exportProviderCommunication(std::shared_ptr<ProviderCommunication> object);
std::shared_ptr<const xpc::Interface> exportAppCommunication(std::shared_ptr<AppCommunication> object);

// A remote object proxy: calls go to `connection`; when a call with a reply
// fails (the peer went away, an undecodable answer), `onError` runs with the
// error instead of the reply, once per call. One-way calls report nothing.
class ProviderCommunicationProxy final : public ProviderCommunication {
 public:
  using ErrorHandler = std::function<void(const xpc::Error&)>;
  ProviderCommunicationProxy(std::shared_ptr<xpc::Connection> connection, ErrorHandler onError);
  void registerApp(std::function<void(bool)> reply) override;
  void registerHelper(std::function<void(bool)> reply) override;
  void sendKeyToExtension(const std::optional<IPCBytes>& key) override;
  void sendDemTelemetry(const IPCBytes& data) override;
  void providerFetch(std::string_view selector, std::function<void(std::optional<IPCBytes>)> reply) override;
  void answerIfRegister(std::function<void(bool)> reply) override;

 private:
  void callBool(std::string_view selector, std::function<void(bool)> reply);
  std::shared_ptr<xpc::Connection> connection_;
  ErrorHandler onError_;
};

class AppCommunicationProxy final : public AppCommunication {
 public:
  using ErrorHandler = std::function<void(const xpc::Error&)>;
  AppCommunicationProxy(std::shared_ptr<xpc::Connection> connection, ErrorHandler onError);
  void getMessageFromExtension(const plist::Dictionary& message, AnyReply reply) override;
  void setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) override;
  void getUserDefaults(const std::string& key, AnyReply reply) override;
  void getUserDefaultsBool(const std::string& key, std::function<void(bool)> reply) override;
  void getUserDefaultsNumber(const std::string& key, AnyReply reply) override;
  void getUserDefaultsData(const std::string& key, std::function<void(std::optional<IPCBytes>)> reply) override;
  void showUserNotificationWithMsg(const std::string& msg, const std::string& title, bool alertIfAppVisible) override;
  void showUserNotificationWithCategory(const std::optional<std::string>& category, const std::string& message,
                                        const std::string& title, bool ifAppVisible) override;
  void removeUserNotificationsWithCategory(const std::optional<std::string>& category) override;
  void removeConnectionRelatedUserNotifications() override;
  void saveLogs(const IPCBytes& logs) override;
  void pcapFromExtension(const IPCBytes& pcap) override;
  void getDeviceCertificate(const std::string& hint, PairReply reply) override;
  void getChallengeDecrypted(const IPCBytes& challenge, const IPCBytes& certificate, PairReply reply) override;
  void getChallengeDecryptedUsingIdentityReference(const IPCBytes& challenge, PairReply reply) override;
  void getToken(std::function<void(std::optional<std::string>)> reply) override;
  void setToken(const std::string& token) override;

 private:
  void callAny(std::string_view selector, xpc::Value args, AnyReply reply);
  void callPair(std::string_view selector, xpc::Value args, PairReply reply);
  std::shared_ptr<xpc::Connection> connection_;
  ErrorHandler onError_;
};

}  // namespace zavo
