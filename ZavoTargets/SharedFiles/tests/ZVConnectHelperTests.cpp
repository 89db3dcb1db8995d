#include <SharedFiles/ZVConnectHelper.hpp>
#include <zavolib/tunnelless.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace zavo {
namespace {

namespace fs = std::filesystem;

template <std::size_t N>
std::string text(const char (&field)[N]) {
  EXPECT_EQ(field[N - 1], '\0');
  return std::string(field, strnlen(field, N));
}

template <class T>
bool allZero(const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  return std::all_of(p, p + sizeof v, [](unsigned char c) { return c == 0; });
}

DeviceInfoSources sources() {
  DeviceInfoSources s;
  s.shortVersion = "5.12.3";
  s.bundleVersion = "1234";
  s.osMajor = 12, s.osMinor = 4, s.osPatch = 0;
  s.machine = "x86_64";
  s.hostName = "build-host";
  s.hardwareModel = "lenovo 20xw thinkpad x1";
  s.chassisType = 3;
  return s;
}

device_info build(const DeviceInfoSources& s, std::optional<std::string> name = "Dev",
                  std::optional<std::string> id = "ID-1", std::optional<std::string> mac = "aa:bb:cc:dd:ee:ff",
                  std::uint32_t category = 4) {
  auto r = ZVConnectHelper::createDeviceInfoStruct("Linux", 77, id, name, 3, category, mac, s);
  EXPECT_TRUE(r.isSuccess()) << (r.isSuccess() ? "" : r.error().message());
  return r.isSuccess() ? r.value() : device_info{};
}

TEST(ZVConnectHelper, ConnectArgFieldsAndClearedRest) {
  auto r = ZVConnectHelper::createConnectArgStruct("10.1.2.3", 123456, "DE", 1, 1, 0, 42, 8443);
  ASSERT_TRUE(r.isSuccess());
  connect_arg a = r.value();
  EXPECT_EQ(text(a.dest_ip), "10.1.2.3");
  EXPECT_EQ(a.dest_port, 8443u);
  EXPECT_EQ(a.dns_status_port, 0);
  EXPECT_EQ(text(a.country_code), "DE");
  EXPECT_EQ(a.optional_mfa_pin_code, 123456u);
  EXPECT_EQ(a.disable_office_connectivity_detection, 1);
  EXPECT_EQ(a.captive_portal_detection, 1);
  EXPECT_EQ(a.account_id, 42u);
  EXPECT_EQ(a.user_id, 0u);
  EXPECT_TRUE(a.is_user_id_set);  // even for user id 0
  // Everything the builder does not name stays zero.
  a.dest_port = a.optional_mfa_pin_code = a.account_id = 0;
  a.disable_office_connectivity_detection = a.captive_portal_detection = 0;
  a.is_user_id_set = false;
  std::memset(a.dest_ip, 0, sizeof a.dest_ip);
  std::memset(a.country_code, 0, sizeof a.country_code);
  EXPECT_TRUE(allZero(a));
}

TEST(ZVConnectHelper, ConnectArgTextLimits) {
  struct Case {
    std::optional<std::string> dest, country;
    bool ok;
    const char* failingField;
  };
  const std::string e3 = "\xE2\x82\xAC";  // one three-byte character
  for (const auto& c : {Case{std::string(49, 'a'), "DE", true, ""}, Case{std::string(50, 'a'), "DE", false, "dest_ip"},
                        Case{std::string(47, 'a') + e3, "DE", false, "dest_ip"},
                        Case{std::string(46, 'a') + e3, "DE", true, ""}, Case{"pop", std::string(9, 'c'), true, ""},
                        Case{"pop", std::string(10, 'c'), false, "country_code"},
                        Case{std::nullopt, std::nullopt, true, ""}, Case{"bad\xFF", "", false, "dest_ip"}}) {
    auto r = ZVConnectHelper::createConnectArgStruct(c.dest, ZAVO_MFA_PIN_NONE, c.country, 0, 1, 1, 1, 0);
    ASSERT_EQ(r.isSuccess(), c.ok) << c.dest.value_or("null");
    if (!c.ok) {
      EXPECT_EQ(r.error().field, c.failingField);
      continue;
    }
    EXPECT_EQ(text(r.value().dest_ip), c.dest.value_or(""));
    EXPECT_EQ(text(r.value().country_code), c.country.value_or(""));
  }
}

TEST(ZVConnectHelper, DeviceInfoFromSources) {
  auto s = sources();
  s.osBuild = "20240101";
  s.macAddresses = {"02:00:00:00:00:01", "02:00:00:00:00:02"};
  device_info d = build(s);
  EXPECT_EQ(d.device_id, 77u);
  EXPECT_EQ(d.os_type, 3);
  EXPECT_EQ(d.device_category, 4);
  EXPECT_EQ(d.conn_type, 0);
  EXPECT_EQ(d.device_uptime, 0u);
  EXPECT_EQ(text(d.client_version_name), "5.12.3.1234");
  EXPECT_EQ(d.client_version_number, 5u);
  EXPECT_EQ(text(d.os_version), "12.4.0");
  EXPECT_EQ(text(d.device_type), "Linux");
  EXPECT_EQ(text(d.cpu_architecture), "x86_64");
  EXPECT_EQ(text(d.visible_device_id), "ID-1");
  EXPECT_EQ(text(d.visible_device_name), "Dev");
  EXPECT_EQ(text(d.device_mac_address), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(text(d.device_uuid), "");
  EXPECT_EQ(d.client_release_group, 1);
  EXPECT_EQ(d.num_all_mac_addresses, 2u);
  EXPECT_EQ(text(d.all_mac_addresses[1]), "02:00:00:00:00:02");
  EXPECT_EQ(text(d.os_info.os_full_version), "12.4.0+20240101");
  EXPECT_EQ(text(d.os_info.os_name), "Linux");
  EXPECT_EQ(text(d.os_info.computer_type), "desktop");
  EXPECT_EQ(text(d.os_info.os_architecture), "x86_64");
  EXPECT_EQ(text(d.os_info.host_name), "build-host");
  EXPECT_EQ(text(d.os_info.major), "12");
  EXPECT_EQ(text(d.os_info.minor), "4");
  EXPECT_EQ(text(d.os_info.patch), "0");
  EXPECT_EQ(text(d.os_info.os_build_version), "");
  EXPECT_EQ(text(d.os_info.build_num), "");

  s.osBuild.reset();
  EXPECT_EQ(text(build(s).os_info.os_full_version), "12.4.0");
  s.machine.reset();
  s.hostName.reset();
  auto noUname = build(s);
  EXPECT_EQ(text(noUname.cpu_architecture), "ERROR");
  EXPECT_EQ(text(noUname.os_info.host_name), "");
  s.machine = std::string(30, 'm');
  s.hostName = std::string(60, 'h');
  auto longNames = build(s);
  EXPECT_EQ(text(longNames.cpu_architecture), std::string(19, 'm'));
  EXPECT_EQ(text(longNames.os_info.os_architecture), std::string(19, 'm'));
  EXPECT_EQ(text(longNames.os_info.host_name), std::string(49, 'h'));
}

TEST(ZVConnectHelper, MacAddressListHoldsTwelveAtMost) {
  auto s = sources();
  for (int i = 0; i < 15; ++i) s.macAddresses.push_back(fmt::format("02:00:00:00:00:{:02x}", i));
  device_info d = build(s);
  EXPECT_EQ(d.num_all_mac_addresses, 12u);
  EXPECT_EQ(text(d.all_mac_addresses[11]), "02:00:00:00:00:0b");
}

TEST(ZVConnectHelper, VersionNameThatDoesNotFitIsAnError) {
  auto s = sources();
  s.shortVersion = "5.12.3";
  s.bundleVersion = "123456789012";  // 19 bytes in all: fits
  EXPECT_EQ(text(build(s).client_version_name), "5.12.3.123456789012");
  s.bundleVersion = "1234567890123";  // 20 bytes
  auto r = ZVConnectHelper::createDeviceInfoStruct("Linux", 1, "id", "n", 3, 4, "m", s);
  ASSERT_FALSE(r.isSuccess());
  EXPECT_EQ(r.error().field, "client_version_name");
  auto longType = ZVConnectHelper::createDeviceInfoStruct(std::string(20, 't'), 1, "id", "n", 3, 4, "m", sources());
  ASSERT_FALSE(longType.isSuccess());
  EXPECT_EQ(longType.error().field, "device_type");
}

TEST(ZVConnectHelper, IdentityTextsAndPlaceholders) {
  auto s = sources();
  auto d = build(s, std::string(""), std::string(""), std::string(""));
  EXPECT_EQ(text(d.visible_device_name), "EmptyDeviceName");
  EXPECT_EQ(text(d.visible_device_id), "EmptyDeviceId");
  EXPECT_EQ(text(d.device_mac_address), "EmptyMacAddress");
  d = build(s, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(text(d.visible_device_name), "N/A");
  EXPECT_EQ(text(d.visible_device_id), "N/A");
  EXPECT_EQ(text(d.device_mac_address), "N/A");
  d = build(s, "n", std::string(49, 'i'), std::string(60, 'm'));
  EXPECT_EQ(text(d.visible_device_id), std::string(49, 'i'));
  EXPECT_EQ(text(d.device_mac_address), "N/A");
  d = build(s, "n", std::string(50, 'i'), "m");
  EXPECT_EQ(text(d.visible_device_id), "N/A");
}

TEST(ZVConnectHelper, VisibleNameIsCutAtCharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  std::string name;
  for (int i = 0; i < 20; ++i) name += euro;  // 60 bytes
  auto d = build(sources(), name);
  std::string stored = text(d.visible_device_name);
  EXPECT_EQ(stored.size(), 48u);  // 16 whole characters; a 17th would need bytes 49-51
  EXPECT_TRUE(isValidUtf8(stored));
  EXPECT_EQ(stored, name.substr(0, 48));
  EXPECT_EQ(text(build(sources(), std::string(49, 'x')).visible_device_name), std::string(49, 'x'));
  EXPECT_EQ(text(build(sources(), std::string(50, 'x')).visible_device_name), std::string(49, 'x'));
  EXPECT_EQ(text(build(sources(), std::string("\xC3\x28")).visible_device_name), "N/A");
}

TEST(ZVConnectHelper, ComputerTypeTable) {
  struct Case {
    std::string model;
    std::optional<int> chassis;
    bool hypervisor;
    std::uint32_t category;
    const char* expected;
  };
  for (const auto& c : {
           Case{"lenovo thinkpad", 10, false, 5, "vm"},
           Case{"qemu standard pc (q35 + ich9, 2009)", 1, false, 4, "vm"},
           Case{"vmware, inc. vmware7,1", 1, false, 4, "vm"},
           Case{"innotek gmbh virtualbox 1.2", 1, false, 4, "vm"},
           Case{"dell inc. optiplex 7090", 3, true, 4, "vm"},
           Case{"dell inc. latitude 7420", 9, false, 4, "laptop"},
           Case{"lenovo 20xw", 10, false, 1, "laptop"},
           Case{"framework laptop", 31, false, 4, "laptop"},
           Case{"samsung galaxy book", std::nullopt, false, 4, "laptop"},
           Case{"dell inc. optiplex 7090", 3, false, 4, "desktop"},
           Case{"dell inc. optiplex 7090", 3, false, 1, "mobile"},
           Case{"", std::nullopt, false, 4, "desktop"},
       }) {
    DeviceInfoSources s;
    s.hardwareModel = c.model;
    s.chassisType = c.chassis;
    s.hypervisor = c.hypervisor;
    EXPECT_EQ(ZVConnectHelper::computerType(c.category, s), c.expected) << c.model;
  }
}

class DmiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zvconnect-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/class/dmi/id");
    fs::create_directories(root_ / "etc");
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& rel, const std::string& body) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << body;
  }
  machine::SystemFiles files() const { return machine::SystemFiles{root_}; }
  fs::path root_;
};

TEST_F(DmiFixture, LaptopFromChassisAndOsRelease) {
  write("sys/class/dmi/id/sys_vendor", "LENOVO\n");
  write("sys/class/dmi/id/product_name", "20XW\n");
  write("sys/class/dmi/id/chassis_type", "10\n");
  write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  write("proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme sse2\n");
  auto s = DeviceInfoSources::system(files());
  EXPECT_EQ(s.osMajor, 12);
  EXPECT_EQ(s.osMinor, 0);
  EXPECT_FALSE(s.osBuild);
  EXPECT_EQ(s.chassisType, 10);
  EXPECT_FALSE(s.hypervisor);
  EXPECT_EQ(ZVConnectHelper::computerType(4, s), "laptop");
  EXPECT_EQ(ZVConnectHelper::detectedDeviceCategory(s), ZVConnectHelper::deviceCategoryDesktop);
  auto d = build(s);
  EXPECT_EQ(text(d.os_version), "12.0.0");
  EXPECT_EQ(text(d.os_info.computer_type), "laptop");
  for (std::uint32_t i = 0; i < d.num_all_mac_addresses; ++i)
    EXPECT_NE(text(d.all_mac_addresses[i]), "00:00:00:00:00:00");
}

TEST_F(DmiFixture, VirtualMachineFromFirmwareOrHypervisorFlag) {
  write("sys/class/dmi/id/sys_vendor", "QEMU\n");
  write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  write("sys/class/dmi/id/chassis_type", "1\n");
  write("etc/os-release", "VERSION_ID=22.04\nBUILD_ID=rolling\n");
  auto s = DeviceInfoSources::system(files());
  EXPECT_EQ(s.osMajor, 22);
  EXPECT_EQ(s.osMinor, 4);
  EXPECT_EQ(s.osBuild, "rolling");
  EXPECT_EQ(ZVConnectHelper::detectedDeviceCategory(s), ZVConnectHelper::deviceCategoryVM);

  write("sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
  write("sys/class/dmi/id/product_name", "OptiPlex 7090\n");
  write("sys/class/dmi/id/chassis_type", "3\n");
  write("proc/cpuinfo", "flags\t\t: fpu hypervisor sse2\n");
  EXPECT_EQ(ZVConnectHelper::computerType(4, DeviceInfoSources::system(files())), "vm");
  write("proc/cpuinfo", "flags\t\t: fpu sse2\n");
  EXPECT_EQ(ZVConnectHelper::computerType(4, DeviceInfoSources::system(files())), "desktop");
}

TEST(ZVConnectHelper, BypassRecord) {
  auto r = ZVConnectHelper::createVarnelEventAlwaysOnBypassDataStruct(1700000000, 1, 3600, "travel");
  ASSERT_TRUE(r.isSuccess());
  EXPECT_EQ(r.value().bypass_timestamp, 1700000000);
  EXPECT_EQ(r.value().bypass_method, 1);
  EXPECT_EQ(r.value().bypass_duration_sec, 3600u);
  EXPECT_EQ(text(r.value().bypass_reason), "travel");
  auto fits = ZVConnectHelper::createVarnelEventAlwaysOnBypassDataStruct(1, 0, 1, std::string(199, 'r'));
  ASSERT_TRUE(fits.isSuccess());
  EXPECT_EQ(text(fits.value().bypass_reason).size(), 199u);
  EXPECT_EQ(fits.value().bypass_reason[199], '\0');
  EXPECT_EQ(fits.value().bypass_reason[200], '\0');
  auto tooLong = ZVConnectHelper::createVarnelEventAlwaysOnBypassDataStruct(1, 0, 1, std::string(200, 'r'));
  ASSERT_FALSE(tooLong.isSuccess());
  EXPECT_EQ(tooLong.error().field, "bypass_reason");
  auto none = ZVConnectHelper::createVarnelEventAlwaysOnBypassDataStruct(5, 2, 0, std::nullopt);
  ASSERT_TRUE(none.isSuccess());
  EXPECT_EQ(text(none.value().bypass_reason), "");
}

TEST(ZVConnectHelper, TunnellessCollectorLifecycle) {
  tunnelless_collector* collector = ZVConnectHelper::newTunnellessCollectorWithDNSServer("198.18.0.53", "198.18.0.2");
  ASSERT_NE(collector, nullptr);
  // A second reference survives the helper's release, which drops only the
  // caller's one and clears the variable.
  ASSERT_EQ(tunnelless_add_ref(collector), 0);
  tunnelless_collector* held = collector;
  ZVConnectHelper::releaseTunnellessCollector(&collector);
  EXPECT_EQ(collector, nullptr);
  ZVConnectHelper::releaseTunnellessCollector(&collector);  // null variable: nothing
  ZVConnectHelper::releaseTunnellessCollector(nullptr);
  tunnelless_release(held);

  tunnelless_collector* noAddresses = ZVConnectHelper::newTunnellessCollectorWithDNSServer(std::nullopt, std::nullopt);
  ASSERT_NE(noAddresses, nullptr);
  ZVConnectHelper::releaseTunnellessCollector(&noAddresses);
  EXPECT_EQ(noAddresses, nullptr);
}

TEST_F(DmiFixture, ResolveMACAddressFromArpTable) {
  write("arp",
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.1      0x1         0x2         00:1c:42:0a:0b:0c     *        eth0\n"
        "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "192.168.1.10     0x1         0x2         AA:BB:CC:DD:EE:0F     *        eth0\n");
  const std::string table = (root_ / "arp").string();
  EXPECT_EQ(ZVConnectHelper::resolveMACAddressForIP("192.168.1.1", table), "0:1c:42:a:b:c");
  EXPECT_EQ(ZVConnectHelper::resolveMACAddressForIP("192.168.1.10", table), "aa:bb:cc:dd:ee:f");
  EXPECT_EQ(ZVConnectHelper::resolveMACAddressForIP("192.168.1.7", table), std::nullopt);  // incomplete
  EXPECT_EQ(ZVConnectHelper::resolveMACAddressForIP("192.168.1.100", table), std::nullopt);
  EXPECT_EQ(ZVConnectHelper::resolveMACAddressForIP("192.168.1.1", (root_ / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace zavo
