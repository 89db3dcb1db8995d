#pragma once
// The process's user-notification center, the stand-in for the platform's:
// categories with actions, notification requests, the list of notifications
// still shown, their withdrawal, and the authorisation state.
//
// FreedesktopNotificationCenter shows notifications through
// org.freedesktop.Notifications on the session bus. That interface has no
// list of shown notifications: the center keeps its own, adding a
// notification when the server accepts it and dropping it when the server
// reports it closed (expired, dismissed, withdrawn). Desktop notification
// servers ask for no permission, so the authorisation state is always
// `authorized`. Without a bus or a notification server, requests complete
// with the error `serviceUnavailable`, and the center logs that once until a
// server appears.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavo::desktop {

struct NotificationAction {
  std::string identifier;
  std::string title;
  bool operator==(const NotificationAction&) const = default;
};

struct NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
  bool operator==(const NotificationCategory&) const = default;
};

enum class InterruptionLevel { passive, active, timeSensitive, critical };

struct NotificationContent {
  std::string categoryIdentifier;  // empty: none
  std::string title;
  std::string body;
  bool defaultSound = false;
  std::optional<InterruptionLevel> interruptionLevel;
  bool operator==(const NotificationContent&) const = default;
};

struct NotificationRequest {
  std::string identifier;
  NotificationContent content;
  bool operator==(const NotificationRequest&) const = default;
};

// The platform's numbering; other values may be reported by a center.
enum class AuthorizationStatus : int { notDetermined = 0, denied = 1, authorized = 2, provisional = 3, ephemeral = 4 };

struct NotificationError {
  enum class Code { serviceUnavailable, rejected, failed };
  Code code = Code::failed;
  std::string description;
};

// What the user did with a shown notification.
struct NotificationResponse {
  std::string requestIdentifier;
  std::string actionIdentifier;  // an action's identifier, or "default" for a click on the notification
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;

  // Replaces the registered categories.
  virtual void setNotificationCategories(std::vector<NotificationCategory> categories) = 0;
  // Completions run on the center's callback queue.
  virtual void getDeliveredNotifications(std::function<void(std::vector<NotificationRequest>)> completion) = 0;
  virtual void removeDeliveredNotifications(std::vector<std::string> identifiers) = 0;
  virtual void getNotificationSettings(std::function<void(int authorizationStatus)> completion) = 0;
  // Options: alert, sound.
  virtual void requestAuthorization(bool alert, bool sound,
                                    std::function<void(bool granted, std::optional<NotificationError>)> completion) = 0;
  virtual void addNotificationRequest(NotificationRequest request,
                                      std::function<void(std::optional<NotificationError>)> completion) = 0;
  virtual void setResponseHandler(std::function<void(const NotificationResponse&)> handler) = 0;
};

class FreedesktopNotificationCenter : public NotificationCenter {
 public:
  // `busAddress`: the session bus to use; none: $DBUS_SESSION_BUS_ADDRESS,
  // else the calling user's /run/user/<uid>/bus, and for root the console
  // user's. `appName` is the application name shown by the server.
  explicit FreedesktopNotificationCenter(std::optional<std::string> busAddress = std::nullopt,
                                         std::string appName = "Zavo Client");
  ~FreedesktopNotificationCenter() override;

  void setNotificationCategories(std::vector<NotificationCategory> categories) override;
  void getDeliveredNotifications(std::function<void(std::vector<NotificationRequest>)> completion) override;
  void removeDeliveredNotifications(std::vector<std::string> identifiers) override;
  void getNotificationSettings(std::function<void(int)> completion) override;
  void requestAuthorization(bool alert, bool sound,
                            std::function<void(bool, std::optional<NotificationError>)> completion) override;
  void addNotificationRequest(NotificationRequest request,
                              std::function<void(std::optional<NotificationError>)> completion) override;
  void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;

  // Runs `task` after every operation queued before it (tests).
  void barrier(std::function<void()> task);

  // The session bus address used when none is given.
  static std::optional<std::string> defaultBusAddress();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zavo::desktop
