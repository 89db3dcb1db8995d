#pragma once
// Local user notifications of the client processes: the categories with their
// actions, posting with per-category rules (no second copy of some categories
// while one is shown, the expiry warning withdrawn once the session has
// expired, a sound for some), the user's permission, and withdrawal by
// category. The notification center is the process's (oslayer/desktop).
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zavo/desktop/notification_center.hpp>

namespace zavo {

enum class NotificationCategory {
  sessionExpirationWarning,
  sessionExpired,
  connectionEnded,
  serviceNotification,
  poorWiFiConnection,
  feedbackReminder,
  clientUpgradeFailure,
  endpointProtectionMessage,
};

std::string_view rawValue(NotificationCategory category);
std::optional<NotificationCategory> notificationCategoryFromRawValue(std::string_view raw);
const std::array<NotificationCategory, 8>& allNotificationCategories();
// The categories the connection code withdraws when they become stale;
// process-wide, initially the expiry warning, the expiry and the ended connection.
std::vector<NotificationCategory> connectionRelatedCategories();
void setConnectionRelatedCategories(std::vector<NotificationCategory> categories);

enum class NotificationActionIdentifier { snooze, skip };
std::string_view rawValue(NotificationActionIdentifier action);
std::optional<NotificationActionIdentifier> notificationActionIdentifierFromRawValue(std::string_view raw);

struct NotificationHelpers {
  NotificationHelpers() = delete;

  // The process's notification center: by default the desktop's, made on
  // first use. Tests and embedders may set another.
  static std::shared_ptr<desktop::NotificationCenter> notificationCenter();
  static void setNotificationCenter(std::shared_ptr<desktop::NotificationCenter> center);

  static void registerNotificationCenterCategories();
  // Returns at once; the work continues on the center's callback queue.
  static void scheduleNotification(const std::string& message, const std::string& title,
                                   std::optional<NotificationCategory> withCategory = std::nullopt,
                                   std::optional<std::string> identifier = std::nullopt);
  static void shouldIgnoreNotification(std::optional<NotificationCategory> withCategory,
                                       std::function<void(bool)> withCompletion);
  static void clearUserNotifications(const std::vector<NotificationCategory>& withCategories,
                                     std::function<void()> completionHandler = {});
};

}  // namespace zavo
