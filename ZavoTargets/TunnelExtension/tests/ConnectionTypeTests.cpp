// The connection type of the interface that carries the tunnel socket, on
// real interfaces in a test namespace; forwarding through the utility object.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zavo/testbed/netns.hpp>

#include <fstream>

#include "ProviderTestSupport.hpp"

namespace zavo::testing_provider {
namespace {

using Utils = ZVPacketTunnelProviderUtils;

class ConnectionType : public ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    utils = Utils::shared();
    utils->setProvider(provider);
  }
  void TearDown() override {
    utils->setProvider(nullptr);
    ProviderFixture::TearDown();
  }
  // A UDP socket bound to `address` inside `ns`, handed to the provider; the
  // connection type read inside the namespace.
  int typeFor(const testbed::Netns& ns, int family, const std::string& address) {
    int type = -1;
    ns.enter([&] {
      int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
      } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address;
      }
      provider->update([fd](ProviderStoredState& s) { s.socketDescriptor = fd; });
      type = utils->connectionType();
      provider->update([](ProviderStoredState& s) { s.socketDescriptor = -1; });
      ::close(fd);
    });
    return type;
  }
  int lines(const std::string& kind) { return log.count("connection type: CONNECTIVITY_TYPE_" + kind); }

  std::shared_ptr<Utils> utils;
};

TEST_F(ConnectionType, NoProviderOrNoSocketIsUnknownWithoutALine) {
  EXPECT_EQ(utils->connectionType(), 0);  // descriptor -1
  utils->setProvider(nullptr);
  EXPECT_EQ(utils->connectionType(), 0);
  EXPECT_EQ(log.countContaining("connection type:"), 0);
}

TEST_F(ConnectionType, InterfacesOfATestNamespace) {
  if (!testbed::haveRoot()) GTEST_SKIP() << testbed::skipReason();
  testbed::Netns client("ct"), peer("cp");
  testbed::VethPair link(client, peer, 61);
  testbed::TunDevice tun(client, "198.18.62.1/24");

  EXPECT_EQ(typeFor(client, AF_INET, link.a().ipv4), Utils::CONNECTIVITY_TYPE_WIRED);
  EXPECT_EQ(lines("WIRED"), 1);

  log.clear();
  EXPECT_EQ(typeFor(client, AF_INET6, link.a().ipv6), Utils::CONNECTIVITY_TYPE_UNKNOWN);
  EXPECT_EQ(log.countContaining("connection type:"), 0) << "an IPv6 address is not classified";

  EXPECT_EQ(typeFor(client, AF_INET, "198.18.62.1"), Utils::CONNECTIVITY_TYPE_UNKNOWN);
  EXPECT_EQ(lines("UNKNOWN"), 1) << "a TUN device is of another type";

  // Wi-Fi: the device type the system's device tree gives the interface.
  unsigned index = 0;
  client.enter([&] { index = ::if_nametoindex(link.a().dev.c_str()); });
  ASSERT_NE(index, 0u);
  const auto dir = paths::root() / "sys/class/net" / link.a().dev;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "ifindex") << index << "\n";
  std::ofstream(dir / "uevent") << "DEVTYPE=wlan\nINTERFACE=" << link.a().dev << "\n";
  EXPECT_EQ(typeFor(client, AF_INET, link.a().ipv4), Utils::CONNECTIVITY_TYPE_WIFI);
  EXPECT_EQ(lines("WIFI"), 1);
}

TEST_F(ConnectionType, ForwardingAfterCleanUpSendsAndLogsNothing) {
  app->setMode(FakeAppLink::Mode::present);
  utils->sendMessageToContainingApp("connected", "connectionState");
  EXPECT_EQ(app->received().size(), 1u);
  utils->setProvider(nullptr);  // the provider's clean-up
  log.clear();
  utils->sendMessageToContainingApp("reconnecting", "connectionState");
  EXPECT_EQ(app->received().size(), 1u);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace zavo::testing_provider
