// The extension program with the real tunnel library, started and stopped by
// nesessiond in a test installation, against the service simulator's PoP on
// loopback.
#include <zavo/servicesim/simulator.hpp>

#include "installation.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RealLibrarySession : public ::testing::Test {
 protected:
  void SetUp() override {
    inst = std::make_unique<nstest::Installation>(
        json{{"extensions", {{nstest::kTunnelId, "TunnelExtension"}}}, {"stopReplyTimeoutMs", 8000}});
    fs::copy_file(xpctest::builtProgram("TunnelExtension"), inst->bin("TunnelExtension"));
    fs::permissions(inst->bin("TunnelExtension"), fs::perms(0755), fs::perm_options::replace);
    nstest::Installation::writeFile(zavo::paths::programDir() / "share" / "extensions" / "TunnelExtension.json",
                                    R"({"CFBundleVersion":"1","NetworkExtension":{"NEMachServiceName":"test"}})", 0644);

    zavo::servicesim::SimulatorOptions o;
    o.scenario.pops[0].address = "127.0.0.1";
    o.scenario.pops[0].udpPorts = {0};
    o.scenario.pops[0].tcpPorts = {0};
    sim = std::make_unique<zavo::servicesim::Simulator>(o);
    sim->start();
    udpPort = sim->control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];
    // The library trusts only the simulator's root.
    nstest::Installation::writeFile(zavo::paths::configDir() / "zavolib.json",
                                    json{{"pop_root_pins", {sim->rootPin()}}}.dump(), 0600);

    daemon = inst->startDaemon();
    inst->ok({"install-extension"});
    inst->ok({"save", "--description", "Zavo"});
  }
  void TearDown() override {
    daemon.reset();
    sim.reset();
  }
  std::string startWithOptions() {
    const auto options = inst->plistFile(
        "start.json", json{{"startTunnelFromUI", true},
                           {"accountId", "77"},
                           {"siteId", "5"},
                           {"serverAddress", "127.0.0.1"},
                           {"connectionPort", std::to_string(udpPort)}}
                          .dump());
    return inst->ok({"start", "--options", options.string()});
  }
  // The simulator's sessions.
  json sessions() const { return sim->control({{"cmd", "sessions"}})["sessions"]; }
  json openSession() const {
    for (const auto& s : sessions())
      if (s["open"] == true) return s;
    return nullptr;
  }
  std::string extensionLog() const { return nstest::readText(zavo::paths::logDir() / "TunnelExtension.log"); }
  std::string diagnostics() const {
    return extensionLog() + "\n---\n" + inst->daemonLog() + "\n---\n" + sessions().dump();
  }

  std::unique_ptr<nstest::Installation> inst;
  std::unique_ptr<zavo::servicesim::Simulator> sim;
  std::unique_ptr<xpctest::Child> daemon;
  int udpPort = 0;
};

TEST_F(RealLibrarySession, ConnectsToThePopAndAStopEndsTheSessionAndTheProcessCleanly) {
  startWithOptions();

  json session;
  ASSERT_TRUE(nstest::eventually([&] { return !(session = openSession()).is_null(); })) << diagnostics();
  EXPECT_EQ(session["transport"], "dtls") << session.dump();
  ASSERT_TRUE(nstest::eventually([&] { return extensionLog().find("to:TUNNEL_CREATED") != std::string::npos; }))
      << diagnostics();
  // The start waits for the tunnel settings and the login: still connecting.
  EXPECT_EQ(inst->ok({"status"}).rfind("connecting", 0), 0u) << inst->ok({"status"});
  // The registration carried this machine's identity.
  json registration;
  ASSERT_TRUE(nstest::eventually([&] {
    const json journal = sim->control({{"cmd", "journal"}, {"session", session["id"]}})["journal"];
    for (const auto& e : journal)
      if (e["kind"] == "request" && e["path"] == "/unauthenticated_tunnel/ut_register.pb") registration = e["body"];
    return registration.is_object();
  })) << sim->control({{"cmd", "journal"}, {"session", session["id"]}}).dump();
  EXPECT_EQ(registration["device_type"], "Linux") << registration.dump();
  EXPECT_EQ(registration["os_type"], "OS_LINUX") << registration.dump();

  inst->ok({"stop"});
  ASSERT_TRUE(nstest::eventually([&] { return inst->daemonLog().find("ended: exit 0") != std::string::npos; }))
      << diagnostics();
  EXPECT_TRUE(nstest::eventually([&] { return openSession().is_null(); })) << diagnostics();
  EXPECT_EQ(sessions().size(), 1u) << sessions().dump();
  EXPECT_NE(extensionLog().find("sessionEnded"), std::string::npos);
  EXPECT_TRUE(nstest::eventually([&] { return inst->ok({"status"}).rfind("disconnected", 0) == 0; }));
}

}  // namespace
