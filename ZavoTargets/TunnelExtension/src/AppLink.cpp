#include "TunnelExtension/AppLink.hpp"

#include "TunnelExtension/ProviderLog.hpp"
#include "TunnelExtension/ProviderLogTexts.hpp"

namespace zavo {

namespace {
constexpr char kFile[] = "TunnelExtension/IPCConnection";
constexpr char kNotRegistered[] = "Cannot get user defaults because the app isn't registered";
constexpr char kNoMessage[] = "Cannot send a message to the app because the app isn't registered";

#define ZV_IPC_LOG(flag, function, ...)                                                 \
  do {                                                                                  \
    if (ProviderLog::wants(flag)) providerLogEmit((flag), kFile, (function), __LINE__, __VA_ARGS__); \
  } while (0)
}  // namespace

// No application connection exists before the extension's IPC service does:
// every read fails the way an unregistered application makes it fail.
bool UnconnectedAppLink::isAppRegistered() const { return false; }

void UnconnectedAppLink::getUserDefaults(const std::string&, std::function<void(std::optional<plist::Value>)> handler) {
  ZV_IPC_LOG(LogFlag::error, "getUserDefaults(_:responseHandler:)", kNotRegistered);
  handler(std::nullopt);
}

void UnconnectedAppLink::getUserDefaultsBool(const std::string&, std::function<void(std::optional<bool>)> handler) {
  ZV_IPC_LOG(LogFlag::error, "getUserDefaultsBool(_:responseHandler:)", kNotRegistered);
  handler(false);
}

void UnconnectedAppLink::getUserDefaultsNumber(const std::string&,
                                               std::function<void(std::optional<plist::Value>)> handler) {
  ZV_IPC_LOG(LogFlag::error, "getUserDefaultsNumber(_:responseHandler:)", kNotRegistered);
  handler(std::nullopt);
}

void UnconnectedAppLink::getUserDefaultsData(const std::string&, std::function<void(std::optional<plist::Data>)> handler) {
  ZV_IPC_LOG(LogFlag::error, "getUserDefaultsData(_:responseHandler:)", kNotRegistered);
  handler(std::nullopt);
}

void UnconnectedAppLink::setUserDefaults(const std::string& key, const std::optional<plist::Value>&) {
  ZV_IPC_LOG(LogFlag::error, "setUserDefaults(_:value:)", ProviderLogTexts::cannotSetUserDefaults, key,
             ProviderLogTexts::appNotRegistered);
}

bool UnconnectedAppLink::sendMessageToApp(const plist::Dictionary&,
                                          std::function<void(std::optional<plist::Value>)> handler) {
  ZV_IPC_LOG(LogFlag::error, "sendMessageToApp(_:responseHandler:)", kNoMessage);
  handler(plist::Value(false));
  return false;
}

}  // namespace zavo
