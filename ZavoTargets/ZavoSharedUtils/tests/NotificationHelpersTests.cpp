#include <gtest/gtest.h>

#include <future>
#include <set>

#include <zavo/desktop/notification_center.hpp>
#include <zavo/desktop/testing/fake_notification_server.hpp>

#include "ZavoSharedUtils/NotificationHelpers.hpp"

using namespace zavo;
using namespace std::chrono_literals;
using zavo::desktop::testing::FakeNotificationServer;

namespace {

std::shared_ptr<xpctest::LogCapture> captureLog() {
  auto log = xpctest::LogCapture::install();
  spdlog::default_logger()->set_level(spdlog::level::debug);
  return log;
}

// Lines the fake server printed for notifications, as "<category> <summary>".
std::string field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  const auto end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class NotificationHelpersOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeNotificationServer::available()) GTEST_SKIP() << "dbus-run-session is not installed (package dbus)";
    server = std::make_unique<FakeNotificationServer>();
    ASSERT_TRUE(server->ready());
    center = std::make_shared<desktop::FreedesktopNotificationCenter>(server->address());
    NotificationHelpers::setNotificationCenter(center);
    NotificationHelpers::registerNotificationCenterCategories();
    log = captureLog();
  }
  void TearDown() override {
    NotificationHelpers::setNotificationCenter(nullptr);
    center.reset();
    server.reset();
  }
  std::string next() { return server->nextLine().value_or("<nothing>"); }
  bool shown(std::optional<NotificationCategory> category) {
    std::promise<bool> answer;
    NotificationHelpers::shouldIgnoreNotification(category, [&](bool b) { answer.set_value(b); });
    return answer.get_future().get();
  }

  std::unique_ptr<FakeNotificationServer> server;
  std::shared_ptr<desktop::FreedesktopNotificationCenter> center;
  std::shared_ptr<xpctest::LogCapture> log;
};

}  // namespace

TEST_F(NotificationHelpersOnABus, CategoriesActionsAndSounds) {
  NotificationHelpers::scheduleNotification("Please rate us", "Feedback", NotificationCategory::feedbackReminder, "fb");
  std::string line = next();
  EXPECT_EQ(field(line, "category"), "feedbackReminder");
  EXPECT_EQ(field(line, "actions"), "feedbackReminder.skip,Skip");
  EXPECT_EQ(field(line, "sound"), "message-new-instant");
  EXPECT_EQ(field(line, "urgency"), "1");

  NotificationHelpers::scheduleNotification("Weak signal", "WiFi", NotificationCategory::poorWiFiConnection);
  NotificationHelpers::scheduleNotification("Weak signal", "WiFi", NotificationCategory::poorWiFiConnection);
  for (int i = 0; i < 2; ++i) {
    line = next();
    EXPECT_EQ(field(line, "category"), "poorWiFiConnection") << "not de-duplicated: both are posted";
    EXPECT_EQ(field(line, "sound"), "suppressed");
    EXPECT_EQ(field(line, "actions"), "");
  }

  NotificationHelpers::scheduleNotification("Plain", "Untitled");
  line = next();
  EXPECT_EQ(field(line, "category"), "none");
  EXPECT_EQ(field(line, "urgency"), "none");
  EXPECT_EQ(field(line, "sound"), "suppressed");

  // The user picks Skip: the response names the action.
  std::promise<desktop::NotificationResponse> response;
  center->setResponseHandler([&](const desktop::NotificationResponse& r) { response.set_value(r); });
  server->command("invoke 1 feedbackReminder.skip");
  auto r = response.get_future();
  ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
  const auto got = r.get();
  EXPECT_EQ(got.requestIdentifier, "fb");
  EXPECT_EQ(notificationActionIdentifierFromRawValue(got.actionIdentifier), NotificationActionIdentifier::skip);
}

TEST_F(NotificationHelpersOnABus, ConnectionEndedIsNotPostedTwiceWhileShown) {
  NotificationHelpers::scheduleNotification("Disconnected", "Zavo", NotificationCategory::connectionEnded);
  const std::string first = next();
  EXPECT_EQ(field(first, "category"), "connectionEnded");
  EXPECT_TRUE(shown(NotificationCategory::connectionEnded));
  EXPECT_FALSE(shown(NotificationCategory::poorWiFiConnection));

  NotificationHelpers::scheduleNotification("Disconnected again", "Zavo", NotificationCategory::connectionEnded);
  ASSERT_TRUE(log->waitFor(
      "scheduleNotification: notification from category connectionEnded already exists, do not notify again"));
  // Nothing else reached the server: the next thing it sees is this marker.
  NotificationHelpers::scheduleNotification("marker", "marker");
  EXPECT_EQ(field(next(), "body"), "marker");

  // Once the user dismissed it, the category may be shown again.
  server->command("dismiss " + field(first, "id"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shown(NotificationCategory::connectionEnded) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_FALSE(shown(NotificationCategory::connectionEnded));
  NotificationHelpers::scheduleNotification("Disconnected", "Zavo", NotificationCategory::connectionEnded);
  EXPECT_EQ(field(next(), "category"), "connectionEnded");
}

TEST_F(NotificationHelpersOnABus, SessionExpiredWithdrawsTheWarnings) {
  NotificationHelpers::scheduleNotification("Expires in 5 minutes", "Session",
                                            NotificationCategory::sessionExpirationWarning);
  const std::string warning = next();
  EXPECT_EQ(field(warning, "category"), "sessionExpirationWarning");
  NotificationHelpers::scheduleNotification("Other", "Other", NotificationCategory::serviceNotification);
  const std::string service = next();
  EXPECT_EQ(field(service, "sound"), "message-new-instant");

  NotificationHelpers::scheduleNotification("Session expired", "Session", NotificationCategory::sessionExpired);
  std::set<std::string> seen{next(), next()};
  EXPECT_TRUE(seen.count("close id=" + field(warning, "id"))) << *seen.begin();
  bool expiredShown = false;
  for (const auto& l : seen) expiredShown |= field(l, "category") == "sessionExpired";
  EXPECT_TRUE(expiredShown);
  EXPECT_FALSE(shown(NotificationCategory::sessionExpirationWarning));

  // An empty list withdraws nothing and still completes.
  std::promise<void> done;
  NotificationHelpers::clearUserNotifications({}, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  NotificationHelpers::scheduleNotification("marker", "marker");
  EXPECT_EQ(field(next(), "body"), "marker");
}

// ---- Permission paths, on a center whose user answers as scripted -------------

namespace {

class ScriptedCenter : public desktop::NotificationCenter {
 public:
  int status = static_cast<int>(desktop::AuthorizationStatus::notDetermined);
  bool grant = true;
  std::optional<desktop::NotificationError> askError;
  int asked = 0;
  std::vector<desktop::NotificationRequest> added;

  void setNotificationCategories(std::vector<desktop::NotificationCategory>) override {}
  void getDeliveredNotifications(std::function<void(std::vector<desktop::NotificationRequest>)> c) override {
    c(added);
  }
  void removeDeliveredNotifications(std::vector<std::string>) override {}
  void getNotificationSettings(std::function<void(int)> c) override { c(status); }
  void requestAuthorization(bool, bool, std::function<void(bool, std::optional<desktop::NotificationError>)> c) override {
    ++asked;
    if (!askError && grant) status = static_cast<int>(desktop::AuthorizationStatus::authorized);
    if (!askError && !grant) status = static_cast<int>(desktop::AuthorizationStatus::denied);
    c(grant && !askError, askError);
  }
  void addNotificationRequest(desktop::NotificationRequest r,
                              std::function<void(std::optional<desktop::NotificationError>)> c) override {
    added.push_back(std::move(r));
    c(std::nullopt);
  }
  void setResponseHandler(std::function<void(const desktop::NotificationResponse&)>) override {}
};

}  // namespace

TEST(NotificationHelpersPermission, AskingAndEachAuthorisationState) {
  auto log = captureLog();
  struct Case {
    int status;
    bool grant;
    bool askFails;
    std::size_t posted;
    int asked;
    std::string line;
  };
  const std::vector<Case> cases{
      {0, true, false, 1, 1, "scheduleNotification: requestAuthorization granted, try again to send notification"},
      {0, false, false, 0, 1, "scheduleNotification: cannot alert user since permission not granted"},
      {0, true, true, 0, 1, "scheduleNotification: requestAuthorization. error:refused"},
      {1, true, false, 0, 0,
       "scheduleNotification: authorizationStatus: denied, authorizationStatus: denied, cannot alert user"},
      {2, true, false, 1, 0, "scheduleNotification: show user alert about: hello"},
      {3, true, false, 1, 0, "scheduleNotification: authorizationStatus: provisional, try to alert user anyway"},
      {4, true, false, 1, 0, "scheduleNotification: show user alert about: hello"},
      {7, true, false, 1, 0, "scheduleNotification: unrecognized notification authorization status: 7"},
  };
  for (const auto& c : cases) {
    log->clear();
    auto center = std::make_shared<ScriptedCenter>();
    center->status = c.status;
    center->grant = c.grant;
    if (c.askFails) center->askError = desktop::NotificationError{desktop::NotificationError::Code::failed, "refused"};
    NotificationHelpers::setNotificationCenter(center);
    NotificationHelpers::scheduleNotification("hello", "title", NotificationCategory::endpointProtectionMessage);
    EXPECT_EQ(center->added.size(), c.posted) << "status " << c.status;
    EXPECT_EQ(center->asked, c.asked) << "status " << c.status;
    EXPECT_EQ(log->count(c.line), 1u) << "status " << c.status << "\n" << log->all();
    if (!center->added.empty()) {
      const auto& r = center->added.front();
      EXPECT_EQ(r.identifier.size(), 36u);
      EXPECT_EQ(r.content.categoryIdentifier, "endpointProtectionMessage");
      EXPECT_FALSE(r.content.defaultSound);
    }
  }
  // A second pass after a grant keeps the caller's identifier.
  auto center = std::make_shared<ScriptedCenter>();
  NotificationHelpers::setNotificationCenter(center);
  NotificationHelpers::scheduleNotification("hello", "title", std::nullopt, "given-id");
  ASSERT_EQ(center->added.size(), 1u);
  EXPECT_EQ(center->added.front().identifier, "given-id");
  NotificationHelpers::setNotificationCenter(nullptr);
}

TEST(NotificationCategoryTest, RawValuesAndConnectionRelatedList) {
  for (auto c : allNotificationCategories()) EXPECT_EQ(notificationCategoryFromRawValue(rawValue(c)), c);
  EXPECT_EQ(rawValue(allNotificationCategories().front()), "sessionExpirationWarning");
  EXPECT_EQ(rawValue(allNotificationCategories().back()), "endpointProtectionMessage");
  EXPECT_FALSE(notificationCategoryFromRawValue("SessionExpired"));
  EXPECT_FALSE(notificationActionIdentifierFromRawValue("skip"));
  const std::vector<NotificationCategory> initial{NotificationCategory::sessionExpirationWarning,
                                                  NotificationCategory::sessionExpired,
                                                  NotificationCategory::connectionEnded};
  EXPECT_EQ(connectionRelatedCategories(), initial);
  setConnectionRelatedCategories({NotificationCategory::poorWiFiConnection});
  EXPECT_EQ(connectionRelatedCategories().size(), 1u);
  setConnectionRelatedCategories(initial);
}
