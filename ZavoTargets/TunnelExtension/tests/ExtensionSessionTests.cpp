// TunnelExtension started by nesessiond for a tunnel session: its IPC
// listener is up while the session's process runs.
#include "IPCTestSupport.hpp"
#include "installation.hpp"

namespace {

TEST(TunnelExtensionSession, TheListenerServesWhileTheSessionProcessRuns) {
  // The process outlives a refused start by exitTimeoutMs before it is ended.
  nstest::Installation inst({{"extensions", {{nstest::kTunnelId, "TunnelExtension"}}}, {"exitTimeoutMs", 30000}});
  for (const auto& [built, installed] : {std::pair{"TunnelExtension", "TunnelExtension"},
                                         std::pair{"zavo-stub-helper", "PrivilegedHelper"}}) {
    std::filesystem::copy_file(xpctest::builtProgram(built), inst.bin(installed));
    std::filesystem::permissions(inst.bin(installed), std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace);
  }
  nstest::Installation::writeFile(
      zavo::paths::programDir() / "share" / "extensions" / "TunnelExtension.json",
      nlohmann::json{{"CFBundleVersion", "1"}, {"NetworkExtension", {{"NEMachServiceName", ipctest::kServiceName}}}}
          .dump(),
      0644);
  auto daemon = inst.startDaemon();
  inst.ok({"install-extension"});
  inst.ok({"save", "--description", "Zavo"});
  EXPECT_FALSE(std::filesystem::exists(ipctest::Installation::socket(ipctest::kServiceName)));
  inst.ok({"start"});

  const auto extensionLog = zavo::paths::logDir() / "TunnelExtension.log";
  ASSERT_TRUE(nstest::eventually([&] {
    return nstest::readText(extensionLog).find(std::string("Starting XPC listener for mach service ") +
                                               ipctest::kServiceName) != std::string::npos;
  })) << nstest::readText(extensionLog) << inst.daemonLog();
  ipctest::Process helper({inst.bin("PrivilegedHelper").string(), "--service", ipctest::kServiceName});
  helper.send("register");
  EXPECT_TRUE(helper.waitFor("registered 1")) << helper.transcript() << nstest::readText(extensionLog);
  EXPECT_NE(nstest::readText(extensionLog).find("Helper registered to IPC"), std::string::npos);
}

}  // namespace
