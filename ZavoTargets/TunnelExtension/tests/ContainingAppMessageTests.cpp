// Messages to the client application over the AppLink: delivered now,
// cached, replayed at registration; what the log lines show.
#include <TunnelExtension/ContainingAppMessageCache.hpp>

#include <thread>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using Mode = FakeAppLink::Mode;
using Msg = FakeAppLink::Message;

using ContainingAppMessages = ProviderFixture;

const std::string kProvider = "PacketTunnelProvider";

TEST(MessageName, NameIsTheTextBeforeTheSeparator) {
  const std::pair<const char*, const char*> table[] = {
      {"tunnelBecameAuth___:{\"a\":1}", "tunnelBecameAuth"},
      {"accessLevelState:{\"x\":\"y:z\"}", "accessLevelState"},
      {"onUnauthTunnelConnect___:https://h/p?x=1:2", "onUnauthTunnelConnect"},
      {"isDeviceRevoked", "isDeviceRevoked"},
      {"a:b___:c", "a:b"},
      {"", ""},
  };
  for (auto [message, name] : table) EXPECT_EQ(containingAppMessageName(message), name) << message;
}

TEST_F(ContainingAppMessages, ScenarioTable) {
  const std::string unauth = "onUnauthTunnelConnect___:https://login.example/x";
  const std::string access1 = "accessLevelState:{\"a\":1}";
  const std::string access2 = "accessLevelState:{\"a\":2}";
  const std::string office = "isInOfficeEnvironment:true";
  const std::string connected = "connected";

  struct Row {
    const char* name;
    Mode mode;
    bool gateOpen;
    std::vector<std::pair<std::string, std::string>> sends;  // identifier, message
    std::vector<Msg> deliveredNow;
    std::vector<Msg> replayed;  // after the application registers and the cache is flushed
  };
  const std::vector<Row> rows = {
      {"present: delivered now", Mode::present, true, {{kProvider, unauth}}, {{kProvider, unauth}}, {}},
      {"absent: cached, replayed", Mode::absent, true, {{kProvider, unauth}}, {}, {{kProvider, unauth}}},
      {"answers false: cached", Mode::answersFalse, true, {{kProvider, unauth}}, {}, {{kProvider, unauth}}},
      {"call error: cached", Mode::callError, true, {{kProvider, unauth}}, {}, {{kProvider, unauth}}},
      {"gate off: dropped", Mode::absent, false, {{kProvider, unauth}}, {}, {}},
      {"same identifier and name: latest only",
       Mode::absent,
       true,
       {{kProvider, access1}, {kProvider, access2}},
       {},
       {{kProvider, access2}}},
      {"same identifier, other names: the login request survives, oldest first",
       Mode::absent,
       true,
       {{kProvider, unauth}, {kProvider, access1}, {kProvider, office}},
       {},
       {{kProvider, unauth}, {kProvider, access1}, {kProvider, office}}},
      {"different identifiers", Mode::callError, true,
       {{"connectionState", connected}, {kProvider, unauth}, {"connectionError", "Connection error. Trying to reconnect..."}},
       {},
       {{"connectionState", connected}, {kProvider, unauth}, {"connectionError", "Connection error. Trying to reconnect..."}}},
      {"an empty message is a message", Mode::absent, true, {{kProvider, ""}}, {}, {{kProvider, ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app = std::make_shared<FakeAppLink>(clock);
    provider = makeProvider();
    app->setMode(row.mode);
    provider->setAllowContainingAppCommunication(row.gateOpen);
    for (const auto& [identifier, message] : row.sends) provider->sendMessageToContainingApp(message, identifier);
    EXPECT_EQ(app->received(), row.deliveredNow);
    provider->setAllowContainingAppCommunication(true);
    app->setMode(Mode::present);
    EXPECT_EQ(provider->flushCachedMessagesToApp(), row.replayed.size());
    auto all = app->received();
    std::vector<Msg> replayed(all.begin() + static_cast<std::ptrdiff_t>(row.deliveredNow.size()), all.end());
    EXPECT_EQ(replayed, row.replayed);
    EXPECT_TRUE(provider->takeCachedMessages().empty());
  }
}

TEST_F(ContainingAppMessages, ADeliveredNewerMessageMakesTheCachedOneObsolete) {
  app->setMode(Mode::absent);
  provider->sendMessageToContainingApp("accessLevelState:{\"a\":1}", kProvider);
  app->setMode(Mode::present);
  provider->sendMessageToContainingApp("accessLevelState:{\"a\":2}", kProvider);
  EXPECT_TRUE(provider->takeCachedMessages().empty());
}

TEST_F(ContainingAppMessages, CacheKeepsAtMostItsSizeDroppingTheOldest) {
  app->setMode(Mode::absent);
  const auto n = ContainingAppMessageCache::kMaxEntries + 3;
  for (std::size_t i = 0; i < n; ++i) provider->sendMessageToContainingApp("m" + std::to_string(i) + ":x", kProvider);
  auto cached = provider->takeCachedMessages();
  ASSERT_EQ(cached.size(), ContainingAppMessageCache::kMaxEntries);
  EXPECT_EQ(cached.front().message, "m3:x");
  EXPECT_EQ(cached.back().message, "m" + std::to_string(n - 1) + ":x");
  EXPECT_EQ(log.countContaining("message cache full"), 3);
}

TEST_F(ContainingAppMessages, LogLinesShowOnlyTheNameCutAt128) {
  app->setMode(Mode::absent);
  const std::string longName(200, 'n');
  provider->sendMessageToContainingApp("tunnelBecameAuth___:{\"token\":\"abc\"}", kProvider);
  provider->sendMessageToContainingApp(longName + "___:payload", kProvider);
  EXPECT_EQ(log.count("sendMessageToContainingApp: `tunnelBecameAuth`"), 1);
  EXPECT_EQ(log.count("sendMessageToContainingApp: `" + longName.substr(0, 128) + "`"), 1);
  EXPECT_EQ(log.count("Failed to send message to containing app (allow is false), save to cache"), 2);
  EXPECT_EQ(log.count("Failed to send message to containing app, save to cache"), 2);
  provider->setAllowContainingAppCommunication(false);
  provider->sendMessageToContainingApp("inCaptivePortal___:http://portal/?secret=1", kProvider);
  EXPECT_EQ(log.count("communication to/from containing app is not allowed (entered sleep?), skip msg:inCaptivePortal"), 1);
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.text.find("payload"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("abc"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
  }
  app->setMode(Mode::present);
  provider->flushCachedMessagesToApp();
  EXPECT_EQ(log.count("cacheMessages: send 2 messages to app"), 1);
}

TEST_F(ContainingAppMessages, UtilityObjectForwardsWhileTheProviderLives) {
  app->setMode(Mode::present);
  auto utils = ZVPacketTunnelProviderUtils::shared();
  utils->setProvider(provider);
  utils->sendMessageToContainingApp("connected", "connectionState");
  provider->sendLogUploadMessage("com.zavo.vpn.logupload", "");
  EXPECT_EQ(app->received(), (std::vector<Msg>{{"connectionState", "connected"}, {kProvider, "com.zavo.vpn.logupload"}}));
  provider.reset();
  utils->sendMessageToContainingApp("reconnecting", "connectionState");  // provider gone: nothing
  EXPECT_EQ(app->received().size(), 2u);
}

// Senders on many threads while the application comes and goes and the
// cache is flushed: the latest message of every kind always reaches it.
TEST_F(ContainingAppMessages, ConcurrentSendersWithFlushesNeverLoseTheLatest) {
  constexpr int kThreads = 8, kMessages = 300;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    int i = 0;
    while (!done.load()) {
      app->setMode((i++ % 3) == 0 ? Mode::present : Mode::absent);
      provider->flushCachedMessagesToApp();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i)
        provider->sendMessageToContainingApp("kind" + std::to_string(t) + ":" + std::to_string(i), kProvider);
    });
  for (auto& s : senders) s.join();
  done = true;
  flusher.join();
  app->setMode(Mode::present);
  provider->flushCachedMessagesToApp();
  auto received = app->received();
  for (int t = 0; t < kThreads; ++t) {
    const std::string latest = "kind" + std::to_string(t) + ":" + std::to_string(kMessages - 1);
    EXPECT_NE(std::find(received.begin(), received.end(), Msg{kProvider, latest}), received.end()) << latest;
  }
  EXPECT_TRUE(provider->takeCachedMessages().empty());
}

}  // namespace
}  // namespace zavo::testing_provider
