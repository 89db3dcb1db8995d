#include <zavo/combine/combine.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zavo::combine;

TEST(CurrentValueSubject, SubscriberGetsCurrentValueFirstThenChanges) {
  CurrentValueSubject<int> subject(1);
  std::vector<int> first, late;
  auto a = subject.sink([&](int v) { first.push_back(v); });
  EXPECT_EQ(first, std::vector<int>{1});  // before sink returned
  subject.send(2);
  subject.send(3);
  auto b = subject.sink([&](int v) { late.push_back(v); });
  subject.send(4);
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(late, (std::vector<int>{3, 4}));
  EXPECT_EQ(subject.value(), 4);
}

TEST(PassthroughSubject, KeepsNothingForLateSubscribers) {
  PassthroughSubject<std::string> subject;
  subject.send("lost");  // nobody listening
  std::vector<std::string> got;
  auto s = subject.sink([&](const std::string& v) { got.push_back(v); });
  EXPECT_TRUE(got.empty());
  subject.send("a");
  subject.send("b");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Subject, CopiesShareOneSubject) {
  CurrentValueSubject<int> subject(0);
  CurrentValueSubject<int> copy = subject;
  std::vector<int> got;
  auto s = subject.sink([&](int v) { got.push_back(v); });
  copy.send(5);
  EXPECT_EQ(subject.value(), 5);
  EXPECT_EQ(got, (std::vector<int>{0, 5}));
}

TEST(Sink, CancelAndDestructionEndTheSubscription) {
  PassthroughSubject<int> subject;
  std::vector<int> got;
  {
    auto s = subject.sink([&](int v) { got.push_back(v); });
    EXPECT_EQ(subject.subscriberCount(), 1u);
    subject.send(1);
  }
  EXPECT_EQ(subject.subscriberCount(), 0u);
  subject.send(2);

  auto s = subject.sink([&](int v) { got.push_back(v * 10); });
  subject.send(3);
  s.cancel();
  s.cancel();  // idempotent
  subject.send(4);
  EXPECT_EQ(got, (std::vector<int>{1, 30}));

  // Replacing a stored cancellable ends the old subscription.
  AnyCancellable slot = subject.sink([&](int v) { got.push_back(v + 100); });
  slot = subject.sink([&](int v) { got.push_back(v + 200); });
  subject.send(5);
  EXPECT_EQ(got.back(), 205);
  EXPECT_EQ(subject.subscriberCount(), 1u);

  std::vector<AnyCancellable> bag;
  subject.sink([](int) {}).store(bag);
  EXPECT_EQ(subject.subscriberCount(), 2u);
  bag.clear();
  EXPECT_EQ(subject.subscriberCount(), 1u);
}

TEST(Sink, SendFromInsideACallbackIsDeliveredAfterIt) {
  CurrentValueSubject<int> subject(0);
  std::vector<std::string> log;
  auto s = subject.sink([&](int v) {
    log.push_back("begin " + std::to_string(v));
    if (v == 1) subject.send(2);
    log.push_back("end " + std::to_string(v));
  });
  subject.send(1);
  EXPECT_EQ(log, (std::vector<std::string>{"begin 0", "end 0", "begin 1", "end 1", "begin 2", "end 2"}));
  EXPECT_EQ(subject.value(), 2);
}

TEST(Sink, SubscribeAndCancelInsideCallbacks) {
  CurrentValueSubject<int> subject(0);
  std::vector<int> inner;
  AnyCancellable innerSub;
  AnyCancellable outer;
  auto keep = std::make_shared<int>(7);
  int seenKeep = 0;
  outer = subject.sink([&, keep](int v) {
    if (v == 1) innerSub = subject.sink([&](int w) { inner.push_back(w); });
    if (v == 2) {
      outer.cancel();     // cancels itself while running
      seenKeep = *keep;   // what it captured is still alive until it returns
    }
  });
  subject.send(1);
  EXPECT_EQ(inner, std::vector<int>{1});  // the new subscriber got the current value
  subject.send(2);
  subject.send(3);
  EXPECT_EQ(seenKeep, 7);
  EXPECT_EQ(keep.use_count(), 1);  // released once the callback returned
  EXPECT_EQ(inner, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(subject.subscriberCount(), 1u);
}

TEST(Sink, MayOutliveItsSubject) {
  AnyCancellable s;
  {
    PassthroughSubject<int> subject;
    s = subject.sink([](int) {});
  }
  s.cancel();
  SUCCEED();
}
