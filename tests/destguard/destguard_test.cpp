// The destination guard refuses and records traffic toward addresses outside
// the test ranges when the namespace could reach them, and leaves everything
// else alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <zavo/testbed/netns.hpp>

namespace {

using zavo::testbed::Netns;

class DestGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    log_ = std::filesystem::temp_directory_path() / ("destguard-" + std::to_string(getpid()) + ".log");
    std::filesystem::remove(log_);
  }
  void TearDown() override { std::filesystem::remove(log_); }

  // Sends one UDP datagram from inside the namespace with the guard loaded;
  // prints "sent" or the errno's name.
  std::string send(const Netns& ns, const std::string& addr, bool v6 = false) {
    const std::string py =
        "import socket,errno\n"
        "s=socket.socket(socket.AF_INET" + std::string(v6 ? "6" : "") + ",socket.SOCK_DGRAM)\n"
        "try:\n"
        "  s.sendto(b'x',('" + addr + "',9)); print('sent')\n"
        "except OSError as e: print(errno.errorcode[e.errno])\n";
    auto r = ns.run({"env", "LD_PRELOAD=" ZAVO_DESTGUARD_LIB, "ZAVO_DESTGUARD_LOG=" + log_.string(),
                     "ZAVO_DESTGUARD_TEST=guard-check", "python3", "-c", py});
    // The last line is the script's; the guard's own notice goes before it.
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.find_last_of('\n') == std::string::npos ? 0 : out.find_last_of('\n') + 1);
  }
  std::string logText() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path log_;
};

TEST_F(DestGuard, RoutableOutsideAddressesAreRefusedAndRecordedTestRangesPass) {
  Netns ns("guard"), peer("guardpeer");
  // Default routes toward a peer namespace that forwards nothing: outside
  // addresses are routable, and whatever the kernel would send ends there.
  zavo::testbed::VethPair link(ns, peer, 250);
  ns.ip({"route", "add", "default", "via", link.b().ipv4});
  ns.ip({"-6", "route", "add", "default", "via", link.b().ipv6});

  struct Case {
    std::string addr;
    bool v6;
    bool refused;
  } cases[] = {
      {"10.1.2.3", false, true},       {"192.168.1.1", false, true}, {"198.18.250.7", false, false},
      {"198.19.254.100", false, false}, {"127.0.0.1", false, false},  {"fd00::1", true, true},
      {"2001:db8:250::7", true, false}, {"::1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(ns, c.addr, c.v6), c.refused ? "ENETUNREACH" : "sent") << c.addr;
  }
  const std::string log = logText();
  EXPECT_NE(log.find("guard-check\tsendto\t10.1.2.3"), std::string::npos) << log;
  EXPECT_NE(log.find("guard-check\tsendto\t192.168.1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("guard-check\tsendto\tfd00::1"), std::string::npos) << log;
  EXPECT_EQ(log.find("198.18.250.7"), std::string::npos) << log;
  EXPECT_EQ(log.find("2001:db8"), std::string::npos) << log;
}

TEST_F(DestGuard, AnUnroutableAddressSendsNothingAndIsLeftToFailByItself) {
  Netns ns("guard");
  EXPECT_EQ(send(ns, "10.1.2.3"), "ENETUNREACH");
  EXPECT_EQ(logText(), "");
}

}  // namespace
