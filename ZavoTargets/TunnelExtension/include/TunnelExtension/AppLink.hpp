#pragma once
// The provider's link to the client application: whether an application is
// registered with the extension, the application's five settings calls and
// its message call. The extension's IPC connection implements it; tests use
// an in-process fake.
#include <zavo/plist/plist.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zavo {

class AppLink {
 public:
  virtual ~AppLink() = default;

  // An application connection exists.
  virtual bool isAppRegistered() const = 0;

  // Each read calls its handler exactly once: with the application's answer
  // (on the link's own thread), or, when the call cannot be made or fails,
  // with no value (false for the Boolean read), possibly before returning.
  virtual void getUserDefaults(const std::string& key,
                               std::function<void(std::optional<plist::Value>)> responseHandler) = 0;
  virtual void getUserDefaultsBool(const std::string& key, std::function<void(std::optional<bool>)> responseHandler) = 0;
  // A number: an integer, real or Boolean value.
  virtual void getUserDefaultsNumber(const std::string& key,
                                     std::function<void(std::optional<plist::Value>)> responseHandler) = 0;
  virtual void getUserDefaultsData(const std::string& key,
                                   std::function<void(std::optional<plist::Data>)> responseHandler) = 0;
  // No value removes the key in the application's settings. Nothing is sent
  // when no application is registered (logged by the link).
  virtual void setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) = 0;

  // Hands {"identifier", "message"} to the application. False, after calling
  // the handler with false, when no application can be reached; otherwise
  // true, and the handler runs later with the application's reply, or with
  // false when the link reports an error for the call.
  virtual bool sendMessageToApp(const plist::Dictionary& message,
                                std::function<void(std::optional<plist::Value>)> responseHandler) = 0;
};

// The link until the extension's IPC service exists: no application is ever
// registered, so reads answer from the provider's own copy, writes stay
// local and messages are cached. Each call logs what the real link would do.
class UnconnectedAppLink final : public AppLink {
 public:
  bool isAppRegistered() const override;
  void getUserDefaults(const std::string& key, std::function<void(std::optional<plist::Value>)> handler) override;
  void getUserDefaultsBool(const std::string& key, std::function<void(std::optional<bool>)> handler) override;
  void getUserDefaultsNumber(const std::string& key, std::function<void(std::optional<plist::Value>)> handler) override;
  void getUserDefaultsData(const std::string& key, std::function<void(std::optional<plist::Data>)> handler) override;
  void setUserDefaults(const std::string& key, const std::optional<plist::Value>& value) override;
  bool sendMessageToApp(const plist::Dictionary& message,
                        std::function<void(std::optional<plist::Value>)> handler) override;
};

}  // namespace zavo
