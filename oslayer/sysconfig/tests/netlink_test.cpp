#include "netlink_builder.hpp"
#include "zavo/sysconfig/netlink.hpp"

#include <net/if.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if_arp.h>

using namespace zavo::sysconfig;
using testsupport::MessageBuilder;

namespace {

std::vector<std::uint8_t> linkMessage() {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = 7;
  ifi.ifi_type = ARPHRD_NONE;
  ifi.ifi_flags = IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
  // IFLA_LINKINFO { IFLA_INFO_KIND "tun" }
  std::vector<std::uint8_t> info;
  {
    rtattr a{};
    a.rta_type = IFLA_INFO_KIND;
    a.rta_len = sizeof a + 4;
    info.resize(sizeof a + 4);
    std::memcpy(info.data(), &a, sizeof a);
    std::memcpy(info.data() + sizeof a, "tun", 4);
  }
  return MessageBuilder(RTM_NEWLINK, 5)
      .body(ifi)
      .attrString(IFLA_IFNAME, "utun3")
      .attrBytes(IFLA_OPERSTATE, {6})
      .attrBytes(IFLA_LINKINFO, info)
      .build();
}

std::vector<std::uint8_t> pointToPointAddress() {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 32;
  ifa.ifa_index = 7;
  return MessageBuilder(RTM_NEWADDR, 5)
      .body(ifa)
      .attrBytes(IFA_ADDRESS, {10, 0, 0, 2})  // the peer
      .attrBytes(IFA_LOCAL, {10, 0, 0, 1})
      .attrU32(IFA_FLAGS, IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)
      .build();
}

std::vector<std::uint8_t> multipathDefaultRoute() {
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_dst_len = 0;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_protocol = RTPROT_STATIC;
  rtm.rtm_type = RTN_UNICAST;
  std::vector<std::uint8_t> hops;
  for (int idx : {3, 4}) {
    rtnexthop nh{};
    nh.rtnh_len = sizeof nh;
    nh.rtnh_ifindex = idx;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&nh);
    hops.insert(hops.end(), p, p + sizeof nh);
  }
  return MessageBuilder(RTM_NEWROUTE, 5)
      .body(rtm)
      .attrU32(RTA_TABLE, RT_TABLE_MAIN)
      .attrU32(RTA_PRIORITY, 600)
      .attrBytes(RTA_MULTIPATH, hops)
      .build();
}

}  // namespace

TEST(NetlinkParser, ReadsLinksAddressesAndRoutes) {
  const auto buf = testsupport::concat({linkMessage(), pointToPointAddress(), multipathDefaultRoute()});
  const auto r = parseNetlinkBuffer(buf.data(), buf.size());
  EXPECT_FALSE(r.malformed);
  ASSERT_EQ(r.messages.size(), 3u);

  const Link& l = r.messages[0].link;
  EXPECT_EQ(r.messages[0].kind, NetlinkMessage::Kind::newLink);
  EXPECT_EQ(l.index, 7);
  EXPECT_EQ(l.name, "utun3");
  EXPECT_EQ(l.kind, "tun");
  EXPECT_EQ(l.type, ARPHRD_NONE);
  EXPECT_EQ(l.operState, 6);

  const Address& a = r.messages[1].address;
  EXPECT_EQ(a.address, (std::vector<std::uint8_t>{10, 0, 0, 1})) << "the local end, not the peer";
  EXPECT_EQ(a.prefixLength, 32);
  EXPECT_EQ(a.flags, unsigned(IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE)) << "IFA_FLAGS replaces the 8-bit field";

  const Route& rt = r.messages[2].route;
  EXPECT_TRUE(rt.isDefault());
  EXPECT_EQ(rt.priority, 600u);
  EXPECT_EQ(rt.interfaces(), (std::vector<int>{3, 4}));
}

TEST(NetlinkParser, StopsAtTruncatedOrLyingLengths) {
  const auto good = linkMessage();
  const auto buf = testsupport::concat({good, pointToPointAddress()});
  // Cut inside the second message: the first survives, the walk stops.
  auto r = parseNetlinkBuffer(buf.data(), good.size() + 10);
  EXPECT_TRUE(r.malformed);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].link.name, "utun3");

  // A header whose length exceeds the buffer.
  auto lying = good;
  const std::uint32_t huge = 100000;
  std::memcpy(lying.data(), &huge, sizeof huge);
  r = parseNetlinkBuffer(lying.data(), lying.size());
  EXPECT_TRUE(r.malformed);
  EXPECT_TRUE(r.messages.empty());

  // A link message too short for its fixed header is skipped, not read.
  auto shortBody = MessageBuilder(RTM_NEWLINK).attrString(IFLA_IFNAME, "x").build();
  shortBody.resize(sizeof(nlmsghdr) + 4);
  const std::uint32_t len = static_cast<std::uint32_t>(shortBody.size());
  std::memcpy(shortBody.data(), &len, sizeof len);
  r = parseNetlinkBuffer(shortBody.data(), shortBody.size());
  EXPECT_TRUE(r.malformed);
  EXPECT_TRUE(r.messages.empty());
}

TEST(NetlinkParser, BadAttributesAreSkipped) {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET6;
  ifa.ifa_index = 2;
  // An IPv6 message carrying a 4-byte address is no address at all.
  auto wrongSize = MessageBuilder(RTM_NEWADDR).body(ifa).attrBytes(IFA_ADDRESS, {1, 2, 3, 4}).build();
  auto r = parseNetlinkBuffer(wrongSize.data(), wrongSize.size());
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.messages[0].address.address.empty());

  // An attribute whose length runs past the message: the rest is ignored.
  ifinfomsg ifi{};
  ifi.ifi_index = 9;
  auto overlong = MessageBuilder(RTM_NEWLINK).body(ifi).attrString(IFLA_IFNAME, "eth0").build();
  rtattr a;
  std::memcpy(&a, overlong.data() + sizeof(nlmsghdr) + sizeof(ifinfomsg), sizeof a);
  a.rta_len = 200;
  std::memcpy(overlong.data() + sizeof(nlmsghdr) + sizeof(ifinfomsg), &a, sizeof a);
  r = parseNetlinkBuffer(overlong.data(), overlong.size());
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].link.index, 9);
  EXPECT_TRUE(r.messages[0].link.name.empty());

  // An unterminated name stops at the attribute's end.
  auto unterminated = MessageBuilder(RTM_NEWLINK).body(ifi).attr(IFLA_IFNAME, "abcd", 4).build();
  r = parseNetlinkBuffer(unterminated.data(), unterminated.size());
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].link.name, "abcd");
}

TEST(NetlinkParser, ReadsErrorsAndDone) {
  nlmsgerr e{};
  e.error = -EPERM;
  const auto buf = testsupport::concat({MessageBuilder(NLMSG_ERROR, 3).body(e).build(),
                                    MessageBuilder(NLMSG_DONE, 3).body(0).build()});
  const auto r = parseNetlinkBuffer(buf.data(), buf.size());
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0].kind, NetlinkMessage::Kind::error);
  EXPECT_EQ(r.messages[0].error, EPERM);
  EXPECT_EQ(r.messages[1].kind, NetlinkMessage::Kind::done);
}

TEST(NetlinkSocket, DumpsTheLiveTables) {
  auto t = readNetworkTables();
  ASSERT_TRUE(t.has_value());
  bool loopback = false;
  for (const auto& l : t->links) loopback |= (l.flags & IFF_LOOPBACK) && !l.name.empty();
  EXPECT_TRUE(loopback);
  bool loopbackAddress = false;
  for (const auto& a : t->addresses)
    loopbackAddress |= a.family == AF_INET && a.address == std::vector<std::uint8_t>{127, 0, 0, 1};
  EXPECT_TRUE(loopbackAddress);
}
