#include "zavo/netext/provider_stop_reason.hpp"
#include "zavo/netext/types.hpp"
#include "zavo/netext/wire.hpp"

#include <gtest/gtest.h>

using namespace zavo;
using namespace zavo::netext;

namespace {

TunnelConfiguration fullConfiguration() {
  TunnelConfiguration c;
  c.identifier = makeUUID();
  c.localizedDescription = "Zavo";
  c.enabled = true;
  c.onDemandEnabled = true;
  c.onDemandRules = {NEOnDemandRule{}, NEOnDemandRule{NEOnDemandRule::Action::disconnect, NEOnDemandRule::InterfaceType::wifi}};
  NETunnelProviderProtocol p;
  p.providerBundleIdentifier = "com.zavonetworks.mac.ZavoClient.TunnelExtension";
  p.serverAddress = "vpn.example";
  p.username = "ZavoClientVPN";
  p.excludeLocalNetworks = true;
  p.providerConfiguration = plist::Dictionary{{"initialAlwaysOn", true},
                                              {"count", 3},
                                              {"ratio", 1.0},
                                              {"when", plist::Date::fromSecondsSince1970(1.5e9)},
                                              {"blob", plist::Data{0, 1, 2}},
                                              {"list", plist::Array{"a", 2}}};
  p.proxySettings = plist::Dictionary{{"HTTPEnable", false}};
  p.identityReference = plist::Data{9, 9};
  c.protocolConfiguration = p;
  return c;
}

}  // namespace

TEST(TunnelConfiguration, SurvivesTheWireWithEveryFieldAndType) {
  const auto c = fullConfiguration();
  const auto wire = plistToWire(c.toPlist());
  const auto back = TunnelConfiguration::fromPlist(*plistFromWire(wire));
  EXPECT_EQ(back, c);
  // An integer stays an integer and a real a real.
  const auto& pc = *back.protocolConfiguration->providerConfiguration;
  EXPECT_TRUE(pc.at("count").is(plist::Kind::integer));
  EXPECT_TRUE(pc.at("ratio").is(plist::Kind::real));
}

TEST(TunnelConfiguration, RefusesMistypedAndMissingFields) {
  const char* bad[] = {
      R"({"identifier":"not-a-uuid","protocolConfiguration":{"providerBundleIdentifier":"x"}})",
      R"({"enabled":"yes","protocolConfiguration":{"providerBundleIdentifier":"x"}})",
      R"({"protocolConfiguration":{"serverAddress":"x"}})",
      R"({"protocolConfiguration":{"providerBundleIdentifier":""}})",
      R"({"protocolConfiguration":{"providerBundleIdentifier":"x","providerConfiguration":[1]}})",
      R"({"onDemandRules":[{"action":"explode"}]})",
      R"([1,2])",
  };
  for (const char* text : bad)
    EXPECT_THROW(TunnelConfiguration::fromPlist(plist::Value::fromJSON(text)), ConfigurationError) << text;
}

TEST(NEVPNStatus, NamesAndNumbersOfTheSixStatuses) {
  const std::pair<NEVPNStatus, const char*> cases[] = {
      {NEVPNStatus::invalid, "invalid"},       {NEVPNStatus::disconnected, "disconnected"},
      {NEVPNStatus::connecting, "connecting"}, {NEVPNStatus::connected, "connected"},
      {NEVPNStatus::reasserting, "reasserting"}, {NEVPNStatus::disconnecting, "disconnecting"},
  };
  for (const auto& [s, name] : cases) {
    EXPECT_EQ(statusName(s), name);
    EXPECT_EQ(statusFromName(name), s);
    EXPECT_EQ(statusFromNumber(static_cast<int>(s)), s);
  }
  EXPECT_FALSE(statusFromNumber(6));
  EXPECT_FALSE(statusFromName("up"));
}

TEST(NEError, CrossesTheWireAndMapsDaemonFailures) {
  const NEError e{std::string(kNETunnelProviderErrorDomain), 14, "x"};
  EXPECT_EQ(NEError::fromValue(e.toValue()), e);
  EXPECT_EQ(fromXpcError(toXpcError(e)), e);
  EXPECT_EQ(fromXpcError(xpc::Error{xpc::ErrorCode::ConnectionInvalid, "gone"}).code, 5);
  EXPECT_FALSE(NEError::fromValue(xpc::Value()));
}

TEST(NEProviderStopReason, TextsLiveWithTheStandIn) {
  EXPECT_EQ(description(NEProviderStopReason::providerDisabled), "providerDisabled: The provider was disabled.");
  EXPECT_EQ(description(static_cast<NEProviderStopReason>(99)),
            "unknown(99): Add this stop reason to NEProviderStopReason.description.");
}
