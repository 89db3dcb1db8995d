#pragma once
// Names and values that several processes must spell identically.
#include <string>
#include <string_view>

namespace zavo {

struct Constants {
  Constants() = delete;

  struct PacketTunnelProviderConf {
    // Label of the tunnel provider's serial queue for sleep and wake.
    static constexpr std::string_view sleepQueue = "com.zavonetworks.zavoClient.sleepQueue";
  };

  // Keys of connection parameters and stored credentials.
  struct ConnectionParams {
    static constexpr std::string_view userName = "userName";
    static constexpr std::string_view passwordReference = "passwordReference";
    static constexpr std::string_view includeRoutes = "includeRoutes";
    static constexpr std::string_view excludeRoutes = "excludeRoutes";
    static constexpr std::string_view allowLocalSplitTunnelConfig = "allowLocalSplitTunnelConfig";
    static constexpr std::string_view ssoCookie = "ssoCookie";
    static constexpr std::string_view lastAuthenticatedAccountId = "lastAuthenticatedAccountId";
    static constexpr std::string_view lastAuthenticatedSiteId = "lastAuthenticatedSiteId";
  };

  struct Global {
    // Shared container and shared settings suite of every client-side process.
    static constexpr std::string_view appGroupName = "QX7WD2RM5T.group";
    static constexpr std::string_view app_deviceUuid = "app_deviceUuid";
    static constexpr std::string_view cacheUserDefaultsFileName = "cacheUserDefaults";
    static constexpr std::string_view selectedCertificateData = "selectedCertificateData";
    static constexpr std::string_view helperDaemonLogFileName = "daemon_log.txt";
    static constexpr std::string_view coreDaemonDaemonLogFileName = "zavo_core_daemon_daemon.txt";
    static constexpr std::string_view demAppDaemonLogFileName = "zavo_dem_app_daemon.txt";
    static constexpr std::string_view prerequisiteChecksReportFileName = "prerequisites_check.log";
    static constexpr std::string_view prerequisiteChecksReportDirectoryPrefix = "com.zavonetworks.prerequisite-checks.";
    // Leftover report directories older than this are swept.
    static constexpr double prerequisiteChecksReportRetentionSeconds = 3600.0;
  };

  struct ProviderOptions {
    // Key of the DNS relay configuration inside the DNS proxy's provider configuration.
    static constexpr std::string_view vendorData = "VendorData";
  };

  struct MainApp {
    static constexpr std::string_view bundleID = "com.zavonetworks.mac.ZavoClient";
  };

  struct SystemExtension {
    static constexpr std::string_view vpnExtensionName = "TunnelExtension";
    static constexpr std::string_view dnsRelayExtensionName = "DnsRelayExtension";
    static constexpr std::string_view networkSystemExtensionID = "com.zavonetworks.mac.ZavoClient.TunnelExtension";
    static constexpr std::string_view dnsRelaySystemExtensionID = "com.zavonetworks.mac.ZavoClient.DnsRelayExtension";

    // Service name of the tunnel extension's listener: the signing team
    // identifier (the app-group name without ".group"), ".", the extension's
    // identifier, ".", the build number as given. On Linux it names the
    // extension's socket (zavo::paths::systemServiceSocket).
    static std::string networkExtensionMachServiceName(std::string_view buildNumber);
  };
};

}  // namespace zavo
