// System extensions and the DNS proxy through the installed programs.
#include "installation.hpp"

#include <csignal>

using namespace nstest;

TEST(Extensions, ActivationVersionsReplacementAndDeactivation) {
  Installation inst;
  auto daemon = inst.startDaemon();
  EXPECT_EQ(inst.ok({"install-extension"}), std::string("activated ") + kTunnelId + "\n");
  // The same version again: the replacement is cancelled and that counts as success.
  auto again = inst.tool({"install-extension"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("already at version 1.0; skipping replacement"), std::string::npos) << again.out;
  EXPECT_NE(inst.ok({"extensions"}).find(std::string(kTunnelId) + " zavo-fake-provider activated version=1.0"), std::string::npos);
  // A new version asks the replacement question; the tool replaces.
  inst.setExtensionVersion("2.0");
  const auto replaced = inst.ok({"install-extension"});
  EXPECT_NE(replaced.find("replacing version 1.0 with 2.0"), std::string::npos) << replaced;
  EXPECT_NE(inst.ok({"extensions"}).find("activated version=2.0"), std::string::npos);
  // Unknown identifiers are not found.
  auto unknown = inst.tool({"install-extension", "com.example.nothing"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("OSSystemExtensionErrorDomain/4"), std::string::npos) << unknown.err;

  // Deactivating the extension of a running session stops it with reason 5.
  inst.ok({"save"});
  inst.ok({"start", "--wait", "connected"});
  EXPECT_EQ(inst.ok({"uninstall-extension"}), std::string("deactivated ") + kTunnelId + "\n");
  EXPECT_TRUE(eventually([&] { return inst.ok({"status"}) == "disconnected 1\n"; }));
  EXPECT_EQ(countOf(inst.providerLog(), "stopTunnel reason 5"), 1u) << inst.providerLog();
  auto start = inst.tool({"start"});
  EXPECT_EQ(start.code, 1);
  EXPECT_NE(start.err.find("NEVPNErrorDomain/1"), std::string::npos);
  auto twice = inst.tool({"uninstall-extension"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.err.find("OSSystemExtensionErrorDomain/4"), std::string::npos);
}

TEST(Extensions, TheDnsProxyRunsWhileEnabledAndActivated) {
  Installation inst;
  auto daemon = inst.startDaemon();
  const auto cfg = inst.plistFile("dns.json", R"({"listen":"127.0.0.53","servers":["198.18.0.53"]})").string();
  inst.ok({"dns-proxy", "save", "--provider-config", cfg, "--enabled"});
  // Not activated yet: nothing runs.
  EXPECT_EQ(inst.ok({"dns-proxy", "status"}), std::string("enabled stopped provider=") + kDnsId + "\n");
  inst.ok({"install-extension", kDnsId});
  ASSERT_TRUE(eventually([&] { return countOf(inst.providerLog(), "startProxy providerConfiguration") == 1; })) << inst.daemonLog();
  EXPECT_NE(inst.providerLog().find(R"(startProxy providerConfiguration {"listen":"127.0.0.53","servers":["198.18.0.53"]})"),
            std::string::npos)
      << inst.providerLog();
  EXPECT_EQ(inst.ok({"dns-proxy", "status"}), std::string("enabled running provider=") + kDnsId + "\n");

  // A proxy process that dies is started again after the back-off.
  const auto log = inst.providerLog();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(fake-provider pid (\d+): startProxy)")));
  ::kill(std::stoi(m[1]), SIGKILL);
  ASSERT_TRUE(eventually([&] { return countOf(inst.providerLog(), "startProxy providerConfiguration") == 2; }));

  inst.ok({"dns-proxy", "disable"});
  ASSERT_TRUE(eventually([&] { return inst.ok({"dns-proxy", "status"}) == std::string("disabled stopped provider=") + kDnsId + "\n"; }));
  EXPECT_EQ(countOf(inst.providerLog(), "stopProxy reason 9"), 1u) << inst.providerLog();
  EXPECT_EQ(countOf(inst.providerLog(), "startProxy providerConfiguration"), 2u);
}
