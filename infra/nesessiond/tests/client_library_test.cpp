// The client library against an in-process daemon.
#include "nesessiond/daemon.hpp"

#include <zavo/netext/manager.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/xpc/testing/test_support.hpp>

using namespace zavo;
using namespace zavo::netext;
using namespace std::chrono_literals;

namespace {

struct InProcess {
  InProcess() {
    endpoint = DaemonEndpoint{root.path() / "nesessiond.sock", xpctest::InstalledPeer::testBuild()};
    setDaemonEndpoint(endpoint);
    startDaemon();
  }
  ~InProcess() { setDaemonEndpoint(DaemonEndpoint::system()); }
  void startDaemon() {
    nesessiond::DaemonOptions o;
    o.socket = endpoint.socket;
    o.clientRequirement = endpoint.requirement;
    o.watchPath = false;
    daemon = std::make_unique<nesessiond::Daemon>(o);
    daemon->start();
  }
  paths::ScopedTestRoot root;
  DaemonEndpoint endpoint;
  std::unique_ptr<nesessiond::Daemon> daemon;
};

TunnelConfiguration fullConfiguration() {
  TunnelConfiguration c;
  c.localizedDescription = "Zavo";
  c.enabled = true;
  c.onDemandEnabled = false;
  c.onDemandRules = {NEOnDemandRule{}};
  NETunnelProviderProtocol p;
  p.providerBundleIdentifier = "com.zavonetworks.mac.ZavoClient.TunnelExtension";
  p.serverAddress = "vpn.zavo.test";
  p.username = "ZavoClientVPN";
  p.excludeLocalNetworks = true;
  p.providerConfiguration = plist::Dictionary{{"initialAlwaysOn", false},
                                              {"n", -7},
                                              {"big", std::uint64_t{18446744073709551615ull}},
                                              {"r", 2.5},
                                              {"d", plist::Date::fromSecondsSince1970(1.7e9)},
                                              {"b", plist::Data{1, 2, 3}},
                                              {"nested", plist::Dictionary{{"a", plist::Array{1, "x", true}}}}};
  p.identityReference = plist::Data{7};
  c.protocolConfiguration = p;
  return c;
}

}  // namespace

TEST(ClientLibrary, SaveAndLoadKeepEveryFieldAndType) {
  InProcess env;
  NETunnelProviderManager m(fullConfiguration());
  ASSERT_FALSE(m.saveToPreferences());
  EXPECT_TRUE(isUUID(m.identifier()));
  auto all = NETunnelProviderManager::loadAllFromPreferences();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value->size(), 1u);
  EXPECT_EQ(all.value->at(0)->configuration(), m.configuration());

  // A second enabled configuration leaves the first disabled.
  NETunnelProviderManager second(fullConfiguration());
  ASSERT_FALSE(second.saveToPreferences());
  ASSERT_FALSE(m.loadFromPreferences());
  EXPECT_FALSE(m.isEnabled());
  EXPECT_TRUE(second.isEnabled());

  // Bad input: code 1, nothing written.
  NETunnelProviderManager noProtocol;
  auto err = noProtocol.saveToPreferences();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->domain, kNEVPNErrorDomain);
  EXPECT_EQ(err->code, 1);
  EXPECT_EQ(NETunnelProviderManager::loadAllFromPreferences().value->size(), 2u);

  // The DNS-proxy configuration keeps its provider configuration too.
  auto& dns = NEDNSProxyManager::shared();
  dns.configuration() = DNSProxyConfiguration{true, "relay", "com.zavonetworks.mac.ZavoClient.DnsRelayExtension",
                                              plist::Dictionary{{"port", 53}, {"ratio", 0.5}}};
  ASSERT_FALSE(dns.saveToPreferences());
  const auto saved = dns.configuration();
  dns.configuration() = {};
  ASSERT_FALSE(dns.loadFromPreferences());
  EXPECT_EQ(dns.configuration(), saved);
}

TEST(ClientLibrary, EachStatusChangeIsPublishedOnceAndSurvivesADaemonRestart) {
  InProcess env;
  NETunnelProviderManager m(fullConfiguration());
  ASSERT_FALSE(m.saveToPreferences());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NEVPNStatus> seen;
  auto sub = m.connection().statusPublisher().sink([&](NEVPNStatus s) {
    std::lock_guard lk(mu);
    seen.push_back(s);
    cv.notify_all();
  });
  auto waitSeen = [&](std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return seen.size() >= n; });
  };
  ASSERT_TRUE(waitSeen(2));  // the initial value, then the daemon's answer
  m.setEnabled(false);
  ASSERT_FALSE(m.saveToPreferences());
  m.setEnabled(true);
  ASSERT_FALSE(m.saveToPreferences());
  ASSERT_TRUE(waitSeen(4));

  // The daemon goes away and comes back; the publisher follows the new one.
  env.daemon->shutdown();
  env.daemon.reset();
  env.startDaemon();
  m.setEnabled(false);
  ASSERT_FALSE(m.saveToPreferences());
  ASSERT_TRUE(waitSeen(5));
  {
    std::lock_guard lk(mu);
    const std::vector<NEVPNStatus> want{NEVPNStatus::invalid, NEVPNStatus::disconnected, NEVPNStatus::invalid,
                                        NEVPNStatus::disconnected, NEVPNStatus::invalid};
    EXPECT_EQ(seen, want);
  }
  EXPECT_EQ(m.connection().status(), NEVPNStatus::invalid);
  sub.cancel();
}
