#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include <zavo/testbed/netns.hpp>
#include <zavo/testbed/topology.hpp>

using namespace zavo::testbed;

namespace {

bool nsExists(const std::string& name) {
  RunResult r = run({"ip", "netns", "list"});
  return r.output.find(name) != std::string::npos;
}

}  // namespace

TEST(Testbed, PingAcrossVethBothFamiliesAndCleanUp) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  std::string an, bn;
  {
    Netns a("a"), b("b");
    an = a.name();
    bn = b.name();
    VethPair link(a, b, 3);
    EXPECT_EQ(link.a().ipv4, "198.18.3.1");
    RunResult r4 = a.run({"ping", "-c", "1", "-W", "2", link.b().ipv4});
    EXPECT_EQ(r4.exitCode, 0) << r4.output;
    RunResult r6 = b.run({"ping", "-c", "1", "-W", "2", link.a().ipv6});
    EXPECT_EQ(r6.exitCode, 0) << r6.output;
    // Namespaces are isolated: the root namespace does not see the link.
    EXPECT_NE(run({"ip", "link", "show", link.a().dev}).exitCode, 0);
  }
  EXPECT_FALSE(nsExists(an));
  EXPECT_FALSE(nsExists(bn));
}

TEST(Testbed, CleanUpAfterAnExceptionMidway) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  std::string an;
  try {
    Netns a("a");
    an = a.name();
    ASSERT_TRUE(nsExists(an));
    a.ip({"link", "set", "no-such-device", "up"});  // throws
    FAIL() << "expected a failure";
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(nsExists(an));
}

TEST(Testbed, TunDeviceInsideNamespaceCarriesPackets) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  Netns ns("tun");
  TunDevice tun(ns, "198.19.5.1/24");
  ASSERT_GE(tun.fd(), 0);
  EXPECT_EQ(ns.run({"ip", "link", "show", tun.name()}).exitCode, 0);
  EXPECT_NE(run({"ip", "link", "show", tun.name()}).exitCode, 0) << "TUN must not be in the root namespace";
  // A ping to the TUN's subnet comes out of the descriptor as an IPv4 packet.
  BackgroundProcess ping = ns.spawn({"ping", "-c", "3", "-i", "0.2", "198.19.5.9"}, "/dev/null");
  unsigned char buf[2048];
  bool gotEcho = waitFor([&] {
    pollfd p{tun.fd(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) return false;
    ssize_t n = read(tun.fd(), buf, sizeof buf);
    return n >= 28 && (buf[0] >> 4) == 4 && buf[9] == 1 && buf[16] == 198 && buf[17] == 19 && buf[19] == 9;
  });
  EXPECT_TRUE(gotEcho);
}

TEST(Testbed, SocketsOpenedInsideBelongToTheNamespace) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  Netns ns("sock");
  int links = 0;
  ns.enter([&] {
    RunResult r = run({"ip", "-o", "link"});  // child inherits the thread's namespace
    for (char c : r.output) links += c == '\n';
  });
  EXPECT_EQ(links, 1) << "only loopback inside a fresh namespace";
}

TEST(Testbed, UniqueNamesDifferAndCarryThePid) {
  std::string a = uniqueName("x"), b = uniqueName("x");
  EXPECT_NE(a, b);
  EXPECT_NE(a.find(std::to_string(getpid())), std::string::npos);
}

TEST(Testbed, TopologyReachesCorporateServersThroughThePop) {
  if (!haveRoot()) GTEST_SKIP() << skipReason();
  TopologyOptions o;
  o.dnsmasq = true;
  o.nginx = true;
  o.iperf3 = true;
  Topology t(o);
  // The PoP reaches the corporate servers; the client does not (only through a tunnel).
  RunResult p = t.pop(0).run({"ping", "-c", "1", "-W", "2", t.corpIpv4()});
  EXPECT_EQ(p.exitCode, 0) << p.output;
  EXPECT_NE(t.client().run({"ping", "-c", "1", "-W", "1", t.corpIpv4()}).exitCode, 0);
  // dnsmasq answers corp.test with the corporate address.
  std::vector<unsigned char> answer(512);
  ssize_t got = -1;
  t.pop(0).enter([&] {
    const unsigned char q[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'c', 'o', 'r', 'p',
                               4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, t.corpIpv4().c_str(), &sa.sin_addr);
    sendto(s, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    got = recv(s, answer.data(), answer.size(), 0);
    close(s);
  });
  ASSERT_GE(got, 16) << t.serverLogs();
  unsigned char want[4];
  inet_pton(AF_INET, t.corpIpv4().c_str(), want);
  EXPECT_TRUE(std::search(answer.begin(), answer.begin() + got, want, want + 4) != answer.begin() + got);
  RunResult https = t.pop(0).run({"openssl", "s_client", "-connect", t.corpIpv4() + ":443", "-CAfile",
                                  t.caCert().string(), "-verify_return_error", "-brief"},
                                 std::chrono::seconds(10));
  EXPECT_NE(https.output.find("Verification: OK"), std::string::npos) << https.output << t.serverLogs();
  RunResult ip3 = t.pop(0).run({"iperf3", "-c", t.corpIpv4(), "-n", "256K"}, std::chrono::seconds(15));
  EXPECT_EQ(ip3.exitCode, 0) << ip3.output;
}
