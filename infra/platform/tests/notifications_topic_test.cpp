#include "zavo_rt/notifications_topic.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using zavo::rt::NotificationsSubscription;
using zavo::rt::NotificationsTopicPublisher;

TEST(NotificationsTopic, CallsObserversInSubscriptionOrderUntilTheirHandleGoes) {
  NotificationsTopicPublisher<int> topic;
  std::vector<std::string> calls;
  auto a = topic.subscribe([&](const int& v) { calls.push_back("a" + std::to_string(v)); });
  std::optional<NotificationsSubscription> b = topic.subscribe([&](const int& v) { calls.push_back("b" + std::to_string(v)); });
  auto c = topic.subscribe([&](const int& v) { calls.push_back("c" + std::to_string(v)); });
  EXPECT_EQ(a.token(), 1u);
  EXPECT_EQ(c.token(), 3u);
  topic.publish(1);
  b.reset();  // dropping the handle unsubscribes
  topic.publish(2);
  a.reset();
  topic.publish(3);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "c1", "a2", "c2", "c3"}));
  EXPECT_EQ(topic.observerCount(), 1u);
}

TEST(NotificationsTopic, ChangesFromACallbackOfTheSameTopicThrowInsteadOfDeadlocking) {
  NotificationsTopicPublisher<int> topic;
  NotificationsTopicPublisher<int> other;
  NotificationsSubscription self;
  std::optional<NotificationsSubscription> dropped;
  int subscribeThrew = 0, resetThrew = 0, otherCalls = 0, droppedCalls = 0;
  NotificationsSubscription onOther;
  self = topic.subscribe([&](const int&) {
    try {
      auto s = topic.subscribe([](const int&) {});
    } catch (const std::logic_error&) {
      ++subscribeThrew;
    }
    try {
      self.reset();
    } catch (const std::logic_error&) {
      ++resetThrew;
    }
    // Another topic is free to change; dropping a handle of this one waits
    // for the publish to end.
    onOther = other.subscribe([&](const int&) { ++otherCalls; });
    dropped.reset();
  });
  dropped = topic.subscribe([&](const int&) { ++droppedCalls; });
  topic.publish(1);
  EXPECT_EQ(subscribeThrew, 1);
  EXPECT_EQ(resetThrew, 1);
  EXPECT_EQ(topic.observerCount(), 1u);  // the dropped handle's observer is gone after the publish
  other.publish(1);
  EXPECT_EQ(otherCalls, 1);
  topic.publish(2);
  EXPECT_LE(droppedCalls, 1);
}

TEST(NotificationsTopic, HandleOutlivingItsTopicAndBadCallbacks) {
  NotificationsSubscription s;
  {
    NotificationsTopicPublisher<std::string> topic;
    s = topic.subscribe([](const std::string&) {});
    EXPECT_THROW((void)topic.subscribe(nullptr), std::invalid_argument);
  }
  EXPECT_NO_THROW(s.reset());
  EXPECT_FALSE(s);
}

TEST(NotificationsTopic, AnExceptionFromAnObserverReachesThePublisherAndReleasesTheLock) {
  NotificationsTopicPublisher<int> topic;
  int later = 0;
  auto a = topic.subscribe([](const int& v) {
    if (v == 1) throw std::runtime_error("observer failed");
  });
  auto b = topic.subscribe([&](const int&) { ++later; });
  EXPECT_THROW(topic.publish(1), std::runtime_error);
  EXPECT_EQ(later, 0);
  auto c = topic.subscribe([](const int&) {});  // the lock was released
  topic.publish(2);
  EXPECT_EQ(later, 1);
}

TEST(NotificationsTopic, PublishersOnSeveralThreadsWhileObserversComeAndGo) {
  NotificationsTopicPublisher<int> topic;
  std::atomic<long> sum{0};
  auto keep = topic.subscribe([&](const int& v) { sum += v; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) topic.publish(1);
    });
  for (int i = 0; i < 500; ++i) {
    auto s = topic.subscribe([](const int&) {});
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 8000);
  EXPECT_EQ(topic.observerCount(), 1u);
}
