// The extension program, built on the scripted library, started, stopped and
// ended by nesessiond in a test installation.
#include <zavolib_fake/zavolib_fake.hpp>

#include "installation.hpp"

namespace {

namespace fs = std::filesystem;

class ProcessSession : public ::testing::Test {
 protected:
  void install(const nlohmann::json& script) {
    inst = std::make_unique<nstest::Installation>(
        nlohmann::json{{"extensions", {{nstest::kTunnelId, "TunnelExtension"}}}, {"stopReplyTimeoutMs", 8000}});
    fs::copy_file(xpctest::builtProgram("TunnelExtension_fakelib"), inst->bin("TunnelExtension"));
    fs::permissions(inst->bin("TunnelExtension"), fs::perms(0755), fs::perm_options::replace);
    nstest::Installation::writeFile(zavo::paths::programDir() / "share" / "extensions" / "TunnelExtension.json",
                                    R"({"CFBundleVersion":"1","NetworkExtension":{"NEMachServiceName":"test"}})", 0644);
    nstest::Installation::writeFile(zavo::paths::configDir() / "zavolib-fake.json", script.dump(), 0644);
    daemon = inst->startDaemon();
    inst->ok({"install-extension"});
    inst->ok({"save", "--description", "Zavo"});
  }
  std::vector<nlohmann::json> libraryCalls(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(nstest::readText(zavo::paths::logDir() / "zavolib-fake-calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("call", "") == name) out.push_back(j["args"]);
    }
    return out;
  }
  std::string extensionLog() const { return nstest::readText(zavo::paths::logDir() / "TunnelExtension.log"); }
  std::string diagnostics() const { return extensionLog() + "\n---\n" + inst->daemonLog(); }

  std::unique_ptr<nstest::Installation> inst;
  std::unique_ptr<xpctest::Child> daemon;
};

TEST_F(ProcessSession, StartQueuesTheSessionAndAStopEndsTheProcessCleanly) {
  install(nlohmann::json::object());
  const auto options = inst->plistFile(
      "start.json", R"({"startTunnelFromUI":true,"accountId":"77","siteId":"5","connectionPort":"+443"})");
  inst->ok({"start", "--options", options.string()});
  ASSERT_TRUE(nstest::eventually([&] { return !libraryCalls("zavo_tunnel_loop").empty(); })) << diagnostics();
  const auto init = libraryCalls("zavo_init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["features"], 0xFFFFFF);
  const auto ctx = libraryCalls("zavo_create_context").at(0);
  EXPECT_EQ(ctx["account_id"], 77);
  EXPECT_EQ(ctx["user_id"], 5);
  EXPECT_EQ(ctx["fast_reconnection_type"], 3);
  EXPECT_EQ(libraryCalls("zavo_tunnel_create").at(0)["arg"]["dest_port"], 443);
  // The start is still waiting for the tunnel settings: connecting.
  EXPECT_EQ(inst->ok({"status"}).rfind("connecting", 0), 0u) << inst->ok({"status"});

  inst->ok({"stop"});
  ASSERT_TRUE(nstest::eventually([&] { return inst->daemonLog().find("ended: exit 0") != std::string::npos; }))
      << diagnostics();
  EXPECT_EQ(libraryCalls("zavo_stop").size(), 1u);
  EXPECT_NE(extensionLog().find("sessionEnded"), std::string::npos);
  EXPECT_TRUE(nstest::eventually([&] { return inst->ok({"status"}).rfind("disconnected", 0) == 0; }));
}

TEST_F(ProcessSession, ANullContextFailsTheStartAndTheProcessEndsNonZero) {
  install({{"create_context", false}});
  (void)inst->tool({"start"});
  ASSERT_TRUE(nstest::eventually([&] { return inst->daemonLog().find("ended: exit 21") != std::string::npos; }))
      << diagnostics();
  // The session's end is recorded after the process ended.
  std::string status;
  EXPECT_TRUE(nstest::eventually([&] {
    status = inst->ok({"status"});
    return status.find("error=NETunnelProviderErrorDomain/14") != std::string::npos;
  })) << status;
  EXPECT_EQ(status.rfind("disconnected", 0), 0u) << status;
  EXPECT_NE(extensionLog().find("*** error: zavo_create_context = nil"), std::string::npos);
}

}  // namespace
