// nesessiond, zavo-tunnelctl and the fake provider as installed programs in a
// test root: sessions and their statuses, the host link, peers and roles.
#include "installation.hpp"

#include <csignal>

using namespace nstest;

namespace {

// A fresh installation with the daemon running and the tunnel extension activated.
struct Running {
  explicit Running(nlohmann::json settings = {}) : inst(std::move(settings)) {
    daemon = inst.startDaemon();
    inst.ok({"install-extension"});
  }
  std::string save(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"save"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto out = inst.ok(args);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string script(const std::string& name, const std::string& fakeProvider) {
    return inst.plistFile(name, R"({"fakeProvider":)" + fakeProvider + "}").string();
  }
  std::string status() {
    auto out = inst.ok({"status"});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool statusBecomes(const std::string& want) {
    return eventually([&] { return status() == want; });
  }
  Installation inst;
  std::unique_ptr<xpctest::Child> daemon;
};

}  // namespace

TEST(Nesessiond, WatchFollowsSaveStartStopThroughTheSixStatuses) {
  Running r;
  Watch watch(r.inst);
  EXPECT_EQ(watch.line(), "invalid 0");
  const auto id = r.save({"--description", "Zavo"});
  EXPECT_EQ(watch.line(), "disconnected 1");
  r.inst.ok({"start", "--options", r.inst.plistFile("opts.json", R"({"token":"secret-token-value"})").string()});
  EXPECT_EQ(watch.line(), "connecting 2");
  EXPECT_EQ(watch.line(), "connected 3");
  r.inst.ok({"stop"});
  EXPECT_EQ(watch.line(), "disconnecting 5");
  EXPECT_EQ(watch.line(), "disconnected 1");
  EXPECT_EQ(r.status(), "disconnected 1");
  const auto plog = r.inst.providerLog();
  EXPECT_EQ(countOf(plog, "stopTunnel reason 1"), 1u) << plog;
  EXPECT_EQ(countOf(plog, "exiting with 0"), 1u) << plog;
  const auto dlog = r.inst.daemonLog();
  EXPECT_EQ(countOf(dlog, "ended: exit 0"), 1u) << dlog;
  // The start options carry the login token: never in the daemon's log.
  EXPECT_EQ(dlog.find("secret-token-value"), std::string::npos);
  EXPECT_EQ(r.inst.tool({"--id", id, "status"}).out, "disconnected 1\n");
}

TEST(Nesessiond, ProviderMessagesOnlyWhileTheSessionRuns) {
  Running r;
  r.save();
  auto before = r.inst.tool({"msg", "hello"});
  EXPECT_EQ(before.code, 1);
  EXPECT_NE(before.err.find("NEVPNErrorDomain/3"), std::string::npos) << before.err;
  r.inst.ok({"start", "--wait", "connected"});
  EXPECT_EQ(r.inst.ok({"msg", "hello"}), "echo:hello\n");
  // The provider learns who sent it: the installed tool as root.
  EXPECT_EQ(countOf(r.inst.providerLog(), "message of 5 bytes from uid 0 zavo-tunnelctl"), 1u);
  const auto out = r.inst.root() / "tmp" / "answer";
  r.inst.ok({"msg", "--data-file", r.inst.plistFile("payload", "ping").string(), "--out", out.string()});
  EXPECT_EQ(readText(out), "echo:ping");
  EXPECT_EQ(r.inst.daemonLog().find("hello"), std::string::npos) << "payloads stay out of the log";
  r.inst.ok({"stop", "--wait"});
  auto after = r.inst.tool({"msg", "hello"});
  EXPECT_EQ(after.code, 1);
  EXPECT_NE(after.err.find("NEVPNErrorDomain/3"), std::string::npos);
}

TEST(Nesessiond, AStartErrorEndsTheSessionWithThatError) {
  Running r;
  r.save({"--provider-config", r.script("c.json", R"({"startError":{"domain":"NETunnelProviderErrorDomain","code":14}})")});
  Watch watch(r.inst);
  EXPECT_EQ(watch.line(), "disconnected 1");
  r.inst.ok({"start"});
  EXPECT_EQ(watch.line(), "connecting 2");
  EXPECT_EQ(watch.line(), "disconnecting 5");
  EXPECT_EQ(watch.line(), "disconnected 1 error=NETunnelProviderErrorDomain/14");
  EXPECT_EQ(r.status(), "disconnected 1 error=NETunnelProviderErrorDomain/14");
  // A new start clears the error.
  r.inst.ok({"save", "--provider-config", r.script("ok.json", "{}")});
  r.inst.ok({"start", "--wait", "connected"});
  EXPECT_EQ(r.status(), "connected 3");
}

TEST(Nesessiond, StartAndStopRulesPerStatus) {
  Running r;
  r.save();
  // A disabled configuration cannot start (code 2); neither can one whose
  // provider is not an activated extension (code 1).
  r.inst.ok({"save", "--disabled"});
  auto disabled = r.inst.tool({"--id", r.inst.ok({"list"}).substr(0, 36), "start"});
  EXPECT_EQ(disabled.code, 1);
  EXPECT_NE(disabled.err.find("NEVPNErrorDomain/2"), std::string::npos) << disabled.err;
  const auto id = r.inst.ok({"list"}).substr(0, 36);
  r.inst.ok({"--id", id, "save", "--enabled", "--provider", "com.example.unknown"});
  auto unknown = r.inst.tool({"start"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("NEVPNErrorDomain/1"), std::string::npos) << unknown.err;
  r.inst.ok({"save", "--provider", kTunnelId});

  // A second start while connected reaches the same process as a second startTunnel.
  r.inst.ok({"start", "--wait", "connected"});
  r.inst.ok({"start"});
  ASSERT_TRUE(eventually([&] { return r.inst.providerStarts().size() == 2; })) << r.inst.providerLog();
  const auto starts = r.inst.providerStarts();
  EXPECT_EQ(starts[0], starts[1]);
  EXPECT_EQ(countOf(r.inst.providerLog(), "startTunnel #2 without options"), 1u);
  EXPECT_EQ(r.status(), "connected 3");

  // A start while disconnecting runs once the provider has ended.
  r.inst.ok({"stop"});
  r.inst.ok({"start"});
  ASSERT_TRUE(eventually([&] { return r.inst.providerStarts().size() == 3 && r.status() == "connected 3"; }))
      << r.inst.providerLog() << r.status();
  EXPECT_NE(r.inst.providerStarts()[2], starts[0]);
}

TEST(Nesessiond, ASecondAnswerToTheStartIsDroppedAndLogged) {
  Running r;
  r.save({"--provider-config", r.script("c.json", R"({"answerTwice":true})")});
  r.inst.ok({"start", "--wait", "connected"});
  EXPECT_TRUE(eventually([&] { return countOf(r.inst.providerLog(), "startTunnel: completion called again; dropped") == 1; }))
      << r.inst.providerLog();
  EXPECT_EQ(r.status(), "connected 3");
}

TEST(Nesessiond, AProviderIgnoringStopIsTerminatedThenKilled) {
  Running r;
  r.save({"--provider-config", r.script("c.json", R"({"ignoreStop":true})")});
  r.inst.ok({"start", "--wait", "connected"});
  r.inst.ok({"stop", "--wait"});
  const auto dlog = r.inst.daemonLog();
  const auto term = dlog.find("sending SIGTERM");
  const auto kill = dlog.find("sending SIGKILL");
  ASSERT_NE(term, std::string::npos) << dlog;
  ASSERT_NE(kill, std::string::npos) << dlog;
  EXPECT_LT(term, kill);
  EXPECT_NE(dlog.find("ended: signal 9"), std::string::npos);
  EXPECT_EQ(r.status(), "disconnected 1 error=NEVPNErrorDomain/3");
}

TEST(Nesessiond, ReassertingAndCancelComeFromTheProvider) {
  Running r;
  r.save({"--provider-config", r.script("c.json", R"({"reassertForMs":300})")});
  Watch watch(r.inst);
  EXPECT_EQ(watch.line(), "disconnected 1");
  r.inst.ok({"start"});
  EXPECT_EQ(watch.line(), "connecting 2");
  EXPECT_EQ(watch.line(), "connected 3");
  EXPECT_EQ(watch.line(), "reasserting 4");
  EXPECT_EQ(watch.line(), "connected 3");
  r.inst.ok({"stop", "--wait"});

  r.inst.ok({"save", "--provider-config", r.script("cancel.json", R"({"cancelAfterMs":200})")});
  r.inst.ok({"start", "--wait", "connected"});
  ASSERT_TRUE(r.statusBecomes("disconnected 1 error=NETunnelProviderErrorDomain/7")) << r.inst.providerLog();
  EXPECT_EQ(countOf(r.inst.providerLog(), "stopTunnel reason 2"), 1u) << r.inst.providerLog();
}

TEST(Nesessiond, AKilledProviderIsRestartedOnlyOnDemand) {
  Running r;
  r.save();
  r.inst.ok({"start", "--wait", "connected"});
  ::kill(r.inst.providerStarts().at(0), SIGKILL);
  ASSERT_TRUE(r.statusBecomes("disconnected 1 error=NEVPNErrorDomain/3"));
  // On demand off: nothing starts again, even after several back-off periods.
  auto quiet = Installation::run({r.inst.bin("zavo-tunnelctl").string(), "watch", "--timeout", "1"});
  EXPECT_EQ(quiet.out, "disconnected 1 error=NEVPNErrorDomain/3\n");
  EXPECT_EQ(r.inst.providerStarts().size(), 1u);

  // On demand on: exactly one new process, started without options.
  r.inst.ok({"save", "--on-demand", "on"});
  r.inst.ok({"stop", "--wait"});  // on-demand may already have started it again: start from a known state
  ASSERT_TRUE(eventually([&] { return r.status() == "connected 3"; }));
  const auto before = r.inst.providerStarts();
  ::kill(before.back(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return r.inst.providerStarts().size() == before.size() + 1 && r.status() == "connected 3"; }))
      << r.inst.providerLog();
  auto settle = Installation::run({r.inst.bin("zavo-tunnelctl").string(), "watch", "--timeout", "1"});
  EXPECT_EQ(settle.out, "connected 3\n");
  EXPECT_EQ(r.inst.providerStarts().size(), before.size() + 1);
  const auto plog = r.inst.providerLog();
  EXPECT_EQ(plog.rfind("without options"), plog.rfind("startTunnel #1")+15) << plog;
}

TEST(Nesessiond, OnDemandRestartsOfACrashingProviderAreSpacedByADoublingBackOff) {
  Running r;
  r.save({"--provider-config", r.script("crash.json", R"({"crashAfterMs":0})"), "--on-demand", "on"});
  ASSERT_TRUE(eventually([&] { return r.inst.providerStarts().size() >= 4; }, 30s)) << r.inst.daemonLog();
  r.inst.ok({"save", "--on-demand", "off"});
  // Start times from the daemon's log lines ("...Z info [..] on-demand start of").
  const std::regex re(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d)Z \w+ \[\d+\] starting [0-9A-F-]+ \(on demand)");
  const auto dlog = r.inst.daemonLog();
  std::vector<long> ms;
  for (std::sregex_iterator it(dlog.begin(), dlog.end(), re), end; it != end; ++it)
    ms.push_back(((std::stol((*it)[1]) * 60 + std::stol((*it)[2])) * 60 + std::stol((*it)[3])) * 1000 + std::stol((*it)[4]));
  ASSERT_GE(ms.size(), 4u) << dlog;
  // Waits of at least 200, 400, 800 ms: each start waits its back-off after
  // the previous end, which follows the previous start.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(ms[i] - ms[i - 1], 200L << (i - 1)) << i;
}

TEST(Nesessiond, PeersAndRoles) {
  Running r;
  r.save();
  // A copy of the tool outside the program directory is refused before any
  // frame, with one log line.
  const auto copy = r.inst.root() / "tmp" / "zavo-tunnelctl";
  fs::copy_file(r.inst.bin("zavo-tunnelctl"), copy);
  auto refused = Installation::run({copy.string(), "status"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(eventually([&] { return countOf(r.inst.daemonLog(), "peer not allowed") == 1; })) << r.inst.daemonLog();
  EXPECT_NE(r.inst.daemonLog().find(copy.string()), std::string::npos);

  // The installed tool as uid 65534: reads work, changes are refused and change nothing.
  const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                          r.inst.bin("zavo-tunnelctl").string()};
  auto status = asNobody;
  status.push_back("status");
  auto st = Installation::run(status);
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.out, "disconnected 1\n");
  auto start = asNobody;
  start.push_back("start");
  auto denied = Installation::run(start);
  EXPECT_EQ(denied.code, 1);
  EXPECT_NE(denied.err.find("startTunnel refused"), std::string::npos) << denied.err;
  auto sleep = asNobody;
  sleep.push_back("sleep");
  EXPECT_EQ(Installation::run(sleep).code, 1);
  EXPECT_EQ(r.status(), "disconnected 1");
  EXPECT_TRUE(r.inst.providerStarts().empty());
  // Root may relay sleep and wake.
  r.inst.ok({"start", "--wait", "connected"});
  r.inst.ok({"sleep"});
  r.inst.ok({"wake"});
  EXPECT_TRUE(eventually([&] { return countOf(r.inst.providerLog(), ": wake") == 1; }));
  EXPECT_EQ(countOf(r.inst.providerLog(), ": sleep"), 1u);
}

TEST(Nesessiond, ConfigurationsAreCheckedKeptOneEnabledAndAnnounced) {
  Running r;
  const auto first = r.save({"--description", "one"});
  auto bad = r.inst.tool({"save", "--provider-config", r.inst.plistFile("bad.json", "[1,2]").string()});
  EXPECT_EQ(bad.code, 64);
  // An empty provider identifier is refused with code 1 and nothing is written.
  const auto prefsBefore = readText(zavo::paths::stateDir() / "nesessiond" / "preferences.json");
  auto empty = r.inst.tool({"save", "--provider", ""});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("NEVPNErrorDomain/1"), std::string::npos) << empty.err;
  EXPECT_EQ(readText(zavo::paths::stateDir() / "nesessiond" / "preferences.json"), prefsBefore);
  const auto list = r.inst.ok({"list"});
  EXPECT_NE(list.find(first + " enabled"), std::string::npos) << list;
  const auto st = fs::status(zavo::paths::stateDir() / "nesessiond" / "preferences.json");
  EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms(0600));
  r.inst.ok({"remove"});
  EXPECT_EQ(r.inst.ok({"list"}), "");
  EXPECT_EQ(r.status(), "invalid 0");
}

TEST(Nesessiond, SigtermStopsEverySessionAndExitsZero) {
  Running r;
  r.save();
  r.inst.ok({"start", "--wait", "connected"});
  ::kill(r.daemon->pid(), SIGTERM);
  const auto st = r.daemon->wait(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st)) << *st;
  EXPECT_EQ(WEXITSTATUS(*st), 0);
  EXPECT_EQ(countOf(r.inst.providerLog(), "stopTunnel reason 0"), 1u) << r.inst.providerLog();
}

TEST(Nesessiond, AProviderThatLosesItsHostStopsWithReasonNoneAndExits) {
  Running r;
  r.save();
  r.inst.ok({"start", "--wait", "connected"});
  ::kill(r.daemon->pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return countOf(r.inst.providerLog(), "exiting with 0") == 1; }, 15s)) << r.inst.providerLog();
  EXPECT_EQ(countOf(r.inst.providerLog(), "stopTunnel reason 0"), 1u);
  EXPECT_EQ(countOf(r.inst.providerLog(), "host link lost"), 1u);
}

TEST(Nesessiond, AnUnreadablePreferencesFileIsSetAsideAndTheDaemonStartsEmpty) {
  Installation inst;
  const auto prefs = zavo::paths::stateDir() / "nesessiond" / "preferences.json";
  zavo::paths::ensureDirectory(prefs.parent_path(), fs::perms(0700));
  Installation::writeFile(prefs, "{not json", 0600);
  auto d = inst.startDaemon();
  EXPECT_EQ(inst.ok({"list"}), "");
  EXPECT_FALSE(fs::exists(prefs));
  bool setAside = false;
  for (const auto& e : fs::directory_iterator(prefs.parent_path()))
    setAside |= e.path().filename().string().rfind("preferences.json.bad-", 0) == 0;
  EXPECT_TRUE(setAside);
  EXPECT_NE(inst.daemonLog().find("are unreadable"), std::string::npos);
}

TEST(Programs, AnswerHelpAndRefuseWrongArguments) {
  Installation inst;
  for (const char* prog : {"nesessiond", "zavo-tunnelctl", "zavo-fake-provider"}) {
    for (const char* h : {"--help", "-h"}) {
      auto r = Installation::run({inst.bin(prog).string(), h});
      EXPECT_EQ(r.code, 0) << prog;
      EXPECT_NE(r.out.find("usage:"), std::string::npos) << prog;
      EXPECT_TRUE(r.err.empty()) << prog;
    }
    auto bad = Installation::run({inst.bin(prog).string(), "--bogus"});
    EXPECT_EQ(bad.code, 64) << prog;
    EXPECT_NE(bad.err.find("usage:"), std::string::npos) << prog;
    EXPECT_TRUE(bad.out.empty()) << prog;
  }
  EXPECT_EQ(inst.tool({"start", "--wait", "sideways"}).code, 64);
  EXPECT_EQ(inst.tool({"watch", "--count", "x"}).code, 64);
}

TEST(FakeProvider, WithoutAHostItSaysSoAndExits) {
  Installation inst;
  auto r = Installation::run({inst.bin("zavo-fake-provider").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("no host is present"), std::string::npos) << r.out << r.err;
}
