// The detectors through the kit's own request handling, on fixture trees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "fixture.hpp"
#include "kit.hpp"

namespace zavo::posture::kit {
namespace {

using nlohmann::json;
using test::FixtureTree;

class KitOnTree {
 public:
  explicit KitOnTree(const FixtureTree& t, const std::string& catalogText = "")
      : kit_(catalogText.empty() ? loadCatalog(test::shippedCatalogCopy(t.root()), false) : parseCatalog(catalogText),
             KitConfig{"", t.root()}, [this] { return now_; }) {}

  json result(const json& input) {
    json answer = json::parse(kit_.invoke(json{{"input", input}}.dump()));
    EXPECT_TRUE(answer["result"]["timing"].is_number_integer());
    return answer["result"];
  }
  int code(const json& input) {
    try {
      kit_.invoke(json{{"input", input}}.dump());
    } catch (const KitError& e) {
      return e.code();
    }
    return 0;
  }
  std::vector<std::string> names(int category) {
    std::vector<std::string> out;
    json r = result({{"method", 0}, {"category", category}});
    for (const auto& p : r["detected_products"]) out.push_back(p["product"]["name"]);
    return out;
  }
  void advance(std::chrono::seconds s) { now_ += s; }
  Kit& kit() { return kit_; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  Kit kit_;
};

constexpr int kClam = 501, kLuks = 301, kApt = 1201, kUnattended = 1202;

TEST(Antimalware, InstalledRunningVersionAndRealtimeFromProc) {
  FixtureTree t;
  t.installed({{"clamav-daemon", "1.4.6+dfsg-0+deb12u1"}, {"clamav", "1.4.6+dfsg-0+deb12u1"}});
  t.process(1, "/usr/lib/systemd/systemd");
  t.process(811, "/usr/sbin/clamd (deleted)");  // replaced by an upgrade while it runs
  t.process(812, "/usr/sbin/clamonacc");
  KitOnTree k(t);
  auto list = k.result({{"method", 0}, {"category", 5}})["detected_products"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["signature"], kClam);
  EXPECT_EQ(list[0]["vendor"]["name"], "Cisco Talos");
  EXPECT_EQ(list[0]["product"]["id"], 5001);
  EXPECT_EQ(k.result({{"method", 100}, {"signature", kClam}})["version"], "1.4.6+dfsg-0+deb12u1");
  EXPECT_EQ(k.result({{"method", 101}, {"signature", kClam}})["running"], true);
  EXPECT_EQ(k.result({{"method", 1000}, {"signature", kClam}, {"skip_connection_check", true}})["enabled"], true);

  t.remove("/proc/812");
  t.remove("/proc/811");
  EXPECT_EQ(k.names(5), std::vector<std::string>{"ClamAV"});
  EXPECT_EQ(k.result({{"method", 101}, {"signature", kClam}})["running"], false);
  EXPECT_EQ(k.result({{"method", 1000}, {"signature", kClam}})["enabled"], false);

  t.installed({});
  EXPECT_TRUE(k.names(5).empty());
}

TEST(Antimalware, ProcessNamesLongerThanFifteenBytesMatchByPath) {
  FixtureTree t;
  t.write("/opt/vendor/bin/endpoint-protection-daemon", "", std::filesystem::perms(0755));
  t.process(42, "/opt/vendor/bin/endpoint-protection-daemon");
  t.process(43, "/usr/bin/python3", "/opt/vendor/bin/scripted-agent");
  KitOnTree k(t, R"({"catalog_version": 7, "products": [
      {"category": 5, "signature": 11, "vendor": {"id": 1, "name": "V"}, "product": {"id": 2, "name": "EDR"},
       "executables": ["/opt/vendor/bin/endpoint-protection-daemon"],
       "processes": ["/opt/vendor/bin/endpoint-protection-daemon"]},
      {"category": 11, "signature": 12, "vendor": {"id": 1, "name": "V"}, "product": {"id": 3, "name": "Scripted"},
       "packages": ["agent"], "scripts": ["/opt/vendor/bin/scripted-agent"]}]})");
  EXPECT_EQ(k.names(5), std::vector<std::string>{"EDR"});
  EXPECT_EQ(k.result({{"method", 101}, {"signature", 11}})["running"], true);
  EXPECT_EQ(k.result({{"method", 100}, {"signature", 11}})["version"], "");
  t.installed({{"agent", "1"}});
  EXPECT_EQ(k.names(11), std::vector<std::string>{"Scripted"});
  // The fixture's processes belong to whoever runs the test: a script counts
  // only for root's processes.
  EXPECT_EQ(k.result({{"method", 101}, {"signature", 12}})["running"], ::geteuid() == 0);
}

TEST(Readings, StateComesFromTheListReadingForSixtySeconds) {
  FixtureTree t;
  t.installed({{"clamav-daemon", "1"}});
  t.process(811, "/usr/sbin/clamd");
  KitOnTree k(t);
  EXPECT_EQ(k.names(5).size(), 1u);
  t.remove("/proc/811");
  t.remove("/var/lib/dpkg/status");
  k.advance(std::chrono::seconds(59));
  // The list succeeded: its state holds even though the sources now fail.
  EXPECT_EQ(k.result({{"method", 101}, {"signature", kClam}})["running"], true);
  k.advance(std::chrono::seconds(2));
  EXPECT_EQ(k.code({{"method", 101}, {"signature", kClam}}), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE);
  EXPECT_EQ(k.code({{"method", 0}, {"category", 5}}), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE);
  t.installed({{"clamav-daemon", "1"}});
  // Without a fresh reading the signature is read anew.
  EXPECT_EQ(k.result({{"method", 101}, {"signature", kClam}})["running"], false);
}

TEST(Requests, ErrorTable) {
  FixtureTree t;
  KitOnTree k(t);
  auto raw = [&](const std::string& text) {
    try {
      k.kit().invoke(text);
    } catch (const KitError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(raw("{ \"input\" : { \"method\" : 0, \"category\" : 5 } }"), 0);
  EXPECT_EQ(raw("{ \"input\" : "), ZAVO_POSTURE_KIT_E_BAD_JSON);
  EXPECT_EQ(raw("[]"), ZAVO_POSTURE_KIT_E_BAD_REQUEST);
  EXPECT_EQ(raw("{\"input\": {\"method\": \"0\", \"category\": 5}}"), ZAVO_POSTURE_KIT_E_BAD_REQUEST);
  EXPECT_EQ(k.code({{"method", 0}}), ZAVO_POSTURE_KIT_E_BAD_REQUEST);
  EXPECT_EQ(k.code({{"method", 101}}), ZAVO_POSTURE_KIT_E_BAD_REQUEST);
  EXPECT_EQ(k.code({{"method", 101}, {"signature", kClam}, {"skip_connection_check", 1}}), ZAVO_POSTURE_KIT_E_BAD_REQUEST);
  EXPECT_EQ(k.code({{"method", 7}, {"category", 5}}), ZAVO_POSTURE_KIT_E_UNKNOWN_METHOD);
  EXPECT_EQ(k.code({{"method", 0}, {"category", 4}}), ZAVO_POSTURE_KIT_E_UNKNOWN_CATEGORY);
  EXPECT_EQ(k.code({{"method", 101}, {"signature", 999999}}), ZAVO_POSTURE_KIT_E_UNKNOWN_SIGNATURE);
  EXPECT_EQ(k.code({{"method", 1009}, {"signature", kClam}}), ZAVO_POSTURE_KIT_E_METHOD_NOT_APPLICABLE);
  EXPECT_EQ(k.code({{"method", 1007}, {"signature", kLuks}}), ZAVO_POSTURE_KIT_E_METHOD_NOT_APPLICABLE);
  EXPECT_EQ(k.code({{"method", 1000}, {"signature", 701}}), ZAVO_POSTURE_KIT_E_METHOD_NOT_APPLICABLE);
}

// --- disk encryption ------------------------------------------------------

json disk(KitOnTree& k) { return k.result({{"method", 1009}, {"signature", kLuks}}); }
std::map<std::string, std::string> states(const json& r) {
  std::map<std::string, std::string> m;
  for (const auto& l : r["locations"]) m[l["path"]] = l["state"];
  return m;
}

TEST(DiskEncryption, LuksRootWithPlainBoot) {
  FixtureTree t;
  t.blockDevice("sda", 8, 0);
  t.blockDevice("sda1", 8, 1);
  t.blockDevice("sda2", 8, 2);
  t.blockDevice("sda3", 8, 3);
  t.blockDevice("dm-0", 254, 0, {"sda3"}, "CRYPT-LUKS2-0123456789abcdef-root_crypt", "root_crypt");
  t.link("/dev/disk/by-uuid/ABCD-1234", "../../sda1");
  t.mounts({"254:0 / / ext4 /dev/mapper/root_crypt", "8:2 / /boot ext4 /dev/sda2", "0:0 / /boot/efi vfat /dev/disk/by-uuid/ABCD-1234",
            "0:22 / /proc proc proc", "0:23 / /run tmpfs tmpfs", "7:0 / /snap/core/1 squashfs /dev/loop0"});
  t.blockDevice("loop0", 7, 0);
  KitOnTree k(t);
  EXPECT_EQ(k.names(3), std::vector<std::string>{"dm-crypt/LUKS"});  // a crypt mapping without cryptsetup installed
  auto r = disk(k);
  EXPECT_EQ(r["encryption_active"], true);
  EXPECT_EQ(r["fully_encrypted"], true);
  EXPECT_EQ(states(r), (std::map<std::string, std::string>{{"/", "encrypted"}, {"/boot", "unencrypted"}, {"/boot/efi", "unencrypted"}}));
  EXPECT_EQ(k.result({{"method", 101}, {"signature", kLuks}})["running"], true);
}

TEST(DiskEncryption, LvmOnLuksBindMountsAndSuspendedLayers) {
  FixtureTree t;
  t.blockDevice("nvme0n1p3", 259, 3);
  t.blockDevice("nvme0n1p4", 259, 4);
  t.blockDevice("dm-0", 254, 0, {"nvme0n1p3"}, "CRYPT-LUKS2-aaaa-nvme0n1p3_crypt", "nvme0n1p3_crypt");
  t.blockDevice("dm-1", 254, 1, {"dm-0"}, "LVM-abcdefroot", "vg-root");
  t.blockDevice("dm-2", 254, 2, {"dm-0"}, "LVM-abcdefhome", "vg-home");
  t.blockDevice("dm-3", 254, 3, {"nvme0n1p4"}, "CRYPT-PLAIN-data", "data", true);
  // A cycle in slaves must not hang the walk.
  t.link("/sys/class/block/nvme0n1p4/slaves/dm-3", "../../dm-3");
  t.mounts({"254:1 / / ext4 /dev/mapper/vg-root", "254:2 / /home ext4 /dev/mapper/vg-home",
            "254:2 /alice/shared /srv/shared ext4 /dev/mapper/vg-home", "254:3 / /data xfs /dev/mapper/data",
            "0:30 / /mnt/cd iso9660 /dev/sr0"});
  t.installed({{"cryptsetup", "2:2.6.1-4~deb12u2"}});
  KitOnTree k(t);
  auto r = disk(k);
  EXPECT_EQ(states(r), (std::map<std::string, std::string>{{"/", "encrypted"}, {"/home", "encrypted"}, {"/data", "suspended"}}));
  EXPECT_EQ(r["fully_encrypted"], false);
  EXPECT_EQ(k.result({{"method", 100}, {"signature", kLuks}})["version"], "2:2.6.1-4~deb12u2");
}

TEST(DiskEncryption, NoCryptLayerAndUnreadableMountinfo) {
  FixtureTree t;
  t.blockDevice("vda1", 252, 1);
  t.mounts({"252:1 / / ext4 /dev/vda1", "0:5 / /dev devtmpfs udev", "0:24 / /tmp tmpfs tmpfs"});
  KitOnTree k(t);
  EXPECT_TRUE(k.names(3).empty());  // nothing installed, no mapping: empty list, success
  t.installed({{"cryptsetup", "2"}});
  auto r = disk(k);
  EXPECT_EQ(r["encryption_active"], false);
  EXPECT_EQ(r["fully_encrypted"], false);
  EXPECT_EQ(states(r), (std::map<std::string, std::string>{{"/", "unencrypted"}}));
  std::filesystem::remove(t.at("/proc/self/mountinfo"));
  EXPECT_EQ(k.code({{"method", 0}, {"category", 3}}), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE);
  k.advance(std::chrono::seconds(61));
  EXPECT_EQ(k.code({{"method", 1009}, {"signature", kLuks}}), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE);
}

TEST(DiskEncryption, PathsBeyondAsciiAreEscaped) {
  FixtureTree t;
  t.blockDevice("sdb1", 8, 17);
  t.mounts({"8:17 / /media/caf\xc3\xa9\\040disk ext4 /dev/sdb1"});
  t.installed({{"cryptsetup", "2"}});
  KitOnTree k(t);
  std::string raw = k.kit().invoke(R"({"input": {"method": 1009, "signature": 301}})");
  EXPECT_NE(raw.find("/media/caf\\u00e9 disk"), std::string::npos) << raw;
  for (unsigned char c : raw) EXPECT_LT(c, 128);
}

// --- patch management and DLP -----------------------------------------------

TEST(PatchManagement, PeriodicKeyOneZeroAbsent) {
  FixtureTree t;
  t.installed({{"apt", "2.6.1"}, {"unattended-upgrades", "2.9.1+nmu3"}});
  struct Case {
    const char* name;
    std::string conf;
    bool running;
  } cases[] = {
      {"one", "APT::Periodic::Update-Package-Lists \"1\";\nAPT::Periodic::Unattended-Upgrade \"1\";\n", true},
      {"zero", "APT::Periodic::Update-Package-Lists \"1\";\nAPT::Periodic::Unattended-Upgrade \"0\";\n", false},
      {"absent", "APT::Periodic::Update-Package-Lists \"1\";\n", false},
  };
  for (const auto& c : cases) {
    t.write("/etc/apt/apt.conf.d/20auto-upgrades", c.conf);
    t.write("/etc/apt/apt.conf.d/99ignored.dpkg-old", "APT::Periodic::Unattended-Upgrade \"1\";\n");
    KitOnTree k(t);
    EXPECT_EQ(k.names(12), (std::vector<std::string>{"APT", "unattended-upgrades"})) << c.name;
    EXPECT_EQ(k.result({{"method", 101}, {"signature", kUnattended}})["running"], c.running) << c.name;
    EXPECT_EQ(k.result({{"method", 101}, {"signature", kApt}})["running"], true) << c.name;
    EXPECT_EQ(k.result({{"method", 100}, {"signature", kUnattended}})["version"], "2.9.1+nmu3") << c.name;
  }
  t.write("/etc/apt/apt.conf", "APT { Periodic { Unattended-Upgrade \"1\"; }; };\n");
  KitOnTree k(t);
  EXPECT_EQ(k.result({{"method", 101}, {"signature", kUnattended}})["running"], true);
  t.write("/etc/apt/apt.conf", "APT { broken");
  EXPECT_EQ(k.code({{"method", 0}, {"category", 12}}), ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE);
}

TEST(PatchManagement, OnlyAptWithoutUnattendedUpgrades) {
  FixtureTree t;
  t.installed({{"apt", "2.6.1"}});
  KitOnTree k(t);
  EXPECT_EQ(k.names(12), std::vector<std::string>{"APT"});
  EXPECT_EQ(k.result({{"method", 101}, {"signature", kApt}})["running"], false);
}

TEST(Dlp, NoEntriesMeansAnEmptyListSuccessfully) {
  FixtureTree t;
  KitOnTree k(t);
  auto r = k.result({{"method", 0}, {"category", 11}});
  EXPECT_TRUE(r["detected_products"].is_array());
  EXPECT_TRUE(r["detected_products"].empty());
}

}  // namespace
}  // namespace zavo::posture::kit
