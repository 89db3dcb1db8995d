#include <gtest/gtest.h>

#include "ZavoSharedObjects/RemoteBypassActivationStatus.hpp"
#include "ZavoSharedObjects/SdpAppHostRuntimePayloadKey.hpp"

using namespace zavo;

TEST(SharedEnumerations, PayloadKeysRoundTrip) {
  EXPECT_EQ(kSdpAppHostRuntimePayloadKeyTexts.size(), 42u);
  for (size_t i = 0; i < 42; ++i) {
    auto key = static_cast<SdpAppHostRuntimePayloadKey>(i);
    EXPECT_EQ(sdpAppHostRuntimePayloadKey(rawValue(key)), key);
  }
  EXPECT_EQ(sdpAppHostRuntimePayloadKey("isInOfficeMode"), SdpAppHostRuntimePayloadKey::isInOfficeMode);
  EXPECT_EQ(rawValue(SdpAppHostRuntimePayloadKey::trustedNetworkType), "trustedNetworkType");
  EXPECT_FALSE(sdpAppHostRuntimePayloadKey("isinofficemode"));
}

TEST(SharedEnumerations, RemoteBypassActivationStatus) {
  EXPECT_EQ(remoteBypassActivationStatus(0), RemoteBypassActivationStatus::activated);
  EXPECT_EQ(remoteBypassActivationStatus(4), RemoteBypassActivationStatus::internalFailure);
  EXPECT_FALSE(remoteBypassActivationStatus(5));
  EXPECT_FALSE(remoteBypassActivationStatus(-1));
}
