// A process holding tunnel settings killed with SIGKILL: the recovery leaves
// no route of our protocol, resolv.conf byte for byte as it was, and no proxy
// file; the next start comes up. The process runs under `ip netns exec`, so
// /etc/resolv.conf is the namespace's own bind-mounted file and the machine's
// is never written.
#include "zavo/netext/proxy_file.hpp"
#include "zavo/paths/test_root.hpp"
#include "zavo/sysconfig/testing/netns.hpp"
#include "zavo/testing/child.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace zavo::sysconfig::testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kTool = std::string(ZAVO_BINARY_DIR) + "/bin/netext_settings_tool";

}  // namespace

TEST(TunnelCrash, SigkillThenRecoveryLeavesNothingAndTheNextStartComesUp) {
  if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
  const std::string machineResolvConf = slurp("/etc/resolv.conf");
  zavo::paths::ScopedTestRoot root;
  ScopedNetns ns;
  for (const char* cmd : {"link add zvc0 type veth peer name zvcp0", "link set zvcp0 up", "link set zvc0 up",
                          "addr add 198.18.72.2/24 dev zvc0", "route add default via 198.18.72.1 dev zvc0"})
    ASSERT_EQ(ns.ip(cmd), 0) << cmd;
  const fs::path nsEtc = fs::path("/etc/netns") / ns.name();
  fs::create_directories(nsEtc);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{nsEtc};
  const std::string original = "# the namespace's own\nnameserver 198.18.72.1\noptions ndots:2\n";
  std::ofstream(nsEtc / "resolv.conf", std::ios::binary) << original;

  const std::string state = (root.path() / "var/lib/zavo/dns").string();
  const std::string proxy = (root.path() / "run/zavo/tunnel-proxy.json").string();
  auto ours = [&](const char* family) { return run("ip -n " + ns.name() + " " + family + " route show proto 90"); };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      zavo::testing::Child tunnel(
          {"/usr/sbin/ip", "netns", "exec", ns.name(), kTool, "apply", "/etc/resolv.conf", state, proxy});
      ASSERT_EQ(tunnel.readLine(20s), std::optional<std::string>("applied zavo0"));
      const std::string during = slurp(nsEtc / "resolv.conf");
      EXPECT_NE(during.find("nameserver 198.18.0.53"), std::string::npos) << during;
      EXPECT_TRUE(fs::exists(proxy));
      ASSERT_NE(ours("-4").find("198.18.150.0/24 via 198.18.72.1 dev zvc0"), std::string::npos) << ours("-4");
      tunnel.kill(SIGKILL);
      ASSERT_EQ(tunnel.wait(10s), std::optional<int>(128 + SIGKILL));
    }
    // The device went with the process; the routes beside it did not.
    EXPECT_NE(ours("-4").find("198.18.200.1 via 198.18.72.1"), std::string::npos) << ours("-4");
    EXPECT_NE(slurp(nsEtc / "resolv.conf"), original);

    zavo::testing::Child recover(
        {"/usr/sbin/ip", "netns", "exec", ns.name(), kTool, "recover", "/etc/resolv.conf", state, proxy});
    const auto result = recover.finish(20s);
    ASSERT_EQ(result.status, std::optional<int>(0)) << result.err;
    EXPECT_EQ(result.out, "recovered 2\n");
    EXPECT_EQ(ours("-4"), "");
    EXPECT_EQ(ours("-6"), "");
    EXPECT_EQ(slurp(nsEtc / "resolv.conf"), original);
    EXPECT_FALSE(fs::exists(proxy));
  }
  EXPECT_EQ(slurp("/etc/resolv.conf"), machineResolvConf);
}
