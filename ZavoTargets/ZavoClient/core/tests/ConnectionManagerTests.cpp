#include <gtest/gtest.h>

#include <atomic>

#include <ZavoSharedUtils/UserDefaults.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/testing/log_capture.hpp>

#include "ConnectionTestFakes.hpp"

using namespace zavo;
using namespace zavo::testfakes;
using namespace std::chrono_literals;
namespace lvl = spdlog::level;

namespace {

// Every test gets its own installation root, shared settings and log capture
// (made here, on the test thread, before any queue logs).
class ConnectionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::resetForTesting();
    paths::ensureDirectory(paths::groupContainerDir());
  }
  void TearDown() override {
    manager_.reset();
    UserDefaults::resetForTesting();
  }

  std::shared_ptr<ConnectionManager> start() {
    manager_ = h.manager();
    states_ = manager_->connectionStatePublisher().sink([this](const ConnectionState& s) {
      std::lock_guard lock(statesMutex_);
      states.push_back(std::string(caseName(s.vpnStatus)) + "/" + std::string(caseName(s.tunnelPhase)) + "/" +
                       std::string(caseName(s.mode)) + (s.serverAddress ? "/" + *s.serverAddress : ""));
    });
    h.clock->runPending();
    return manager_;
  }
  void status(std::int64_t raw) {
    h.controller->status.send(raw);
    h.clock->runPending();
  }
  TunnelStatusAnswer answer(std::optional<TunnelAuthStates> state, bool office = false) {
    TunnelStatusAnswer a;
    a.tunnelState = state;
    a.isInOfficeMode = office;
    return a;
  }

  paths::ScopedTestRoot root_;
  zavo::testing::LogCapture logs;
  Harness h;
  std::shared_ptr<ConnectionManager> manager_;
  std::mutex statesMutex_;
  std::vector<std::string> states;
  combine::AnyCancellable states_;
};

TEST_F(ConnectionManagerTest, ReplayOfOneConnectionFromConnectingToReconnect) {
  UserDefaults::currentUser().setWrappedValue(std::string("alice"));
  UserDefaults::currentAccount().setWrappedValue(std::string("acme"));
  std::atomic<int> userChanges{0};
  h.container.resolve<ActiveUserManaging>(ContainerNames::activeUserService)
      ->setTunnelConfigurationUpdater([&](TunnelOptionsUpdateReason reason) {
        if (reason == TunnelOptionsUpdateReason::activeUserChanged) ++userChanges;
      });
  auto m = start();
  EXPECT_EQ(h.queueLabels, std::vector<std::string>{"com.zavonetworks.connectionmanager.updates"});
  EXPECT_TRUE(h.poorWiFi->started);
  EXPECT_EQ(h.poorWiFiQueue, h.clock) << "the warning manager runs on the update queue";
  EXPECT_EQ(h.controller->manager.lock(), m);
  EXPECT_EQ(m->connectionState().user, "alice");
  EXPECT_EQ(m->connectionState().account, "acme");
  EXPECT_EQ(m->wifiSignalQuality(), WiFiSignalQuality::fair);

  status(2);
  status(3);
  ASSERT_EQ(h.controller->pendingStatusRequests.size(), 1u) << "one read-back on the first connected status";
  m->tunnelReportedConnected();
  EXPECT_EQ(userChanges.load(), 0);
  m->tunnelBecameAuthenticated();
  EXPECT_GE(userChanges.load(), 1) << "the operational tunnel marks the active user authenticated";
  h.clock->runPending();
  h.controller->answerStatus(answer(TunnelAuthStates::AUTHENTICATED));
  EXPECT_TRUE(m->didRecoverAuthState());

  StatisticsData statistics;
  statistics.serverName = "pop-a";
  statistics.sessionStartTime = 1767225000;
  h.statistics->statistics.send(statistics);
  h.clock->runPending();
  EXPECT_EQ(m->connectionState().connectionStartTime, Date{1767225000});

  status(4);
  EXPECT_FALSE(m->didRecoverAuthState()) << "reasserting forgets the read-back";
  status(3);
  ASSERT_EQ(h.controller->pendingStatusRequests.size(), 1u) << "read back again after reasserting";
  auto again = answer(TunnelAuthStates::AUTHENTICATED_ON_EXT_REAUTH);
  again.accessState = AccessLevelState();
  h.controller->answerStatus(again);
  EXPECT_EQ(h.accessLevel->log.count("update(accessState:)"), 1);
  h.clock->runPending();

  h.controller->log.clear();
  m->disconnectAndReconnect();
  EXPECT_TRUE(m->pendingReconnect());
  h.clock->runPending();
  status(5);
  status(1);
  EXPECT_FALSE(m->pendingReconnect());
  h.clock->runPending();

  EXPECT_EQ(h.controller->log.calls(), (std::vector<std::string>{
                                           "setShouldLoginAfterAppLaunch(0)",
                                           "setIsTunnelDisconnectedByUser(1)",
                                           "disconnectVPN(0,1)",
                                           "setShouldLoginAfterAppLaunch(0)",
                                           "connectVPN",
                                       }));
  EXPECT_EQ(h.controller->log.count("connectVPN"), 1) << "exactly one toggle after the disconnect";
  EXPECT_EQ(h.vpn->log.calls(), std::vector<std::string>{"stopVPNTunnel"});
  EXPECT_EQ(UserDefaults::connectionIsInitiatedByUser().wrappedValue(), std::optional<std::int64_t>(1));
  EXPECT_EQ(UserDefaults::captivePortalDetected().wrappedValue(), std::optional<bool>(false));

  status(2);
  status(3);
  EXPECT_TRUE(h.controller->pendingStatusRequests.empty()) << "recovered once: no read-back until reasserting";

  std::lock_guard lock(statesMutex_);
  EXPECT_EQ(states, (std::vector<std::string>{
                        "disconnected/idle/normal",
                        "disconnected/idle/normal",  // user and account seeded
                        "connecting/idle/normal",
                        "connected/idle/normal",
                        "connected/established/normal",
                        "connected/operational/normal",
                        "connected/operational/normal/pop-a",
                        "reasserting/idle/normal/pop-a",
                        "connected/idle/normal/pop-a",
                        "connected/operational/normal/pop-a",
                        "disconnecting/idle/normal",
                        "disconnected/idle/normal",
                        "connecting/idle/normal",
                        "connected/idle/normal",
                    }));
  EXPECT_EQ(h.statistics->log.calls(), (std::vector<std::string>{
                                           "resetStatistics",  // disconnected at start
                                           "fetchStatistics",  // established
                                           "fetchStatistics",  // operational
                                           "fetchStatistics",  // established again
                                           "fetchStatistics",  // operational again
                                           "resetStatistics",
                                       }));
  EXPECT_EQ(h.feedback->log.calls(), (std::vector<std::string>{"notifyIfPossible(1)", "notifyIfPossible(1)",
                                                               "notifyIfPossible(0)"}));
  EXPECT_EQ(h.accessLevel->log.count("clearSession"), 2) << "at start and after the disconnect";
  EXPECT_TRUE(logs.has(lvl::info, "syncTunnelState: tunnelState: AUTHENTICATED, isAuthenticated: 1, officeMode: 0"));
  EXPECT_TRUE(logs.has(lvl::info, "Disconnect complete with pending reconnect, reconnecting now"));
  EXPECT_TRUE(logs.has(lvl::info,
                       "ConnectionState changed: vpn: disconnected to connecting → {\"vpn\": \"connecting\", "
                       "\"tunnel\": \"idle\", \"mode\": \"normal\", \"policy\": \"standard\", \"error\": false}"));
  EXPECT_TRUE(logs.has(lvl::trace, "ConnectionManager init"));
}

TEST_F(ConnectionManagerTest, InBypassModeTheReconnectWaitsForADisconnectOutsideBypass) {
  auto m = start();
  status(2);
  status(3);
  h.controller->answerStatus(answer(TunnelAuthStates::AUTHENTICATED));
  h.coordinator->bypass.send(true);
  EXPECT_EQ(m->connectionState().mode, OverrideMode::bypassed);

  m->disconnectAndReconnect();
  h.clock->runPending();
  EXPECT_EQ(h.vpn->log.count("stopVPNTunnel"), 1) << "the disconnect happens";
  status(1);
  EXPECT_EQ(h.controller->log.count("connectVPN"), 0) << "no reconnect in bypass mode";
  EXPECT_TRUE(m->pendingReconnect());
  EXPECT_EQ(m->connectionState().mode, OverrideMode::bypassed);
  EXPECT_TRUE(logs.has(lvl::info, "VPN disconnected while in bypass mode, skipping reconnect"));

  h.coordinator->bypass.send(false);
  status(2);
  status(1);
  EXPECT_EQ(h.controller->log.count("connectVPN"), 1) << "the kept reconnect, once bypass has ended";
  EXPECT_FALSE(m->pendingReconnect());
}

TEST_F(ConnectionManagerTest, CaptivePortalAndBypassDecideTheModeOfAConnectedTunnel) {
  auto m = start();
  UserDefaults::captivePortalDetected().setWrappedValue(true);
  h.coordinator->bypass.send(true);
  status(3);
  EXPECT_EQ(m->connectionState().mode, OverrideMode::captivePortal);
  EXPECT_TRUE(h.controller->pendingStatusRequests.empty()) << "no read-back under a captive portal, even bypassed";
  EXPECT_TRUE(logs.has(lvl::info, "Captive portal detected, OverrideMode → captivePortal, status → connecting"));

  UserDefaults::captivePortalDetected().setWrappedValue(std::nullopt);
  status(4);
  status(3);
  EXPECT_EQ(m->connectionState().mode, OverrideMode::bypassed);
  ASSERT_EQ(h.controller->pendingStatusRequests.size(), 1u);
  h.controller->answerStatus(answer(TunnelAuthStates::WAITING_FOR_APP_LOGIN, true));
  EXPECT_EQ(m->connectionState().mode, OverrideMode::bypassed) << "the read-back keeps bypassed";
  EXPECT_EQ(m->connectionState().tunnelPhase, TunnelPhase::established);
  EXPECT_TRUE(logs.has(lvl::info, "evaluateOverrideMode: recovering tunnel state, isInBypassMode: 1"));
}

TEST_F(ConnectionManagerTest, AReadBackThatFindsTheTunnelGoneWritesTheControllersStatus) {
  auto m = start();
  status(3);
  h.controller->status.send(2);  // the tunnel left connected before the answer came
  h.controller->answerStatus(answer(std::nullopt));
  EXPECT_EQ(m->connectionState().vpnStatus, VPNStatus::connecting) << "the actual status, not disconnected";
  EXPECT_FALSE(m->didRecoverAuthState());
  EXPECT_TRUE(logs.has(lvl::debug, "VPN status is not connected/reasserting"));

  status(3);
  h.controller->answerStatus(std::nullopt);
  EXPECT_FALSE(m->didRecoverAuthState()) << "a missing answer leaves it to the next connected status";
  status(4);
  status(3);
  h.controller->answerStatus(answer(std::nullopt));
  EXPECT_EQ(m->connectionState().tunnelPhase, TunnelPhase::established);
  EXPECT_TRUE(logs.has(lvl::info, "syncTunnelState: tunnelState: nil, isAuthenticated: 0, officeMode: 0"));
  EXPECT_TRUE(m->didRecoverAuthState());
}

TEST_F(ConnectionManagerTest, TunnelReportsMoveThePhaseOnlyFromWhereTheyApply) {
  auto m = start();
  status(3);
  h.controller->pendingStatusRequests.clear();
  m->tunnelLostAuthentication();
  EXPECT_EQ(h.accessLevel->log.count("clearSession"), 1) << "only the one at start: idle is not operational";
  m->tunnelBecameAuthenticated();
  EXPECT_EQ(m->connectionState().tunnelPhase, TunnelPhase::operational) << "idle jumps to operational";
  m->tunnelReportedConnected();
  EXPECT_EQ(m->connectionState().tunnelPhase, TunnelPhase::operational);
  m->tunnelLostAuthentication();
  EXPECT_EQ(m->connectionState().tunnelPhase, TunnelPhase::established);
  EXPECT_EQ(h.accessLevel->log.count("clearSession"), 2);
  m->setOfficeMode(true);
  EXPECT_EQ(m->connectionState().mode, OverrideMode::officeMode);
  h.clock->runPending();
  EXPECT_EQ(h.hardware->log.calls().back(), "officeModeEnabled=1");
  m->setOfficeMode(false);
  EXPECT_EQ(m->connectionState().mode, OverrideMode::normal);
}

TEST_F(ConnectionManagerTest, StatisticsSetServerAndStartTimeOnlyWhileOperational) {
  auto m = start();
  status(3);
  m->tunnelReportedConnected();
  auto send = [&](std::optional<std::string> server, std::int64_t start) {
    StatisticsData s;
    s.serverName = std::move(server);
    s.sessionStartTime = start;
    h.statistics->statistics.send(s);
    h.clock->runPending();
  };
  send("pop-a", 1000);
  EXPECT_EQ(m->connectionState().serverAddress, "pop-a");
  EXPECT_FALSE(m->connectionState().connectionStartTime) << "established: no start time";
  m->tunnelBecameAuthenticated();
  send("", 1000);
  EXPECT_EQ(m->connectionState().serverAddress, "pop-a") << "an empty name leaves the server";
  EXPECT_EQ(m->connectionState().connectionStartTime, Date{1000});
  send(std::nullopt, 0);
  EXPECT_FALSE(m->connectionState().connectionStartTime);
}

TEST_F(ConnectionManagerTest, ToggleUnderAlwaysOnStopsTheTunnelOnlyWhenAllowed) {
  struct Row {
    bool alwaysOn, allowManualPopChange, disconnectAllowed;
    int stops;
  };
  const Row rows[] = {
      {true, true, false, 0}, {true, true, true, 1}, {true, false, true, 0},
      {true, false, false, 0}, {false, false, true, 1}, {false, false, false, 0},
  };
  auto m = start();
  status(3);
  for (const auto& r : rows) {
    h.coordinator->alwaysOn.send(r.alwaysOn);
    UserDefaults::allowManualPopChange().setWrappedValue(r.allowManualPopChange);
    h.controller->allowDisconnect = r.disconnectAllowed;
    h.vpn->log.clear();
    h.feedback->log.clear();
    m->toggleConnection(false);
    EXPECT_EQ(h.vpn->log.count("stopVPNTunnel"), 0) << "decided on the main queue, not at the call";
    h.clock->runPending();
    EXPECT_EQ(h.vpn->log.count("stopVPNTunnel"), r.stops)
        << "alwaysOn " << r.alwaysOn << ", allowManualPopChange " << r.allowManualPopChange << ", allowed "
        << r.disconnectAllowed;
    EXPECT_EQ(h.feedback->log.count("notifyIfPossible(0)"), 1) << "the completion always asks for feedback";
  }
  EXPECT_EQ(m->connectionState().policy, ConnectionPolicy::standard);
}

TEST_F(ConnectionManagerTest, ToggleClearsTheErrorAndTreatsReassertingAsConnected) {
  auto m = start();
  h.controller->error.send(std::string("* Connection not allowed *"));
  EXPECT_EQ(m->connectionState().errorMessage, "* Connection not allowed *");
  status(4);
  m->toggleConnection(true);
  EXPECT_FALSE(m->connectionState().errorMessage) << "cleared before the decision";
  h.clock->runPending();
  EXPECT_EQ(h.controller->log.count("disconnectVPN(0,1)"), 1);
  h.blacklisting->error.send(std::string("blacklisted"));
  EXPECT_EQ(m->connectionState().errorMessage, "blacklisted");
}

TEST_F(ConnectionManagerTest, ReconnectAsksForALoginThenWaitsOnTheBootClock) {
  auto m = start();
  int done = 0;
  m->reconnect(0, [&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(h.controller->log.count("makeLoginRequest(0)"), 1);

  status(3);
  m->tunnelBecameAuthenticated();
  m->reconnect(30, [&] { ++done; });  // the handle is dropped: the wait goes on
  EXPECT_EQ(h.controller->log.count("makeLoginRequest(1)"), 1) << "the login request comes first";
  h.clock->advance(29s);
  EXPECT_EQ(done, 1);
  h.clock->suspend(1s);  // the boot clock counts through a sleep
  h.clock->runPending();
  EXPECT_EQ(done, 2);

  auto op = m->reconnect(30, [&] { ++done; });
  op->cancel();
  EXPECT_EQ(done, 3) << "a cancelled wait ends at once";
  h.clock->advance(1min);
  op->cancel();
  EXPECT_EQ(done, 3) << "and only once";

  auto forever = m->reconnect(UINT64_MAX, [&] { ++done; });
  h.clock->advance(24h);
  EXPECT_EQ(done, 3);
  forever->cancel();
  EXPECT_EQ(done, 4);
  EXPECT_TRUE(logs.has(lvl::info, "reconnectTunnel: requesting login (isConnected: 1)"));
}

TEST_F(ConnectionManagerTest, PrivateAccessAndTheActionFlagsReadSettingsAndCoordinator) {
  auto m = start();
  m->setPrivateAccess(true);
  EXPECT_FALSE(UserDefaults::userDisabledPrivateAccess().wrappedValue());
  m->setPrivateAccess(false);
  EXPECT_TRUE(UserDefaults::userDisabledPrivateAccess().wrappedValue());
  EXPECT_EQ(h.controller->log.count("sendMessageToProvider(userDisabledPrivateAccess)"), 2);
  EXPECT_TRUE(logs.has(lvl::info, "setPrivateAccess: private access disabled by user"));

  status(3);
  m->tunnelBecameAuthenticated();
  EXPECT_FALSE(m->canTogglePrivateAccess());
  UserDefaults::disablePrivateAccessFeatureAllowed().setWrappedValue(true);
  EXPECT_TRUE(m->canTogglePrivateAccess());

  h.coordinator->alwaysOn.send(true);
  EXPECT_FALSE(m->canDisconnect());
  EXPECT_FALSE(m->canRequestBypass());
  h.coordinator->allowBypass = true;
  EXPECT_TRUE(m->canDisconnect());
  EXPECT_TRUE(m->canRequestBypass());
  EXPECT_FALSE(m->canConnect());
  EXPECT_EQ(m->currentVPNStatus(), VPNStatus::connected);
  EXPECT_TRUE(m->isTunnelOperational());
}

TEST_F(ConnectionManagerTest, InitSeedsPolicyAndBypassFromTheCoordinator) {
  h.coordinator->expiry.send(Date{1767225600 + 600.0});
  h.coordinator->perApp.send(true);
  h.coordinator->alwaysOn.send(true);
  auto m = start();
  EXPECT_EQ(m->connectionState().mode, OverrideMode::bypassed);
  EXPECT_EQ(m->connectionState().policy, ConnectionPolicy::perAppVPN);
  EXPECT_EQ(m->connectionState().bypassExpiry, Date{1767225600 + 600.0});
  h.coordinator->alwaysOn.send(false);
  EXPECT_EQ(m->connectionState().policy, ConnectionPolicy::standard) << "a later always-on change wins";
  h.coordinator->bypass.send(false);
  EXPECT_EQ(m->connectionState().mode, OverrideMode::bypassed) << "the first bypass value is skipped";
  h.coordinator->bypass.send(true);
  h.coordinator->bypass.send(false);
  EXPECT_EQ(m->connectionState().mode, OverrideMode::normal);
}

TEST_F(ConnectionManagerTest, TheSharedScopeGivesOneManagerWhileHeldAndTheControllerHoldsItWeakly) {
  auto api = h.api();
  auto manager = h.manager();
  EXPECT_EQ(api.get(), static_cast<ConnectionAPI*>(manager.get()));
  EXPECT_EQ(h.store(), h.store());
  std::weak_ptr<ConnectionManager> weak = manager;
  api.reset();
  manager.reset();
  EXPECT_TRUE(weak.expired()) << "the controller's reference does not keep it";
  EXPECT_TRUE(h.controller->manager.expired());
  h.controller->status.send(3);  // nothing is subscribed any more
  h.clock->runPending();
}

}  // namespace
