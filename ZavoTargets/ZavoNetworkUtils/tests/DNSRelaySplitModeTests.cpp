#include "ZavoNetworkUtils/DNSRelaySplitMode.hpp"

#include <gtest/gtest.h>

using namespace zavo;

TEST(DNSRelaySplitMode, DecidesTheSplitIncludeFlag) {
  for (bool legacy : {true, false}) {
    EXPECT_EQ(isSplitInclude(DNSRelaySplitMode::unspecified, legacy), legacy);
    EXPECT_FALSE(isSplitInclude(DNSRelaySplitMode::defaultToZavo, legacy));
    EXPECT_TRUE(isSplitInclude(DNSRelaySplitMode::defaultOut, legacy));
  }
  EXPECT_EQ(dnsRelaySplitModeFromNumber(0), DNSRelaySplitMode::unspecified);
  EXPECT_EQ(dnsRelaySplitModeFromNumber(1), DNSRelaySplitMode::defaultToZavo);
  EXPECT_EQ(dnsRelaySplitModeFromNumber(2), DNSRelaySplitMode::defaultOut);
  EXPECT_EQ(dnsRelaySplitModeFromNumber(3), DNSRelaySplitMode::unspecified);
  EXPECT_EQ(dnsRelaySplitModeFromNumber(-1), DNSRelaySplitMode::unspecified);
}

TEST(NEProviderStopReason, TextsForEveryReason) {
  const std::pair<int, const char*> cases[] = {
      {0, "none: No specific reason."},
      {1, "userInitiated: The user stopped the provider."},
      {2, "providerFailed: The provider failed."},
      {3, "noNetworkAvailable: There is no network connectivity."},
      {4, "unrecoverableNetworkChange: The device attached to a new network."},
      {5, "providerDisabled: The provider was disabled."},
      {6, "authenticationCanceled: The authentication process was cancelled."},
      {7, "configurationFailed: The provider could not be configured."},
      {8, "idleTimeout: The provider was idle for too long."},
      {9, "configurationDisabled: The associated configuration was disabled."},
      {10, "configurationRemoved: The associated configuration was deleted."},
      {11, "superceded: A high-priority configuration was started."},
      {12, "userLogout: The user logged out."},
      {13, "userSwitch: The active user changed."},
      {14, "connectionFailed: Failed to establish connection."},
      {15, "sleep: The device went to sleep and disconnectOnSleep is enabled in the configuration."},
      {16, "appUpdate: The NEProvider is being updated."},
      {17, "internalError: An internal error occurred in the NetworkExtension framework."},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(description(static_cast<NEProviderStopReason>(raw)), text) << raw;
  EXPECT_EQ(description(static_cast<NEProviderStopReason>(18)),
            "unknown(18): Add this stop reason to NEProviderStopReason.description.");
  EXPECT_EQ(description(static_cast<NEProviderStopReason>(-3)),
            "unknown(-3): Add this stop reason to NEProviderStopReason.description.");
}
