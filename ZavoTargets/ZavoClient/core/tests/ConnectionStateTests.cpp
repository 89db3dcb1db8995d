#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ZavoClientCore/ConnectionState.hpp"

using namespace zavo;

namespace {

ConnectionState with(VPNStatus status, ConnectionPolicy policy = ConnectionPolicy::standard,
                     OverrideMode mode = OverrideMode::normal, TunnelPhase phase = TunnelPhase::idle) {
  ConnectionState s;
  s.vpnStatus = status;
  s.policy = policy;
  s.mode = mode;
  s.tunnelPhase = phase;
  return s;
}

TEST(ConnectionState, PlatformStatusNumbersMapAndAnythingElseIsInvalid) {
  EXPECT_EQ(vpnStatus(0), VPNStatus::invalid);
  EXPECT_EQ(vpnStatus(1), VPNStatus::disconnected);
  EXPECT_EQ(vpnStatus(2), VPNStatus::connecting);
  EXPECT_EQ(vpnStatus(3), VPNStatus::connected);
  EXPECT_EQ(vpnStatus(4), VPNStatus::reasserting);
  EXPECT_EQ(vpnStatus(5), VPNStatus::disconnecting);
  EXPECT_EQ(vpnStatus(7), VPNStatus::invalid);
  EXPECT_EQ(vpnStatus(-1), VPNStatus::invalid);
}

TEST(ConnectionState, ActionFlagsFollowStatusPolicyModeAndBypassAllowed) {
  using S = VPNStatus;
  using P = ConnectionPolicy;
  using M = OverrideMode;
  struct Row {
    S status;
    P policy;
    M mode;
    bool bypassAllowed;
    bool connect, disconnect, requestBypass;
  };
  const Row rows[] = {
      {S::disconnected, P::standard, M::normal, false, true, false, false},
      {S::invalid, P::alwaysOn, M::normal, true, true, false, false},
      {S::connecting, P::standard, M::normal, false, false, true, false},
      {S::reasserting, P::standard, M::normal, false, false, true, false},
      {S::connected, P::standard, M::normal, true, false, true, false},
      {S::connected, P::standard, M::bypassed, false, true, true, false},
      {S::connected, P::alwaysOn, M::normal, true, false, true, true},
      {S::connected, P::alwaysOn, M::normal, false, false, false, false},
      {S::connected, P::alwaysOn, M::bypassed, true, true, false, false},
      {S::disconnecting, P::standard, M::normal, false, true, false, false},
      {S::disconnecting, P::perAppVPN, M::normal, false, true, false, false},
      {S::disconnecting, P::alwaysOn, M::normal, true, false, false, true},
      {S::disconnecting, P::alwaysOn, M::bypassed, true, true, false, false},
      {S::connecting, P::perAppVPN, M::officeMode, true, false, true, false},
  };
  for (const auto& r : rows) {
    const auto s = with(r.status, r.policy, r.mode);
    const std::string row = std::string(caseName(r.status)) + "/" + std::string(caseName(r.policy)) + "/" +
                            std::string(caseName(r.mode)) + "/bypassAllowed=" + (r.bypassAllowed ? "1" : "0");
    EXPECT_EQ(canConnect(s), r.connect) << row;
    EXPECT_EQ(canDisconnect(s, r.bypassAllowed), r.disconnect) << row;
    EXPECT_EQ(canRequestBypass(s, r.bypassAllowed), r.requestBypass) << row;
  }

  struct PrivateAccessRow {
    bool setting;
    TunnelPhase phase;
    OverrideMode mode;
    bool expected;
  };
  const PrivateAccessRow privateAccess[] = {
      {true, TunnelPhase::operational, M::normal, true},
      {false, TunnelPhase::operational, M::normal, false},
      {true, TunnelPhase::established, M::normal, false},
      {true, TunnelPhase::operational, M::officeMode, false},
      {true, TunnelPhase::operational, M::bypassed, false},
  };
  for (const auto& r : privateAccess)
    EXPECT_EQ(canTogglePrivateAccess(with(S::connected, P::standard, r.mode, r.phase), r.setting), r.expected)
        << r.setting << "/" << caseName(r.phase) << "/" << caseName(r.mode);
}

TEST(ConnectionState, DescriptionNamesTheFourCasesAndWhetherThereIsAnError) {
  EXPECT_EQ(ConnectionState::initial().description(),
            R"({"vpn": "disconnected", "tunnel": "idle", "mode": "normal", "policy": "standard", "error": false})");
  auto s = with(VPNStatus::connected, ConnectionPolicy::alwaysOn, OverrideMode::captivePortal, TunnelPhase::operational);
  s.errorMessage = "* Connection not allowed *";
  s.user = "alice";
  s.serverAddress = "pop-1";
  EXPECT_EQ(s.description(),
            R"({"vpn": "connected", "tunnel": "operational", "mode": "captivePortal", "policy": "alwaysOn", "error": true})");
}

TEST(ConnectionState, ChangesListOnlyTheFiveShownItemsInOrder) {
  ConnectionState before = ConnectionState::initial();
  ConnectionState after = before;
  after.user = "alice";
  after.connectingStartTime = Date{1.5};
  EXPECT_NE(after, before) << "a user-only change is a new value";
  EXPECT_EQ(after.changes(before), "(no change)");

  after = with(VPNStatus::connected, ConnectionPolicy::alwaysOn, OverrideMode::officeMode, TunnelPhase::established);
  after.errorMessage = "boom";
  EXPECT_EQ(after.changes(before),
            "vpn: disconnected to connected, tunnel: idle to established, OverrideMode: normal to officeMode, "
            "policy: standard to alwaysOn, error: nil to boom");
  EXPECT_EQ(before.changes(after),
            "vpn: connected to disconnected, tunnel: established to idle, OverrideMode: officeMode to normal, "
            "policy: alwaysOn to standard, error: boom to nil");
}

TEST(ConnectionState, EqualityCoversEveryField) {
  const ConnectionState base = ConnectionState::initial();
  std::vector<std::function<void(ConnectionState&)>> edits = {
      [](auto& s) { s.vpnStatus = VPNStatus::connected; },  [](auto& s) { s.tunnelPhase = TunnelPhase::operational; },
      [](auto& s) { s.mode = OverrideMode::bypassed; },     [](auto& s) { s.policy = ConnectionPolicy::perAppVPN; },
      [](auto& s) { s.user = "u"; },                        [](auto& s) { s.account = "a"; },
      [](auto& s) { s.serverAddress = "pop"; },             [](auto& s) { s.connectionStartTime = Date{1}; },
      [](auto& s) { s.connectingStartTime = Date{1}; },     [](auto& s) { s.errorMessage = "e"; },
      [](auto& s) { s.bypassExpiry = Date{1}; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    ConnectionState changed = base;
    edits[i](changed);
    EXPECT_NE(changed, base) << "field " << i + 1;
  }
}

}  // namespace
