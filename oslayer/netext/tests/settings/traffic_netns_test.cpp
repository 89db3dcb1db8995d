// Where packets go once the settings are in force: a client namespace whose
// veth leads to a gateway namespace, and the tunnel's TUN device. Packets
// are caught on the veth with a packet socket (what tcpdump uses) and on the
// TUN by reading its descriptor.
#include "zavo/netext/settings_applier.hpp"
#include "zavo/netext/tun_device.hpp"
#include "zavo/paths/test_root.hpp"
#include "zavo/sysconfig/socket_binding.hpp"
#include "zavo/sysconfig/testing/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

using namespace zavo::netext;
using namespace zavo::sysconfig::testsupport;
using namespace std::chrono_literals;

namespace {

// Destination of an IPv4 or IPv6 packet as text; empty for anything else.
std::string destinationOf(const unsigned char* p, std::size_t n) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (n >= 20 && (p[0] >> 4) == 4) return inet_ntop(AF_INET, p + 16, buf, sizeof buf) ? buf : "";
  if (n >= 40 && (p[0] >> 4) == 6) return inet_ntop(AF_INET6, p + 24, buf, sizeof buf) ? buf : "";
  return {};
}

// Reads packets from `fd` until one goes to `destination` (true) or the
// time runs out (false). Every destination read is added to `seen`.
bool waitFor(int fd, const std::string& destination, std::vector<std::string>& seen,
             std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);  // TUN descriptors are no sockets
    if (n <= 0) continue;
    const auto d = destinationOf(buf, static_cast<std::size_t>(n));
    if (d.empty()) continue;
    seen.push_back(d);
    if (d == destination) return true;
  }
}

// Takes what is queued without waiting.
void drain(int fd, std::vector<std::string>& seen) {
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);  // TUN descriptors are no sockets
    if (n <= 0) return;
    const auto d = destinationOf(buf, static_cast<std::size_t>(n));
    if (!d.empty()) seen.push_back(d);
  }
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void sendUdp(const std::string& address, int port, const zavo::sysconfig::SocketBinding* binding = nullptr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  if (binding) {
    ASSERT_EQ(zavo::sysconfig::bindSocket(fd, *binding), 0);
  }
  ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
  ::close(fd);
}

class TrafficNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<ScopedNetns>();
    gw_ = "zvgw-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("ip netns add " + gw_).c_str()), 0);
    for (const std::string& cmd : std::vector<std::string>
         {"link add zvt0 type veth peer name zvtp0", "link set zvtp0 netns " + gw_, "link set zvt0 up",
          "addr add 198.18.73.2/24 dev zvt0", "-6 addr add 2001:db8:73::2/64 dev zvt0 nodad",
          "route add default via 198.18.73.1 dev zvt0", "-6 route add default via 2001:db8:73::1 dev zvt0"})
      ASSERT_EQ(ns_->ip(cmd), 0) << cmd;
    for (const std::string& cmd : std::vector<std::string>{"link set zvtp0 up", "addr add 198.18.73.1/24 dev zvtp0",
                                  "-6 addr add 2001:db8:73::1/64 dev zvtp0 nodad"})
      ASSERT_EQ(std::system(("ip -n " + gw_ + " " + cmd).c_str()), 0) << cmd;
    tun_ = std::make_unique<TunDevice>();
    ::fcntl(tun_->fd(), F_SETFL, ::fcntl(tun_->fd(), F_GETFL) | O_NONBLOCK);
    veth_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    ASSERT_GE(veth_, 0);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("zvt0"));
    ASSERT_EQ(::bind(veth_, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);

    SettingsApplier::Options o;
    o.tunIndex = tun_->index();
    o.proxyFile = root_.path() / "run/zavo/tunnel-proxy.json";
    applier_ = std::make_unique<SettingsApplier>(o);
    NEPacketTunnelNetworkSettings s("198.18.73.1");
    s.ipv4Settings.emplace(std::vector<std::string>{"100.64.0.7"}, std::vector<std::string>{"255.255.255.255"});
    s.ipv4Settings->includedRoutes = {NEIPv4Route::defaultRoute()};
    s.ipv4Settings->excludedRoutes = {NEIPv4Route("198.18.160.128", "255.255.255.128")};
    s.ipv6Settings.emplace(std::vector<std::string>{"2001:0db8:85a3:0000:0000:8a2e:0370:7334"},
                           std::vector<int>{64});
    s.ipv6Settings->includedRoutes = {NEIPv6Route("::", 1), NEIPv6Route("8000::", 1)};
    s.tunnelOverheadBytes = 141;
    ASSERT_EQ(applier_->setTunnelNetworkSettings(s), 0);
  }
  void TearDown() override {
    applier_.reset();
    if (veth_ >= 0) ::close(veth_);
    tun_.reset();
    ns_.reset();
    if (!gw_.empty()) std::system(("ip netns del " + gw_ + " 2>/dev/null").c_str());
  }
  zavo::paths::ScopedTestRoot root_;
  std::unique_ptr<ScopedNetns> ns_;
  std::string gw_;
  std::unique_ptr<TunDevice> tun_;
  int veth_ = -1;
  std::unique_ptr<SettingsApplier> applier_;
};

}  // namespace

TEST_F(TrafficNetns, IncludedGoesToTheTunExcludedAndOwnTrafficToTheVeth) {
  std::vector<std::string> onTun, onVeth;
  sendUdp("198.18.160.5", 9);      // included (the default route's halves)
  sendUdp("2001:db8:99::1", 9);    // IPv6, blocked into the tunnel
  sendUdp("198.18.160.200", 9);    // excluded
  EXPECT_TRUE(waitFor(tun_->fd(), "198.18.160.5", onTun));
  EXPECT_TRUE(waitFor(tun_->fd(), "2001:db8:99::1", onTun));
  EXPECT_TRUE(waitFor(veth_, "198.18.160.200", onVeth));
  // The product's own DNS and HTTPS, bound with the helper, leave by the
  // veth although the tunnel holds the default route.
  const zavo::sysconfig::SocketBinding outside;
  sendUdp("198.18.160.6", 53, &outside);
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ(zavo::sysconfig::bindSocket(tcp, outside), 0);
  sockaddr_in https{};
  https.sin_family = AF_INET;
  https.sin_port = htons(443);
  inet_pton(AF_INET, "198.18.160.7", &https.sin_addr);
  ::connect(tcp, reinterpret_cast<sockaddr*>(&https), sizeof https);
  EXPECT_TRUE(waitFor(veth_, "198.18.160.6", onVeth));
  EXPECT_TRUE(waitFor(veth_, "198.18.160.7", onVeth));
  ::close(tcp);
  drain(tun_->fd(), onTun);
  drain(veth_, onVeth);
  for (const char* tunOnly : {"198.18.160.5", "2001:db8:99::1"}) EXPECT_FALSE(contains(onVeth, tunOnly)) << tunOnly;
  for (const char* vethOnly : {"198.18.160.200", "198.18.160.6", "198.18.160.7"})
    EXPECT_FALSE(contains(onTun, vethOnly)) << vethOnly;
}
