// The settings applier against the kernel, in a namespace of the test's own:
// a veth as the physical network (default via 198.18.70.1), a second veth to
// move the default route to, and the tunnel's own TUN device.
#include "zavo/netext/netext_recovery.hpp"
#include "zavo/netext/route_applier.hpp"
#include "zavo/netext/settings_applier.hpp"
#include "zavo/netext/tun_device.hpp"
#include "zavo/paths/test_root.hpp"
#include "zavo/sysconfig/netlink.hpp"
#include "zavo/sysconfig/testing/netns.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace zavo::netext;
using namespace zavo::sysconfig::testsupport;
using namespace std::chrono_literals;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

NEPacketTunnelNetworkSettings fullTunnel() {
  NEPacketTunnelNetworkSettings s("198.18.200.1");
  s.ipv4Settings.emplace(std::vector<std::string>{"100.64.0.7"}, std::vector<std::string>{"255.255.255.255"});
  s.ipv4Settings->includedRoutes = {NEIPv4Route::defaultRoute()};
  s.ipv4Settings->excludedRoutes = {NEIPv4Route("198.18.150.0", "255.255.255.0")};
  s.ipv6Settings.emplace(std::vector<std::string>{"2001:0db8:85a3:0000:0000:8a2e:0370:7334"}, std::vector<int>{64});
  s.ipv6Settings->includedRoutes = {NEIPv6Route("::", 1), NEIPv6Route("8000::", 1)};
  s.tunnelOverheadBytes = 141;
  return s;
}

NEPacketTunnelNetworkSettings splitTunnel() {
  NEPacketTunnelNetworkSettings s("198.18.200.1");
  s.ipv4Settings.emplace(std::vector<std::string>{"100.64.0.9"}, std::vector<std::string>{"255.255.255.255"});
  s.ipv4Settings->includedRoutes = {NEIPv4Route("198.18.160.0", "255.255.255.0"),
                                    NEIPv4Route("198.18.0.53", "255.255.255.255")};
  s.ipv4Settings->excludedRoutes = {NEIPv4Route("198.18.160.128", "255.255.255.128")};
  s.mtu = 1400;
  return s;
}

class ApplierNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<ScopedNetns>();
    // No link-local addresses on the veths: their duplicate detection would
    // change the tables while a test compares them.
    for (const char* cmd : {"link add zvs0 type veth peer name zvsp0", "link add zvs1 type veth peer name zvsp1",
                            "link set zvs0 addrgenmode none", "link set zvsp0 addrgenmode none",
                            "link set zvs1 addrgenmode none", "link set zvsp1 addrgenmode none",
                            "link set zvsp0 up", "link set zvs0 up", "addr add 198.18.70.2/24 dev zvs0",
                            "route add default via 198.18.70.1 dev zvs0", "link set zvsp1 up", "link set zvs1 up",
                            "addr add 198.18.71.2/24 dev zvs1"})
      ASSERT_EQ(ns_->ip(cmd), 0) << cmd;
    tun_ = std::make_unique<TunDevice>();
  }
  void TearDown() override {
    tun_.reset();
    ns_.reset();
  }
  std::string ours(const std::string& family = "-4") {
    return run("ip -n " + ns_->name() + " " + family + " route show proto 90");
  }
  // Everything a failed batch must leave as it was.
  std::string snapshot() {
    return run("ip -n " + ns_->name() + " route show table all; ip -n " + ns_->name() +
               " -6 route show table all; ip -n " + ns_->name() + " addr; ip -n " + ns_->name() + " link");
  }
  SettingsApplier::Options options(RouteApplier::Options routes = {}) {
    SettingsApplier::Options o;
    o.tunIndex = tun_->index();
    o.proxyFile = root_.path() / "run/zavo/tunnel-proxy.json";
    o.routes = routes;
    return o;
  }
  zavo::paths::ScopedTestRoot root_;
  std::unique_ptr<ScopedNetns> ns_;
  std::unique_ptr<TunDevice> tun_;
};

}  // namespace

TEST_F(ApplierNetns, TunDeviceIsFreshNotPersistentAndAboveStdio) {
  EXPECT_EQ(tun_->name(), "zavo0");
  EXPECT_GT(tun_->fd(), 2);
  EXPECT_TRUE(::fcntl(tun_->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_GT(tun_->index(), 0);
  tun_->close();
  EXPECT_FALSE(has(run("ip -n " + ns_->name() + " link"), "zavo0"));  // gone with its descriptor
}

TEST_F(ApplierNetns, FullTunnelThenSplitThenReset) {
  std::vector<std::string> records;
  auto o = options();
  o.onApplied = [&](const std::string& r) { records.push_back(r); };
  SettingsApplier applier(o);
  ASSERT_EQ(applier.setTunnelNetworkSettings(fullTunnel()), 0);
  const std::string v4 = ours();
  EXPECT_TRUE(has(v4, "0.0.0.0/1 dev zavo0")) << v4;
  EXPECT_TRUE(has(v4, "128.0.0.0/1 dev zavo0")) << v4;
  EXPECT_TRUE(has(v4, "198.18.150.0/24 via 198.18.70.1 dev zvs0")) << v4;
  EXPECT_TRUE(has(v4, "198.18.200.1 via 198.18.70.1 dev zvs0")) << v4;
  const std::string v6 = ours("-6");
  EXPECT_TRUE(has(v6, "::/1 dev zavo0")) << v6;
  EXPECT_TRUE(has(v6, "8000::/1 dev zavo0")) << v6;
  const std::string link = run("ip -n " + ns_->name() + " addr show dev zavo0");
  EXPECT_TRUE(has(link, "mtu 1359")) << link;
  EXPECT_TRUE(has(link, "inet 100.64.0.7/32")) << link;
  EXPECT_TRUE(has(link, "inet6 2001:db8:85a3::8a2e:370:7334/64")) << link;
  // The system's own default route is untouched.
  EXPECT_TRUE(has(run("ip -n " + ns_->name() + " route show default"), "via 198.18.70.1 dev zvs0"));

  ASSERT_EQ(applier.setTunnelNetworkSettings(splitTunnel()), 0);
  const std::string split = ours();
  EXPECT_FALSE(has(split, "0.0.0.0/1")) << split;
  EXPECT_TRUE(has(split, "198.18.160.0/24 dev zavo0")) << split;
  EXPECT_TRUE(has(split, "198.18.160.128/25 via 198.18.70.1 dev zvs0")) << split;
  EXPECT_EQ(ours("-6"), "");
  EXPECT_TRUE(has(run("ip -n " + ns_->name() + " addr show dev zavo0"), "mtu 1400"));
  EXPECT_FALSE(has(run("ip -n " + ns_->name() + " addr show dev zavo0"), "100.64.0.7"));

  ASSERT_EQ(applier.setTunnelNetworkSettings(std::nullopt), 0);
  EXPECT_EQ(ours(), "");
  const std::string after = run("ip -n " + ns_->name() + " addr show dev zavo0");
  EXPECT_FALSE(has(after, "inet ")) << after;
  EXPECT_TRUE(has(after, "mtu 1500")) << after;  // the device stays, with its own MTU
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2], "reset");
}

TEST_F(ApplierNetns, UnchangedSendsNothingAndDifferenceOnlyWhatChanged) {
  SettingsApplier applier(options());
  ASSERT_EQ(applier.setTunnelNetworkSettings(fullTunnel()), 0);
  const auto sent = applier.netlinkMessagesSent();

  // Watch the kernel: nothing between the identical apply and a marker.
  std::mutex m;
  std::condition_variable cv;
  std::vector<zavo::sysconfig::NetlinkMessage> seen;
  bool marker = false;
  zavo::sysconfig::NetlinkMonitor monitor;
  monitor.start([&](const std::vector<zavo::sysconfig::NetlinkMessage>& msgs, bool) {
    std::lock_guard lock(m);
    using Kind = zavo::sysconfig::NetlinkMessage::Kind;
    for (const auto& msg : msgs) {
      const bool route = msg.kind == Kind::newRoute || msg.kind == Kind::delRoute;
      const bool address = msg.kind == Kind::newAddress || msg.kind == Kind::delAddress;
      if (route && msg.route.protocol == 91) {
        marker = true;
      } else if ((route && msg.route.protocol == kRouteProtocol) ||
                 (address && msg.address.scope == 0 && msg.address.family == AF_INET) ||
                 msg.kind == Kind::delAddress) {
        // What an apply would change. Left out: link-local addresses, and
        // new-address notices for IPv6, which the kernel repeats on its own
        // a moment after the link came up.
        seen.push_back(msg);
      }
    }
    cv.notify_all();
  });
  ASSERT_EQ(applier.setTunnelNetworkSettings(fullTunnel()), 0);
  ASSERT_EQ(ns_->ip("route add 198.18.99.0/24 dev zvs0 proto 91"), 0);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return marker; }));
    for (const auto& msg : seen)
      ADD_FAILURE() << "notification after an identical apply: kind " << static_cast<int>(msg.kind) << " route "
                    << zavo::sysconfig::addressText(msg.route.destination) << "/" << int(msg.route.dstLength)
                    << " address " << zavo::sysconfig::addressText(msg.address.address) << " flags "
                    << msg.address.flags;
  }
  monitor.cancel();
  EXPECT_EQ(applier.netlinkMessagesSent(), sent);

  // One more excluded route: exactly one message.
  auto more = fullTunnel();
  more.ipv4Settings->excludedRoutes.push_back(NEIPv4Route("198.18.151.0", "255.255.255.0"));
  ASSERT_EQ(applier.setTunnelNetworkSettings(more), 0);
  EXPECT_EQ(applier.netlinkMessagesSent(), sent + 1);
  EXPECT_TRUE(has(ours(), "198.18.151.0/24 via 198.18.70.1 dev zvs0"));
}

TEST_F(ApplierNetns, RefusalAtAnyMessageLeavesTheTablesAsTheyWere) {
  // How many messages the first apply and the change take.
  std::size_t first = 0, change = 0;
  {
    SettingsApplier probe(options());
    ASSERT_EQ(probe.setTunnelNetworkSettings(splitTunnel()), 0);
    first = probe.netlinkMessagesSent();
    ASSERT_EQ(probe.setTunnelNetworkSettings(fullTunnel()), 0);
    change = probe.netlinkMessagesSent() - first;
    ASSERT_EQ(probe.setTunnelNetworkSettings(std::nullopt), 0);
  }
  ASSERT_GT(change, 5u);
  for (std::size_t n = 1; n <= change; ++n) {
    RouteApplier::Options refuse;
    refuse.refuseMessageNumber = first + n;
    SettingsApplier applier(options(refuse));
    ASSERT_EQ(applier.setTunnelNetworkSettings(splitTunnel()), 0);
    const std::string before = snapshot();
    std::string detail;
    const int e = applier.setTunnelNetworkSettings(fullTunnel(), &detail);
    EXPECT_TRUE(e == ENODEV || e == EINVAL) << "message " << n << ": " << e;
    EXPECT_TRUE(has(detail, "refused: ")) << detail;
    EXPECT_EQ(snapshot(), before) << "message " << n;
    EXPECT_EQ(applier.current(), std::optional(splitTunnel()));
    // The same request again goes through whole (the hook fired once).
    ASSERT_EQ(applier.setTunnelNetworkSettings(fullTunnel()), 0) << "message " << n;
    EXPECT_TRUE(has(ours(), "0.0.0.0/1 dev zavo0"));
    ASSERT_EQ(applier.setTunnelNetworkSettings(std::nullopt), 0);
  }
  // Refusing the very first message of a fresh tunnel leaves nothing behind.
  RouteApplier::Options refuse;
  refuse.refuseMessageNumber = 1;
  SettingsApplier applier(options(refuse));
  const std::string before = snapshot();
  EXPECT_EQ(applier.setTunnelNetworkSettings(fullTunnel()), ENODEV);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(applier.current(), std::nullopt);
}

TEST_F(ApplierNetns, BadSettingsAreRefusedBeforeTheKernelSeesThem) {
  SettingsApplier applier(options());
  auto bad = fullTunnel();
  bad.ipv4Settings->excludedRoutes.push_back(NEIPv4Route("198.18.9.0", "255.0.255.0"));
  std::string detail;
  EXPECT_EQ(applier.setTunnelNetworkSettings(bad, &detail), EINVAL);
  EXPECT_TRUE(has(detail, "198.18.9.0/255.0.255.0")) << detail;
  EXPECT_EQ(applier.netlinkMessagesSent(), 0u);
}

TEST_F(ApplierNetns, ExcludedRoutesFollowTheDefaultRoute) {
  SettingsApplier applier(options());
  ASSERT_EQ(applier.setTunnelNetworkSettings(fullTunnel()), 0);
  ASSERT_TRUE(has(ours(), "198.18.150.0/24 via 198.18.70.1 dev zvs0"));

  // Watch our routes change as the path monitor moves them.
  std::mutex m;
  std::condition_variable cv;
  int events = 0;
  zavo::sysconfig::NetlinkMonitor monitor;
  monitor.start([&](const std::vector<zavo::sysconfig::NetlinkMessage>&, bool) {
    std::lock_guard lock(m);
    ++events;
    cv.notify_all();
  });
  auto waitUntil = [&](const std::function<bool()>& done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] {
      lock.unlock();
      const bool d = done();
      lock.lock();
      return d;
    });
  };
  applier.startFollowingPath();
  ASSERT_EQ(ns_->ip("route del default via 198.18.70.1 dev zvs0"), 0);
  // No physical path: the excluded and remote routes wait.
  EXPECT_TRUE(waitUntil([&] { return !has(ours(), "198.18.150.0/24"); })) << ours();
  EXPECT_TRUE(has(ours(), "0.0.0.0/1 dev zavo0"));
  ASSERT_EQ(ns_->ip("route add default via 198.18.71.1 dev zvs1"), 0);
  EXPECT_TRUE(waitUntil([&] {
    const auto o = ours();
    return has(o, "198.18.150.0/24 via 198.18.71.1 dev zvs1") && has(o, "198.18.200.1 via 198.18.71.1 dev zvs1");
  })) << ours();
  EXPECT_FALSE(has(ours(), "zvs0"));
  monitor.cancel();
}

TEST_F(ApplierNetns, RecoveryRemovesEveryRouteOfOurProtocol) {
  {
    SettingsApplier applier(options());
    ASSERT_EQ(applier.setTunnelNetworkSettings(fullTunnel()), 0);
    // Gone without a reset, as a killed process would.
  }
  ASSERT_NE(ours(), "");
  ASSERT_NE(ours("-6"), "");
  ASSERT_EQ(ns_->ip("route add 198.18.98.0/24 via 198.18.70.1 dev zvs0"), 0);  // not ours
  RecoveryOptions o;
  o.resolvConf = root_.path() / "etc/resolv.conf";
  o.dnsStateDir = root_.path() / "var/lib/zavo/dns";
  o.proxyFile = root_.path() / "run/zavo/tunnel-proxy.json";
  const auto report = recoverTunnelNetworkSettings(o);
  EXPECT_TRUE(report.ok());
  EXPECT_GE(report.routesRemoved, 6);
  EXPECT_EQ(ours(), "");
  EXPECT_EQ(ours("-6"), "");
  EXPECT_TRUE(has(run("ip -n " + ns_->name() + " route"), "198.18.98.0/24 via 198.18.70.1"));
}

namespace {

// A DNS backend that refuses from the n-th call on, counting calls.
class RefusingDns : public DnsBackend {
 public:
  explicit RefusingDns(int refuseFrom) : refuseFrom_(refuseFrom) {}
  std::string name() const override { return "refusing"; }
  int apply(DnsClaim, const NEDNSSettings& s, int, std::string* detail) override {
    if (++calls >= refuseFrom_) {
      if (detail) *detail = "refused by test";
      return EIO;
    }
    inForce = s;
    return 0;
  }
  int release(DnsClaim, int, std::string*) override {
    ++calls;
    inForce.reset();
    return 0;
  }
  int calls = 0;
  std::optional<NEDNSSettings> inForce;

 private:
  int refuseFrom_;
};

}  // namespace

TEST_F(ApplierNetns, DnsAndProxyGoWithTheRoutesAndARefusalUndoesThem) {
  auto o = options();
  const auto resolv = root_.path() / "etc/resolv.conf";
  std::filesystem::create_directories(resolv.parent_path());
  { std::ofstream(resolv) << "nameserver 198.18.70.1\n"; }
  o.dns = std::make_shared<ResolvConfBackend>(resolv, root_.path() / "var/lib/zavo/dns");
  SettingsApplier applier(o);
  auto s = fullTunnel();
  NEDNSSettings dns({"198.18.0.53"});
  s.dnsSettings = dns;
  NEProxySettings proxy;
  proxy.autoProxyConfigurationEnabled = true;
  proxy.proxyAutoConfigurationURL = "http://198.18.0.80/proxy.pac";
  s.proxySettings = proxy;
  ASSERT_EQ(applier.setTunnelNetworkSettings(s), 0);
  std::stringstream text;
  text << std::ifstream(resolv).rdbuf();
  EXPECT_TRUE(has(text.str(), "nameserver 198.18.0.53")) << text.str();
  EXPECT_TRUE(std::filesystem::exists(o.proxyFile));
  ASSERT_EQ(applier.setTunnelNetworkSettings(std::nullopt), 0);
  text.str("");
  text << std::ifstream(resolv).rdbuf();
  EXPECT_EQ(text.str(), "nameserver 198.18.70.1\n");
  EXPECT_FALSE(std::filesystem::exists(o.proxyFile));

  // The DNS step refuses the second settings: routes and DNS stay as they were.
  auto refusing = std::make_shared<RefusingDns>(2);
  auto o2 = options();
  o2.dns = refusing;
  SettingsApplier second(o2);
  ASSERT_EQ(second.setTunnelNetworkSettings(s), 0);
  const std::string before = snapshot();
  auto changed = splitTunnel();
  changed.dnsSettings = NEDNSSettings({"198.18.0.54"});
  std::string detail;
  EXPECT_EQ(second.setTunnelNetworkSettings(changed, &detail), EIO);
  EXPECT_EQ(detail, "refused by test");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(second.current(), std::optional(s));
  EXPECT_TRUE(has(ours(), "0.0.0.0/1 dev zavo0"));
}
