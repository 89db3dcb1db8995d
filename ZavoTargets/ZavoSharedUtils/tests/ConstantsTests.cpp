#include "ZavoSharedUtils/Constants.hpp"

#include <gtest/gtest.h>

using zavo::Constants;

TEST(Constants, TunnelServiceNameIsTeamExtensionAndBuild) {
  EXPECT_EQ(Constants::SystemExtension::networkExtensionMachServiceName("1234"),
            "QX7WD2RM5T.com.zavonetworks.mac.ZavoClient.TunnelExtension.1234");
  // An empty build leaves the final dot.
  EXPECT_EQ(Constants::SystemExtension::networkExtensionMachServiceName(""),
            "QX7WD2RM5T.com.zavonetworks.mac.ZavoClient.TunnelExtension.");
  // The team part is the app-group name without ".group".
  const std::string name = Constants::SystemExtension::networkExtensionMachServiceName("7");
  EXPECT_EQ(std::string(Constants::Global::appGroupName), name.substr(0, name.find('.')) + ".group");
}

TEST(Constants, SharedNamesAreSpelledOnce) {
  EXPECT_EQ(Constants::Global::appGroupName, "QX7WD2RM5T.group");
  EXPECT_EQ(Constants::Global::prerequisiteChecksReportDirectoryPrefix, "com.zavonetworks.prerequisite-checks.");
  EXPECT_EQ(Constants::Global::prerequisiteChecksReportRetentionSeconds, 3600.0);
  EXPECT_EQ(Constants::SystemExtension::networkSystemExtensionID,
            std::string(Constants::MainApp::bundleID) + "." + std::string(Constants::SystemExtension::vpnExtensionName));
  EXPECT_EQ(Constants::SystemExtension::dnsRelaySystemExtensionID,
            std::string(Constants::MainApp::bundleID) + "." +
                std::string(Constants::SystemExtension::dnsRelayExtensionName));
}
