#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ZavoClientCore/Container.hpp"

using namespace zavo;

namespace {

struct Thing {
  int id;
};

TEST(Container, ScopesGiveTheirInstances) {
  Container c;
  int made = 0;
  auto factory = [&](Container&) { return std::make_shared<Thing>(Thing{++made}); };
  c.registerFactory<Thing>("unique", Scope::unique, factory);
  c.registerFactory<Thing>("shared", Scope::shared, factory);
  c.registerFactory<Thing>("singleton", Scope::singleton, factory);

  EXPECT_NE(c.resolve<Thing>("unique"), c.resolve<Thing>("unique")) << "unique: two objects";

  auto s1 = c.resolve<Thing>("singleton");
  const int singletonId = s1->id;
  s1.reset();
  EXPECT_EQ(c.resolve<Thing>("singleton")->id, singletonId) << "singleton: one for the container's life";

  auto held = c.resolve<Thing>("shared");
  EXPECT_EQ(c.resolve<Thing>("shared"), held) << "shared: one while held";
  const int heldId = held->id;
  held.reset();
  EXPECT_NE(c.resolve<Thing>("shared")->id, heldId) << "shared: made anew after the last holder let go";
}

TEST(Container, UnknownNamesOtherTypesEmptyFactoriesAndCyclesAreErrors) {
  Container c;
  EXPECT_THROW(c.resolve<Thing>("missing"), ContainerError);
  c.registerFactory<Thing>("thing", Scope::shared, [](Container&) { return std::make_shared<Thing>(); });
  EXPECT_THROW(c.resolve<int>("thing"), ContainerError);
  c.registerFactory<Thing>("empty", Scope::unique, [](Container&) { return std::shared_ptr<Thing>(); });
  EXPECT_THROW(c.resolve<Thing>("empty"), ContainerError);
  c.registerFactory<Thing>("a", Scope::shared, [](Container& c) { return c.resolve<Thing>("b"); });
  c.registerFactory<Thing>("b", Scope::shared, [](Container& c) { return c.resolve<Thing>("a"); });
  EXPECT_THROW(c.resolve<Thing>("a"), ContainerError);
  // A registration replaced later (a placeholder by the real service) gives the new one.
  c.registerFactory<Thing>("thing", Scope::shared, [](Container&) { return std::make_shared<Thing>(Thing{42}); });
  EXPECT_EQ(c.resolve<Thing>("thing")->id, 42);
}

TEST(Container, TwoThreadsResolvingFirstGetTheSameInstance) {
  for (Scope scope : {Scope::shared, Scope::singleton}) {
    for (int round = 0; round < 200; ++round) {
      Container c;
      std::atomic<int> made{0};
      c.registerFactory<Thing>("x", scope, [&](Container&) {
        ++made;
        return std::make_shared<Thing>(Thing{round});
      });
      std::atomic<int> ready{0};
      std::shared_ptr<Thing> a, b;
      auto resolveWhenBothReady = [&](std::shared_ptr<Thing>& out) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        out = c.resolve<Thing>("x");
      };
      std::thread t1(resolveWhenBothReady, std::ref(a));
      std::thread t2(resolveWhenBothReady, std::ref(b));
      t1.join();
      t2.join();
      ASSERT_EQ(a, b) << "round " << round;
      ASSERT_EQ(made.load(), 1) << "round " << round;
    }
  }
}

}  // namespace
