// The path monitor against the kernel, in a namespace of the test's own.
#include "zavo/sysconfig/path_monitor.hpp"
#include "zavo/sysconfig/testing/netns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <mutex>

using namespace zavo::sysconfig;
using namespace zavo::sysconfig::testsupport;
using namespace std::chrono_literals;

namespace {

class Recorder {
 public:
  void operator()(const Path& p) {
    std::lock_guard lock(mutex_);
    paths_.push_back(p);
    cv_.notify_all();
  }
  // Waits (bounded) until a delivered path after index `from` satisfies pred;
  // returns its index or -1.
  template <typename Pred>
  int waitFor(std::size_t from, Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    int found = -1;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < paths_.size(); ++i)
        if (pred(paths_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }
  Path at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return paths_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Path> paths_;
};

bool satisfiedVia(const Path& p, const std::string& name) {
  return p.status == Path::Status::satisfied && !p.usedInterfaces.empty() && p.usedInterfaces[0].name == name;
}

bool hasDetail(const Path& p, const std::string& text) {
  for (const auto& d : p.details)
    if (d.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(PathMonitorNetns, DefaultRouteChangesAreDeliveredTunnelChangesAreNot) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  ScopedNetns ns;
  // The kernel here has no dummy links: a veth pair with both ends up.
  ASSERT_EQ(ns.ip("link add zvd0 type veth peer name zvp0"), 0);
  ASSERT_EQ(ns.ip("link set zvp0 up"), 0);
  ASSERT_EQ(ns.ip("link set zvd0 up"), 0);
  ASSERT_EQ(ns.ip("addr add 198.18.77.23/24 dev zvd0"), 0);
  ASSERT_EQ(ns.ip("route add default via 198.18.77.1 dev zvd0"), 0);

  Recorder rec;
  PathMonitor monitor;
  monitor.start([&](const Path& p) { rec(p); });
  ASSERT_EQ(rec.waitFor(0, [](const Path& p) { return satisfiedVia(p, "zvd0"); }), 0)
      << "the current path is delivered first";
  EXPECT_TRUE(satisfiedVia(monitor.currentPath(), "zvd0"));

  ASSERT_EQ(ns.ip("route del default"), 0);
  const int down = rec.waitFor(1, [](const Path& p) { return p.status == Path::Status::unsatisfied; });
  ASSERT_GE(down, 1);

  ASSERT_EQ(ns.ip("route add default via 198.18.77.1 dev zvd0 metric 10"), 0);
  const int up = rec.waitFor(down + 1, [](const Path& p) { return satisfiedVia(p, "zvd0"); });
  ASSERT_GT(up, down);

  // Bring a tunnel up with an address and the split default routes.
  const std::size_t before = rec.size();
  ScopedTun tun("zvtun0");
  ASSERT_EQ(ns.ip("link set zvtun0 up"), 0);
  ASSERT_EQ(ns.ip("addr add 100.64.0.2/32 dev zvtun0"), 0);
  ASSERT_EQ(ns.ip("route add 0.0.0.0/1 dev zvtun0 proto 222"), 0);
  ASSERT_EQ(ns.ip("route add 128.0.0.0/1 dev zvtun0 proto 222"), 0);
  ASSERT_EQ(ns.ip("-6 addr add 2001:db8:7::2/128 dev zvtun0"), 0);
  // A change of the physical network after it: its delivery must be the next one.
  ASSERT_EQ(ns.ip("addr add 198.18.77.24/24 dev zvd0"), 0);
  const int marker = rec.waitFor(before, [](const Path& p) { return hasDetail(p, "198.18.77.24/24"); });
  if (marker < 0) {
    for (std::size_t i = 0; i < rec.size(); ++i) {
      std::string d;
      for (const auto& x : rec.at(i).details) d += x + "; ";
      ADD_FAILURE() << i << ": " << toString(rec.at(i).status) << " " << d;
    }
  }
  ASSERT_GE(marker, 0);
  EXPECT_EQ(static_cast<std::size_t>(marker), before) << "the tunnel coming up was delivered as a path change";
  for (const auto& i : rec.at(static_cast<std::size_t>(marker)).availableInterfaces) EXPECT_NE(i.name, "zvtun0");

  monitor.cancel();
  const std::size_t afterCancel = rec.size();
  ASSERT_EQ(ns.ip("route del default"), 0);
  // Nothing may arrive after cancel(); a fresh reading still works.
  EXPECT_EQ(monitor.currentPath().status, Path::Status::unsatisfied);
  EXPECT_EQ(rec.size(), afterCancel);
}

TEST(PathMonitorNetns, CancelFromInsideTheHandler) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  ScopedNetns ns;
  PathMonitor monitor;
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  monitor.start([&](const Path&) {
    monitor.cancel();
    std::lock_guard lock(m);
    ++calls;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls == 1; }));
  lock.unlock();
  ASSERT_EQ(ns.ip("link add zvd1 type veth peer name zvp1"), 0);
  ASSERT_EQ(ns.ip("link set zvd1 up"), 0);
  monitor.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(NetlinkMonitorNetns, DeliversParsedChanges) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  ScopedNetns ns;
  ASSERT_EQ(ns.ip("link add zvd2 type veth peer name zvp2"), 0);
  std::mutex m;
  std::condition_variable cv;
  std::vector<NetlinkMessage> seen;
  NetlinkMonitor monitor;
  monitor.start([&](const std::vector<NetlinkMessage>& batch, bool) {
    std::lock_guard lock(m);
    seen.insert(seen.end(), batch.begin(), batch.end());
    cv.notify_all();
  });
  ASSERT_EQ(ns.ip("link set zvd2 up"), 0);
  ASSERT_EQ(ns.ip("addr add 198.18.78.5/24 dev zvd2"), 0);
  ASSERT_EQ(ns.ip("route add 198.18.200.0/24 via 198.18.78.1"), 0);
  auto has = [&](auto pred) { return std::any_of(seen.begin(), seen.end(), pred); };
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] {
    return has([](const NetlinkMessage& x) {
      return x.kind == NetlinkMessage::Kind::newAddress && x.address.address == std::vector<std::uint8_t>{198, 18, 78, 5};
    }) &&
           has([](const NetlinkMessage& x) {
             return x.kind == NetlinkMessage::Kind::newRoute && x.route.dstLength == 24 &&
                    x.route.destination == std::vector<std::uint8_t>{198, 18, 200, 0};
           }) &&
           has([](const NetlinkMessage& x) { return x.kind == NetlinkMessage::Kind::newLink && x.link.name == "zvd2"; });
  }));
  lock.unlock();
  monitor.cancel();
}
