#include "ZavoNetworkUtils/NetworkPathMonitor.hpp"

#include <zavo/paths/test_root.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>

using namespace zavo;
using Type = NetworkPathMonitor::NetworkInterfaceType;
using sysconfig::InterfaceType;
using sysconfig::Path;
using sysconfig::PathInterface;

namespace {

Path satisfied(std::vector<PathInterface> available, std::vector<PathInterface> used) {
  Path p;
  p.status = Path::Status::satisfied;
  p.availableInterfaces = std::move(available);
  p.usedInterfaces = std::move(used);
  return p;
}

Path unsatisfied() { return Path{}; }

const PathInterface lo{"lo", 1, InterfaceType::loopback};
const PathInterface eth{"eth0", 2, InterfaceType::wiredEthernet};
const PathInterface wlan{"wlan0", 3, InterfaceType::wifi};
const PathInterface wwan{"wwan0", 4, InterfaceType::cellular};

// Records what subscribers see.
struct Observer {
  std::vector<Type> values;
  int updates = 0;
  NetworkPathMonitor::Cancellable a, b;
  explicit Observer(NetworkPathMonitor& m) {
    a = m.subscribeActiveNetworkInterface([this](Type t) { values.push_back(t); });
    b = m.subscribePathUpdated([this] { ++updates; });
  }
};

std::shared_ptr<NetworkPathMonitor> makeMonitor() {
  return std::make_shared<NetworkPathMonitor>([](std::function<void()> f) { f(); });
}

}  // namespace

TEST(NetworkPathMonitor, SatisfiedPathsAssignOnlyOnChangeUnsatisfiedOnesAlways) {
  auto m = makeMonitor();
  Observer o(*m);
  EXPECT_EQ(o.values, (std::vector<Type>{Type::none})) << "the current value first";

  m->handlePathUpdate(satisfied({wlan, lo}, {wlan}));
  m->handlePathUpdate(satisfied({wlan, lo}, {wlan}));  // another Wi-Fi network: no assignment
  m->handlePathUpdate(unsatisfied());
  m->handlePathUpdate(unsatisfied());  // assigned again
  m->handlePathUpdate(satisfied({lo}, {}));  // loopback only: none, already none
  m->handlePathUpdate(satisfied({eth, wlan}, {eth, wlan}));
  EXPECT_EQ(o.values, (std::vector<Type>{Type::none, Type::wifi, Type::none, Type::none, Type::ethernet}));
  EXPECT_EQ(o.updates, 6) << "one signal per evaluation";
  EXPECT_EQ(m->activeNetworkInterface(), Type::ethernet);
}

TEST(NetworkPathMonitor, SubscribersSeeTheOldValueDuringDelivery) {
  auto m = makeMonitor();
  std::vector<std::pair<Type, Type>> seen;  // (delivered, property at that time)
  auto c = m->subscribeActiveNetworkInterface([&](Type t) { seen.emplace_back(t, m->activeNetworkInterface()); });
  m->handlePathUpdate(satisfied({wwan}, {wwan}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::pair(Type::cellular, Type::none));
  c.cancel();
  m->handlePathUpdate(unsatisfied());
  EXPECT_EQ(seen.size(), 2u) << "a cancelled subscription receives nothing";
}

TEST(NetworkPathMonitor, PrimaryInterfaceChoice) {
  auto m = makeMonitor();
  EXPECT_EQ(m->getPrimaryInterface(satisfied({}, {})), Type::none);
  EXPECT_EQ(m->getPrimaryInterface(satisfied({lo, wlan, eth}, {eth})), Type::ethernet) << "first used type";
  EXPECT_EQ(m->getPrimaryInterface(satisfied({lo, wlan}, {})), Type::none) << "fallback to the first: loopback";
  EXPECT_EQ(m->getPrimaryInterface(satisfied({wlan, lo}, {})), Type::wifi);
  EXPECT_EQ(m->getPrimaryInterface(satisfied({{"x", 9, InterfaceType::other}}, {})), Type::other);
}

TEST(NetworkPathMonitor, ConnectionInfoText) {
  NetworkPathMonitor::NetworkConnectionInfo info;
  EXPECT_EQ(info.description(), "Interface: Unknown, IP: NoIP, DNS: NoDNSServer");
  info.interfaceName = "eth0";
  info.ipAddressString = "";
  info.ipAddressUInt32 = 1;
  info.dnsServerName = "198.18.0.53";
  EXPECT_EQ(info.description(), "Interface: eth0, IP: , DNS: 198.18.0.53");
}

TEST(NetworkPathMonitor, StopWithoutStartChangesNothing) {
  auto m = makeMonitor();
  Observer o(*m);
  m->stop();
  EXPECT_FALSE(m->isMonitoring());
  EXPECT_EQ(o.updates, 0);
  EXPECT_EQ(o.values.size(), 1u);
  EXPECT_EQ(m->getCurrentInterfaceInfo(), std::nullopt) << "never started";
}

TEST(NetworkPathMonitor, CancellableOutlivingTheMonitorIsHarmless) {
  NetworkPathMonitor::Cancellable c;
  {
    auto m = makeMonitor();
    c = m->subscribePathUpdated([] {});
  }
  c.cancel();
  SUCCEED();
}

namespace {
// Counts evaluations without touching the monitor's own state.
class CountingMonitor : public NetworkPathMonitor {
 public:
  CountingMonitor(Executor e, std::shared_ptr<std::atomic<int>> c) : NetworkPathMonitor(std::move(e)), count_(std::move(c)) {}
  void handlePathUpdate(const Path& p) override {
    ++*count_;
    NetworkPathMonitor::handlePathUpdate(p);
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};
}  // namespace

TEST(NetworkPathMonitor, UpdatesPostedBeforeReleaseFindNoMonitor) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
  auto count = std::make_shared<std::atomic<int>>(0);
  auto m = std::make_shared<CountingMonitor>(
      [&](std::function<void()> f) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(f));
        cv.notify_all();
      },
      count);
  m->start();  // reads this machine's path; changes nothing
  EXPECT_EQ(count->load(), 1) << "the evaluation inside start()";
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !posted.empty(); }));
  }
  m.reset();
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex);
    tasks.swap(posted);
  }
  for (auto& t : tasks) t();
  EXPECT_EQ(count->load(), 1);
}

TEST(NetworkPathMonitor, DNSIsTheFirstGlobalServer) {
  paths::ScopedTestRoot root;
  EXPECT_EQ(NetworkPathMonitor::getDNS(), std::nullopt);
  std::filesystem::create_directories(root.path() / "etc");
  std::ofstream(root.path() / "etc/resolv.conf") << "nameserver 198.18.0.53\nnameserver 198.18.0.54\n";
  EXPECT_EQ(NetworkPathMonitor::getDNS(), "198.18.0.53");
}
