#include "ZavoSharedUtils/DeviceUtils.hpp"
#include "ZavoSharedUtils/MacUtils.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zavo;

namespace {

struct FakeRoot {
  FakeRoot() {
    std::string t = (fs::temp_directory_path() / "zavo-macutils-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    files.root = t;
  }
  ~FakeRoot() {
    std::error_code ec;
    fs::remove_all(files.root, ec);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((files.root / rel).parent_path());
    std::ofstream(files.root / rel) << text;
  }
  machine::SystemFiles files;
};

TEST(MacUtils, SystemUuidComesFromTheFirmwareOrTheMachineId) {
  FakeRoot r;
  EXPECT_FALSE(MacUtils::getSystemUUID(r.files));
  r.write("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  EXPECT_EQ(MacUtils::getSystemUUID(r.files), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  r.write("sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e3332\n");
  EXPECT_EQ(MacUtils::getSystemUUID(r.files), "4C4C4544-0042-3510-8052-B4C04F4E3332");
}

TEST(MacUtils, EmptyInterfaceNameGivesNothing) { EXPECT_FALSE(MacUtils::getMACAddressWithInterfaceName("")); }

TEST(MacUtils, DeviceNameIsThePrettyNameElseTheHostNameWithoutLocal) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a host name needs root";
  FakeRoot r;
  std::vector<std::pair<std::string, std::string>> seen;
  std::thread t([&] {
    // A host name of our own, on this thread only.
    if (::unshare(CLONE_NEWUTS) != 0) return;
    for (const std::string host : {"ada-laptop.local", "ada-laptop.example", "local", "x.local.lan"}) {
      ::sethostname(host.c_str(), host.size());
      seen.emplace_back(host, MacUtils::getDeviceName(r.files));
    }
    r.write("etc/machine-info", "PRETTY_HOSTNAME=\"Ada's Laptop\"\n");
    seen.emplace_back("pretty", MacUtils::getDeviceName(r.files));
  });
  t.join();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ada-laptop.local", "ada-laptop"},
      {"ada-laptop.example", "ada-laptop.example"},
      {"local", "local"},
      {"x.local.lan", "x.local.lan"},
      {"pretty", "Ada's Laptop"},
  };
  EXPECT_EQ(seen, want);
}

}  // namespace
