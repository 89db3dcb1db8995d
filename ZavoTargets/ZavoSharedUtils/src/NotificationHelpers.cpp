#include "ZavoSharedUtils/NotificationHelpers.hpp"

#include <mutex>
#include <random>

#include "SourceTaggedLog.hpp"

namespace zavo {

namespace {

constexpr const char* kFile = "ZavoSharedUtils/NotificationHelpers";
constexpr const char* kFn = "scheduleNotification(message:title:withCategory:identifier:)";

void log(spdlog::level::level_enum level, const std::string& msg) { detail::logTagged(level, kFile, kFn, msg); }

constexpr std::array<std::pair<NotificationCategory, std::string_view>, 8> kCategories{{
    {NotificationCategory::sessionExpirationWarning, "sessionExpirationWarning"},
    {NotificationCategory::sessionExpired, "sessionExpired"},
    {NotificationCategory::connectionEnded, "connectionEnded"},
    {NotificationCategory::serviceNotification, "serviceNotification"},
    {NotificationCategory::poorWiFiConnection, "poorWiFiConnection"},
    {NotificationCategory::feedbackReminder, "feedbackReminder"},
    {NotificationCategory::clientUpgradeFailure, "clientUpgradeFailure"},
    {NotificationCategory::endpointProtectionMessage, "endpointProtectionMessage"},
}};

std::mutex gMutex;
std::vector<NotificationCategory> gConnectionRelated{NotificationCategory::sessionExpirationWarning,
                                                     NotificationCategory::sessionExpired,
                                                     NotificationCategory::connectionEnded};
std::shared_ptr<desktop::NotificationCenter> gCenter;

bool isDeduplicated(NotificationCategory c) {
  return c == NotificationCategory::sessionExpirationWarning || c == NotificationCategory::connectionEnded ||
         c == NotificationCategory::clientUpgradeFailure;
}

// A random UUID in its 36-character text form.
std::string makeUUID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const auto r = rng();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0xf];
  }
  return s;
}

// Answers whether a notification of `category` is still shown: only for the
// de-duplicated categories; the others answer false at once.
void isAlreadyShown(const std::shared_ptr<desktop::NotificationCenter>& center,
                    std::optional<NotificationCategory> category, std::function<void(bool)> completion) {
  if (!category || !isDeduplicated(*category)) {
    completion(false);
    return;
  }
  center->getDeliveredNotifications([category, completion = std::move(completion)](
                                        std::vector<desktop::NotificationRequest> shown) {
    for (const auto& n : shown) {
      auto c = notificationCategoryFromRawValue(n.content.categoryIdentifier);
      if (c && *c == *category) {
        completion(true);
        return;
      }
    }
    completion(false);
  });
}

void post(const std::shared_ptr<desktop::NotificationCenter>& center, const std::string& message,
          const std::string& title, std::optional<NotificationCategory> category,
          std::optional<std::string> identifier);

void addRequest(const std::shared_ptr<desktop::NotificationCenter>& center, desktop::NotificationRequest request) {
  center->addNotificationRequest(std::move(request), [](std::optional<desktop::NotificationError> error) {
    // A missing notification service is logged once by the center itself.
    if (error && error->code != desktop::NotificationError::Code::serviceUnavailable)
      log(spdlog::level::warn, "scheduleNotification: failed to show alert with error " + error->description);
  });
}

void requestAuthorization(const std::shared_ptr<desktop::NotificationCenter>& center, const std::string& message,
                          const std::string& title, std::optional<NotificationCategory> category,
                          std::optional<std::string> identifier) {
  center->requestAuthorization(true, true, [=](bool granted, std::optional<desktop::NotificationError> error) {
    log(spdlog::level::debug, std::string("scheduleNotification: back from requestAuthorization. granted:") +
                                  (granted ? "1" : "0"));
    if (error) {
      log(spdlog::level::debug, "scheduleNotification: requestAuthorization. error:" + error->description);
      return;
    }
    if (granted) {
      log(spdlog::level::debug, "scheduleNotification: requestAuthorization granted, try again to send notification");
      post(center, message, title, category, identifier);
      return;
    }
    log(spdlog::level::info, "scheduleNotification: cannot alert user since permission not granted");
  });
}

void post(const std::shared_ptr<desktop::NotificationCenter>& center, const std::string& message,
          const std::string& title, std::optional<NotificationCategory> category,
          std::optional<std::string> identifier) {
  isAlreadyShown(center, category, [=](bool shown) {
    if (shown) {
      log(spdlog::level::debug, "scheduleNotification: notification from category " + std::string(rawValue(*category)) +
                                    " already exists, do not notify again");
      return;
    }
    log(spdlog::level::debug, "scheduleNotification: show user alert about: " + message);
    if (category == NotificationCategory::sessionExpired)
      NotificationHelpers::clearUserNotifications({NotificationCategory::sessionExpirationWarning});

    desktop::NotificationRequest request;
    if (category) request.content.categoryIdentifier = std::string(rawValue(*category));
    request.content.title = title;
    request.content.body = message;
    if (category == NotificationCategory::serviceNotification || category == NotificationCategory::feedbackReminder) {
      request.content.defaultSound = true;
      request.content.interruptionLevel = desktop::InterruptionLevel::active;
    }
    request.identifier = identifier ? *identifier : makeUUID();

    center->getNotificationSettings([=](int status) {
      using S = desktop::AuthorizationStatus;
      switch (status) {
        case static_cast<int>(S::authorized):
        case static_cast<int>(S::ephemeral):
          addRequest(center, request);
          return;
        case static_cast<int>(S::provisional):
          log(spdlog::level::info, "scheduleNotification: authorizationStatus: provisional, try to alert user anyway");
          addRequest(center, request);
          return;
        case static_cast<int>(S::denied):
          log(spdlog::level::info,
              "scheduleNotification: authorizationStatus: denied, authorizationStatus: denied, cannot alert user");
          return;
        case static_cast<int>(S::notDetermined):
          log(spdlog::level::debug,
              "scheduleNotification: authorizationStatus:notDetermined, try asking authorization for notifications "
              "(at the Extension)");
          requestAuthorization(center, message, title, category, identifier);
          return;
        default:
          log(spdlog::level::warn,
              "scheduleNotification: unrecognized notification authorization status: " + std::to_string(status));
          addRequest(center, request);
          return;
      }
    });
  });
}

}  // namespace

std::string_view rawValue(NotificationCategory category) {
  for (const auto& [c, raw] : kCategories)
    if (c == category) return raw;
  return {};
}

std::optional<NotificationCategory> notificationCategoryFromRawValue(std::string_view raw) {
  for (const auto& [c, r] : kCategories)
    if (r == raw) return c;
  return std::nullopt;
}

const std::array<NotificationCategory, 8>& allNotificationCategories() {
  static const std::array<NotificationCategory, 8> all = [] {
    std::array<NotificationCategory, 8> a{};
    for (std::size_t i = 0; i < kCategories.size(); ++i) a[i] = kCategories[i].first;
    return a;
  }();
  return all;
}

std::vector<NotificationCategory> connectionRelatedCategories() {
  std::lock_guard lk(gMutex);
  return gConnectionRelated;
}

void setConnectionRelatedCategories(std::vector<NotificationCategory> categories) {
  std::lock_guard lk(gMutex);
  gConnectionRelated = std::move(categories);
}

std::string_view rawValue(NotificationActionIdentifier action) {
  return action == NotificationActionIdentifier::snooze ? "feedbackReminder.snooze" : "feedbackReminder.skip";
}

std::optional<NotificationActionIdentifier> notificationActionIdentifierFromRawValue(std::string_view raw) {
  if (raw == "feedbackReminder.snooze") return NotificationActionIdentifier::snooze;
  if (raw == "feedbackReminder.skip") return NotificationActionIdentifier::skip;
  return std::nullopt;
}

std::shared_ptr<desktop::NotificationCenter> NotificationHelpers::notificationCenter() {
  std::lock_guard lk(gMutex);
  if (!gCenter) gCenter = std::make_shared<desktop::FreedesktopNotificationCenter>();
  return gCenter;
}

void NotificationHelpers::setNotificationCenter(std::shared_ptr<desktop::NotificationCenter> center) {
  std::shared_ptr<desktop::NotificationCenter> old;
  {
    std::lock_guard lk(gMutex);
    old = std::exchange(gCenter, std::move(center));
  }
}

void NotificationHelpers::registerNotificationCenterCategories() {
  std::vector<desktop::NotificationCategory> categories;
  for (auto c : allNotificationCategories()) {
    desktop::NotificationCategory def{std::string(rawValue(c)), {}};
    if (c == NotificationCategory::feedbackReminder)
      def.actions.push_back({std::string(rawValue(NotificationActionIdentifier::skip)), "Skip"});
    categories.push_back(std::move(def));
  }
  notificationCenter()->setNotificationCategories(std::move(categories));
}

void NotificationHelpers::scheduleNotification(const std::string& message, const std::string& title,
                                               std::optional<NotificationCategory> withCategory,
                                               std::optional<std::string> identifier) {
  post(notificationCenter(), message, title, withCategory, std::move(identifier));
}

void NotificationHelpers::shouldIgnoreNotification(std::optional<NotificationCategory> withCategory,
                                                   std::function<void(bool)> withCompletion) {
  isAlreadyShown(notificationCenter(), withCategory, std::move(withCompletion));
}

void NotificationHelpers::clearUserNotifications(const std::vector<NotificationCategory>& withCategories,
                                                 std::function<void()> completionHandler) {
  std::vector<std::string> raw;
  for (auto c : withCategories) raw.emplace_back(rawValue(c));
  auto center = notificationCenter();
  center->getDeliveredNotifications([center, raw = std::move(raw), completionHandler = std::move(completionHandler)](
                                        std::vector<desktop::NotificationRequest> shown) {
    std::vector<std::string> ids;
    for (const auto& n : shown)
      if (std::find(raw.begin(), raw.end(), n.content.categoryIdentifier) != raw.end()) ids.push_back(n.identifier);
    if (!ids.empty()) center->removeDeliveredNotifications(std::move(ids));
    if (completionHandler) completionHandler();
  });
}

}  // namespace zavo
