// The TunnelExtension program and the client's end of the link, as separate
// processes over the real socket: the entry's listener and its name, the
// client's registration decisions, the loss of the extension, and peers the
// listener refuses.
#include <ZavoSharedUtils/AppVersion.hpp>
#include <ZavoSharedUtils/Constants.hpp>

#include "IPCTestSupport.hpp"

namespace {

using namespace ipctest;

std::unique_ptr<Process> startExtension(const Installation& install) {
  auto ext = std::make_unique<Process>(std::vector<std::string>{install.bin("TunnelExtension").string()});
  EXPECT_TRUE(ext->waitFor("Starting XPC listener for mach service ")) << ext->transcript();
  return ext;
}

TEST(TunnelExtensionProgram, HelpAndWrongArguments) {
  Installation install;
  Process help({install.bin("TunnelExtension").string(), "--help"});
  EXPECT_TRUE(help.waitFor("usage: TunnelExtension"));
  auto status = help.wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  Process wrong({install.bin("TunnelExtension").string(), "--bogus"});
  status = wrong.wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 64);
}

TEST(TunnelExtensionProgram, StartedDirectlyListensOnTheDescribedName) {
  Installation install;
  auto ext = startExtension(install);
  EXPECT_EQ(ext->count(std::string("Starting XPC listener for mach service ") + kServiceName), 1u) << ext->transcript();
  EXPECT_EQ(ext->count("Mach service name is missing from the Info.plist"), 0u);
  // The listener serves (the line comes just before it binds): the helper registers.
  Process helper({install.bin("PrivilegedHelper").string(), "--service", kServiceName});
  helper.send("register");
  EXPECT_TRUE(helper.waitFor("registered 1")) << helper.transcript();
  EXPECT_TRUE(fs::exists(Installation::socket(kServiceName)));
}

TEST(TunnelExtensionProgram, WithoutTheDescriptionUsesTheFallbackName) {
  Installation install(/*describe=*/false);
  auto ext = startExtension(install);
  const std::string fallback =
      zavo::Constants::SystemExtension::networkExtensionMachServiceName(zavo::AppVersion::main().buildNumber);
  EXPECT_EQ(ext->count("Mach service name is missing from the Info.plist"), 1u) << ext->transcript();
  EXPECT_EQ(ext->count("Starting XPC listener for mach service " + fallback), 1u) << ext->transcript();
  // The helper derives the same name from its own build.
  Process helper({install.bin("PrivilegedHelper").string()});
  helper.send("register");
  EXPECT_TRUE(helper.waitFor("registered 1")) << helper.transcript();
  EXPECT_TRUE(fs::exists(Installation::socket(fallback)));
}

TEST(TunnelExtensionProgram, TheShippedDescriptionNamesTheFallbackName) {
  // The helper reaches the extension by the fallback name of its own build:
  // the packaged description must name exactly that.
  std::ifstream in(fs::path(ZAVO_BINARY_DIR) / "share" / "extensions" / "TunnelExtension.json");
  ASSERT_TRUE(in);
  const auto description = nlohmann::json::parse(in);
  EXPECT_EQ(description.at("NetworkExtension").at("NEMachServiceName").get<std::string>(),
            zavo::Constants::SystemExtension::networkExtensionMachServiceName(zavo::AppVersion::main().buildNumber));
}

// The client's registration decisions against the real extension.
TEST(ClientEnd, ConcurrentRegistrationsShareOneConnectionThenTheHealthCheckAnswers) {
  Installation install;
  auto ext = startExtension(install);
  Process app({install.bin("ZavoClient").string()});
  app.send("register 4");
  std::size_t at = 0;
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(app.waitFor("registered ", 15s, at, &at)) << app.transcript();
    EXPECT_EQ(app.lines()[at], "registered 1 " + std::to_string(k)) << app.transcript();  // same result, call order
    ++at;
  }
  EXPECT_EQ(app.count("register: registration already in progress"), 3u);
  ASSERT_TRUE(ext->waitFor("App registered to IPC (1)"));

  // Registered: a second registration is only the health check.
  app.send("register");
  ASSERT_TRUE(app.waitFor("still registered to provider", 15s, at)) << app.transcript();
  ASSERT_TRUE(app.waitFor("registered 1 1", 15s, at));
  ASSERT_TRUE(ext->waitFor("answerIfRegister (1)"));
  EXPECT_EQ(ext->count("App registered to IPC (1)"), 1u) << ext->transcript();  // one registerApp:, one connection
}

TEST(ClientEnd, ExtensionKilledAsksForAReconnectOnTheMainQueue) {
  Installation install;
  auto ext = startExtension(install);
  Process app({install.bin("ZavoClient").string()});
  app.send("register");
  ASSERT_TRUE(app.waitFor("registered 1 1")) << app.transcript();
  ext->kill9();
  auto line = app.waitForStart("reconnect");
  ASSERT_TRUE(line) << app.transcript();
  EXPECT_EQ(*line, "reconnect interruption");
}

TEST(ClientEnd, AfterCloseWithoutReconnectTheLossOfTheExtensionIsNotReported) {
  Installation install;
  auto ext = startExtension(install);
  Process app({install.bin("ZavoClient").string()});
  app.send("register");
  ASSERT_TRUE(app.waitFor("registered 1 1")) << app.transcript();
  app.send("close");
  ASSERT_TRUE(app.waitFor("closed"));
  EXPECT_TRUE(app.waitFor("closeConnection reason: stub close, shouldReconnect: 0"));
  ext->kill9();
  // The next registration finds no extension; nothing asked for a reconnect
  // in between.
  app.send("register");
  std::size_t at = 0;
  ASSERT_TRUE(app.waitFor("registered 0 1", 15s, 0, &at)) << app.transcript();
  for (std::size_t i = 0; i <= at; ++i) EXPECT_EQ(app.lines()[i].rfind("reconnect", 0), std::string::npos) << app.lines()[i];
}

TEST(ClientEnd, NoExtensionRunningFailsTheRegistration) {
  Installation install;
  Process app({install.bin("ZavoClient").string()});
  app.send("register");
  ASSERT_TRUE(app.waitFor("registered 0 1")) << app.transcript();
  EXPECT_EQ(app.count("Failed to register with the provider: "), 1u) << app.transcript();
  // A telemetry hand-over without a connection is dropped with its line.
  app.send("telemetry 0102");
  EXPECT_TRUE(app.waitFor("Cannot send DEM telemetry because the app isn't registered"));
}

TEST(ClientEnd, EmptyTelemetryReachesTheLibraryWithNoBytes) {
  Installation install;
  auto ext = startExtension(install);
  Process app({install.bin("ZavoClient").string()});
  app.send("register");
  ASSERT_TRUE(app.waitFor("registered 1 1"));
  app.send("telemetry -");
  EXPECT_TRUE(ext->waitFor("Received DEM telemetry from the containing app")) << ext->transcript();
  EXPECT_TRUE(ext->waitFor("telemetry_on_dem_telemetry")) << ext->transcript();
}

// Peers refused before any frame.
TEST(ExtensionListener, RefusesACopiedClientAndAHelperThatIsNotRoot) {
  Installation install;
  auto ext = startExtension(install);

  Process copied({install.elsewhere("ZavoClient").string()});
  copied.send("register");
  ASSERT_TRUE(copied.waitFor("registered 0 1")) << copied.transcript();
  EXPECT_TRUE(ext->waitFor("peer not allowed")) << ext->transcript();

  Process nobody({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                  install.bin("PrivilegedHelper").string(), "--service", kServiceName});
  nobody.send("register");
  auto answer = nobody.waitFor("error");
  ASSERT_TRUE(answer) << nobody.transcript();
  EXPECT_TRUE(ext->waitFor("refused a connection from PrivilegedHelper uid 65534")) << ext->transcript();
  EXPECT_EQ(ext->count("Helper registered to IPC"), 0u);
  EXPECT_EQ(ext->count("App registered to IPC"), 0u);
}

}  // namespace
