// The start, the connection loop and the ways a session and the process end,
// in process on the scripted library, with the retry window and the exit
// timers on virtual clocks and the process exit recorded instead of taken.
// Each case needs a process of its own (the library is initialised once and
// the emergency-exit flag is never cleared), as CTest runs them.
#include <ZavoSharedUtils/DeviceUtils.hpp>
#include <ZavoSharedUtils/testing/VirtualMonitorClock.hpp>
#include <sys/stat.h>
#include <zavo/testbed/netns.hpp>
#include <zavolib/zavo_errors.h>
#include <zavolib/zavo_session.h>
#include <zavolib_fake/zavolib_fake.hpp>

#include <fstream>
#include <thread>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using namespace std::chrono_literals;

// Seams the loop tests steer.
class TestSeams final : public ProviderSeams {
 public:
  std::atomic<int> failOpen{0};
  std::vector<CaptivePortalCheckOutcome> portal;  // one per check, then notChecked
  std::atomic<int> portalChecks{0};
  std::function<void(PacketTunnelProvider&)> beforePreflight;

  void activateFailOpenIfAllowed(PacketTunnelProvider&, std::int32_t) override { ++failOpen; }
  CaptivePortalCheckOutcome checkCaptivePortalAfterConnectFailure(PacketTunnelProvider&, std::int32_t) override {
    const auto i = static_cast<std::size_t>(portalChecks++);
    return i < portal.size() ? portal[i] : CaptivePortalCheckOutcome::notChecked;
  }
  void configureConnectionArgsForOfficeModeDetection(PacketTunnelProvider& p) override {
    if (beforePreflight) beforePreflight(p);
  }
};

class TunnelSession : public ::testing::Test {
 protected:
  void SetUp() override {
    suite = std::make_shared<defaults::Suite>("QX7WD2RM5T.group");
    userdefaults::markRootWrittenKeys(*suite);
    clock = dispatch::VirtualScheduler::create();
    monitor = std::make_shared<zavo::testing::VirtualMonitorClock>(clock);
    app = std::make_shared<FakeAppLink>(clock);
    app->setMode(FakeAppLink::Mode::present);
    seams = std::make_shared<TestSeams>();
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& r : log.records()) std::fprintf(stderr, "log: %s\n", r.text.c_str());
    // A session still blocked in the scripted loop is released.
    if (provider && provider->zavoContext()) zavo_stop(provider->zavoContext());
    if (provider) provider->zavoRunQueue.waitUntilAllOperationsAreFinished(10s);
  }

  void makeProvider() {
    ProviderEnvironment env;
    env.appLink = app;
    env.suite = suite;
    env.clock = clock;
    env.installFileLogger = false;
    env.documentsDirectory = [] { return std::optional<std::filesystem::path>(paths::stateDir() / "TunnelExtension"); };
    env.applicationSupportDirectory = [] { return std::optional<std::filesystem::path>(paths::stateDir()); };
    env.monitorClock = monitor;
    env.exitProcess = [this](int status) {
      std::lock_guard lock(mutex);
      exits.push_back({status, clock->now(dispatch::ClockKind::boottime)});
      cv.notify_all();
    };
    env.pathSatisfied = [this] { return pathSatisfied.load(); };
    env.previousRunCrashed = [] { return false; };
    env.defaultGateway = [this] { return gateway; };
    env.arpTable = arpTable;
    env.systemUUID = [] { return std::optional<std::string>("5f0c3a4e-uuid"); };
    env.seams = seams;
    provider = PacketTunnelProvider::create(env);
  }

  plist::Dictionary options(plist::Dictionary extra = {}) {
    plist::Dictionary o{{"startTunnelFromUI", plist::Value(true)}};
    for (auto& [k, v] : extra) o.insert_or_assign(k, v);
    return o;
  }

  void start(const std::optional<plist::Dictionary>& opts) {
    provider->startTunnel(opts, [this](std::optional<netext::NEError> e) {
      std::lock_guard lock(mutex);
      startAnswers.push_back(e);
      cv.notify_all();
    });
  }
  void stopOn(std::thread& t) {
    t = std::thread([this] {
      provider->stopTunnel(netext::NEProviderStopReason::userInitiated, [this] {
        std::lock_guard lock(mutex);
        ++stopAnswers;
        cv.notify_all();
      });
    });
  }
  template <class F>
  bool waitFor(F f, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, f);
  }
  bool waitForExit() {
    return waitFor([this] { return !exits.empty(); });
  }
  // Moves virtual time in 100 ms steps, each once the session is blocked
  // in a new clock wait, until `done` holds or `limit` of virtual time passed.
  template <class F>
  void driveUntil(F done, dispatch::Duration limit = 60s) {
    const auto end = clock->now(dispatch::ClockKind::boottime) + limit;
    const auto realEnd = std::chrono::steady_clock::now() + 60s;
    std::size_t seen = 0;
    while (!done() && now() < end && std::chrono::steady_clock::now() < realEnd) {
      if (!monitor->waitForNewWait(seen, 100ms)) continue;
      seen = monitor->generation();
      monitor->advance(100ms);
    }
  }
  template <class F>
  bool eventually(F f) {
    for (int i = 0; i < 2000 && !f(); ++i) waitFor([] { return false; }, 10ms);
    return f();
  }
  dispatch::Duration now() { return clock->now(dispatch::ClockKind::boottime); }
  int messages(const std::string& identifier) {
    int n = 0;
    for (const auto& m : app->received()) n += m.identifier == identifier;
    return n;
  }
  std::string message(const std::string& identifier) {
    for (const auto& m : app->received())
      if (m.identifier == identifier) return m.message;
    return {};
  }
  std::vector<int> limits() {
    std::vector<int> out;
    for (const auto& c : zavofake::callsNamed("zavo_tunnel_create")) out.push_back(c.args["arg"]["candidate_limit"]);
    return out;
  }

  paths::ScopedTestRoot root;
  LogCapture log;
  std::shared_ptr<defaults::Suite> suite;
  std::shared_ptr<dispatch::VirtualScheduler> clock;
  std::shared_ptr<zavo::testing::VirtualMonitorClock> monitor;
  std::shared_ptr<FakeAppLink> app;
  std::shared_ptr<TestSeams> seams;
  std::shared_ptr<PacketTunnelProvider> provider;
  std::atomic<bool> pathSatisfied{true};
  std::optional<std::string> gateway;
  std::string arpTable = "/proc/net/arp";

  std::mutex mutex;
  std::condition_variable cv;
  struct Exit {
    int status;
    dispatch::Duration at;
  };
  std::vector<Exit> exits;
  std::vector<std::optional<netext::NEError>> startAnswers;
  int stopAnswers = 0;

  // Copies under the lock: the session thread may still be writing.
  std::vector<Exit> exitsNow() {
    std::lock_guard lock(mutex);
    return exits;
  }
  bool exited() {
    std::lock_guard lock(mutex);
    return !exits.empty();
  }
  std::vector<std::optional<netext::NEError>> answersNow() {
    std::lock_guard lock(mutex);
    return startAnswers;
  }
  int stopsNow() {
    std::lock_guard lock(mutex);
    return stopAnswers;
  }
};

// ---------------------------------------------------------------------------
// Start and stop

TEST_F(TunnelSession, StartHandsTheLibraryItsRecordsAndAStopEndsTheSession) {
  makeProvider();
  start(options({{"connectionPort", plist::Value("+443")},
                 {"accountId", plist::Value("12")},
                 {"siteId", plist::Value("-1")},
                 {"telemetryState", plist::Value(std::int64_t{0})},
                 {"telemetryStateUserDefined", plist::Value(std::int64_t{1})},
                 {"vpn_client_mac_enable_fr", plist::Value(std::int64_t{1})},
                 {"isConnectionInitiatedByUser", plist::Value(std::int64_t{1})},
                 {"disable_tcp_connection", plist::Value(std::int64_t{1})},
                 {"force_tcp_connection", plist::Value(std::int64_t{1} << 40)},  // outside its field: absent
                 {"msg_queue_size", plist::Value(std::int64_t{4096})},
                 {"token", plist::Value("tok-SECRET-123")}}));
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));

  ASSERT_EQ(zavofake::count("zavo_init"), 1u);
  EXPECT_EQ(zavofake::callsNamed("zavo_init")[0].args["features"], 0xFFFFFF);
  const auto ctx = zavofake::callsNamed("zavo_create_context").at(0).args;
  EXPECT_EQ(ctx["fast_reconnection_type"], 4);
  EXPECT_EQ(ctx["telemetry_state"], 1);
  EXPECT_EQ(ctx["disable_tcp_connection"], 1);
  EXPECT_EQ(ctx["force_tcp_connection"], 0);
  EXPECT_EQ(ctx["tcp_socket_non_block"], 1);
  EXPECT_EQ(ctx["captive_portal_max_wait"], 2);
  EXPECT_EQ(ctx["tunnel_capture_id"], -1);
  EXPECT_EQ(ctx["msg_queue_size"], 4096);
  EXPECT_EQ(ctx["account_id"], 12);
  EXPECT_EQ(ctx["user_id"], 0);
  EXPECT_EQ(ctx["user_id_valid"], 1);
  EXPECT_EQ(ctx["use_steering"], 1);
  EXPECT_EQ(ctx["confidence_levels_capability"], 1);
  EXPECT_EQ(ctx["user_notifications_capability"], 1);
  const std::string steering = ctx["work_folder_path"];
  EXPECT_EQ(steering, (paths::stateDir() / "com.zavonetworks.shared" / "steering" / "").string());
  struct stat st {};
  ASSERT_EQ(::stat(steering.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Telemetry state 1: no telemetry identity.
  EXPECT_EQ(zavofake::count("zavo_telemetry_set_account_user_id"), 0u);
  const auto arg = zavofake::callsNamed("zavo_tunnel_create").at(0).args["arg"];
  EXPECT_EQ(arg["dest_port"], 443);
  EXPECT_EQ(arg["is_initiated_by_user"], 1);
  EXPECT_EQ(arg["captive_portal_check_on_failure"], true);
  EXPECT_EQ(arg["optional_mfa_pin_code"], 1000000);
  EXPECT_EQ(zavofake::callsNamed("set_dp_cache_device_id").at(0).args["device_id"], "5f0c3a4e-uuid");
  EXPECT_EQ(zavofake::callsNamed("set_dp_cache_location").at(0).args["folder"], paths::groupContainerDir().string());
  // The flag counts for this start only.
  EXPECT_EQ(provider->snapshot().isConnectionInitiatedByUser, 1);
  EXPECT_EQ(provider->getUserDefaultsValue("isConnectionInitiatedByUser")->asInt64(), 0);
  EXPECT_EQ(provider->snapshot().lastUsedToken, "tok-SECRET-123");
  EXPECT_EQ(log.countContaining("SECRET"), 0);
  EXPECT_EQ(messages("connectionState"), 1);
  EXPECT_EQ(message("connectionState"), "connected");
  EXPECT_EQ(provider->providerStateMachine(), ProviderState::HANDLING_TRAFFIC);
  EXPECT_TRUE(provider->isObservingDefaultPath());

  std::thread stopper;
  stopOn(stopper);
  ASSERT_TRUE(waitForExit());
  stopper.join();
  EXPECT_EQ(zavofake::count("zavo_stop"), 1u);
  EXPECT_EQ(stopsNow(), 1);
  EXPECT_EQ(exitsNow().at(0).status, 0);
  // The start was never answered by the settings: it learns the session ended.
  ASSERT_EQ(answersNow().size(), 1u);
  EXPECT_EQ(answersNow()[0]->code, 14);
  EXPECT_TRUE(log.count("sessionEnded") >= 1);
  EXPECT_TRUE(provider->getUserDefaultsValue("lastDisconnectionTime").has_value());
}

TEST(StartOptions, DecimalTexts) {
  EXPECT_EQ(providerDecimal("4a3"), 0u);
  EXPECT_EQ(providerDecimal("+443"), 443u);
  EXPECT_EQ(providerDecimal("-1"), 0u);
  EXPECT_EQ(providerDecimal(""), 0u);
  EXPECT_EQ(providerDecimal("4294967295"), 4294967295u);
  EXPECT_EQ(providerDecimal("4294967296"), 0u);
  EXPECT_EQ(providerDecimal("++1"), 0u);
}

TEST_F(TunnelSession, CaptureRequestOlderThanFiveMinutesIsIgnoredAndTheKeyCleared) {
  makeProvider();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  start(options({{"sssShouldRecordTunnelDate", plist::Value(plist::Date::fromSecondsSince1970(now - 309))},
                 {"usingSteering", plist::Value(false)}}));
  ASSERT_TRUE(zavofake::waitForCount("zavo_run", 1));
  EXPECT_TRUE(provider->snapshot().shouldCaptureTraffic);
  EXPECT_FALSE(provider->getUserDefaultsValue("sssShouldRecordTunnelDate").has_value());
  EXPECT_EQ(log.count("startTunnel: sssShouldRecordTunnel is set"), 1);
  // Steering off: FR_STICKINESS_DURING_CONNECTING_ONLY, no work folder.
  const auto ctx = zavofake::callsNamed("zavo_create_context").at(0).args;
  EXPECT_EQ(ctx["fast_reconnection_type"], 2);
  EXPECT_EQ(ctx["use_steering"], 0);
  EXPECT_EQ(ctx["work_folder_path"], "");
  // The library's loop called back from its own thread.
  EXPECT_TRUE(eventually([this] { return messages("connectionState") == 1; }));

  std::thread stopper;
  stopOn(stopper);
  ASSERT_TRUE(waitForExit());
  stopper.join();
  EXPECT_EQ(stopsNow(), 1);
  EXPECT_EQ(exitsNow().at(0).status, 0);
  EXPECT_EQ(log.count("non steering, zavo_run finished running"), 1);
}

TEST_F(TunnelSession, CaptureRequestAt310SecondsIsIgnored) {
  makeProvider();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  start(options({{"sssShouldRecordTunnelDate", plist::Value(plist::Date::fromSecondsSince1970(now - 310))}}));
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));
  EXPECT_FALSE(provider->snapshot().shouldCaptureTraffic);
  EXPECT_FALSE(provider->getUserDefaultsValue("sssShouldRecordTunnelDate").has_value());
  EXPECT_EQ(log.count("startTunnel: sss is set but time interval is greater than 5 min, ignore"), 1);
}

TEST_F(TunnelSession, TelemetryEndpointsOutsideTheServiceAreSkipped) {
  const auto file = paths::configDir() / "tunnelextension.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"regionalServiceDomains":["zavo.example","zavo-cloud.example"],
                             "defaultTelemetryUrl":"https://telemetry.zavo.example",
                             "defaultLogsUploadUrl":"https://logs.zavo.example"})";
  makeProvider();
  start(options({{"telemetryServerUrl", plist::Value("https://collector.attacker.test")},
                 {"telemetryServerUrlUserDefined", plist::Value("http://t.zavo.example")},
                 {"multiRegionClientLogsUploladUrl", plist::Value("https://client-logs.eu1.zavo-cloud.example")}}));
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));
  const auto ctx = zavofake::callsNamed("zavo_create_context").at(0).args;
  EXPECT_EQ(ctx["telemetry_server_url"], "https://telemetry.zavo.example");
  EXPECT_EQ(ctx["logs_upload_url"], "https://client-logs.eu1.zavo-cloud.example");
  EXPECT_EQ(log.countContaining("is not an https address of the service, skipped"), 2);
}

TEST_F(TunnelSession, ANullContextFailsTheStartWithCode14AndANonZeroExit) {
  zavofake::setScript({{"create_context", false}});
  makeProvider();
  start(options());
  ASSERT_TRUE(waitForExit());
  ASSERT_EQ(answersNow().size(), 1u);
  EXPECT_EQ(answersNow()[0]->domain, "NETunnelProviderErrorDomain");
  EXPECT_EQ(answersNow()[0]->code, 14);
  EXPECT_EQ(exitsNow()[0].status, static_cast<int>(ExtensionExitStatus::contextCreationFailed));
  EXPECT_GE(zavofake::count("zavo_cleanup"), 1u);
  EXPECT_EQ(log.count("*** error: zavo_create_context = nil"), 1);
}

TEST_F(TunnelSession, ADuplicateStartOnAHealthyTunnelIsAcknowledged) {
  makeProvider();
  start(options());
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));
  provider->setTunnelState(TunnelAuthStates::AUTHENTICATED);
  start(options());
  ASSERT_TRUE(waitFor([this] { return !startAnswers.empty(); }));
  EXPECT_FALSE(answersNow()[0].has_value());
  EXPECT_EQ(zavofake::count("zavo_init"), 1u);
  EXPECT_TRUE(exitsNow().empty());
  EXPECT_EQ(log.count("startTunnel preflight: duplicate OS start detected on an active authenticated tunnel, acknowledging no-op"), 1);
}

TEST_F(TunnelSession, AStaleStartRestartsTheProcessThroughTheEmergencyExit) {
  makeProvider();
  start(options());
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));
  // Not authenticated: a second start meets a library it cannot reuse.
  start(options());
  ASSERT_TRUE(waitFor([this] { return !startAnswers.empty(); }));
  ASSERT_TRUE(answersNow()[0].has_value());
  EXPECT_EQ(answersNow()[0]->code, 2);
  EXPECT_EQ(answersNow()[0]->description, "zavolib already initialized; restarting extension");
  EXPECT_TRUE(PacketTunnelProvider::isInEmergencyExit());
  // A second emergency exit is logged once and changes nothing.
  provider->emergencyExit("watchdog");
  EXPECT_EQ(log.count("emergencyExit: already in progress, ignoring duplicate call ('watchdog')"), 1);
  // The host never sends the stop: the safety timer ends the process at 4 s.
  const auto t0 = now();
  clock->advance(3900ms);
  EXPECT_TRUE(exitsNow().empty());
  clock->advance(100ms);
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(exitsNow()[0].status, static_cast<int>(ExtensionExitStatus::emergencyExit));
  EXPECT_EQ(exitsNow()[0].at - t0, 4s);
}

TEST_F(TunnelSession, DuringAnEmergencyExitStartsAreRefusedAndStopsAnsweredBeforeTheEnd) {
  makeProvider();
  provider->emergencyExit("provider state stuck", netext::NEProviderStopReason::providerFailed);
  start(options());
  ASSERT_EQ(answersNow().size(), 1u);
  EXPECT_EQ(answersNow()[0]->code, 2);
  EXPECT_EQ(answersNow()[0]->description, "provider is in emergency-exit teardown");
  ASSERT_EQ(exitsNow().size(), 1u);  // at once
  EXPECT_EQ(zavofake::count("zavo_init"), 0u);

  std::thread stopper;
  const auto t0 = now();
  stopOn(stopper);
  ASSERT_TRUE(waitFor([this] { return stopAnswers == 1; }));
  EXPECT_EQ(exitsNow().size(), 1u);  // answered, then a 1 s pause
  // The pause is on the boot clock: time moves until the process ends.
  while (!waitFor([this] { return exits.size() >= 2; }, 50ms) && now() - t0 < 10s) clock->advance(250ms);
  stopper.join();
  ASSERT_EQ(exitsNow().size(), 2u);
  EXPECT_GE(exitsNow()[1].at - t0, 1s);
  EXPECT_LT(exitsNow()[1].at - t0, 4s);
  // Application messages are answered without data.
  std::optional<std::optional<netext::Bytes>> reply;
  provider->handleAppMessage(netext::Bytes{'x'}, netext::AppMessageSender{}, [&](std::optional<netext::Bytes> r) { reply = r; });
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->has_value());
}

TEST_F(TunnelSession, AStopWithoutAContextAnswersAndEnds) {
  makeProvider();
  std::thread stopper;
  stopOn(stopper);
  ASSERT_TRUE(waitForExit());
  stopper.join();
  EXPECT_EQ(stopsNow(), 1);
  EXPECT_EQ(exitsNow()[0].status, 0);
  EXPECT_EQ(zavofake::count("zavo_stop"), 0u);
}

TEST_F(TunnelSession, AFailedLibraryStopIsAnsweredOnceEvenWhenTheSessionEndsLater) {
  zavofake::setScript({{"stop", -99}, {"tunnel_loop", nlohmann::json::array({{{"block", true}, {"result", -11}}})}});
  makeProvider();
  start(options());
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));
  provider->stopTunnel(netext::NEProviderStopReason::userInitiated, [this] {
    std::lock_guard lock(mutex);
    ++stopAnswers;
  });
  EXPECT_EQ(stopsNow(), 1);
  // The library cleaned up; the scripted loop ended with the stop, and the
  // session end finds no stop left to answer.
  EXPECT_GE(zavofake::count("zavo_cleanup"), 1u);
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(stopsNow(), 1);
}

// ---------------------------------------------------------------------------
// The connection loop

TEST_F(TunnelSession, TransientFailuresOnAUsablePathAreRetriedForFiveSecondsThenReportedOnce) {
  zavofake::setScript({{"tunnel_create", {-23}}});
  makeProvider();
  start(options());
  const auto t0 = now();
  driveUntil([this] { return exited(); });
  ASSERT_FALSE(exitsNow().empty());
  const auto l = limits();
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ(l[0], 2);  // the bounded first sweep
  EXPECT_EQ(l[1], 0);  // then every candidate, at once
  EXPECT_LE(l.size(), 9u);
  EXPECT_EQ(messages("connectionError"), 1);
  EXPECT_EQ(message("connectionError"), zavo_get_err_str(23));
  EXPECT_EQ(exitsNow()[0].status, static_cast<int>(ExtensionExitStatus::firstConnectionFailed));
  EXPECT_GE(exitsNow()[0].at - t0, 4500ms);
  EXPECT_LE(exitsNow()[0].at - t0, 6500ms);
  ASSERT_FALSE(answersNow().empty());
  EXPECT_EQ(answersNow()[0]->code, 14);
  EXPECT_EQ(seams->failOpen.load(), 1);  // the loop's own call after the report
}

TEST_F(TunnelSession, ATerminalFailureAfterTheStartWasAnsweredActivatesFailOpen) {
  zavofake::setScript({{"tunnel_create", {-23}}});
  makeProvider();
  start(options());
  // The settings answered the start before the failure.
  StartCompletion pending;
  provider->update([&](ProviderStoredState& s) { pending = std::exchange(s.pendingStartCompletionHandler, nullptr); });
  ASSERT_TRUE(pending);
  pending(std::nullopt);
  driveUntil([this] { return exited(); });
  EXPECT_EQ(messages("connectionError"), 1);
  EXPECT_EQ(seams->failOpen.load(), 2);  // the report's and the loop's
  EXPECT_EQ(log.count("at firstConnectionFailed"), 0);
}

TEST_F(TunnelSession, NetworkUnreachableIsRetriedForTwentySecondsWithoutAFullSweepAtOnce) {
  zavofake::setScript({{"tunnel_create", {-102}}});
  makeProvider();
  start(options());
  const auto t0 = now();
  driveUntil([this] { return exited(); }, 40s);
  ASSERT_FALSE(exitsNow().empty());
  EXPECT_GE(exitsNow()[0].at - t0, 19s);
  EXPECT_LE(exitsNow()[0].at - t0, 22s);
  EXPECT_EQ(log.countContaining("the bounded first sweep failed"), 0);
  const auto l = limits();
  ASSERT_GE(l.size(), 10u);
  EXPECT_EQ(l[0], 2);
  EXPECT_EQ(l[1], 0);
  EXPECT_EQ(messages("connectionError"), 1);
}

TEST_F(TunnelSession, CaptivePortalLoginRestartsAndAPendingLoginIsReportedAs39) {
  zavofake::setScript({{"tunnel_create", {-23, 0}}});
  seams->portal = {CaptivePortalCheckOutcome::loggedIn};
  makeProvider();
  start(options());
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));
  EXPECT_EQ(zavofake::count("zavo_tunnel_create"), 2u);
  EXPECT_EQ(log.count("================= client loop started, id:1 ================="), 1);
  EXPECT_EQ(seams->portalChecks.load(), 1);
  EXPECT_EQ(messages("connectionError"), 0);
}

TEST_F(TunnelSession, APendingCaptivePortalLoginEndsTheEpisodeWithCode39) {
  zavofake::setScript({{"tunnel_create", {-23}}});
  seams->portal = {CaptivePortalCheckOutcome::loginPending};
  makeProvider();
  start(options());
  driveUntil([this] { return exited(); });
  ASSERT_FALSE(exitsNow().empty());
  EXPECT_EQ(zavofake::count("zavo_tunnel_create"), 1u);
  EXPECT_EQ(message("connectionError"), zavo_get_err_str(39));
  // No cache retry after the portal: the cache was never asked.
  EXPECT_EQ(zavofake::count("zavo_context_used_cache_for_connection"), 0u);
}

TEST_F(TunnelSession, AFailureThatUsedTheConnectionCacheIsRetriedUnderTheSameLoopId) {
  zavofake::setScript({{"tunnel_create", {-12, 0}}, {"used_cache", {true, false}}});
  makeProvider();
  start(options({{"global_CaptivePortalDetection", plist::Value(std::int64_t{0})}}));
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));
  EXPECT_EQ(log.count("Tunnel establishment failed and connection cache was used - try reconnect."), 1);
  EXPECT_EQ(log.count("================= client loop started, id:0 ================="), 2);
  EXPECT_EQ(log.count("*** captive portal detection disabled! ***"), 1);
  EXPECT_EQ(limits(), (std::vector<int>{0, 0}));
}

TEST_F(TunnelSession, ARefusedFastReconnectFallsBackToAFullAttempt) {
  zavofake::setScript({{"should_fast_reconnect", false},
                       {"tunnel_loop", {{{"result", -2}, {"again", 1}}, {{"block", true}, {"result", -11}}}}});
  makeProvider();
  start(options());
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 2));
  const auto creates = zavofake::callsNamed("zavo_tunnel_create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1].args["info"]["worker_id"], -1);
  EXPECT_EQ(log.countContaining("restart:fastReconnect"), 1);
  EXPECT_EQ(log.count("fastReconnecting is set, but should_not_fast_reconnect is also set. Falling back to a full connection attempt"), 1);
}

TEST_F(TunnelSession, PreflightUserInterruptionEndsTheLoopWithoutAReport) {
  zavofake::setScript({{"preflight", {11}}});
  makeProvider();
  start(options());
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(log.count("user requested to disconnect"), 1);
  EXPECT_EQ(zavofake::count("zavo_tunnel_create"), 0u);
  EXPECT_EQ(messages("connectionError"), 0);
}

TEST_F(TunnelSession, AStopDuringARetryWaitEndsTheLoopWithoutAReport) {
  zavofake::setScript({{"tunnel_create", {-23}}});
  makeProvider();
  start(options());
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_create", 2));
  ASSERT_TRUE(monitor->waitForWaiters(1));
  std::thread stopper;
  stopOn(stopper);
  ASSERT_TRUE(waitForExit());
  stopper.join();
  EXPECT_EQ(messages("connectionError"), 0);
  EXPECT_EQ(stopsNow(), 1);
  EXPECT_EQ(exitsNow()[0].status, 0);
}

TEST_F(TunnelSession, ASleepDuringThePreflightEndsTheOperationQuietly) {
  std::atomic<int> slept{0};
  seams->beforePreflight = [&](PacketTunnelProvider& p) {
    p.update([&](ProviderStoredState& s) { s.pendingSleepCompletionHandler = [&] { ++slept; }; });
  };
  makeProvider();
  start(options());
  ASSERT_TRUE(provider->zavoRunQueue.waitUntilAllOperationsAreFinished(20s));
  EXPECT_EQ(slept.load(), 1);
  EXPECT_EQ(zavofake::count("zavo_tunnel_create"), 0u);
  EXPECT_EQ(messages("connectionError"), 0);
  EXPECT_TRUE(exitsNow().empty());
  EXPECT_FALSE(provider->isObservingDefaultPath());
  EXPECT_EQ(log.count("removing observer for defaultPath"), 1);
}

TEST_F(TunnelSession, TheConnectionCacheKeyIsTheGatewayAndItsNeighbourEntry) {
  testbed::Netns ns("cachekey");
  ns.ip({"link", "add", "veth-ck0", "type", "veth", "peer", "name", "veth-ck1"});
  ns.ip({"link", "set", "veth-ck0", "up"});
  ns.ip({"link", "set", "veth-ck1", "up"});
  ns.addAddress("veth-ck0", "198.18.0.2/24");
  ns.ip({"route", "add", "default", "via", "198.18.0.1", "dev", "veth-ck0"});
  ns.ip({"neigh", "replace", "198.18.0.1", "lladdr", "02:00:00:00:00:01", "dev", "veth-ck0", "nud", "permanent"});
  const auto table = root.path() / "arp";
  ns.enter([&] {
    gateway = DeviceUtils::defaultGatewayAddress();
    std::ifstream in("/proc/thread-self/net/arp");
    std::ofstream(table) << in.rdbuf();
  });
  arpTable = table.string();
  ASSERT_EQ(gateway, "198.18.0.1");
  makeProvider();
  start(options());
  ASSERT_TRUE(zavofake::waitForCount("zavo_tunnel_loop", 1));
  const auto loads = zavofake::callsNamed("zavo_context_load_connection_cache");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].args["network"], "198.18.0.1:2:0:0:0:0:1");
}

}  // namespace
}  // namespace zavo::testing_provider
