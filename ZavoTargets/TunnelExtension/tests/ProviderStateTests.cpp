// Stored properties and their initial values, the process-wide values, the
// state machine's raw strings and the observed properties.
#include <TunnelExtension/ProviderLogTexts.hpp>
#include <TunnelExtension/StoreOrder.hpp>

#include <thread>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using namespace std::chrono_literals;

class RecordingWatchdog : public ProviderStateObserver {
 public:
  void providerStateDidChange(ProviderState to) override {
    std::lock_guard lock(mutex);
    seen.push_back(to);
  }
  std::mutex mutex;
  std::vector<ProviderState> seen;
};

using ProviderInitialValues = ProviderFixture;

TEST_F(ProviderInitialValues, EveryStoredPropertyStartsAtItsInitialValue) {
  const ProviderStoredState s = provider->snapshot();
  struct Row {
    const char* name;
    bool ok;
  };
  const Row rows[] = {
      {"timeMeasureContext none", s.timeMeasureContext == nullptr},
      {"pendingStartCompletionHandler none", !s.pendingStartCompletionHandler},
      {"pendingStopCompletion none", !s.pendingStopCompletion},
      {"userStoppedZavo false", !s.userStoppedZavo},
      {"inactivityTimeDuringSleepMin 15", s.inactivityTimeDuringSleepMin == 15},
      {"sleepStartTimestamp none", !s.sleepStartTimestamp},
      {"keepTunnelSuspendsSent 0", s.keepTunnelSuspendsSent == 0},
      {"keepTunnelSuspendsServed 0", s.keepTunnelSuspendsServed == 0},
      {"lastWakeTimestamp none", !s.lastWakeTimestamp},
      {"lastReauthTransportRebuildTimestamp none", !s.lastReauthTransportRebuildTimestamp},
      {"connectionArg zero", s.connectionArg.dest_port == 0 && s.connectionArg.dest_ip[0] == 0},
      {"deviceInfo zero", s.deviceInfo.conn_type == 0},
      {"zavolibCallbacks none", !s.zavolibCallbacks},
      {"tunnelInfo zero", s.tunnelInfo.valid == 0 && s.tunnelInfo.worker_id == 0},
      {"tunnelId 0", s.tunnelId == 0},
      {"shouldCaptureTraffic false", !s.shouldCaptureTraffic},
      {"pathNotificationsDebounceTimer none", !s.pathNotificationsDebounceTimer},
      {"networkUpdateShouldReconnect false", !s.networkUpdateShouldReconnect},
      {"networkUpdateTimeToWaitBeforeReconnectingSec 0", s.networkUpdateTimeToWaitBeforeReconnectingSec == 0},
      {"networkPathChangedDuringSleep false", !s.networkPathChangedDuringSleep},
      {"tunnelSettings none", !s.tunnelSettings},
      {"popID none", !s.popID},
      {"serverAddress none", !s.serverAddress},
      {"localAddress none", !s.localAddress},
      {"serverNameString none", !s.serverNameString},
      {"socketDescriptor -1", s.socketDescriptor == -1},
      {"routesIncludeFromRemoteConf none", !s.routesIncludeFromRemoteConf},
      {"routesExcludeFromRemoteConf none", !s.routesExcludeFromRemoteConf},
      {"routesIncludeFromLocalConf none", !s.routesIncludeFromLocalConf},
      {"routesExcludeFromLocalConf none", !s.routesExcludeFromLocalConf},
      {"usesIncludedRoutesSplitTunnel false", !s.usesIncludedRoutesSplitTunnel},
      {"routesIncludeFromRemoteIpOnly empty", s.routesIncludeFromRemoteIpOnly.empty()},
      {"routesExcludeFromRemoteIpOnly empty", s.routesExcludeFromRemoteIpOnly.empty()},
      {"splitTunnelConf USE_FROM_REMOTE", s.splitTunnelConf == SplitTunnelConf::USE_FROM_REMOTE},
      {"fqdnBasedManager empty slot", !s.fqdnBasedManager},
      {"dnsServersFromAuthResponse empty", s.dnsServersFromAuthResponse.empty()},
      {"dnsServersFromReceivedConfiguration empty", s.dnsServersFromReceivedConfiguration.empty()},
      {"dnsServersFromRegisterResponse empty", s.dnsServersFromRegisterResponse.empty()},
      {"latestAuthenticatedDNSSource authResponse",
       s.latestAuthenticatedDNSSource == TunnelDNSAuthenticatedSource::authResponse},
      {"dnsSuffixesArray empty", s.dnsSuffixesArray.empty()},
      {"dnsReservedAddresses empty", s.dnsReservedAddresses.empty()},
      {"proxyPathUrl none", !s.proxyPathUrl},
      {"isInZavoEnvironment false", !s.isInZavoEnvironment},
      {"isWebOnlyMode false", !s.isWebOnlyMode},
      {"bypassSeed none", !s.bypassSeed},
      {"isConnectionInitiatedByUser 0", s.isConnectionInitiatedByUser == 0},
      {"blockIPv6 false", !s.blockIPv6},
      {"authTunnelSettings none", !s.authTunnelSettings},
      {"latestAppHostRegisterResponse none", !s.latestAppHostRegisterResponse},
      {"pendingSleepCompletionHandler none", !s.pendingSleepCompletionHandler},
      {"isSleeping false", !s.isSleeping},
      {"enterSleepTimer none", !s.enterSleepTimer},
      {"unsatisfiedPathTimer none", !s.unsatisfiedPathTimer},
      {"pathSnapshotAtTunnelConnect none", !s.pathSnapshotAtTunnelConnect},
      {"physicalInterfacesAtTunnelConnect none", !s.physicalInterfacesAtTunnelConnect},
      {"unauthLoginUrl empty string", s.unauthLoginUrl.empty()},
      {"onZavoLoop false", !s.onZavoLoop},
      {"allowContainingAppCommunication true", s.allowContainingAppCommunication},
      {"reauthRequestsFailuresCounter 0", s.reauthRequestsFailuresCounter == 0},
      {"cancellableWaitDispatchGroup none", !s.cancellableWaitDispatchGroup},
      {"lastUsedToken none", !s.lastUsedToken},
      {"openContainingAppTimer none", !s.openContainingAppTimer},
      {"openContainingAppCounter 0", s.openContainingAppCounter == 0},
      {"managedNetworkManager none", !s.managedNetworkManager},
      {"sessionExpiryTask none", !s.sessionExpiryTask},
      {"silentEarlyReauthInProgress false", !s.silentEarlyReauthInProgress},
      {"detectedNetworksIsManaged false", !s.detectedNetworksIsManaged},
      {"managedNetworkDetectionForReporting none", !s.managedNetworkDetectionForReporting},
      {"trustedNetworkTypeForReporting none", !s.trustedNetworkTypeForReporting},
      {"trustedNetworkDetectionForReporting none", !s.trustedNetworkDetectionForReporting},
      {"lastDPError none", !s.lastDPError},
      {"usingSteering true", s.usingSteering},
      {"shouldTryLoginFromExtension true", s.shouldTryLoginFromExtension},
      {"popInChina false", !s.popInChina},
      {"currentAlwaysOnBypassMethod none", !s.currentAlwaysOnBypassMethod},
      {"currentAlwaysOnBypassDurationSeconds 0", s.currentAlwaysOnBypassDurationSeconds == 0},
      {"currentAlwaysOnBypassStartTimestamp 0", s.currentAlwaysOnBypassStartTimestamp == 0},
      {"currentAlwaysOnBypassReason empty string", s.currentAlwaysOnBypassReason.empty()},
      {"remoteActionResponses empty", s.remoteActionResponses.empty()},
      {"remoteActionRequestOrder empty", s.remoteActionRequestOrder.empty()},
      {"remoteTunnelRefreshPending false", !s.remoteTunnelRefreshPending},
      {"isRecordingPcap false", !s.isRecordingPcap},
      {"pcapFileDispatchGroup none", !s.pcapFileDispatchGroup},
      {"pcapFilePath none", !s.pcapFilePath},
      {"recordingTimer none", !s.recordingTimer},
      {"failOpenCheckTimer none", !s.failOpenCheckTimer},
      {"failOpenCheckTimeSec 30.0", s.failOpenCheckTimeSec == 30.0},
      {"connectionType 0", s.connectionType == 0},
      {"deferredConnectionError none", !s.deferredConnectionError},
      {"tunnelCreationInFlight false", !s.tunnelCreationInFlight},
      {"isPerAppVPN false", !s.isPerAppVPN},
      {"isReconnectOnDistantPop false", !s.isReconnectOnDistantPop},
      // Observed properties and records.
      {"providerStateMachine IDLE", provider->providerStateMachine() == ProviderState::IDLE},
      {"providerStateWatchdog none", !provider->providerStateWatchdog()},
      {"tunnelState NOT_AUTHENTICATED", provider->tunnelState() == TunnelAuthStates::NOT_AUTHENTICATED},
      {"zavoContext none", provider->zavoContext() == nullptr},
      {"accessState none", !provider->accessState()},
      {"extLogs 0/0/\"\"", provider->extLogs->fields() == PeriodicLogs::Fields{}},
      {"appLogs 0/0/\"\"", provider->appLogs->fields() == PeriodicLogs::Fields{}},
      {"extLogs and appLogs distinct", provider->extLogs != provider->appLogs},
      {"cancellables empty", provider->cancellableCount() == 0},
      {"tunnelOptions none", !provider->tunnelOptions()},
      {"cacheUserDefaults empty", provider->cacheUserDefaults().empty()},
      // Constants.
      {"protocolTypeIPv4 2", PacketTunnelProvider::protocolTypeIPv4 == 2},
      {"dispatchGroupShortTimeoutSec 1.0", PacketTunnelProvider::dispatchGroupShortTimeoutSec == 1.0},
      {"dispatchGroupTimeoutSec 5.0", PacketTunnelProvider::dispatchGroupTimeoutSec == 5.0},
      {"fakeServerAddress", PacketTunnelProvider::fakeServerAddress == "192.168.43.27"},
      {"emptyIPAddress", PacketTunnelProvider::emptyIPAddress == "0.0.0.0"},
      {"maxCachedRemoteActionResponses 32", PacketTunnelProvider::maxCachedRemoteActionResponses == 32},
      {"maxRecordingTimeSec 310.0", PacketTunnelProvider::maxRecordingTimeSec == 310.0},
      {"sleepQueue label", provider->sleepQueue->label() == "com.zavonetworks.zavoClient.sleepQueue"},
      {"userDefaultsQueue label", provider->userDefaultsQueue->label() == "com.zavonetworks.TunnelExtension.userDefaults"},
      {"cacheMessagesQueue label",
       provider->cacheMessagesQueue->label() == "com.zavonetworks.TunnelExtension.cacheMessages"},
      {"remoteActionRequestQueue label",
       provider->remoteActionRequestQueue->label() == "com.zavonetworks.remote-action-request"},
      {"pathUpdatesQueue label", provider->pathUpdatesQueue->label() == "path.monitor.q"},
      {"zavoRunQueue empty", provider->zavoRunQueue.operationCount() == 0},
      {"connectionSleepGate awake", provider->connectionSleepGate->state() == ConnectionSleepGate::State::awake},
      {"packetTunnelProviderUtils shared", provider->packetTunnelProviderUtils == ZVPacketTunnelProviderUtils::shared()},
      {"logUpload without sender", !provider->logUpload->messageSender()},
      {"cacheUserDefaultsFileURL",
       provider->cacheUserDefaultsFileURL == paths::stateDir() / "TunnelExtension" / "cacheUserDefaults"},
  };
  for (const auto& row : rows) EXPECT_TRUE(row.ok) << row.name;
}

TEST_F(ProviderInitialValues, OpenTunnelLockCountsOneWithTimedAcquire) {
  EXPECT_TRUE(provider->openTunnelLock.wait(0ms));
  EXPECT_FALSE(provider->openTunnelLock.wait(1ms));
  provider->openTunnelLock.signal();
  EXPECT_TRUE(provider->openTunnelLock.wait(0ms));
  provider->openTunnelLock.signal();
}

TEST_F(ProviderInitialValues, RunQueueRunsOneAtATimeAndCancelMarksWhatIsQueued) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::pair<int, bool>> ran;
  provider->zavoRunQueue.addOperation([&](const OperationQueue::Operation& op) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return release; });
    ran.emplace_back(1, op.isCancelled());
  });
  provider->zavoRunQueue.addOperation([&](const OperationQueue::Operation& op) {
    std::lock_guard lock(m);
    ran.emplace_back(2, op.isCancelled());
  });
  provider->zavoRunQueue.cancelAllOperations();
  provider->zavoRunQueue.addOperation([&](const OperationQueue::Operation& op) {
    std::lock_guard lock(m);
    ran.emplace_back(3, op.isCancelled());
  });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(provider->zavoRunQueue.waitUntilAllOperationsAreFinished(10s));
  EXPECT_EQ(ran, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, false}}));
}

TEST_F(ProviderInitialValues, SteeringPathIsComputedOnceUnderApplicationSupport) {
  int asked = 0;
  auto env = environment();
  env.applicationSupportDirectory = [&asked] {
    ++asked;
    return std::optional<std::filesystem::path>(paths::stateDir());
  };
  auto p = PacketTunnelProvider::create(env);
  EXPECT_EQ(asked, 0);
  const std::string first = p->steeringPath();
  EXPECT_EQ(first, (paths::stateDir() / "com.zavonetworks.shared" / "steering").string() + "/");
  EXPECT_EQ(p->steeringPath(), first);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(std::filesystem::exists(first)) << "the start creates the folder, not the read";
}

TEST_F(ProviderInitialValues, NoDocumentsOrSupportFolderStillInitializes) {
  auto env = environment();
  env.documentsDirectory = [] { return std::optional<std::filesystem::path>(); };
  env.applicationSupportDirectory = [] { return std::optional<std::filesystem::path>(); };
  auto p = PacketTunnelProvider::create(env);
  EXPECT_FALSE(p->cacheUserDefaultsFileURL);
  EXPECT_EQ(p->steeringPath(), "");
  p->writeUserDefaultsToCache();
  p->deleteUserDefaultsCache();
  p->loadUserDefaultsFromCache({});
  EXPECT_EQ(log.count("at loadUserDefaultsFromCache"), 1);
  EXPECT_FALSE(std::filesystem::exists(paths::stateDir() / "TunnelExtension"));
}

TEST_F(ProviderInitialValues, ProcessWideValuesAreMadeOnce) {
  EXPECT_EQ(PacketTunnelProvider::defaultPrivateRanges(),
            (std::map<std::string, std::string>{
                {"10.0.0.0", "255.0.0.0"}, {"172.16.0.0", "255.240.0.0"}, {"192.168.0.0", "255.255.0.0"}}));
  EXPECT_EQ(&PacketTunnelProvider::emergencyExitLock(), &PacketTunnelProvider::emergencyExitLock());

  // The extension's file logger: once per process, however many providers.
  auto env = environment();
  env.installFileLogger = true;
  auto first = PacketTunnelProvider::create(env);
  auto second = PacketTunnelProvider::create(env);
  EXPECT_EQ(PacketTunnelProvider::fileLoggerSetUps(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(paths::groupContainerDir() / "AppExtensionLogs"));

  // currentProvider: replacing a different provider warns, the same one not.
  PacketTunnelProvider::setCurrentProvider(first);
  PacketTunnelProvider::setCurrentProvider(first);
  EXPECT_EQ(log.countContaining("sharedInstance changed instance"), 0);
  PacketTunnelProvider::setCurrentProvider(second);
  EXPECT_EQ(PacketTunnelProvider::currentProvider(), second);
  EXPECT_EQ(log.countContaining("sharedInstance changed instance"), 1);
  PacketTunnelProvider::setCurrentProvider(nullptr);
}

TEST(ProviderStateRawValues, RawStringsAreTheCaseNamesExactly) {
  const std::pair<const char*, int> table[] = {
      {"IDLE", 0},           {"PREPARING_CONNECTION_PARAMS", 1}, {"STARTING_CONNECTION_ATTEMPT", 2},
      {"IN_CAPTIVE_PORTAL", 3}, {"TUNNEL_CREATED", 4},           {"HANDLING_TRAFFIC", 5},
      {"PREPARING_FOR_SLEEP", 6}, {"SLEEP", 7},                  {"WAKING_UP", 8},
      {"DEINIT", 9},         {"WAITING_IN_QUEUE", 10},
  };
  for (auto [raw, ordinal] : table) {
    auto s = providerState(raw);
    ASSERT_TRUE(s) << raw;
    EXPECT_EQ(static_cast<int>(*s), ordinal) << raw;
    EXPECT_EQ(rawValue(*s), raw);
  }
  for (const char* other : {"waiting_in_queue", "Idle", "", "IDLE ", "SLEEPING"}) EXPECT_FALSE(providerState(other)) << other;
}

using ProviderObservers = ProviderFixture;

TEST_F(ProviderObservers, StateAssignmentsLogAndNotifyTheWatchdog) {
  // No watchdog yet: only the log line.
  provider->setProviderStateMachine(ProviderState::PREPARING_CONNECTION_PARAMS);
  EXPECT_EQ(log.count("providerStateMachine changed from:IDLE to:PREPARING_CONNECTION_PARAMS"), 1);
  auto records = log.records();
  EXPECT_EQ(records.back().function, "providerStateMachine");
  EXPECT_EQ(records.back().flag, LogFlag::debug);

  auto watchdog = std::make_shared<RecordingWatchdog>();
  provider->setProviderStateWatchdog(watchdog);
  provider->setProviderStateMachine(ProviderState::HANDLING_TRAFFIC);
  provider->setProviderStateMachine(ProviderState::HANDLING_TRAFFIC);  // repeated: logged and notified
  EXPECT_EQ(log.count("providerStateMachine changed from:HANDLING_TRAFFIC to:HANDLING_TRAFFIC"), 1);

  // Debug off: nothing logged, the watchdog still told.
  ProviderLog::setDynamicLevel(0xFFFFFFFFu & ~static_cast<std::uint32_t>(LogFlag::debug));
  log.clear();
  provider->setProviderStateMachine(ProviderState::SLEEP);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(watchdog->seen, (std::vector<ProviderState>{ProviderState::HANDLING_TRAFFIC, ProviderState::HANDLING_TRAFFIC,
                                                         ProviderState::SLEEP}));
}

TEST_F(ProviderObservers, TunnelStatePublishesEveryAssignmentThenLogs) {
  std::vector<TunnelAuthStates> seen;
  auto sub = provider->tunnelStatePublisher().sink([&](const TunnelAuthStates& s) { seen.push_back(s); });
  provider->setTunnelState(TunnelAuthStates::AUTHENTICATED);
  provider->setTunnelState(TunnelAuthStates::AUTHENTICATED);
  EXPECT_EQ(seen, (std::vector<TunnelAuthStates>{TunnelAuthStates::NOT_AUTHENTICATED, TunnelAuthStates::AUTHENTICATED,
                                                 TunnelAuthStates::AUTHENTICATED}));
  EXPECT_EQ(log.count("tunnelState changed from:NOT_AUTHENTICATED to:AUTHENTICATED"), 1);
  EXPECT_EQ(log.count("tunnelState changed from:AUTHENTICATED to:AUTHENTICATED"), 1);
}

TEST_F(ProviderObservers, ContextReplacementWarnsOnlyWhenALiveHandleIsReplaced) {
  int a = 0, b = 0;
  auto* ctxA = reinterpret_cast<context*>(&a);
  auto* ctxB = reinterpret_cast<context*>(&b);
  const std::string warning = "zavoContext changed instance, but it's not expected!";
  provider->setZavoContext(ctxA);  // none -> handle
  EXPECT_EQ(log.countContaining(warning), 0);
  provider->setZavoContext(ctxA);  // the same handle again
  EXPECT_EQ(log.countContaining(warning), 1);
  provider->setZavoContext(ctxB);
  EXPECT_EQ(log.countContaining(warning), 2);
  EXPECT_EQ(log.count("zavoContext changed instance, but it's not expected! from: " + addressText(ctxA) +
                      " to: " + addressText(ctxB)),
            1);
  provider->setZavoContext(nullptr);  // handle -> none
  EXPECT_EQ(log.countContaining(warning), 2);
  EXPECT_EQ(provider->zavoContext(), nullptr);
}

TEST_F(ProviderObservers, AccessStateMirrorsTheSessionExpiry) {
  const Date expiry{1797500000.5};
  AccessLevelState withExpiry(expiry, false);
  provider->setAccessState(withExpiry);
  auto stored = suite->date("sessionExpirationTime");
  ASSERT_TRUE(stored);
  EXPECT_DOUBLE_EQ(stored->secondsSince1970(), expiry.timeIntervalSince1970);

  provider->setAccessState(std::nullopt);
  EXPECT_FALSE(suite->object("sessionExpirationTime"));

  provider->setAccessState(withExpiry);
  provider->setAccessState(AccessLevelState(std::nullopt, false));  // a state without expiry clears too
  EXPECT_FALSE(suite->object("sessionExpirationTime"));

  // An in-place change mirrors at its end; an abandoned one mirrors nothing.
  provider->modifyAccessState([&](std::optional<AccessLevelState>& s) { s->sessionExpirationTime = expiry; });
  EXPECT_TRUE(suite->date("sessionExpirationTime"));
  EXPECT_THROW(provider->modifyAccessState([](std::optional<AccessLevelState>& s) {
    s->sessionExpirationTime.reset();
    throw std::runtime_error("abandoned");
  }),
               std::runtime_error);
  EXPECT_TRUE(suite->date("sessionExpirationTime"));
  EXPECT_EQ(provider->accessState()->sessionExpirationTime, expiry);
}

TEST_F(ProviderObservers, ConcurrentWritersSeeObserversInStoreOrder) {
  auto watchdog = std::make_shared<RecordingWatchdog>();
  provider->setProviderStateWatchdog(watchdog);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) provider->setProviderStateMachine(allProviderStates[(t + i) % 11]);
    });
  for (auto& w : writers) w.join();
  std::lock_guard lock(watchdog->mutex);
  ASSERT_EQ(watchdog->seen.size(), 1600u);
  // The watchdog's last word is the state that was stored last.
  EXPECT_EQ(watchdog->seen.back(), provider->providerStateMachine());
}

TEST(StoreOrderTest, ObserversRunInTicketOrderAndNestedStoresFollowTheOuterOne) {
  StoreOrder order;
  std::mutex storeLock;
  std::vector<int> stored, observed;
  std::mutex observedLock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        StoreOrder::Ticket ticket;
        int value = t * 1000 + i;
        {
          std::lock_guard lock(storeLock);
          stored.push_back(value);
          ticket = order.take();
        }
        order.deliver(ticket, [&, value] {
          std::lock_guard lock(observedLock);
          observed.push_back(value);
        });
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(observed, stored);

  // An observer that stores again on its own thread: its observer runs next.
  std::vector<std::string> runs;
  auto outer = order.take();
  order.deliver(outer, [&] {
    runs.push_back("outer");
    auto inner = order.take();
    order.deliver(inner, [&] { runs.push_back("inner"); });
    runs.push_back("outer end");
  });
  EXPECT_EQ(runs, (std::vector<std::string>{"outer", "outer end", "inner"}));
}

}  // namespace
}  // namespace zavo::testing_provider
