#include <ZavoSharedUtils/ActiveUserStorage.hpp>
#include <ZavoSharedUtils/SplitTunnelConfigurationPolicy.hpp>
#include <ZavoSharedUtils/StartTunnelPreflightEvaluator.hpp>
#include <ZavoSharedUtils/TunnelOptionsUpdateReason.hpp>
#include <gtest/gtest.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <algorithm>

#include <zavo/testing/log_capture.hpp>

namespace zavo {
namespace {

using StartTunnelPreflightEvaluator::Decision;
using StartTunnelPreflightEvaluator::Input;

TEST(StartTunnelPreflight, EveryInputCombination) {
  int duplicates = 0;
  for (unsigned bits = 0; bits < 32; ++bits)
    for (Platform platform : {Platform::iOS, Platform::macOS, Platform::linux}) {
      Input in{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, platform, (bits & 8) != 0, (bits & 16) != 0};
      Decision expected;
      if (!in.isZavolibInitialized)
        expected = Decision::proceed;
      else if (in.isTunnelAuthenticated && in.isHandlingTraffic && platform != Platform::iOS && in.isZavoLoopRunning &&
               !in.isStopOrTeardownInProgress)
        expected = Decision::ignoreDuplicateStart;
      else
        expected = Decision::forceRestartForStaleInit;
      EXPECT_EQ(StartTunnelPreflightEvaluator::evaluate(in), expected)
          << "bits " << bits << " platform " << static_cast<int>(platform);
      duplicates += expected == Decision::ignoreDuplicateStart;
    }
  EXPECT_EQ(duplicates, 2);  // one running-tunnel state each on macOS and Linux
}

TEST(StartTunnelPreflight, NamedCases) {
  EXPECT_EQ(StartTunnelPreflightEvaluator::evaluate({false, false, false, Platform::iOS, false, false}),
            Decision::proceed);
  EXPECT_EQ(StartTunnelPreflightEvaluator::evaluate({false, true, true, Platform::linux, true, true}),
            Decision::proceed);
  EXPECT_EQ(StartTunnelPreflightEvaluator::evaluate({true, true, true, Platform::linux, true, false}),
            Decision::ignoreDuplicateStart);
  EXPECT_EQ(StartTunnelPreflightEvaluator::evaluate({true, true, true, Platform::linux, true, true}),
            Decision::forceRestartForStaleInit);
  EXPECT_EQ(StartTunnelPreflightEvaluator::evaluate({true, true, true, Platform::iOS, true, false}),
            Decision::forceRestartForStaleInit);
  static_assert(currentPlatform() == Platform::linux);
  EXPECT_EQ(Input{}.platform, Platform::linux);
}

TEST(TunnelOptionsUpdateReason, RawValuesRoundTrip) {
  for (auto r : {TunnelOptionsUpdateReason::activeUserChanged, TunnelOptionsUpdateReason::deleteUser,
                 TunnelOptionsUpdateReason::setServerAddress, TunnelOptionsUpdateReason::officeModeSettingChanged,
                 TunnelOptionsUpdateReason::captivePortalSettingChanged}) {
    std::string raw(rawValue(r));
    EXPECT_EQ(tunnelOptionsUpdateReason(raw), r);
    raw[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(raw[0])));
    EXPECT_EQ(tunnelOptionsUpdateReason(raw), std::nullopt) << raw;
  }
  EXPECT_EQ(rawValue(TunnelOptionsUpdateReason::captivePortalSettingChanged), "captivePortalSettingChanged");
  EXPECT_EQ(tunnelOptionsUpdateReason(""), std::nullopt);
}

TEST(SplitTunnelConfigurationPolicy, DefaultFollowsSettingsDisabledNever) {
  paths::ScopedTestRoot root;
  zavo::testing::LogCapture logs;
  paths::ensureDirectory(paths::groupContainerDir());
  auto storage = std::make_shared<SharedActiveUserStorage>();
  auto& suite = *storage->stores().shared;
  DefaultSplitTunnelConfigurationPolicy policy(storage);
  DisabledSplitTunnelConfigurationPolicy disabled;

  EXPECT_FALSE(policy.canConfigureLocalSplitTunnel());  // key absent
  suite.set("allowLocalSplitTunnelConfig", plist::Value(true));
  EXPECT_TRUE(policy.canConfigureLocalSplitTunnel());
  EXPECT_FALSE(disabled.canConfigureLocalSplitTunnel());
  storage->setIsPerAppVPN(true);
  EXPECT_FALSE(policy.canConfigureLocalSplitTunnel());
  EXPECT_FALSE(policy.canConfigureLocalSplitTunnel());
  auto infos = logs.at(spdlog::level::info);
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                          [](const auto& r) { return r.message == "Avoid configure split tunnel on PerAppVPN"; }),
            2);  // logged on every read
}

}  // namespace
}  // namespace zavo
