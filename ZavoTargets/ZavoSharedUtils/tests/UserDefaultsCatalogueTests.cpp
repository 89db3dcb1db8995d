// The whole settings catalogue against a table typed out independently of
// the catalogue's own table: a wrong key text, type, default, store or
// root-written mark fails here.
#include <ZavoSharedUtils/UserDefaults.hpp>
#include <gtest/gtest.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <zavo/testing/child.hpp>

namespace zavo {
namespace {

namespace fs = std::filesystem;

struct Row {
  const char* key;
  const char* member;
  const char* type;
  const char* defaultText;
  const char* store;
  bool rootWritten;
};

// key, member (constant), type, default, store, root-written
const Row kExpected[] = {
    {"isAgreedToPrivatePolicy", "hasAgreedToTermsAndConditions", "bool", "false", "suite", false},
    {"isAlwaysOnEnabled", "alwaysOnEnabled", "bool", "false", "suite", true},
    {"initialAlwaysOn", "initialAlwaysOn", "bool", "false", "standard", true},
    {"activeUserAuthenticated", "activeUserAuthenticated", "bool", "false", "suite", true},
    {"failOpenAllowed", "failOpenAllowed", "bool", "false", "suite", true},
    {"failOpenActive", "failOpenActive", "bool", "false", "suite", true},
    {"recoveryModeOnBlacklistEnabled", "recoveryModeOnBlacklistEnabled", "bool", "true", "suite", false},
    {"enablePopBlackListMgr", "enablePopBlackListMgr", "bool", "true", "suite", false},
    {"allowManualPopChange", "allowManualPopChange", "bool", "false", "suite", false},
    {"setVpnOnDemand", "globalOnDemandEnabled", "bool", "true", "suite", false},
    {"isPerAppVPN", "isPerAppVPN", "bool", "false", "suite", false},
    {"captivePortalDetected", "captivePortalDetected", "bool?", "none", "suite", false},
    {"global_CaptivePortalDetection", "globalCaptivePortalDetectionEnabled", "int", "1", "suite", false},
    {"isConnectionInitiatedByUser", "connectionIsInitiatedByUser", "int?", "none", "suite", false},
    {"isSystemExtensionInstalled", "isSystemExtensionInstalled", "bool?", "none", "suite", false},
    {"appIsHidden", "appIsHidden", "bool", "false", "suite", false},
    {"global_ForceExternalBrowser", "forceExternalBrowser", "int", "0", "suite", false},
    {"RestrictedAccessSSOLogin", "restrictedAccessSSOLogin", "bool", "false", "suite", false},
    {"earlyReauthBrowserEnabled", "earlyReauthBrowserEnabled", "bool", "false", "suite", false},
    {"earlyReauthBeforeExpirySec", "earlyReauthBeforeExpirySec", "int", "0", "suite", false},
    {"sessionExpirationTime", "sessionExpirationTime", "date?", "none", "suite", false},
    {"suppressExpiryIndicators", "suppressExpiryIndicators", "bool", "false", "suite", false},
    {"hideConnectionTimer", "hideConnectionTimer", "bool", "false", "suite", false},
    {"unauthTokenRef", "unauthTokenRef", "data?", "none", "suite", false},
    {"identityRefs", "identityRefs", "data list?", "none", "suite", false},
    {"reconnectionAuthWorkspace", "reconnectionAuthWorkspace", "string?", "none", "suite", false},
    {"includeRoutes", "includeRoutes", "data?", "none", "suite", true},
    {"excludeRoutes", "excludeRoutes", "data?", "none", "suite", true},
    {"useDirectTunnelFD", "useDirectTunnelFD", "-", "-", "-", false},
    {"keepLocalProxy", "keepLocalProxy", "bool", "false", "suite", false},
    {"enableLanBlocking", "enableLanBlocking", "bool", "false", "suite", true},
    {"tunnelApiIgnorePrivateIP", "tunnelApiIgnorePrivateIP", "bool", "false", "suite", false},
    {"includeAPNsInTunnel", "includeAPNsInTunnel", "bool", "true", "suite", false},
    {"localDNSServer", "localDNSServer", "bool", "false", "suite", false},
    {"sleepInactivityTimeoutMin", "sleepInactivityTimeoutMin", "int", "15", "suite", false},
    {"vpn_client_mac_enable_fr", "enableFastReconnectToMultiTunnel", "int", "0", "suite", false},
    {"forceCleanSteeringFiles", "forceCleanSteeringFiles", "bool", "false", "suite", false},
    {"usingSteering", "usingSteering", "bool?", "none", "suite", false},
    {"runSteeringAfterWake", "runSteeringAfterWake", "bool", "true", "suite", false},
    {"disablePrivateAccess", "userDisabledPrivateAccess", "bool", "false", "suite", false},
    {"disablePrivateAccessRanges", "disablePrivateAccessRanges", "string map", "empty map", "suite", true},
    {"allowDisablePrivateAccess", "disablePrivateAccessFeatureAllowed", "bool", "false", "suite", true},
    {"hidePrivateAccessBannerGPenabled", "hidePrivateAccessBannerGPenabled", "bool", "false", "suite", false},
    {"managedNetworksConfiguration", "managedNetworksConfiguration", "string?", "none", "suite", true},
    {"managedNetworksGPEnabled_varnel", "managedNetworksGPEnabled", "bool", "-", "-", true},
    {"allowBypassFeature", "bypassFeatureAllowed", "bool", "false", "suite", true},
    {"bypassRequiresCode", "bypassRequiresCode", "bool", "false", "suite", true},
    {"bypassModeTimeSec", "bypassModeTimeSec", "double", "900.0", "suite", true},
    {"bypassModeEndTime", "bypassModeEndTime", "date?", "none", "suite", true},
    {"helperBypassModeEndTime", "helperBypassModeEndTime", "date", "-", "standard (helper)", true},
    {"lastKnowTime", "lastKnowTimeForBypassClockTamperDetection", "date?", "none", "suite", true},
    {"oldBypassModeEnabled", "oldBypassModeEnabled", "bool", "true", "suite", true},
    {"allowChangingUserOnNewBypassMode", "allowChangingUserOnNewBypassMode", "bool", "false", "suite", true},
    {"user", "currentUser", "string?", "none", "suite", false},
    {"account", "currentAccount", "string?", "none", "suite", false},
    {"accountId", "accountId", "string?", "none", "suite", false},
    {"workspace", "workspace", "string?", "none", "suite", false},
    {"siteId", "siteId", "string?", "none", "suite", false},
    {"serverAddress", "serverAddress", "string?", "none", "suite", false},
    {"newUsersStaticIP", "newUsersStaticIP", "string?", "none", "standard", false},
    {"newUserLoginEmail", "newUserLoginEmail", "string?", "none", "standard", false},
    {"subdomain", "loginSubdomain", "string?", "none", "standard", false},
    {"computerName", "computerName", "string?", "none", "suite", false},
    {"device_uuid_uint_rand", "deviceId", "uint64", "0", "suite", false},
    {"activeProducts", "activeProducts", "int", "0", "suite", false},
    {"officeModeEnabledByUser", "officeModeEnabledByUser", "bool", "true", "suite, announced", false},
    {"officeModeUserConfigurable", "officeModeUserConfigurable", "bool", "false", "suite", false},
    {"officeModeWsEnabled", "officeModeWsEnabled", "bool", "false", "suite, announced", false},
    {"officeModeWsDoorbell", "officeModeWsDoorbell", "int", "0", "suite, announced", false},
    {"forceDNSInOfficeModeTest", "forceDNSInOfficeModeTest", "bool", "true", "standard", false},
    {"dnsRelayConfig", "dnsRelayConfig", "data?", "none", "suite, announced", true},
    {"dnsRelayEnabled", "dnsRelayEnabled", "bool", "false", "suite", true},
    {"dnsRelayApplied", "dnsRelayApplied", "bool", "false", "suite", false},
    {"dnsRelayEnabledGP", "dnsRelayEnabledGP", "bool", "false", "suite", true},
    {"dnsRelayNeedsUserApproval", "dnsRelayNeedsUserApproval", "bool", "false", "suite", false},
    {"dnsRelayForceInstallation", "dnsRelayForceInstallation", "bool", "false", "standard", false},
    {"isDNSRelayExtensionInstalled", "isDNSRelayExtensionInstalled", "bool?", "none", "suite", false},
    {"fqdnResolutionRequest", "fqdnResolutionRequest", "data?", "none", "suite, announced", true},
    {"fqdnResolutionResponse", "fqdnResolutionResponse", "data?", "none", "suite, announced", true},
    {"fqdnOpenTunnelCompleted", "fqdnOpenTunnelCompleted", "string list?", "none", "suite, announced", true},
    {"vpn_client_fqdn_cach_dns_packet_mac", "fqdnCachDNSPacket", "bool", "false", "suite, announced", true},
    {"collectZavoSyslogEnabled", "collectZavoSyslogEnabled", "bool", "false", "suite", false},
    {"diagnosticsCollectLogsEnabledMac", "diagnosticsCollectLogsEnabledMac", "bool", "false", "suite", false},
    {"userDownloadLogsDate", "userDownloadLogsDate", "date?", "none", "suite", false},
    {"userLogsFileName", "userLogsFileName", "string?", "none", "suite", false},
    {"userSendLogsCreationDate", "userSendLogsCreationDate", "date?", "none", "suite", false},
    {"silentSendLogsState", "silentSendLogsState", "data?", "none", "suite", false},
    {"supportType", "supportType", "int?", "none", "suite", false},
    {"contactSupportMgs", "contactSupportMessage", "string?", "none", "suite", false},
    {"sssReferenceId", "sssReferenceId", "uint32", "0", "suite", false},
    {"sssShouldCaptureInTunnel", "sssShouldCaptureInTunnel", "bool", "false", "suite", false},
    {"connectionMonitorLastLogUploadTime", "connectionMonitorLastLogUploadTime", "date?", "none", "suite", false},
    {"lastPendingLogsUpload", "lastPendingLogsUpload", "string?", "none", "suite", false},
    {"lastPendingLogsReferenceId", "lastPendingLogsReferenceId", "uint32?", "none", "suite", false},
    {"uploadLogsMaxSizeInBytes", "uploadLogsMaxSizeInBytes", "int32", "52428800", "suite", false},
    {"uploadLogsMaxRetries", "uploadLogsMaxRetries", "int32", "1", "suite", false},
    {"uploadLogsRequestTimeoutInSeconds", "uploadLogsRequestTimeoutInSeconds", "int32", "120", "suite", false},
    {"uploadLogsOnCrashEnabled", "uploadLogsOnCrashEnabled", "bool", "false", "suite", false},
    {"crashUploadInterval", "crashUploadInterval", "int", "86400", "suite", false},
    {"crashTriggeredLogsLastUploadDate", "crashTriggeredLogsLastUploadDate", "date?", "none", "suite", false},
    {"appAtEndOfLife", "versionAtEndOfLife", "bool", "false", "suite", false},
    {"vpn_upgrade_mode", "upgradeMode", "int?", "none", "suite", false},
    {"app_existsNotificationUpdate", "upgradeVersion", "string?", "none", "suite", false},
    {"app_urlToUpdateApp", "upgradeDownloadURL", "string?", "none", "suite", false},
    {"vpn_upgrade_config_snooze_enabled", "upgradeSnoozePolicyEnabled", "bool", "false", "suite", false},
    {"vpn_client_upgrade_snooze_max_delay_hours", "upgradeSnoozeMaxDelayHoursGP", "int?", "none", "suite", false},
    {"vpn_client_upgrade_snooze_option_interval_minutes", "upgradeSnoozeOptionIntervalMinutesGP", "int?", "none", "suite", false},
    {"vpn_client_upgrade_final_countdown_sec", "upgradeFinalCountdownSecGP", "int?", "none", "suite", false},
    {"vpn_client_upgrade_short_snooze_sec", "upgradeShortSnoozeSecGP", "int?", "none", "suite", false},
    {"vpn_client_upgrade_max_snooze_count", "upgradeMaxSnoozeCountGP", "int?", "none", "suite", false},
    {"upgradeSnoozeUntilEpochSec", "upgradeSnoozeUntilEpochSec", "int?", "none", "suite", false},
    {"upgradeSnoozeCount", "upgradeSnoozeCount", "int?", "none", "suite", false},
    {"upgradeFirstDetectedEpochSec", "upgradeFirstDetectedEpochSec", "int?", "none", "suite", false},
    {"upgradeLastPromptEpochSec", "upgradeLastPromptEpochSec", "int?", "none", "suite", false},
    {"upgradePromptState", "upgradePromptState", "string?", "none", "suite", false},
    {"upgradeCountdownDeadlineEpochSec", "upgradeCountdownDeadlineEpochSec", "int?", "none", "suite", false},
    {"upgradeCountdownPromptShownEpochSec", "upgradeCountdownPromptShownEpochSec", "int?", "none", "suite", false},
    {"upgradeSnoozeTargetVersion", "upgradeSnoozeTargetVersion", "string?", "none", "suite", false},
    {"upgradeCountdownShortSnoozeCount", "upgradeCountdownShortSnoozeCount", "int?", "none", "suite", false},
    {"dpCheckEnable", "dpCheckEnable", "bool", "true", "suite", true},
    {"dpCacheEnable", "dpCacheEnable", "bool", "false", "suite", true},
    {"dpCacheRefreshIntervalSec", "dpCacheRefreshIntervalSec", "int32", "600", "suite", true},
    {"dpMaxWaitOnRunningCollectionSec", "dpMaxWaitOnRunningCollectionSec", "uint32", "10", "suite", true},
    {"postureRequirements", "postureRequirements", "uint64", "18446744073709551615", "suite", true},
    {"postureConfigVersion", "postureConfigVersion", "uint32", "0", "suite", true},
    {"postureConfigStr", "postureConfigStr", "string", "empty string", "suite", true},
    {"postureSpawnProcess", "postureSpawnProcess", "bool", "false", "suite", true},
    {"cachePBWrittenDate", "cachePBWrittenDate", "date?", "none", "suite", false},
    {"demHwEnabled", "demHwEnabled", "bool", "true", "suite", false},
    {"demHwDataUploadIntervals", "demHwDataUploadIntervals", "int", "30", "suite", false},
    {"demPopProbeEnabled", "demPopProbeEnabledOutOfTunnel", "bool", "false", "suite", false},
    {"demPopProbeEnabledInTunnel", "demPopProbeEnabledInTunnel", "bool", "false", "suite", false},
    {"demTracerouteEnabled", "demTracerouteEnabled", "bool", "false", "suite", false},
    {"experienceServiceModeEnabled", "experienceServiceModeEnabled", "bool", "false", "suite", false},
    {"poorWiFiWarningConfiguration", "poorWiFiWarningConfiguration", "data", "encoded default record", "suite", false},
    {"developerFakeWifiRssiEnabled", "developerFakeWifiRssiEnabled", "bool", "false", "suite", false},
    {"developerFakeWifiRssi", "developerFakeWifiRssi", "int", "-80", "suite", false},
    {"telemetryServerUrl", "telemetryServerUrl", "string?", "none", "suite", false},
    {"telemetryServerUrlUserDefined", "telemetryServerUrlUserDefined", "string?", "none", "suite", false},
    {"telemetryState", "telemetryState", "int?", "none", "suite", false},
    {"telemetryStateUserDefined", "telemetryStateUserDefined", "int?", "none", "suite", false},
    {"multiRegionClientUpgradeUrl", "multiRegionClientUpgradeUrl", "string?", "none", "suite", false},
    {"multiRegionClientTelemetryUrl", "multiRegionClientTelemetryUrl", "string?", "none", "suite", false},
    {"multiRegionClientFeedbackUrl", "multiRegionClientFeedbackUrl", "string?", "none", "suite", false},
    {"multiRegionClientLogsUploladUrl", "multiRegionClientLogsUploadUrl", "string?", "none", "suite", false},
    {"multiRegionIsAllowedFallbackToLegacyOverride", "multiRegionIsAllowedFallbackToLegacyOverride", "bool", "true", "standard", false},
    {"vpn_client_control_plane_enabled", "vpnClientControlPlaneEnabled", "bool", "false", "suite", true},
    {"vpn_client_control_plane_enabled_mac", "vpnClientMacosControlPlaneEnabled", "bool", "false", "suite", true},
    {"vpn_client_control_plane_default_adapter_ip_enabled_mac", "vpnClientMacosControlPlaneDefaultAdapterIpEnabled", "bool", "true", "suite", true},
    {"eppAgentToken", "eppAgentToken", "-", "-", "-", false},
    {"lastEPPDaemonVersion", "lastEPPDaemonVersion", "-", "-", "-", false},
    {"enableEPPTokenEntry", "enableEPPTokenEntry", "bool", "false", "standard", false},
    {"feedbackAllowed", "feedbackAllowed", "bool", "true", "suite", false},
    {"feedbackNotificationsAllowed", "feedbackNotificationsAllowed", "bool", "true", "suite", false},
    {"userLongitude", "userLongitude", "double", "0.0", "suite", false},
    {"userLatitude", "userLatitude", "double", "0.0", "suite", false},
    {"userCountryCode", "userCountryCode", "string", "empty string", "suite", false},
    {"developer.showClock", "developerShowClock", "bool", "false", "standard", false},
    {"developer.showScreen", "developerShowScreen", "bool", "false", "standard", false},
    {"isFeatureEnabledSleepAndKeepTunnel_iOS", "isFeatureEnabledSleepAndKeepTunnel_iOS", "bool", "false", "suite", false},
    {"isFeatureEnabledSleepAndKeepTunnel_macOS", "isFeatureEnabledSleepAndKeepTunnel_macOS", "bool", "false", "suite", false},
    {"isFeatureEnabledReconnectOnDistantPop", "isFeatureEnabledReconnectOnDistantPop", "bool", "false", "suite", false},
    {"preferredInterfaceChanges", "preferredInterfaceChanges", "bool", "false", "suite", false},
};

class UserDefaultsCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::resetForTesting();
    fs::create_directories(paths::groupContainerDir());
  }
  void TearDown() override { UserDefaults::resetForTesting(); }
  paths::ScopedTestRoot root_;
};

TEST_F(UserDefaultsCatalogueTest, EveryKeyMatchesTheTableAndReadsItsDefaultOnAnEmptyStore) {
  const auto catalogue = UserDefaults::catalogue();
  ASSERT_EQ(catalogue.size(), std::size(kExpected));
  ASSERT_EQ(std::size(kExpected), 163u);
  std::set<std::string> keys;
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const auto& got = catalogue[i];
    const Row& want = kExpected[i];
    SCOPED_TRACE(want.key);
    EXPECT_EQ(got.key, want.key);
    EXPECT_EQ(got.constant, want.member);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.store, want.store);
    EXPECT_EQ(got.rootWritten, want.rootWritten);
    EXPECT_TRUE(keys.insert(got.key).second) << "duplicate key";
    if (got.describeCurrentValue) {
      EXPECT_EQ(got.describeCurrentValue(), want.defaultText);
    }
  }
}

TEST_F(UserDefaultsCatalogueTest, KeyConstantsAndMembersWhoseNamesDifferFromTheKey) {
  EXPECT_EQ(UserDefaultsKeys::hasAgreedToTermsAndConditions.rawValue, "isAgreedToPrivatePolicy");
  EXPECT_EQ(UserDefaultsKeys::multiRegionClientLogsUploadUrl.rawValue, "multiRegionClientLogsUploladUrl");
  EXPECT_EQ(UserDefaultsKeys::demPopProbeEnabledOutOfTunnel.rawValue, "demPopProbeEnabled");
  EXPECT_EQ(UserDefaultsKeys::managedNetworksGPEnabled.rawValue, "managedNetworksGPEnabled_varnel");
  EXPECT_EQ(UserDefaults::lastPendingLogsUploadLocation().key().rawValue, "lastPendingLogsUpload");
  EXPECT_EQ(UserDefaults::fqdnCachDNSPacket().notificationName(),
            "com.ipc.zavonetworks.userdefaults.vpn_client_fqdn_cach_dns_packet_mac");
  EXPECT_EQ(UserDefaults::_demPopProbeEnabledOutOfTunnel().key().rawValue, "demPopProbeEnabled");
}

TEST_F(UserDefaultsCatalogueTest, RootWrittenKeysAreMarkedInTheSuiteOfEveryProcess) {
  auto suite = UserDefaults::shared();
  ASSERT_TRUE(suite);
  for (const Row& row : kExpected) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(suite->isRootWritten(row.key), row.rootWritten);
  }
  EXPECT_TRUE(UserDefaults::standard()->isRootWritten("helperBypassModeEndTime"));

  // Another handle of the suite takes the same marks.
  defaults::Suite own{std::string(appGroupIdentifier)};
  EXPECT_FALSE(own.isRootWritten("lastKnowTime"));
  userdefaults::markRootWrittenKeys(own);
  EXPECT_TRUE(own.isRootWritten("lastKnowTime"));
  EXPECT_FALSE(own.isRootWritten("appIsHidden"));
}

// Keys in the standard store are the process's own: the shared suite does
// not hold them and a value in the suite is not read.
TEST_F(UserDefaultsCatalogueTest, StandardStoreKeysAreNotReadFromTheSuite) {
  auto suite = UserDefaults::shared();
  ASSERT_TRUE(suite);
  suite->set("developer.showClock", plist::Value(true));
  suite->set("dnsRelayForceInstallation", plist::Value(true));
  EXPECT_FALSE(UserDefaults::developerShowClock().wrappedValue());
  EXPECT_FALSE(UserDefaults::dnsRelayForceInstallation().wrappedValue());
  UserDefaults::developerShowClock().setWrappedValue(true);
  EXPECT_EQ(UserDefaults::standard()->boolean("developer.showClock"), true);
  EXPECT_EQ(UserDefaults::developerShowClock().container(), UserDefaults::standard());
}

template <class T>
struct Collect {
  std::shared_ptr<std::vector<T>> values = std::make_shared<std::vector<T>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  void operator()(const T& v) const {
    std::lock_guard l(*mutex);
    values->push_back(v);
  }
  std::vector<T> get() const {
    std::lock_guard l(*mutex);
    return *values;
  }
};

TEST_F(UserDefaultsCatalogueTest, StandardStoreValueOfOneProcessIsNotSeenByAnother) {
  UserDefaults::dnsRelayForceInstallation().setWrappedValue(true);
  EXPECT_TRUE(UserDefaults::dnsRelayForceInstallation().wrappedValue());
  auto other = testing::run({ZAVO_SETTINGS_PROBE, "read-force-install"});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "false\n");
}

TEST_F(UserDefaultsCatalogueTest, EffectiveAlwaysOnComposesTheThreeKeys) {
  UserDefaults::standard()->set("initialAlwaysOn", plist::Value(true));
  EXPECT_TRUE(UserDefaults::initialAlwaysOnActive());
  EXPECT_TRUE(UserDefaults::effectiveAlwaysOnEnabled());

  Collect<bool> seen;
  auto sub = UserDefaults::effectiveAlwaysOnEnabledPublisher().sink(seen);
  EXPECT_EQ(seen.get(), std::vector<bool>{true});

  UserDefaults::activeUserAuthenticated().setWrappedValue(true);
  EXPECT_FALSE(UserDefaults::initialAlwaysOnActive());
  EXPECT_FALSE(UserDefaults::effectiveAlwaysOnEnabled());
  EXPECT_EQ(seen.get(), (std::vector<bool>{true, false}));

  // Policy always-on wins whatever the other two hold.
  UserDefaults::alwaysOnEnabled().setWrappedValue(true);
  EXPECT_TRUE(UserDefaults::effectiveAlwaysOnEnabled());
  EXPECT_EQ(seen.get(), (std::vector<bool>{true, false, true}));

  // A write that keeps the combined value still publishes it.
  UserDefaults::activeUserAuthenticated().setWrappedValue(false);
  EXPECT_EQ(seen.get(), (std::vector<bool>{true, false, true, true}));
}

TEST_F(UserDefaultsCatalogueTest, InitialAlwaysOnIsReadFromTheStandardStoreOnly) {
  UserDefaults::shared()->set("initialAlwaysOn", plist::Value(true));
  EXPECT_FALSE(UserDefaults::initialAlwaysOn().wrappedValue());
  EXPECT_FALSE(UserDefaults::effectiveAlwaysOnEnabled());
  EXPECT_TRUE(UserDefaults::isInitialAlwaysOnActive(true, false));
  EXPECT_FALSE(UserDefaults::isInitialAlwaysOnActive(true, true));
  EXPECT_FALSE(UserDefaults::isInitialAlwaysOnActive(false, false));
}

TEST_F(UserDefaultsCatalogueTest, PoorWiFiRecordReadsWritesAndPublishesChangesOnly) {
  auto& setting = UserDefaults::poorWiFiWarningConfiguration();
  EXPECT_EQ(setting.wrappedValue(), PoorWiFiWarningConfiguration::defaults);
  EXPECT_EQ(setting.data().defaultValue(), PoorWiFiWarningConfiguration::defaults.propertyListData());

  Collect<PoorWiFiWarningConfiguration> seen;
  auto sub = UserDefaults::poorWiFiWarningConfigurationPublisher().sink(seen);
  ASSERT_EQ(seen.get().size(), 1u);

  PoorWiFiWarningConfiguration a;
  a.wifiThresholdDbm = -70.0;
  setting.setWrappedValue(a);
  EXPECT_EQ(setting.wrappedValue(), a);
  const auto file = UserDefaults::shared()->directory() / "user" / "poorWiFiWarningConfiguration";
  const auto written = fs::last_write_time(file);
  setting.setWrappedValue(a);  // equal: nothing stored
  EXPECT_EQ(fs::last_write_time(file), written);
  setting.modifyWrappedValue([](PoorWiFiWarningConfiguration& c) { c.officeMode = false; });
  auto values = seen.get();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1], a);
  EXPECT_FALSE(values[2].officeMode);

  // Data that is not an encoding of the record reads as the default record.
  UserDefaults::shared()->set("poorWiFiWarningConfiguration", plist::Value(plist::Data{'x'}));
  EXPECT_EQ(setting.wrappedValue(), PoorWiFiWarningConfiguration::defaults);
}

TEST_F(UserDefaultsCatalogueTest, OfficeModeDoorbellIsAnnouncedAndADifferentStoreKeyIsNot) {
  EXPECT_EQ(UserDefaults::officeModeWsDoorbell().notificationName(),
            "com.ipc.zavonetworks.userdefaults.officeModeWsDoorbell");
  notify::Center center;
  UserDefaults::officeModeWsDoorbell().setWrappedValue(1);
  UserDefaults::officeModeUserConfigurable().setWrappedValue(true);  // not announced
  EXPECT_EQ(center.generation("com.ipc.zavonetworks.userdefaults.officeModeWsDoorbell"), 1u);
  EXPECT_EQ(center.generation("com.ipc.zavonetworks.userdefaults.officeModeUserConfigurable"), 0u);
}

}  // namespace
}  // namespace zavo
