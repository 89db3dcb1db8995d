#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <zavo/testing/log_capture.hpp>
#include "ZavoClientCore/ConnectionStore.hpp"

using namespace zavo;

namespace {

class FakeWallClock final : public dispatch::WallClock {
 public:
  std::chrono::system_clock::time_point wallNow() const override { return now.load(); }
  std::atomic<std::chrono::system_clock::time_point> now{std::chrono::system_clock::time_point(std::chrono::seconds(1000))};
};

ConnectionState make(const std::function<void(ConnectionState&)>& edit) {
  ConnectionState s = ConnectionState::initial();
  edit(s);
  return s;
}

TEST(ConnectionStore, TypedMutationsKeepTheFieldsConsistent) {
  using S = ConnectionState;
  struct Row {
    const char* name;
    S start;
    std::function<void(ConnectionStore&)> operation;
    std::function<void(S&)> expectedChange;  // applied to `start`
  };
  const auto officeConnecting = make([](S& s) {
    s.vpnStatus = VPNStatus::connecting;
    s.mode = OverrideMode::officeMode;
    s.tunnelPhase = TunnelPhase::established;
    s.serverAddress = "pop-1";
    s.errorMessage = "old";
    s.connectingStartTime = Date{900};
  });
  const auto officeConnected = make([](S& s) {
    s.vpnStatus = VPNStatus::connected;
    s.mode = OverrideMode::officeMode;
    s.tunnelPhase = TunnelPhase::operational;
    s.serverAddress = "pop-1";
    s.connectionStartTime = Date{950};
  });
  const auto bypassed = make([](S& s) {
    s.vpnStatus = VPNStatus::connected;
    s.mode = OverrideMode::bypassed;
    s.serverAddress = "pop-1";
  });
  const auto captive = make([](S& s) {
    s.vpnStatus = VPNStatus::connected;
    s.mode = OverrideMode::captivePortal;
    s.tunnelPhase = TunnelPhase::established;
  });
  const auto operational = make([](S& s) {
    s.vpnStatus = VPNStatus::connected;
    s.tunnelPhase = TunnelPhase::operational;
  });
  const auto withError = make([](S& s) {
    s.vpnStatus = VPNStatus::connected;
    s.errorMessage = "blocked";
  });
  const Row rows[] = {
      {"connecting+office, status connected", officeConnecting, [](auto& st) { st.updateVPNStatus(3); },
       [](S& s) {
         s.vpnStatus = VPNStatus::connected;
         s.connectingStartTime.reset();
       }},
      {"connected+office, status reasserting", officeConnected, [](auto& st) { st.updateVPNStatus(4); },
       [](S& s) {
         s.vpnStatus = VPNStatus::reasserting;
         s.tunnelPhase = TunnelPhase::idle;
         s.connectionStartTime.reset();
       }},
      {"bypassed, status disconnected", bypassed, [](auto& st) { st.updateVPNStatus(1); },
       [](S& s) {
         s.vpnStatus = VPNStatus::disconnected;
         s.serverAddress.reset();
       }},
      {"captive portal, status disconnected", captive, [](auto& st) { st.updateVPNStatus(1); },
       [](S& s) {
         s.vpnStatus = VPNStatus::disconnected;
         s.tunnelPhase = TunnelPhase::idle;
         s.mode = OverrideMode::normal;
       }},
      {"office, status 9", officeConnected, [](auto& st) { st.updateVPNStatus(9); },
       [](S& s) {
         s.vpnStatus = VPNStatus::invalid;
         s.tunnelPhase = TunnelPhase::idle;
         s.connectionStartTime.reset();
         s.mode = OverrideMode::normal;
       }},
      {"bypassed, status 9", bypassed, [](auto& st) { st.updateVPNStatus(9); },
       [](S& s) { s.vpnStatus = VPNStatus::invalid; }},
      {"status connecting stamps the time and clears the error", withError, [](auto& st) { st.updateVPNStatus(2); },
       [](S& s) {
         s.vpnStatus = VPNStatus::connecting;
         s.connectingStartTime = Date{1000};
         s.errorMessage.reset();
         s.mode = OverrideMode::normal;
       }},
      {"office, phase established", officeConnected,
       [](auto& st) { st.updateTunnelPhase(TunnelPhase::established); },
       [](S& s) {
         s.tunnelPhase = TunnelPhase::established;
         s.mode = OverrideMode::normal;
       }},
      {"bypassed, phase idle", bypassed, [](auto& st) { st.updateTunnelPhase(TunnelPhase::idle); }, [](S&) {}},
      {"error, phase operational", withError, [](auto& st) { st.updateTunnelPhase(TunnelPhase::operational); },
       [](S& s) {
         s.tunnelPhase = TunnelPhase::operational;
         s.errorMessage.reset();
       }},
      {"operational, mode office", operational, [](auto& st) { st.updateMode(OverrideMode::officeMode); },
       [](S& s) { s.mode = OverrideMode::officeMode; }},
      {"idle, mode office", withError, [](auto& st) { st.updateMode(OverrideMode::officeMode); },
       [](S& s) {
         s.mode = OverrideMode::officeMode;
         s.tunnelPhase = TunnelPhase::established;
         s.errorMessage.reset();
       }},
      {"error, mode captive portal", withError, [](auto& st) { st.updateMode(OverrideMode::captivePortal); },
       [](S& s) {
         s.mode = OverrideMode::captivePortal;
         s.errorMessage.reset();
       }},
      {"error, mode bypassed", withError, [](auto& st) { st.updateMode(OverrideMode::bypassed); },
       [](S& s) { s.mode = OverrideMode::bypassed; }},
      {"error, recovered established not in office", withError,
       [](auto& st) { st.applyRecoveredTunnelState(TunnelPhase::established, false); },
       [](S& s) { s.tunnelPhase = TunnelPhase::established; }},
      {"error, recovered established in office", withError,
       [](auto& st) { st.applyRecoveredTunnelState(TunnelPhase::established, true); },
       [](S& s) {
         s.tunnelPhase = TunnelPhase::established;
         s.mode = OverrideMode::officeMode;
         s.errorMessage.reset();
       }},
      {"bypassed, recovered operational in office", bypassed,
       [](auto& st) { st.applyRecoveredTunnelState(TunnelPhase::operational, true); },
       [](S& s) { s.tunnelPhase = TunnelPhase::operational; }},
  };
  for (const auto& r : rows) {
    auto clock = std::make_shared<FakeWallClock>();
    ConnectionStore store(r.start, clock);
    r.operation(store);
    S expected = r.start;
    r.expectedChange(expected);
    EXPECT_EQ(store.state(), expected) << r.name << ": " << store.state().description();
  }
}

TEST(ConnectionStore, ConnectingTwiceStampsANewTimeEachTimeAndRecoveryInBypassIsLogged) {
  zavo::testing::LogCapture logs;
  auto clock = std::make_shared<FakeWallClock>();
  ConnectionStore store(ConnectionState::initial(), clock);
  store.updateVPNStatus(2);
  EXPECT_EQ(store.state().connectingStartTime, Date{1000});
  clock->now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000500));
  store.updateVPNStatus(2);
  EXPECT_EQ(store.state().connectingStartTime, Date{1000.5});

  store.updateMode(OverrideMode::bypassed);
  store.applyRecoveredTunnelState(TunnelPhase::established, false);
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "applyRecoveredTunnelState: preserving bypassed OverrideMode, tunnelPhase: established"));
}

TEST(ConnectionStore, StatePublisherStartsWithTheCurrentStateAndDropsEqualWrites) {
  ConnectionStore store;
  std::vector<ConnectionState> seen;
  auto sub = store.statePublisher().sink([&](const ConnectionState& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 1u);
  store.update([](ConnectionState&) {});
  store.updateMode(OverrideMode::normal);
  EXPECT_EQ(seen.size(), 1u) << "an equal write reaches no subscriber";
  store.update([](ConnectionState& s) { s.user = "alice"; });
  ASSERT_EQ(seen.size(), 2u) << "a user-only change is a new value";
  EXPECT_EQ(seen.back().user, "alice");
}

TEST(ConnectionStore, EdgePublishersFireOncePerRisingEdgeAndAtSubscriptionWhenAlreadyTrue) {
  ConnectionStore store(make([](ConnectionState& s) {
    s.vpnStatus = VPNStatus::connected;
    s.tunnelPhase = TunnelPhase::operational;
  }));
  int operational = 0, established = 0, disconnected = 0;
  auto a = store.tunnelOperationalPublisher().sink([&](const Void&) { ++operational; });
  auto b = store.tunnelEstablishedPublisher().sink([&](const Void&) { ++established; });
  auto c = store.vpnDisconnectedPublisher().sink([&](const Void&) { ++disconnected; });
  EXPECT_EQ(operational, 1) << "already true at subscription";
  EXPECT_EQ(established, 1);
  EXPECT_EQ(disconnected, 0);

  store.update([](ConnectionState& s) { s.user = "bob"; });
  store.updateTunnelPhase(TunnelPhase::operational);
  EXPECT_EQ(operational, 1) << "no new edge";

  store.updateTunnelPhase(TunnelPhase::established);
  EXPECT_EQ(established, 1) << "still established: no edge";
  store.updateTunnelPhase(TunnelPhase::operational);
  EXPECT_EQ(operational, 2);

  store.updateMode(OverrideMode::bypassed);
  store.updateVPNStatus(1);
  EXPECT_EQ(disconnected, 0) << "a bypassed disconnect is no disconnect edge";
  store.updateMode(OverrideMode::normal);
  EXPECT_EQ(disconnected, 1);
  store.updateVPNStatus(1);
  EXPECT_EQ(disconnected, 1);
  store.updateVPNStatus(2);
  store.updateTunnelPhase(TunnelPhase::established);
  EXPECT_EQ(established, 2);
  store.updateVPNStatus(1);
  EXPECT_EQ(disconnected, 2);
}

TEST(ConnectionStoreDeathTest, ASubscriberThatWritesOnTheDeliveringThreadTripsTheAssertion) {
#ifdef NDEBUG
  GTEST_SKIP() << "the re-entry check is built into debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ConnectionStore store;
        auto sub = store.statePublisher().sink([&](const ConnectionState& s) {
          if (s.vpnStatus == VPNStatus::connecting) store.updateTunnelPhase(TunnelPhase::established);
        });
        store.updateVPNStatus(2);
      },
      "ConnectionStore: read or written on the thread that is delivering its state");
  EXPECT_DEATH(
      {
        ConnectionStore store;
        store.update([&](ConnectionState&) { (void)store.state(); });
      },
      "ConnectionStore");
#endif
}

// Eight writers increment a counter held in serverAddress, each step one
// locked read-modify-write; three subscribers record what they see.
TEST(ConnectionStore, ConcurrentWritersLoseNothingAndEverySubscriberSeesOneOrder) {
  constexpr int kWriters = 8;
  constexpr int kSteps = 250;
  ConnectionStore store(make([](ConnectionState& s) { s.serverAddress = "0"; }));
  struct Seen {
    std::mutex mutex;
    std::vector<int> values;
  };
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<combine::AnyCancellable> subs;
  for (int i = 0; i < 3; ++i) {
    seen.push_back(std::make_unique<Seen>());
    subs.push_back(store.statePublisher().sink([s = seen.back().get()](const ConnectionState& state) {
      std::lock_guard lock(s->mutex);
      s->values.push_back(std::stoi(*state.serverAddress));
    }));
  }
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kSteps; ++i)
        store.update([](ConnectionState& s) { s.serverAddress = std::to_string(std::stoi(*s.serverAddress) + 1); });
    });
  go = true;
  for (auto& t : writers) t.join();

  EXPECT_EQ(store.state().serverAddress, std::to_string(kWriters * kSteps)) << "no write lost";
  std::vector<int> expected(kWriters * kSteps + 1);
  for (int i = 0; i <= kWriters * kSteps; ++i) expected[i] = i;
  for (auto& s : seen) {
    std::lock_guard lock(s->mutex);
    EXPECT_EQ(s->values, expected) << "every value, in write order";
  }
}

}  // namespace
