#include "zavo/machine/machine.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace zavo::machine;

namespace {

class FakeRoot {
 public:
  FakeRoot() {
    std::string t = (fs::temp_directory_path() / "zavo-machine-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    files.root = t;
  }
  ~FakeRoot() {
    std::error_code ec;
    fs::remove_all(files.root, ec);
  }
  void write(const std::string& rel, const std::string& text) {
    const fs::path p = files.root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  SystemFiles files;
};

TEST(MachineFiles, MissingFilesGiveNothing) {
  FakeRoot r;
  EXPECT_FALSE(dmiField("product_name", r.files));
  EXPECT_FALSE(productUUID(r.files));
  EXPECT_FALSE(machineId(r.files));
  EXPECT_FALSE(systemUUID(r.files));
  EXPECT_TRUE(osRelease(r.files).fields.empty());
  EXPECT_FALSE(prettyHostname(r.files));
}

TEST(MachineFiles, SystemUuidPrefersTheFirmwareAndFallsBackToTheMachineId) {
  const struct {
    const char* productUuid;  // nullptr: no file
    const char* machineId;
    std::optional<std::string> want;
  } cases[] = {
      {"4c4c4544-0042-3510-8052-b4c04f4e3332\n", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "4C4C4544-0042-3510-8052-B4C04F4E3332"},
      {"00000000-0000-0000-0000-000000000000", "3d1219c7c4c5404aaa1f6d2a48adfda4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", nullptr, std::nullopt},
      {"not a uuid", "3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {nullptr, "uninitialized\n", std::nullopt},
      {nullptr, "00000000000000000000000000000000", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRoot r;
    if (c.productUuid) r.write("sys/class/dmi/id/product_uuid", c.productUuid);
    if (c.machineId) r.write("etc/machine-id", c.machineId);
    EXPECT_EQ(systemUUID(r.files), c.want) << (c.productUuid ? c.productUuid : "-") << " / " << (c.machineId ? c.machineId : "-");
  }
}

TEST(MachineFiles, ReadsOsReleaseDmiAndPrettyName) {
  FakeRoot r;
  r.write("usr/lib/os-release", "NAME=Fallback\n");
  EXPECT_EQ(osRelease(r.files).get("NAME"), "Fallback");
  r.write("etc/os-release",
          "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
          "ID=debian\nBUILD_ID='rolling'\nbroken line\n=novalue\nESCAPED=\"a \\\"b\\\"\"\n");
  const OsRelease os = osRelease(r.files);
  EXPECT_EQ(os.get("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os.get("VERSION_ID"), "12");
  EXPECT_EQ(os.get("ID"), "debian");
  EXPECT_EQ(os.get("BUILD_ID"), "rolling");
  EXPECT_EQ(os.get("ESCAPED"), "a \"b\"");
  EXPECT_EQ(os.get("VERSION_CODENAME", "none"), "none");

  r.write("sys/class/dmi/id/sys_vendor", "  Example Corp  \n");
  EXPECT_EQ(dmiField("sys_vendor", r.files), "Example Corp");
  EXPECT_FALSE(dmiField("../../../etc/os-release", r.files));

  r.write("etc/machine-info", "PRETTY_HOSTNAME=\"Ada's Laptop\"\n");
  EXPECT_EQ(prettyHostname(r.files), "Ada's Laptop");
  r.write("etc/machine-info", "PRETTY_HOSTNAME=\n");
  EXPECT_FALSE(prettyHostname(r.files));
}

// ------------------------------------------------ network, in a namespace

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 10000) > 0;
  ::close(pidfd);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` on a thread of its own in a fresh network namespace.
void inNetns(const std::function<void()>& body) {
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
}

class MachineNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";
  }
};

TEST_F(MachineNetns, EmptyNamespaceHasNoMacAndNoGateway) {
  inNetns([] {
    ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), 0);
    const auto links = interfaces();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].name, "lo");
    EXPECT_TRUE(links[0].loopback);
    EXPECT_FALSE(isPhysical(links[0]));
    EXPECT_FALSE(isTunnel(links[0]));
    EXPECT_FALSE(primaryMacAddress());
    EXPECT_FALSE(defaultGateway());
    EXPECT_FALSE(macAddress(""));
    EXPECT_FALSE(macAddress("lo"));
    EXPECT_FALSE(macAddress("nope0"));
  });
}

TEST_F(MachineNetns, GatewaySkipsATunnelDefaultRouteListedFirst) {
  inNetns([] {
    ASSERT_EQ(run({"ip", "link", "add", "veth0", "address", "02:AA:bb:cc:dd:01", "type", "veth", "peer", "name", "veth1"}), 0);
    ASSERT_EQ(run({"ip", "addr", "add", "198.18.0.2/24", "dev", "veth0"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", "veth0", "up"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", "veth1", "up"}), 0);
    ASSERT_EQ(run({"ip", "tuntap", "add", "dev", "zavotun0", "mode", "tun"}), 0);
    ASSERT_EQ(run({"ip", "link", "set", "zavotun0", "up"}), 0);

    EXPECT_EQ(macAddress("veth0"), "02:aa:bb:cc:dd:01");
    const auto links = interfaces();
    auto find = [&](const std::string& n) { return *std::find_if(links.begin(), links.end(), [&](auto& i) { return i.name == n; }); };
    EXPECT_EQ(find("veth0").kind, "veth");
    EXPECT_FALSE(isPhysical(find("veth0")));
    EXPECT_FALSE(isTunnel(find("veth0")));
    EXPECT_TRUE(isTunnel(find("zavotun0")));
    EXPECT_FALSE(find("zavotun0").mac);
    // No hardware interface and no default route yet.
    EXPECT_FALSE(primaryMacAddress());
    EXPECT_FALSE(defaultGateway());

    ASSERT_EQ(run({"ip", "route", "add", "default", "via", "10.9.0.1", "dev", "zavotun0", "onlink", "metric", "10"}), 0);
    EXPECT_FALSE(defaultGateway()) << "a tunnel's default route is not the gateway";
    ASSERT_EQ(run({"ip", "route", "add", "default", "via", "198.18.0.1", "dev", "veth0", "metric", "100"}), 0);
    const auto routes = ipv4Routes();
    auto firstDefault = std::find_if(routes.begin(), routes.end(), [](auto& r) { return r.destinationLength == 0; });
    ASSERT_NE(firstDefault, routes.end());
    EXPECT_EQ(firstDefault->gateway, "10.9.0.1");
    EXPECT_EQ(defaultGateway(), "198.18.0.1");
    // The interface that carries the default route stands in for hardware.
    EXPECT_EQ(primaryMacAddress(), "02:aa:bb:cc:dd:01");

    ASSERT_EQ(run({"ip", "route", "del", "default", "via", "198.18.0.1", "dev", "veth0"}), 0);
    EXPECT_FALSE(defaultGateway());
  });
}

}  // namespace
