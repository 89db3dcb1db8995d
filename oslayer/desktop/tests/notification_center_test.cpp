#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <zavo/desktop/notification_center.hpp>
#include <zavo/desktop/testing/fake_notification_server.hpp>

using namespace zavo::desktop;
using namespace std::chrono_literals;
using zavo::desktop::testing::FakeNotificationServer;

namespace {

std::optional<NotificationError> post(FreedesktopNotificationCenter& center, NotificationRequest request) {
  std::promise<std::optional<NotificationError>> done;
  center.addNotificationRequest(std::move(request), [&](std::optional<NotificationError> e) { done.set_value(e); });
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}

std::vector<NotificationRequest> delivered(FreedesktopNotificationCenter& center) {
  std::promise<std::vector<NotificationRequest>> done;
  center.getDeliveredNotifications([&](std::vector<NotificationRequest> v) { done.set_value(std::move(v)); });
  return done.get_future().get();
}

// Waits until the center's list of shown notifications has `n` entries.
bool waitForDelivered(FreedesktopNotificationCenter& center, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (delivered(center).size() == n) return true;
    std::promise<void> turn;  // one pass of the center's queue between looks
    center.barrier([&] { turn.set_value(); });
    turn.get_future().wait();
  }
  return false;
}

class CapturedLog : public xpctest::LogCapture {};

}  // namespace

TEST(FreedesktopNotificationCenter, ShowsTracksAndWithdrawsNotifications) {
  if (!FakeNotificationServer::available()) GTEST_SKIP() << "dbus-run-session is not installed (package dbus)";
  FakeNotificationServer server;
  ASSERT_TRUE(server.ready());
  FreedesktopNotificationCenter center(server.address());
  center.setNotificationCategories({{"feedbackReminder", {{"feedbackReminder.skip", "Skip"}}}, {"plain", {}}});

  NotificationRequest first{"id-1", {"feedbackReminder", "Title", "Body text", true, InterruptionLevel::active}};
  EXPECT_FALSE(post(center, first));
  EXPECT_EQ(server.nextLine(), "notify id=1 replaces=0 summary=Title body=Body text category=feedbackReminder "
                               "sound=message-new-instant urgency=1 actions=feedbackReminder.skip,Skip");
  NotificationRequest second{"id-2", {"plain", "T2", "B2", false, std::nullopt}};
  EXPECT_FALSE(post(center, second));
  EXPECT_EQ(server.nextLine(), "notify id=2 replaces=0 summary=T2 body=B2 category=plain sound=suppressed "
                               "urgency=none actions=");
  EXPECT_EQ(delivered(center), (std::vector<NotificationRequest>{first, second}));

  // The same identifier replaces the notification shown.
  second.content.body = "B3";
  EXPECT_FALSE(post(center, second));
  EXPECT_EQ(server.nextLine(), "notify id=2 replaces=2 summary=T2 body=B3 category=plain sound=suppressed "
                               "urgency=none actions=");

  // The user's choice of an action reaches the handler.
  std::promise<NotificationResponse> response;
  center.setResponseHandler([&](const NotificationResponse& r) { response.set_value(r); });
  server.command("invoke 1 feedbackReminder.skip");
  auto r = response.get_future();
  ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
  const auto got = r.get();
  EXPECT_EQ(got.requestIdentifier, "id-1");
  EXPECT_EQ(got.actionIdentifier, "feedbackReminder.skip");

  // Dismissed by the user: no longer shown.
  server.command("dismiss 1");
  EXPECT_TRUE(waitForDelivered(center, 1));
  // Withdrawn by the program: closed on the server.
  center.removeDeliveredNotifications({"id-2", "unknown"});
  EXPECT_EQ(server.nextLine(), "close id=2");
  EXPECT_TRUE(delivered(center).empty());
}

TEST(FreedesktopNotificationCenter, WithoutAServiceCallsCompleteAndLogOnce) {
  auto log = xpctest::LogCapture::install();
  spdlog::default_logger()->set_level(spdlog::level::info);
  {
    FreedesktopNotificationCenter center(std::string("unix:path=/nonexistent/zavo-test-bus"));
    for (int i = 0; i < 3; ++i) {
      auto e = post(center, {"n" + std::to_string(i), {"", "t", "b", false, std::nullopt}});
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code, NotificationError::Code::serviceUnavailable);
    }
    EXPECT_TRUE(delivered(center).empty());
    center.removeDeliveredNotifications({"n0"});
    EXPECT_TRUE(delivered(center).empty());
  }
  EXPECT_EQ(log->count("no notification service"), 1u);

  if (!FakeNotificationServer::available()) GTEST_SKIP() << "dbus-run-session is not installed (package dbus)";
  log->clear();
  FakeNotificationServer busOnly(false);
  ASSERT_TRUE(busOnly.ready());
  FreedesktopNotificationCenter center(busOnly.address());
  for (int i = 0; i < 2; ++i) {
    auto e = post(center, {"m", {"", "t", "b", false, std::nullopt}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, NotificationError::Code::serviceUnavailable);
  }
  EXPECT_EQ(log->count("no notification service"), 1u);
}
