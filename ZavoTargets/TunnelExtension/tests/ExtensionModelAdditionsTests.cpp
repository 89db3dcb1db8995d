// The extension's additions to the shared model types.
#include <TunnelExtension/ExtensionModelAdditions.hpp>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using Office = ProviderFixture;

TEST_F(Office, SettingsFromTheTwoKeysAndTheActivationRule) {
  PacketTunnelProvider::setCurrentProvider(nullptr);
  EXPECT_EQ(extension::currentOfficeModeSettings(), OfficeModeSettings::notUserConfigurable());

  PacketTunnelProvider::setCurrentProvider(provider);
  struct Row {
    const char* name;
    std::optional<plist::Value> configurable, enabled;
    OfficeModeSettings expected;
  };
  const std::vector<Row> rows = {
      {"both absent", std::nullopt, std::nullopt, OfficeModeSettings::notUserConfigurable()},
      {"configurable absent, enabled false", std::nullopt, plist::Value(false), OfficeModeSettings::notUserConfigurable()},
      {"configurable true, enabled absent", plist::Value(true), std::nullopt, OfficeModeSettings::userConfigurable(true)},
      {"configurable true, enabled false", plist::Value(true), plist::Value(false),
       OfficeModeSettings::userConfigurable(false)},
      {"configurable as the number 1, enabled 0", plist::Value(1), plist::Value(0),
       OfficeModeSettings::userConfigurable(false)},
      {"configurable as a text counts as absent", plist::Value("true"), plist::Value(false),
       OfficeModeSettings::notUserConfigurable()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    plist::Dictionary options;
    if (row.configurable) options.emplace("officeModeUserConfigurable", *row.configurable);
    if (row.enabled) options.emplace("officeModeEnabledByUser", *row.enabled);
    provider->setTunnelOptions(options);
    provider->clearCacheUserDefaults();
    EXPECT_EQ(extension::currentOfficeModeSettings(), row.expected);
  }
  PacketTunnelProvider::setCurrentProvider(nullptr);

  for (const auto& settings : {OfficeModeSettings::notUserConfigurable(), OfficeModeSettings::userConfigurable(true),
                               OfficeModeSettings::userConfigurable(false)})
    for (int bits = 0; bits < 4; ++bits) {
      const bool detected = bits & 1, perApp = bits & 2;
      EXPECT_EQ(extension::shouldActivate(settings, detected, perApp),
                extension::detectionIsEnabled(settings) && detected && !perApp);
    }
  log.clear();
  extension::shouldActivate(OfficeModeSettings::userConfigurable(false), true, false);
  EXPECT_EQ(log.count("shouldActivate: detectionIsEnabled=0, officeEnvironmentDetected=1, isPerAppVPN:0"), 1);
}

TEST(AccessLevelTightening, OneStepMoreRestrictive) {
  using L = SecuredAccessLevel;
  EXPECT_EQ(extension::moreRestrictive(L::wanAndInternet), L::internetOnly);
  EXPECT_EQ(extension::moreRestrictive(L::internetOnly), L::wanOnly);
  EXPECT_EQ(extension::moreRestrictive(L::wanOnly), L::blocked);
  EXPECT_EQ(extension::moreRestrictive(L::blocked), L::blocked);
}

TEST(SessionInfoFromLibrary, RecordConversion) {
  zavo_session_info record{};
  record.error = -3;
  record.confidence_level = 2;
  record.access_level = 7;
  record.access_level_for_high_confidence = 1;
  record.remaining_time = 3600;
  record.access_policy_message = nullptr;
  record.grace_time = true;
  auto dto = extension::sessionInfo(record);
  EXPECT_EQ(dto.accessLevel, std::nullopt);
  EXPECT_EQ(dto.accessLevelForHighConfidence, SecuredAccessLevel::internetOnly);
  EXPECT_EQ(dto.confidenceLevel, ConfidenceLevel::high);
  EXPECT_EQ(dto.remainingTime, 3600);
  EXPECT_TRUE(dto.graceTime);
  EXPECT_EQ(dto.policyMessage, std::nullopt);
  EXPECT_EQ(dto.error, -3);

  char message[] = "Access limited by policy";
  record.access_level = -1;  // read unsigned: far above 3
  record.confidence_level = 1;
  record.access_policy_message = message;
  dto = extension::sessionInfo(record);
  EXPECT_EQ(dto.accessLevel, std::nullopt);
  EXPECT_EQ(dto.confidenceLevel, ConfidenceLevel::low);
  EXPECT_EQ(dto.policyMessage, "Access limited by policy");
  record.access_level = 3;
  EXPECT_EQ(extension::sessionInfo(record).accessLevel, SecuredAccessLevel::blocked);
}

TEST(TunnelAuthStatesTest, AuthenticatedAndReauthenticated) {
  using S = TunnelAuthStates;
  const std::tuple<S, bool, bool> table[] = {
      {S::NOT_AUTHENTICATED, false, false},          {S::AUTHENTICATED, true, false},
      {S::AUTHENTICATED_ON_APP_REAUTH, true, true}, {S::AUTHENTICATED_ON_EXT_REAUTH, true, true},
      {S::WAITING_FOR_APP_LOGIN, false, false},
  };
  for (auto [state, authenticated, reauthenticated] : table) {
    EXPECT_EQ(isAuthenticated(state), authenticated) << rawValue(state);
    EXPECT_EQ(extension::isReauthenticated(state), reauthenticated) << rawValue(state);
  }
}

}  // namespace
}  // namespace zavo::testing_provider
