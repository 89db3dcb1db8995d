// The network utilities against the kernel, in namespaces the tests create.
#include "ZavoNetworkUtils/IPAddressUtils.hpp"
#include "ZavoNetworkUtils/LocalNetworkRangeDetector.hpp"
#include "ZavoNetworkUtils/NetworkPathMonitor.hpp"
#include "ZavoNetworkUtils/NetworkServicesDiscovery.hpp"

#include <zavo/paths/test_root.hpp>
#include <zavo/sysconfig/testing/netns.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace zavo;
using namespace std::chrono_literals;
using sysconfig::testsupport::ScopedNetns;
using sysconfig::testsupport::ScopedTun;
using Type = NetworkPathMonitor::NetworkInterfaceType;

namespace {

#define REQUIRE_ROOT() \
  if (!sysconfig::testsupport::isRoot()) GTEST_SKIP() << "needs root for network namespaces"

// A serial queue on its own thread, standing in for the main queue.
class SerialQueue {
 public:
  SerialQueue() : thread_([this] { run(); }) {}
  ~SerialQueue() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  NetworkPathMonitor::Executor executor() {
    return [this](std::function<void()> f) { post(std::move(f)); };
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto f = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

// What the subscribers of a monitor saw, with bounded waits.
class Seen {
 public:
  void value(Type t) {
    std::lock_guard lock(mutex_);
    values_.push_back(t);
    cv_.notify_all();
  }
  void update() {
    std::lock_guard lock(mutex_);
    ++updates_;
    cv_.notify_all();
  }
  bool waitValues(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return values_.size() >= count; });
  }
  bool waitUpdates(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return updates_ >= count; });
  }
  std::vector<Type> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  int updates() {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Type> values_;
  int updates_ = 0;
};

void writeResolvConf(const paths::ScopedTestRoot& root, const std::string& text) {
  std::filesystem::create_directories(root.path() / "etc");
  std::ofstream(root.path() / "etc/resolv.conf") << text;
}

// A veth pair inside the namespace, both ends up, no automatic link-local.
void addVeth(const ScopedNetns& ns, const std::string& name, const std::string& peer) {
  ASSERT_EQ(ns.ip("link add " + name + " type veth peer name " + peer), 0);
  for (const auto& n : {name, peer}) {
    ASSERT_EQ(ns.ip("link set " + n + " addrgenmode none"), 0);
    ASSERT_EQ(ns.ip("link set " + n + " up"), 0);
  }
}

std::vector<std::string> rangeTexts(const std::vector<LocalNetworkRange>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges)
    out.push_back(r.interfaceName() + " " + std::string(toString(r.addressFamily())) + " " + r.networkAddress() +
                  "/" + std::to_string(r.prefixLength()));
  return out;
}

}  // namespace

TEST(NetworkUtilsNetns, InterfaceAddressesOfALiveNamespace) {
  REQUIRE_ROOT();
  ScopedNetns ns;
  ASSERT_EQ(ns.ip("link set lo up"), 0);
  addVeth(ns, "zva", "zvp");
  ASSERT_EQ(ns.ip("addr add 198.18.77.23/24 dev zva"), 0);
  ASSERT_EQ(ns.ip("-6 addr add 2001:db8:77::23/64 dev zva nodad"), 0);

  EXPECT_EQ(IPAddressUtils::localIP("lo", AF_INET), "127.0.0.1") << "loopback is not excluded here";
  EXPECT_EQ(IPAddressUtils::interfaceName("127.0.0.1"), std::nullopt) << "but is here";
  EXPECT_EQ(IPAddressUtils::interfaceName("198.18.77.23"), "zva");
  EXPECT_EQ(IPAddressUtils::interfaceName("2001:db8:77::23"), "zva");
  EXPECT_EQ(IPAddressUtils::localAddressForInterface("zva", AddressKind::ipv4), "198.18.77.23");
  EXPECT_EQ(IPAddressUtils::localAddressForInterface("zva", AddressKind::ipv6), "2001:db8:77::23");
  EXPECT_EQ(IPAddressUtils::localAddressForInterface("zvp", AddressKind::ipv4), std::nullopt);
  EXPECT_EQ(IPAddressUtils::localAddressForDestination("198.18.77.1"), "198.18.77.23");
  EXPECT_EQ(IPAddressUtils::localAddressForDestination("2001:db8:77::1"), "2001:db8:77::23");
  EXPECT_EQ(IPAddressUtils::localAddressForDestination("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(IPAddressUtils::localAddressForDestination("203.0.113.9"), std::nullopt) << "no route";

  ASSERT_EQ(ns.ip("link set zva down"), 0);
  EXPECT_EQ(IPAddressUtils::localIP("zva", AF_INET), std::nullopt) << "must be up and running";
}

TEST(NetworkUtilsNetns, LocalRangesLeaveOutTheTunnel) {
  REQUIRE_ROOT();
  ScopedNetns ns;
  addVeth(ns, "zva", "zvp");
  ASSERT_EQ(ns.ip("addr add 198.18.77.23/24 dev zva"), 0);
  ASSERT_EQ(ns.ip("addr add 198.18.77.99/24 dev zva"), 0);
  ASSERT_EQ(ns.ip("-6 addr add 2001:db8:77::23/64 dev zva nodad"), 0);
  ASSERT_EQ(ns.ip("-6 addr add fe80::23/64 dev zva nodad"), 0);
  ScopedTun tun("zvtun0");
  ASSERT_EQ(ns.ip("link set zvtun0 up"), 0);
  ASSERT_EQ(ns.ip("addr add 100.64.0.2/10 dev zvtun0"), 0);
  ASSERT_EQ(ns.ip("-6 addr add 2001:db8:64::2/64 dev zvtun0 nodad"), 0);

  EXPECT_EQ(rangeTexts(LocalNetworkRangeDetector::detect()),
            (std::vector<std::string>{"zva ipv4 198.18.77.0/24", "zva ipv6 2001:db8:77::/64", "zva ipv6 fe80::/64"}));
}

TEST(NetworkUtilsNetns, PathMonitorFollowsTheDefaultRouteNotTheTunnel) {
  REQUIRE_ROOT();
  paths::ScopedTestRoot root;
  writeResolvConf(root, "nameserver 198.18.0.53\nnameserver 198.18.0.54\n");
  ScopedNetns ns;
  addVeth(ns, "zva", "zvp");
  ASSERT_EQ(ns.ip("addr add 198.18.77.23/24 dev zva"), 0);
  ASSERT_EQ(ns.ip("route add default via 198.18.77.1 dev zva"), 0);

  SerialQueue mainQueue;
  Seen seen;
  auto monitor = std::make_shared<NetworkPathMonitor>(mainQueue.executor());
  // Subscriptions live on the main queue's side; delivered values are recorded.
  auto a = monitor->subscribeActiveNetworkInterface([&](Type t) { seen.value(t); });
  auto b = monitor->subscribePathUpdated([&] { seen.update(); });

  monitor->start();
  EXPECT_EQ(seen.updates(), 1) << "start() evaluates the current path before it returns";
  EXPECT_EQ(monitor->activeNetworkInterface(), Type::ethernet);
  EXPECT_EQ(seen.values(), (std::vector<Type>{Type::none, Type::ethernet}));
  // The platform monitor then delivers its first path through the main queue.
  ASSERT_TRUE(seen.waitUpdates(2));

  const auto info = monitor->getCurrentInterfaceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->interfaceName, "zva");
  EXPECT_EQ(info->ipAddressString, "198.18.77.23");
  EXPECT_EQ(info->ipAddressUInt32, inet_addr("198.18.77.23"));
  EXPECT_EQ(info->dnsServerName, "198.18.0.53");

  ASSERT_EQ(ns.ip("route del default"), 0);
  ASSERT_TRUE(seen.waitValues(3));
  EXPECT_EQ(seen.values().back(), Type::none);
  EXPECT_EQ(monitor->getCurrentInterfaceInfo(), std::nullopt) << "no satisfied path";

  ASSERT_EQ(ns.ip("route add default via 198.18.77.1 dev zva"), 0);
  ASSERT_TRUE(seen.waitValues(4));
  EXPECT_EQ(seen.values().back(), Type::ethernet);
  ASSERT_TRUE(seen.waitUpdates(4));

  // The tunnel comes up with addresses and split routes: no path update.
  // A later change of the physical network must be the very next update.
  const int before = seen.updates();
  ScopedTun tun("zvtun0");
  ASSERT_EQ(ns.ip("link set zvtun0 up"), 0);
  ASSERT_EQ(ns.ip("addr add 100.64.0.2/32 dev zvtun0"), 0);
  ASSERT_EQ(ns.ip("route add 0.0.0.0/1 dev zvtun0"), 0);
  ASSERT_EQ(ns.ip("route add 128.0.0.0/1 dev zvtun0"), 0);
  ASSERT_EQ(ns.ip("route add 198.18.200.1/32 via 198.18.77.1 dev zva"), 0) << "an excluded route via the gateway";
  ASSERT_EQ(ns.ip("addr add 198.18.77.24/24 dev zva"), 0);
  ASSERT_TRUE(seen.waitUpdates(before + 1));
  mainQueue.post([] {});  // anything already posted runs before the check below
  EXPECT_EQ(seen.updates(), before + 1);
  EXPECT_EQ(seen.values().size(), 4u) << "same interface type: nothing assigned";

  monitor->stop();
  EXPECT_FALSE(monitor->isMonitoring());
  EXPECT_EQ(monitor->activeNetworkInterface(), Type::ethernet) << "stop keeps the last value";
  EXPECT_EQ(monitor->getCurrentInterfaceInfo(), std::nullopt);
}

TEST(NetworkUtilsNetns, ServicesInMetricOrderWithResolvConfServers) {
  REQUIRE_ROOT();
  paths::ScopedTestRoot root;
  writeResolvConf(root, "search corp.example\nnameserver 198.18.0.53\nnameserver 198.18.0.54\n");
  ScopedNetns ns;
  addVeth(ns, "zva", "zvpa");
  addVeth(ns, "zvb", "zvpb");
  ASSERT_EQ(ns.ip("addr add 198.18.10.2/24 dev zva"), 0);
  ASSERT_EQ(ns.ip("addr add 198.18.20.2/24 dev zvb"), 0);
  ASSERT_EQ(ns.ip("route add default via 198.18.10.1 dev zva metric 200"), 0);
  ASSERT_EQ(ns.ip("route add default via 198.18.20.1 dev zvb metric 100"), 0);
  ScopedTun tun("zvtun0");
  ASSERT_EQ(ns.ip("link set zvtun0 up"), 0);
  ASSERT_EQ(ns.ip("addr add 100.64.0.2/32 dev zvtun0"), 0);

  const auto services = NetworkServicesDiscovery::orderedNetworkServices(true, false);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].bsdName, "zvb");
  EXPECT_EQ(services[0].description(), "zvb (zvb, ethernet) \u2192 198.18.0.53, 198.18.0.54");
  EXPECT_EQ(services[1].bsdName, "zva");
  EXPECT_EQ(NetworkServicesDiscovery::orderedDNSList(std::nullopt),
            (std::vector<std::string>{"198.18.0.53", "198.18.0.54"}));
  EXPECT_EQ(NetworkServicesDiscovery::orderedPhysicalInterfaceNames(), (std::vector<std::string>{"zvb", "zva"}));
  EXPECT_EQ(NetworkServicesDiscovery::primaryActiveInterface(true), "zvb");
  EXPECT_EQ(NetworkServicesDiscovery::primaryActiveInterface(false), std::nullopt);
  EXPECT_FALSE(NetworkServicesDiscovery::activePhysicalUnderlayIsWiFi());
  EXPECT_EQ(NetworkServicesDiscovery::getFirstActivePhysicalInterfaceDNSandAdapterIP(),
            (std::pair<std::string, std::string>{"198.18.0.53", "198.18.20.2"}));

  // The best link loses its IPv4 but keeps IPv6 with the best default route,
  // and no IPv4 default route is left to promote another service: it stays
  // first, and the adapter address is not taken from the next one.
  ASSERT_EQ(ns.ip("addr flush dev zvb"), 0);
  ASSERT_EQ(ns.ip("route del default dev zva"), 0);
  ASSERT_EQ(ns.ip("-6 addr add 2001:db8:20::2/64 dev zvb nodad"), 0);
  ASSERT_EQ(ns.ip("-6 route add default via 2001:db8:20::1 dev zvb metric 50"), 0);
  const auto again = NetworkServicesDiscovery::orderedNetworkServices(true, false);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].bsdName, "zvb");
  EXPECT_EQ(again[1].bsdName, "zva");
  EXPECT_EQ(IPAddressUtils::localIP("zva", AF_INET), "198.18.10.2");
  EXPECT_EQ(NetworkServicesDiscovery::primaryActiveInterface(false), "zvb");
  EXPECT_EQ(NetworkServicesDiscovery::getFirstActivePhysicalInterfaceDNSandAdapterIP(), std::nullopt);
}

TEST(NetworkUtilsNetns, SecondStartReplacesTheEarlierMonitor) {
  REQUIRE_ROOT();
  paths::ScopedTestRoot root;
  ScopedNetns ns;
  addVeth(ns, "zva", "zvp");
  ASSERT_EQ(ns.ip("addr add 198.18.77.23/24 dev zva"), 0);
  ASSERT_EQ(ns.ip("route add default via 198.18.77.1 dev zva"), 0);

  SerialQueue mainQueue;
  Seen seen;
  auto monitor = std::make_shared<NetworkPathMonitor>(mainQueue.executor());
  auto b = monitor->subscribePathUpdated([&] { seen.update(); });
  monitor->start();
  ASSERT_TRUE(seen.waitUpdates(2));
  monitor->start();  // evaluates once more, and its new platform monitor delivers once
  ASSERT_TRUE(seen.waitUpdates(4));

  ASSERT_EQ(ns.ip("route del default"), 0);
  ASSERT_TRUE(seen.waitUpdates(5));
  ASSERT_EQ(ns.ip("route add default via 198.18.77.1 dev zva"), 0);
  ASSERT_TRUE(seen.waitUpdates(6));
  mainQueue.post([] {});
  EXPECT_EQ(seen.updates(), 6) << "the replaced monitor must deliver nothing";
  monitor.reset();  // releasing it stops it
}
