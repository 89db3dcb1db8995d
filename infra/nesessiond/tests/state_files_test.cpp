// The daemon's files: deployment settings, preferences, journal, job.
#include "../src/state_files.hpp"

#include <zavo/launchd/service_manager.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

using namespace zavo;
using namespace zavo::nesessiond;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text, int mode) {
  paths::ensureDirectory(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  fs::permissions(p, fs::perms(mode), fs::perm_options::replace);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(DeploymentSettings, ReadOnlyFromARootOwnedFileWritableByRootAlone) {
  paths::ScopedTestRoot root;
  const auto file = paths::configDir() / "nesessiond.json";
  EXPECT_EQ(DeploymentSettings::load().extensions, DeploymentSettings::defaults().extensions);
  EXPECT_EQ(DeploymentSettings::defaults().extensions.at("com.zavonetworks.mac.ZavoClient.TunnelExtension"), "TunnelExtension");
  write(file, R"({"extensions":{"x":"prog"},"exitTimeoutMs":250,"maxConfigurations":3})", 0600);
  auto s = DeploymentSettings::load();
  if (::geteuid() == 0) {
    EXPECT_EQ(s.extensions, (std::map<std::string, std::string>{{"x", "prog"}}));
    EXPECT_EQ(s.exitTimeout.count(), 250);
    EXPECT_EQ(s.maxConfigurations, 3u);
    EXPECT_EQ(s.stopReplyTimeout.count(), 15000);
  }
  // Writable by others, a program that is a path, or nonsense: the defaults.
  fs::permissions(file, fs::perms(0666), fs::perm_options::replace);
  EXPECT_EQ(DeploymentSettings::load().exitTimeout.count(), 5000);
  for (const char* bad : {R"({"extensions":{"x":"../../bin/sh"}})", R"({"exitTimeoutMs":-1})", "[", R"({"onDemandMinDelayMs":0})"}) {
    write(file, bad, 0600);
    EXPECT_EQ(DeploymentSettings::load().extensions, DeploymentSettings::defaults().extensions) << bad;
  }
}

TEST(Preferences, RoundTripAndRefusalOfUnknownSchemas) {
  paths::ScopedTestRoot root;
  Preferences p;
  netext::TunnelConfiguration c;
  c.identifier = netext::makeUUID();
  c.enabled = true;
  c.protocolConfiguration = netext::NETunnelProviderProtocol{};
  c.protocolConfiguration->providerBundleIdentifier = "id";
  p.configurations.push_back(c);
  p.dnsProxy = netext::DNSProxyConfiguration{true, "d", "dns", plist::Dictionary{{"k", 1}}};
  p.extensions["id"] = Registration{"1.0", "prog"};
  paths::ensureDirectory(preferencesPath().parent_path(), fs::perms(0700));
  writeFileAtomically(preferencesPath(), p.toPlist().toJSON());
  EXPECT_EQ((fs::status(preferencesPath()).permissions() & fs::perms::all), fs::perms(0600));
  const auto back = loadPreferences();
  ASSERT_EQ(back.configurations.size(), 1u);
  EXPECT_EQ(back.configurations[0], c);
  EXPECT_EQ(back.dnsProxy, p.dnsProxy);
  EXPECT_EQ(back.extensions, p.extensions);

  // A newer schema is not guessed at: set aside like any unreadable file.
  auto v = p.toPlist();
  (*v.asDictionary())["schemaVersion"] = 2;
  writeFileAtomically(preferencesPath(), v.toJSON());
  EXPECT_TRUE(loadPreferences().configurations.empty());
  EXPECT_FALSE(fs::exists(preferencesPath()));
}

TEST(Journal, KeepsEntriesWithTheirLastSettingsRecord) {
  paths::ScopedTestRoot root;
  EXPECT_TRUE(loadJournal().empty());
  JournalEntry e{netext::ProviderKind::dnsProxy, "dns-proxy", 4242, 99, "DnsRelayExtension",
                 plist::Value(plist::Dictionary{{"routes", plist::Array{plist::Value(plist::Dictionary{{"ip", "198.18.0.0"}})}}})};
  writeJournal({e});
  const auto back = loadJournal();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].kind, e.kind);
  EXPECT_EQ(back[0].pid, 4242);
  EXPECT_EQ(back[0].startTime, 99u);
  EXPECT_EQ(back[0].program, "DnsRelayExtension");
  EXPECT_EQ(back[0].lastSettingsRecord, e.lastSettingsRecord);
  EXPECT_TRUE(processStartTime(::getpid()).has_value());
}

TEST(Extensions, VersionComesFromTheInstalledDescription) {
  paths::ScopedTestRoot root;
  EXPECT_EQ(extensionVersion("TunnelExtension"), "");
  write(paths::programDir() / "share" / "extensions" / "TunnelExtension.json",
        R"({"CFBundleVersion":"1.0.10","NetworkExtension":{"NEMachServiceName":"x"}})", 0644);
  EXPECT_EQ(extensionVersion("TunnelExtension"), "1.0.10");
  write(paths::programDir() / "share" / "extensions" / "TunnelExtension.json", "{broken", 0644);
  EXPECT_EQ(extensionVersion("TunnelExtension"), "");
}

TEST(Job, TheCommittedUnitIsTheJobsUnit) {
  const fs::path dir = fs::path(ZAVO_SOURCE_DIR) / "infra" / "nesessiond" / "jobs";
  const auto job = launchd::JobSpec::fromJson(nlohmann::json::parse(read(dir / "com.zavonetworks.nesessiond.json")));
  EXPECT_EQ(job.label, "com.zavonetworks.nesessiond");
  EXPECT_TRUE(job.keepAlive);
  EXPECT_EQ(job.environment.at("ZAVO_SERVICE_LABEL"), job.label);
  EXPECT_EQ(launchd::systemdUnit(job, launchd::Domain::System), read(dir / "com.zavonetworks.nesessiond.service"));
}
