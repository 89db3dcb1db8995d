// The binding helper against the kernel, in a namespace of the test's own:
// a physical veth with the default route, and a TUN device that holds routes
// and a lower-metric default route, as the tunnel would.
#include "zavo/sysconfig/socket_binding.hpp"
#include "zavo/sysconfig/testing/netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace zavo::sysconfig;
using namespace zavo::sysconfig::testsupport;

namespace {

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

SocketBinding source(const char* address, bool noPort = false) {
  SocketBinding b;
  b.sourceAddress = address;
  b.noPort = noPort;
  return b;
}

SocketBinding device(const char* name) {
  SocketBinding b;
  b.interfaceName = name;
  return b;
}

std::string boundDevice(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name);
}

std::string localAddress(int fd, unsigned short* port = nullptr) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    if (port) *port = ntohs(sa->sin_port);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    if (port) *port = ntohs(sa->sin6_port);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// A namespace with veth zvb0 (198.18.60.2/24, 2001:db8:60::2/64, default via
// 198.18.60.1) and a TUN zvbt0 (198.18.61.5/32) carrying the tunnel's routes.
class BindingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<ScopedNetns>();
    ASSERT_EQ(ns_->ip("link add zvb0 type veth peer name zvbp0"), 0);
    ASSERT_EQ(ns_->ip("link set zvbp0 up"), 0);
    ASSERT_EQ(ns_->ip("link set zvb0 up"), 0);
    ASSERT_EQ(ns_->ip("addr add 198.18.60.2/24 dev zvb0"), 0);
    ASSERT_EQ(ns_->ip("-6 addr add 2001:db8:60::2/64 dev zvb0 nodad"), 0);
    ASSERT_EQ(ns_->ip("route add default via 198.18.60.1 dev zvb0 metric 100"), 0);
    tun_ = std::make_unique<ScopedTun>("zvbt0");
    ASSERT_EQ(ns_->ip("link set zvbt0 up"), 0);
    ASSERT_EQ(ns_->ip("addr add 198.18.61.5/32 dev zvbt0"), 0);
  }
  void TearDown() override {
    tun_.reset();
    ns_.reset();
  }
  std::unique_ptr<ScopedNetns> ns_;
  std::unique_ptr<ScopedTun> tun_;
};

}  // namespace

TEST_F(BindingNetns, PhysicalInterfaceIgnoresTheTunnelsRoutes) {
  // The tunnel's split default and a better-metric default through it.
  ASSERT_EQ(ns_->ip("route add 0.0.0.0/1 dev zvbt0"), 0);
  ASSERT_EQ(ns_->ip("route add 128.0.0.0/1 dev zvbt0"), 0);
  ASSERT_EQ(ns_->ip("route add default dev zvbt0 metric 5"), 0);
  EXPECT_EQ(primaryPhysicalInterface(), std::optional<std::string>("zvb0"));

  // Unbound, a datagram toward 198.18.90.9 would take the tunnel; bound, the
  // kernel picks the veth's route and so its address.
  Fd plain(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(53);
  inet_pton(AF_INET, "198.18.90.9", &dst.sin_addr);
  ASSERT_EQ(::connect(plain.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  EXPECT_EQ(localAddress(plain.fd), "198.18.61.5");

  Fd bound(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(bindSocket(bound.fd, {}), 0);
  EXPECT_EQ(boundDevice(bound.fd), "zvb0");
  ASSERT_EQ(::connect(bound.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  EXPECT_EQ(localAddress(bound.fd), "198.18.60.2");
}

TEST_F(BindingNetns, SourceAddressChoosesItsInterfaceAndPortZero) {
  EXPECT_EQ(interfaceHoldingAddress("198.18.61.5"), std::optional<std::string>("zvbt0"));
  EXPECT_EQ(interfaceHoldingAddress("2001:db8:60::2"), std::optional<std::string>("zvb0"));
  EXPECT_EQ(interfaceHoldingAddress("198.18.99.99"), std::nullopt);
  EXPECT_EQ(interfaceHoldingAddress("not-an-address"), std::nullopt);

  Fd udp(::socket(AF_INET6, SOCK_DGRAM, 0));
  ASSERT_EQ(bindSocket(udp.fd, source("2001:db8:60::2")), 0);
  EXPECT_EQ(boundDevice(udp.fd), "zvb0");
  EXPECT_EQ(localAddress(udp.fd), "2001:db8:60::2");

  // TCP with the no-port option: the address is bound, the port waits for connect.
  Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(bindSocket(tcp.fd, source("198.18.60.2", true)), 0);
  unsigned short port = 1;
  EXPECT_EQ(localAddress(tcp.fd, &port), "198.18.60.2");
  EXPECT_EQ(port, 0);
  int noPort = 0;
  socklen_t len = sizeof noPort;
  ASSERT_EQ(::getsockopt(tcp.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, &len), 0);
  EXPECT_EQ(noPort, 1);

  // An explicit interface wins over the holder of the address.
  Fd named(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_EQ(bindSocket(named.fd, device("zvbt0")), 0);
  EXPECT_EQ(boundDevice(named.fd), "zvbt0");
}

TEST_F(BindingNetns, ErrorsAreErrnoValues) {
  struct Case {
    const char* what;
    int family;
    SocketBinding binding;
    int expected;
  };
  const Case cases[] = {
      {"not an address", AF_INET, source("198.18.60"), EINVAL},
      {"other family", AF_INET, source("2001:db8:60::2"), EAFNOSUPPORT},
      {"other family v6", AF_INET6, source("198.18.60.2"), EAFNOSUPPORT},
      {"address held by none", AF_INET, source("198.18.99.99"), EADDRNOTAVAIL},
      {"unknown interface", AF_INET, device("zvnone0"), ENODEV},
      {"empty interface", AF_INET, device(""), ENODEV},
  };
  for (const auto& c : cases) {
    Fd fd(::socket(c.family, SOCK_DGRAM, 0));
    EXPECT_EQ(bindSocket(fd.fd, c.binding), c.expected) << c.what;
  }
  Fd unix(::socket(AF_UNIX, SOCK_DGRAM, 0));
  EXPECT_EQ(bindSocket(unix.fd, {}), EINVAL);
  EXPECT_EQ(bindSocket(-1, {}), EBADF);

  // Without a physical default route there is nothing to bind to; a default
  // route through the tunnel does not count.
  ASSERT_EQ(ns_->ip("route del default via 198.18.60.1 dev zvb0"), 0);
  ASSERT_EQ(ns_->ip("route add default dev zvbt0"), 0);
  EXPECT_EQ(primaryPhysicalInterface(), std::nullopt);
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(bindSocket(fd.fd, {}), ENETUNREACH);
}
