// The extension's end of the link in this process, its peers as real
// processes over the real socket: the calls to the application with their
// defaults, the roles, the helper's fetches, the provider's settings and
// messages over the link, and the values the link shares.
#include <SharedFiles/TunnelExtensionIPC.hpp>
#include <TunnelExtension/ExtensionConstants.hpp>
#include <TunnelExtension/IPCConnection.hpp>
#include <TunnelExtension/ZVExtensionService.hpp>

#include "IPCTestSupport.hpp"
#include "ProviderTestSupport.hpp"

namespace {

using namespace ipctest;
using zavo::extension::IPCConnection;
using zavo::extension::ZVExtensionService;
using zavo::IPCBytes;
namespace plist = zavo::plist;

std::string hex(const IPCBytes& bytes) {
  std::string s;
  static const char* digits = "0123456789abcdef";
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}
std::string describe(const std::optional<plist::Value>& v) { return v ? v->toJSON() : "none"; }

class ExtensionEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // spdlog's registry made on this thread first (the link's threads log).
    xpcLog = xpctest::LogCapture::install();
    spdlog::default_logger()->set_level(spdlog::level::debug);
    ipc = IPCConnection::make({});
    ipc->startListener();
  }
  void TearDown() override {
    ZVExtensionService::clearFetchHandlers();
    spdlog::default_logger()->set_level(spdlog::level::info);
  }

  std::unique_ptr<Process> app(const std::string& program = "ZavoClient") {
    return std::make_unique<Process>(
        std::vector<std::string>{install.bin(program).string(), "--service-dir", buildBinDir().string()});
  }
  std::unique_ptr<Process> helper() {
    return std::make_unique<Process>(std::vector<std::string>{install.bin("PrivilegedHelper").string(), "--service-dir",
                                                              buildBinDir().string(), "--service", kServiceName});
  }
  std::unique_ptr<Process> registeredApp(const std::string& program = "ZavoClient") {
    auto p = app(program);
    p->send("register");
    EXPECT_TRUE(p->waitFor("registered 1 1")) << p->transcript();
    return p;
  }
  std::unique_ptr<Process> registeredHelper() {
    auto p = helper();
    p->send("register");
    EXPECT_TRUE(p->waitFor("registered 1")) << p->transcript();
    return p;
  }
  // Waits until the extension end has seen `n` of its accepted connections close.
  bool waitClosed(std::size_t n) {
    return eventually([&] { return xpcLog->count("invalidated: peer closed the connection") >= n; });
  }

  Installation install;
  std::shared_ptr<xpctest::LogCapture> xpcLog;
  zavo::testing_provider::LogCapture log;
  std::shared_ptr<IPCConnection> ipc;
};

// ---------------------------------------------------------------------------
// The sixteen calls to the application

struct CallRow {
  const char* selector;
  const char* missingConnection;  // logged when no application is registered
  const char* errorPrefix;        // of the line logged when the call fails after sending
  // The stub's answer (JSON) for calls with a reply; null for one-way calls.
  const char* answer;
  // Makes the call; `done` gets the result text once per answer.
  std::function<void(IPCConnection&, std::function<void(std::string)> done)> invoke;
  std::string answered;  // result (reply calls) or the stub's argument line (one-way calls)
  std::string fallback;  // result when the application cannot be asked
};

std::vector<CallRow> callRows() {
  auto pair = [](std::function<void(std::string)> done) {
    return [done](std::optional<std::string> v, std::int32_t status) {
      done(v.value_or("none") + "/" + std::to_string(status));
    };
  };
  return {
      {"getMessageFromExtensionWithAboutFlow:responseHandler:",
       "Cannot get message from extension because the app isn't registered", "Failed to get message from extension",
       "true",
       [](IPCConnection& c, auto done) {
         const bool sent = c.getMessageFromExtension({{"identifier", plist::Value("PacketTunnelProvider")},
                                                      {"message", plist::Value("hello")}},
                                                     [done](std::optional<plist::Value> v) { done(describe(v)); });
         if (!sent) done("unsent");
       },
       "true", "false"},
      {"setUserDefaults:value:", "Cannot set user defaults someKey because the app isn't registered",
       "Failed to set user defaults", nullptr,
       [](IPCConnection& c, auto) { c.setUserDefaultsValue("someKey", plist::Value(5)); }, "[\"someKey\",5]", ""},
      {"getUserDefaults:responseHandler:", "Cannot get user defaults because the app isn't registered",
       "Failed to get user defaults", "{\"a\":1}",
       [](IPCConnection& c, auto done) {
         c.getUserDefaultsValue("k", [done](std::optional<plist::Value> v) { done(describe(v)); });
       },
       "{\"a\":1}", "none"},
      {"getUserDefaultsBool:responseHandler:", "Cannot get user defaults because the app isn't registered",
       "Failed to get user defaults", "true",
       [](IPCConnection& c, auto done) { c.getUserDefaultsBoolValue("k", [done](bool v) { done(v ? "true" : "false"); }); },
       "true", "false"},
      {"getUserDefaultsNumber:responseHandler:", "Cannot get user defaults because the app isn't registered",
       "Failed to get user defaults", "2.5",
       [](IPCConnection& c, auto done) {
         c.getUserDefaultsNumberValue("k", [done](std::optional<plist::Value> v) { done(describe(v)); });
       },
       "2.5", "none"},
      {"getUserDefaultsData:responseHandler:", "Cannot get user defaults because the app isn't registered",
       "Failed to get user defaults", "{\"$data\":\"AQID\"}",
       [](IPCConnection& c, auto done) {
         c.getUserDefaultsDataValue("k", [done](std::optional<plist::Data> v) { done(v ? hex(*v) : "none"); });
       },
       "010203", "none"},
      {"showUserNotificationWithCategory:message:andTitle:ifAppVisible:",
       "Cannot show user notification because the app isn't registered", "Failed to show user notification", nullptr,
       [](IPCConnection& c, auto) { c.showUserNotification(std::nullopt, "msg", "title"); },
       "[null,\"msg\",\"title\",true]", ""},
      {"removeUserNotificationsWithCategory:", "Cannot remove user notification because the app isn't registered",
       "Failed to remove user notification", nullptr,
       [](IPCConnection& c, auto) { c.removeUserNotifications(std::string("connection")); }, "[\"connection\"]", ""},
      {"removeConnectionRelatedUserNotifications",
       "Cannot remove connection related user notification because the app isn't registered",
       "Failed to remove connection related user notification", nullptr,
       [](IPCConnection& c, auto) { c.removeConnectionRelatedUserNotifications(); }, "[]", ""},
      {"saveLogs:", "Cannot saveLogs because the app isn't registered", "Failed to saveLogs", nullptr,
       [](IPCConnection& c, auto) { c.saveLogs({0x6c, 0x6f, 0x67}); }, "[\"6c6f67\"]", ""},
      {"pcapFromExtension:", "pcapFromExtension: failed: app isn't registered", "pcapFromExtension: failed", nullptr,
       [](IPCConnection& c, auto) { c.pcapFromExtension({0xd4, 0xc3}); }, "[\"d4c3\"]", ""},
      {"getDeviceCertificate:completionHandler:", "Cannot get device certificate because the app isn't registered",
       "Failed to get device certificate, error", "[{\"$data\":\"AQ==\"},0]",
       [](IPCConnection& c, auto done) {
         c.getDeviceCertificate("hint", [done](std::optional<IPCBytes> v, std::int32_t status) {
           done((v ? hex(*v) : std::string("none")) + "/" + std::to_string(status));
         });
       },
       "01/0", "none/6"},
      {"getChallengeDecrypted:certificate:completionHandler:",
       "Cannot get challenge data because the app isn't registered", "Failed to get challenge data, error",
       "[\"plain\",0]", [pair](IPCConnection& c, auto done) { c.getChallengeDecrypted({1}, {2}, pair(done)); },
       "plain/0", "none/6"},
      {"getChallengeDecryptedUsingIdentityReference:completionHandler:",
       "Cannot get challenge data because the app isn't registered", "Failed to get challenge data, error",
       "[\"other\",3]",
       [pair](IPCConnection& c, auto done) { c.getChallengeDecryptedUsingIdentityReference({1}, pair(done)); },
       "other/3", "none/6"},
      {"getTokenWithCompletionHandler:", "getToken failed, the app isn't registered", "getToken failed with error",
       "\"tok-from-app\"",
       [](IPCConnection& c, auto done) { c.getToken([done](std::optional<std::string> t) { done(t.value_or("none")); }); },
       "tok-from-app", "none"},
      {"setToken:", "Cannot set user token because the app isn't registered", "Failed to set user token", nullptr,
       [](IPCConnection& c, auto) { c.setToken("secret-token-value"); }, "[\"secret-token-value\"]", ""},
  };
}

// The line the stub prints when the call reaches it.
std::string arrival(const CallRow& row) {
  return std::string(row.selector) == "getMessageFromExtensionWithAboutFlow:responseHandler:"
             ? "message PacketTunnelProvider hello"
             : std::string("call ") + row.selector;
}

TEST_F(ExtensionEnd, CallsWithoutARegisteredAppGiveTheirDefaultOnce) {
  auto rows = callRows();
  ASSERT_EQ(rows.size(), 16u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    log.clear();
    Outcomes results;
    row.invoke(*ipc, [&](std::string r) { results.add(std::move(r)); });
    if (row.answer) {
      ASSERT_TRUE(results.waitCount(1));
      auto values = results.values();
      if (std::string(row.selector) == "getMessageFromExtensionWithAboutFlow:responseHandler:") {
        EXPECT_EQ(values, (std::vector<std::string>{"false", "unsent"}));
      } else {
        EXPECT_EQ(values, std::vector<std::string>{row.fallback});
      }
    }
    EXPECT_EQ(log.count(row.missingConnection), 1) << row.missingConnection;
  }
}

TEST_F(ExtensionEnd, CallsAreAnsweredByTheRegisteredApp) {
  auto stub = registeredApp();
  ASSERT_TRUE(ipc->isAppRegistered());
  for (const auto& row : callRows()) {
    SCOPED_TRACE(row.selector);
    if (row.answer) {
      stub->send(std::string("answer ") + row.selector + " " + row.answer);
      ASSERT_TRUE(stub->waitFor("ok", 15s, stub->lines().size()));
    }
    const std::size_t from = stub->lines().size();
    Outcomes results;
    row.invoke(*ipc, [&](std::string r) { results.add(std::move(r)); });
    auto line = stub->waitFor(arrival(row), 15s, from);
    ASSERT_TRUE(line) << stub->transcript();
    if (row.answer) {
      ASSERT_TRUE(results.waitCount(1));
      EXPECT_EQ(results.values(), std::vector<std::string>{row.answered});
    } else {
      EXPECT_EQ(*line, arrival(row) + " " + row.answered);
    }
  }
  // The token crossed the link but no log line of the extension shows it.
  for (const auto& r : log.records()) EXPECT_EQ(r.text.find("secret-token-value"), std::string::npos) << r.text;
  for (const auto& r : log.records()) EXPECT_EQ(r.text.find("tok-from-app"), std::string::npos) << r.text;
  EXPECT_EQ(xpcLog->all().find("secret-token-value"), std::string::npos);
}

TEST_F(ExtensionEnd, AppKilledDuringACallGivesTheDefaultOnceAndDropsBothRoles) {
  for (const auto& row : callRows()) {
    if (!row.answer) continue;
    SCOPED_TRACE(row.selector);
    auto stub = registeredApp();
    auto help = registeredHelper();
    ASSERT_TRUE(eventually([&] { return ipc->isAppRegistered() && ipc->isHelperRegistered(); }));
    stub->send(std::string("answer ") + row.selector + " hold");
    ASSERT_TRUE(stub->waitFor("ok"));
    log.clear();
    Outcomes results;
    row.invoke(*ipc, [&](std::string r) { results.add(std::move(r)); });
    ASSERT_TRUE(stub->waitFor(arrival(row))) << stub->transcript();
    stub->kill9();
    ASSERT_TRUE(results.waitCount(1));
    EXPECT_EQ(results.values(), std::vector<std::string>{row.fallback});
    EXPECT_EQ(log.countContaining(std::string(row.errorPrefix) + ": "), 1);
    EXPECT_FALSE(ipc->isAppRegistered());
    EXPECT_FALSE(ipc->isHelperRegistered());
    // The next call finds no application.
    Outcomes next;
    row.invoke(*ipc, [&](std::string r) { next.add(std::move(r)); });
    ASSERT_TRUE(next.waitCount(1));
    EXPECT_EQ(log.count(row.missingConnection), 1);
    // Exactly once: nothing more came for the first call.
    EXPECT_EQ(results.values().size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Roles

TEST_F(ExtensionEnd, TheLastAppToRegisterHoldsTheRoleAndAnEarlierOnesCloseKeepsIt) {
  auto first = registeredApp();
  auto second = registeredApp();
  ASSERT_TRUE(ipc->isAppRegistered());
  log.clear();
  first->closeStdin();
  ASSERT_TRUE(first->wait(10s));
  ASSERT_TRUE(waitClosed(1));
  EXPECT_TRUE(ipc->isAppRegistered());
  EXPECT_EQ(log.countContaining("listener: "), 0);
  // Calls reach the second application.
  const std::size_t from = second->lines().size();
  ipc->saveLogs({1});
  EXPECT_TRUE(second->waitFor("call saveLogs:", 15s, from));
  second->closeStdin();
  ASSERT_TRUE(second->wait(10s));
  ASSERT_TRUE(eventually([&] { return !ipc->isAppRegistered(); }));
  EXPECT_EQ(log.count("listener: invalidation"), 1);
}

TEST_F(ExtensionEnd, TheAppsCloseLeavesTheHelperRegistered) {
  auto stub = registeredApp();
  auto help = registeredHelper();
  ASSERT_TRUE(eventually([&] { return ipc->isHelperRegistered(); }));
  stub->closeStdin();
  ASSERT_TRUE(eventually([&] { return !ipc->isAppRegistered(); }));
  EXPECT_TRUE(ipc->isHelperRegistered());
}

TEST_F(ExtensionEnd, StartingTheListenerAgainDropsBothRoles) {
  auto stub = registeredApp();
  auto help = registeredHelper();
  ASSERT_TRUE(eventually([&] { return ipc->isAppRegistered() && ipc->isHelperRegistered(); }));
  ipc->startListener();
  EXPECT_FALSE(ipc->isAppRegistered());
  EXPECT_FALSE(ipc->isHelperRegistered());
  EXPECT_EQ(log.count("closeConnection reason: startListener reset, shouldReconnect: 1"), 2);  // SetUp's and this one
  // The new listener serves: the application registers again.
  const std::size_t from = stub->lines().size();
  stub->send("register");
  EXPECT_TRUE(stub->waitFor("registered 1 1", 15s, from)) << stub->transcript();
}

TEST_F(ExtensionEnd, OnlyTheClientTakesTheAppRoleAndEveryPeerIsAnswered) {
  // answerIfRegister: from a peer that never registered.
  auto help = helper();
  help->send("ask");
  EXPECT_TRUE(help->waitFor("asked 1"));
  EXPECT_FALSE(ipc->isHelperRegistered());
  // The same client program installed as the user agent: YES, but no role.
  auto agent = app("ZavoUserAgent");
  agent->send("register");
  EXPECT_TRUE(agent->waitFor("registered 1 1")) << agent->transcript();
  EXPECT_FALSE(ipc->isAppRegistered());
  EXPECT_EQ(log.countContaining("registerApp from ZavoUserAgent: answered without taking the application role"), 1);
}

// ---------------------------------------------------------------------------
// The helper's fetches

TEST_F(ExtensionEnd, FetchesServeTheSlotsAndControlPlaneDataOnlyToTheHelper) {
  auto help = registeredHelper();
  auto stub = registeredApp();
  const auto& selectors = zavo::providerFetchSelectors();
  // Empty slots: null to everybody.
  for (auto s : selectors) {
    help->send("fetch " + std::string(s));
    EXPECT_TRUE(help->waitFor("fetch " + std::string(s) + " null")) << help->transcript();
  }
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    ZVExtensionService::setFetchHandler(static_cast<ZVExtensionService::FetchSlot>(i),
                                        [i] { return std::optional<IPCBytes>(IPCBytes{0xa0, static_cast<std::uint8_t>(i)}); });
  }
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    const std::string s(selectors[i]);
    const std::string bytes = hex({0xa0, static_cast<std::uint8_t>(i)});
    help->send("fetch " + s);
    EXPECT_TRUE(help->waitFor("fetch " + s + " " + bytes)) << help->transcript();
    stub->send("fetch " + s);
    // The application reads status and statistics only.
    EXPECT_TRUE(stub->waitFor("fetch " + s + " " + (zavo::isControlPlaneFetch(s) ? "null" : bytes))) << stub->transcript();
  }
  // A slot whose provider has gone answers null.
  ZVExtensionService::setFetchHandler(ZVExtensionService::FetchSlot::statistics, [] { return std::optional<IPCBytes>(); });
  help->send("fetch providerFetchStatistics:");
  EXPECT_TRUE(help->waitFor("fetch providerFetchStatistics: null"));
}

TEST_F(ExtensionEnd, KeyAndTelemetryAreTakenWithoutReply) {
  zavo::extension::ZVExtensionService service(nullptr, nullptr, false);
  service.sendKeyToExtension(std::nullopt);
  EXPECT_EQ(log.count("get key from app"), 1);
  EXPECT_EQ(log.count("key is nil"), 1);
  service.sendKeyToExtension(IPCBytes{0x73, 0x65, 0x63});
  EXPECT_EQ(log.count("get key from app"), 2);
  EXPECT_EQ(log.count("key is nil"), 1);
  for (const auto& r : log.records()) EXPECT_EQ(r.text.find("sec"), std::string::npos);
  bool replied = false;
  service.registerApp([&](bool ok) { replied = ok; });  // no closure: still logged and answered
  EXPECT_TRUE(replied);
  EXPECT_EQ(log.count("App registered to IPC (1)"), 1);
}

// ---------------------------------------------------------------------------
// The provider's settings and messages over the real link

TEST_F(ExtensionEnd, ProviderSettingsAndMessagesCrossTheLink) {
  auto env = zavo::ProviderEnvironment::standard();
  env.appLink = ipc;
  env.installFileLogger = false;
  env.suite = std::make_shared<zavo::defaults::Suite>("QX7WD2RM5T.group");
  zavo::userdefaults::markRootWrittenKeys(*env.suite);
  auto provider = zavo::PacketTunnelProvider::create(env);
  const std::string key = "officeModeUserConfigurable";

  // No application: the message is cached, the write stays local.
  provider->sendMessageToContainingApp("connected", "PacketTunnelProvider");
  ASSERT_TRUE(eventually([&] { return log.countContaining("Cannot get message from extension") == 1; }));

  auto stub = registeredApp();
  stub->send(std::string("answer getUserDefaults:responseHandler: \"fromApp\""));
  ASSERT_TRUE(stub->waitFor("ok"));
  // The registration's flush replays the cached message over the link.
  EXPECT_EQ(provider->flushCachedMessagesToApp(), 1u);
  EXPECT_TRUE(stub->waitFor("message PacketTunnelProvider connected")) << stub->transcript();

  provider->setUserDefaults(key, plist::Value("local"));
  EXPECT_TRUE(stub->waitFor("call setUserDefaults:value: [\"" + key + "\",\"local\"]")) << stub->transcript();
  Outcomes read;
  provider->getUserDefaults(key, [&](std::optional<plist::Value> v) { read.add(describe(v)); });
  ASSERT_TRUE(read.waitCount(1));
  EXPECT_EQ(read.values(), std::vector<std::string>{"\"fromApp\""});

  // An application that answers NO keeps the message for the next flush.
  stub->send("answer getMessageFromExtensionWithAboutFlow:responseHandler: false");
  ASSERT_TRUE(stub->waitFor("ok", 15s, stub->lines().size()));
  const std::size_t from = stub->lines().size();
  provider->sendMessageToContainingApp("disconnected", "PacketTunnelProvider");
  ASSERT_TRUE(stub->waitFor("message PacketTunnelProvider disconnected", 15s, from));
  ASSERT_TRUE(eventually([&] { return provider->takeCachedMessages().size() == 1; }));
}

// ---------------------------------------------------------------------------
// Constants, the helper's connection, collected log text

TEST(ExtensionConstants, ServiceNamesNetworksAndExpiry) {
  using zavo::extension::ExtensionConstants;
  EXPECT_EQ(ExtensionConstants::helperServiceName, "com.zavonetworks.mac.client.daemon");
  EXPECT_EQ(ExtensionConstants::agentServiceName, "com.zavonetworks.mac.client.useragent");
  const std::vector<std::pair<std::string, std::string>> networks{
      {"10.0.0.0", "255.0.0.0"}, {"172.16.0.0", "255.240.0.0"}, {"192.168.0.0", "255.255.0.0"}};
  EXPECT_EQ(ExtensionConstants::privateNetworks(), networks);

  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  const double nowMs = 1'700'000'000'123.0;
  struct Row {
    std::optional<double> deadline;
    bool expired;
  } rows[] = {{nowMs, true}, {nowMs - 1, true}, {nowMs + 1000, false}, {std::nullopt, false},
              {std::nan(""), false}};
  for (const auto& row : rows) EXPECT_EQ(ExtensionConstants::isExpired(row.deadline, now), row.expired);
}

TEST(HelperConnection, EachCallIsItsOwnConnectionAndOnlyTheRootHelperAnswers) {
  auto capture = xpctest::LogCapture::install();
  zavo::paths::ScopedTestRoot root;
  auto a = zavo::extension::helperDaemonXPCConnection();
  auto b = zavo::extension::helperDaemonXPCConnection();
  EXPECT_NE(a, b);
  // A service that is not the installed helper (this test program) is refused.
  auto listener = zavo::xpc::Listener::forService(zavo::extension::ExtensionConstants::helperServiceName,
                                                  zavo::xpc::ServiceScope::System);
  zavo::xpc::PeerRequirement thisBuild;
  thisBuild.programDir = buildBinDir();
  thisBuild.programOwner = ::geteuid();
  listener->setPeerRequirement(thisBuild);
  listener->setDelegate([](const std::shared_ptr<zavo::xpc::Connection>& c) {
    c->resume();
    return true;
  });
  listener->resume();
  Outcomes results;
  a->call("enqueueAppHostEvent:completion:", zavo::wireArguments({}),
          [&](zavo::xpc::Result r) {
            results.add(r.ok() ? "ok" : r.error().code == zavo::xpc::ErrorCode::ConnectionInvalid ? "invalid" : "other");
          });
  a->resume();
  ASSERT_TRUE(results.waitCount(1));
  EXPECT_EQ(results.values(), std::vector<std::string>{"invalid"});
  b->invalidate();
  listener->invalidate();
}

TEST(CollectedLogText, OldestFirstSkippingWhatCannotBeRead) {
  zavo::paths::ScopedTestRoot root;
  const fs::path dir = root.path();
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  auto oldest = write("a.log", "first\n");
  auto middle = write("b.log", "second\n");
  auto newest = write("c.log", "third\n");
  EXPECT_EQ(zavo::extension::collectedLogText({oldest, middle, newest}), "first\nsecond\nthird\n");
  fs::remove(middle);
  EXPECT_EQ(zavo::extension::collectedLogText({oldest, middle, newest}), "first\nthird\n");
  write("b.log", std::string("bad \xff\xfe text"));
  EXPECT_EQ(zavo::extension::collectedLogText({oldest, middle, newest}), "first\nthird\n");
}

}  // namespace
