#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstring>

#include "PingTestSupport.hpp"
#include "ZavoSharedUtils/SimplePing.hpp"

using namespace zavo;
using zavo::testing::EnterNetns;
using zavo::testing::MainLoop;
using zavo::testing::PingNetwork;
using Bytes = SimplePing::Bytes;

namespace {

Bytes sockaddr4(const char* ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  auto* p = reinterpret_cast<std::uint8_t*>(&sa);
  return Bytes(p, p + sizeof sa);
}

Bytes sockaddr6(const char* ip) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  inet_pton(AF_INET6, ip, &sa.sin6_addr);
  auto* p = reinterpret_cast<std::uint8_t*>(&sa);
  return Bytes(p, p + sizeof sa);
}

Bytes echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, bool checksum = true) {
  Bytes p(8 + 56, 'x');
  p[0] = type;
  p[1] = 0;
  p[2] = p[3] = 0;
  p[4] = static_cast<std::uint8_t>(id >> 8);
  p[5] = static_cast<std::uint8_t>(id);
  p[6] = static_cast<std::uint8_t>(seq >> 8);
  p[7] = static_cast<std::uint8_t>(seq);
  if (checksum) {
    auto c = SimplePing::internetChecksum(p.data(), p.size());
    p[2] = static_cast<std::uint8_t>(c >> 8);
    p[3] = static_cast<std::uint8_t>(c);
  }
  return p;
}

struct Recorder : SimplePingDelegate {
  std::optional<Bytes> started;
  std::optional<PingError> failed;
  std::vector<std::uint16_t> sent, received;
  std::vector<std::pair<std::uint16_t, PingError>> sendFailed;
  std::vector<Bytes> unexpected;
  void simplePingDidStartWithAddress(SimplePing&, const Bytes& a) override { started = a; }
  void simplePingDidFailWithError(SimplePing&, const PingError& e) override { failed = e; }
  void simplePingDidSendPacket(SimplePing&, const Bytes&, std::uint16_t s) override { sent.push_back(s); }
  void simplePingDidFailToSendPacket(SimplePing&, const Bytes&, std::uint16_t s, const PingError& e) override {
    sendFailed.emplace_back(s, e);
  }
  void simplePingDidReceivePingResponsePacket(SimplePing&, const Bytes&, std::uint16_t s) override {
    received.push_back(s);
  }
  void simplePingDidReceiveUnexpectedPacket(SimplePing&, const Bytes& p) override { unexpected.push_back(p); }
};

}  // namespace

TEST(SimplePingPackets, DefaultPayloadAndRequestLayout) {
  struct Case {
    std::uint16_t seq;
    int bottles;
  };
  for (auto [seq, bottles] : {Case{0, 99}, Case{1, 98}, Case{100, 99}, Case{199, 0}, Case{65535, 64}}) {
    auto payload = SimplePing::defaultPayload(seq);
    ASSERT_EQ(payload.size(), 56u);
    std::string text(payload.begin(), payload.end());
    EXPECT_EQ(text.substr(28), " bottles of beer on the wall");
    EXPECT_EQ(std::stoi(text.substr(0, 28)), bottles);
    EXPECT_EQ(text[27], static_cast<char>('0' + bottles % 10)) << "right-aligned in 28 characters";
  }
  auto ping = SimplePing::create("198.18.7.2", [](std::function<void()>) {});
  ping->setStateForTesting(sockaddr4("198.18.7.2"), 0x1234, false, 0xBEEF);
  auto packet = ping->pingPacket(8, SimplePing::defaultPayload(0x1234), true);
  ASSERT_EQ(packet.size(), 64u);
  EXPECT_EQ(packet[0], 8);
  EXPECT_EQ(packet[1], 0);
  EXPECT_EQ((packet[4] << 8) | packet[5], 0xBEEF);
  EXPECT_EQ((packet[6] << 8) | packet[7], 0x1234);
  EXPECT_EQ(SimplePing::internetChecksum(packet.data(), packet.size()), 0) << "a checksummed message sums to zero";
  auto v6 = ping->pingPacket(128, {}, false);
  EXPECT_EQ(v6.size(), 8u);
  EXPECT_EQ(v6[2] | v6[3], 0) << "the kernel fills in the ICMPv6 checksum";
  // RFC 1071 example bytes.
  const std::uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(SimplePing::internetChecksum(rfc, sizeof rfc), static_cast<std::uint16_t>(~0xddf2));
  const std::uint8_t odd[] = {0x01};
  EXPECT_EQ(SimplePing::internetChecksum(odd, 1), static_cast<std::uint16_t>(~0x0100));
}

TEST(SimplePingPackets, SequenceNumbersBeforeAndAfterTheWrap) {
  auto ping = SimplePing::create("h", [](std::function<void()>) {});
  struct Case {
    std::uint16_t next;
    bool wrapped;
    std::uint16_t seq;
    bool ok;
  };
  for (auto c : {Case{0, false, 0, false}, Case{5, false, 4, true}, Case{5, false, 0, true}, Case{5, false, 5, false},
                 Case{5, false, 65535, false}, Case{0, true, 65535, true}, Case{3, true, 65535, true},
                 Case{3, true, 3, true}, Case{3, true, 4, false}, Case{200, true, 81, true}, Case{200, true, 80, false},
                 Case{10, true, 65427, true}, Case{10, true, 65426, false}}) {
    ping->setStateForTesting(sockaddr4("198.18.7.2"), c.next, c.wrapped, 1);
    EXPECT_EQ(ping->validateSequenceNumber(c.seq), c.ok) << c.next << " " << c.wrapped << " " << c.seq;
  }
}

TEST(SimplePingPackets, OnlyAValidReplyFromTheTargetIsAccepted) {
  auto ping = SimplePing::create("198.18.7.2", [](std::function<void()>) {});
  ping->setStateForTesting(sockaddr4("198.18.7.2"), 3, false, 0x4242);
  const Bytes from = sockaddr4("198.18.7.2");
  auto validate = [&](Bytes packet, const Bytes& source) { return ping->validatePingResponsePacket(packet, source); };
  EXPECT_EQ(validate(echo(0, 0x4242, 2), from), 2);

  Bytes badSum = echo(0, 0x4242, 2);
  badSum[2] ^= 0x01;
  Bytes badPayload = echo(0, 0x4242, 2);
  badPayload[20] ^= 0x01;
  Bytes code1 = echo(0, 0x4242, 2, false);
  code1[1] = 1;
  auto c = SimplePing::internetChecksum(code1.data(), code1.size());
  code1[2] = static_cast<std::uint8_t>(c >> 8);
  code1[3] = static_cast<std::uint8_t>(c);
  struct Case {
    const char* what;
    Bytes packet;
    Bytes source;
  };
  for (const auto& k : {Case{"wrong checksum", badSum, from}, Case{"damaged payload", badPayload, from},
                        Case{"request, not reply", echo(8, 0x4242, 2), from}, Case{"code 1", code1, from},
                        Case{"foreign identifier", echo(0, 0x4243, 2), from},
                        Case{"sequence not yet sent", echo(0, 0x4242, 3), from},
                        Case{"another host", echo(0, 0x4242, 2), sockaddr4("198.18.7.3")},
                        Case{"short", Bytes(7, 0), from}}) {
    Bytes packet = k.packet;
    EXPECT_FALSE(ping->validatePingResponsePacket(packet, k.source)) << k.what;
    EXPECT_EQ(packet, k.packet) << "a packet that fails is left as it came";
  }

  ping->setStateForTesting(sockaddr6("2001:db8:7::2"), 1, false, 0x4242);
  EXPECT_EQ(validate(echo(129, 0x4242, 0, false), sockaddr6("2001:db8:7::2")), 0);
  EXPECT_FALSE(validate(echo(0, 0x4242, 0, false), sockaddr6("2001:db8:7::2")));
  EXPECT_FALSE(validate(echo(129, 0x4242, 0, false), sockaddr6("2001:db8:7::3")));
}

// On a raw socket IPv4 replies arrive with their IP header.
TEST(SimplePingPackets, RawIPv4RepliesAreFoundBehindTheirHeader) {
  auto withHeader = [](Bytes icmp, std::size_t ihl = 20, std::uint8_t protocol = 1) {
    Bytes p(ihl, 0);
    p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
    p[9] = protocol;
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
  };
  struct Case {
    Bytes packet;
    std::optional<std::size_t> offset;
  };
  Bytes v6header = withHeader(echo(0, 1, 0));
  v6header[0] = 0x65;
  Bytes longHeader = withHeader(Bytes(8, 0));
  longHeader[0] = 0x4F;  // claims 60 bytes of header in a 28-byte packet
  for (const auto& c : {Case{withHeader(echo(0, 1, 0)), 20}, Case{withHeader(echo(0, 1, 0), 24), 24},
                        Case{withHeader(echo(0, 1, 0), 20, 6), std::nullopt}, Case{v6header, std::nullopt},
                        Case{withHeader(Bytes(7, 0)), std::nullopt}, Case{withHeader(Bytes(8, 0)), 20},
                        Case{longHeader, std::nullopt}})
    EXPECT_EQ(SimplePing::icmpHeaderOffsetInIPv4Packet(c.packet), c.offset);

  auto ping = SimplePing::create("198.18.7.2", [](std::function<void()>) {});
  ping->setStateForTesting(sockaddr4("198.18.7.2"), 1, false, 7, true);
  Bytes packet = withHeader(echo(0, 7, 0), 24);
  ASSERT_EQ(ping->validatePingResponsePacket(packet, sockaddr4("198.18.7.2")), 0);
  EXPECT_EQ(packet, echo(0, 7, 0)) << "the delegate gets the ICMP message alone";
  Bytes bare = echo(0, 7, 0);
  EXPECT_FALSE(ping->validatePingResponsePacket(bare, sockaddr4("198.18.7.2")));
  Bytes foreign = withHeader(echo(0, 8, 0));
  EXPECT_FALSE(ping->validatePingResponsePacket(foreign, sockaddr4("198.18.7.2")));
}

TEST(SimplePingPackets, MisuseIsAProgrammingError) {
  EXPECT_THROW(SimplePing::create("", [](std::function<void()>) {}), std::invalid_argument);
  auto ping = SimplePing::create("h", [](std::function<void()>) {});
  EXPECT_THROW(ping->sendPingWithData(std::nullopt), std::logic_error);
  ping->stop();  // idle: nothing to do
}

class SimplePingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveRoot()) GTEST_SKIP() << testbed::skipReason();
    net_ = std::make_unique<PingNetwork>();
    ASSERT_TRUE(net_->ok()) << "could not build the namespaces";
    enter_ = std::make_unique<EnterNetns>(net_->client());
    ASSERT_TRUE(enter_->ok());
  }
  void TearDown() override {
    ping_.reset();
    enter_.reset();
    net_.reset();
  }

  std::shared_ptr<SimplePing> makePing(const std::string& host, std::optional<std::string> source = std::nullopt) {
    ping_ = SimplePing::create(host, loop_->executor());
    ping_->delegate = rec_;
    ping_->sourceIPAddress = std::move(source);
    return ping_;
  }

  std::unique_ptr<PingNetwork> net_;
  std::unique_ptr<EnterNetns> enter_;
  std::shared_ptr<MainLoop> loop_ = MainLoop::create();
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<SimplePing> ping_;
};

TEST_F(SimplePingNetns, AnsweringTargetThroughTheBoundInterface) {
  auto ping = makePing("198.18.7.2", "198.18.7.1");
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; }));
  ASSERT_FALSE(rec_->failed) << rec_->failed->localizedDescription();
  EXPECT_EQ(ping->hostAddressFamily(), AF_INET);
  EXPECT_EQ(*rec_->started, sockaddr4("198.18.7.2"));
  ping->sendPingWithData(std::nullopt);
  ping->sendPingWithData(Bytes{'h', 'i'});
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->received.size() == 2; }));
  EXPECT_EQ(rec_->sent, (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(rec_->received, (std::vector<std::uint16_t>{0, 1}));
  EXPECT_TRUE(rec_->unexpected.empty());
  EXPECT_EQ(ping->nextSequenceNumber(), 2);
  ping->stop();
  EXPECT_FALSE(ping->hostAddress());
  EXPECT_FALSE(rec_->failed) << "stopping is no failure";
}

TEST_F(SimplePingNetns, IPv6TargetAnswers) {
  auto ping = makePing("2001:db8:7::2", "2001:db8:7::1");
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; }));
  ASSERT_FALSE(rec_->failed) << rec_->failed->localizedDescription();
  EXPECT_EQ(ping->hostAddressFamily(), AF_INET6);
  ping->sendPingWithData(std::nullopt);
  ASSERT_TRUE(loop_->runUntil([&] { return !rec_->received.empty(); }));
  EXPECT_EQ(rec_->received[0], 0);
}

TEST_F(SimplePingNetns, BadSourceAddressesFailTheStart) {
  struct Case {
    const char* host;
    const char* source;
    int code;
  };
  const std::string zoned = "fe80::1%" + net_->clientDevice();
  for (auto c : {Case{"198.18.7.2", "not-an-address", EINVAL}, Case{"2001:db8:7::2", "198.18.7.1", EINVAL},
                 Case{"198.18.7.2", "2001:db8:7::1", EINVAL}, Case{"2001:db8:7::2", zoned.c_str(), EINVAL},
                 Case{"198.18.7.2", "198.18.7.99", EADDRNOTAVAIL}}) {
    rec_ = std::make_shared<Recorder>();
    auto ping = makePing(c.host, c.source);
    ping->start();
    ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; })) << c.source;
    ASSERT_TRUE(rec_->failed) << c.source;
    EXPECT_EQ(rec_->failed->domain, PingError::NSPOSIXErrorDomain);
    EXPECT_EQ(rec_->failed->code, c.code) << c.source;
    EXPECT_FALSE(ping->hostAddress()) << "a failed start leaves the pinger idle";
  }
}

TEST_F(SimplePingNetns, ResolutionFailuresAndAddressStyle) {
  auto ping = makePing("no-such-host.invalid");
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; }, std::chrono::seconds(20)));
  ASSERT_TRUE(rec_->failed);
  EXPECT_EQ(rec_->failed->domain, PingError::kCFErrorDomainCFNetwork);
  EXPECT_EQ(rec_->failed->code, 2);
  EXPECT_TRUE(rec_->failed->getAddrInfoFailure);

  rec_ = std::make_shared<Recorder>();
  ping = makePing("2001:db8:7::2");
  ping->addressStyle = 1;  // IPv4 only
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; }));
  ASSERT_TRUE(rec_->failed);
  EXPECT_EQ(rec_->failed->domain, PingError::kCFErrorDomainCFNetwork);
  EXPECT_EQ(rec_->failed->code, 1);
  // Idle again: it may start anew.
  ping->addressStyle = 0;
  rec_->failed.reset();
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; }));
  EXPECT_TRUE(rec_->started);
}

// Replies the target never sent, written with a raw socket in its namespace.
TEST_F(SimplePingNetns, ForgedRepliesAreUnexpected) {
  ASSERT_TRUE(net_->inTarget({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}));
  ASSERT_TRUE(net_->inTarget({"ip", "addr", "add", "198.18.7.3/24", "dev", net_->targetDevice()}));
  auto ping = makePing("198.18.7.2", "198.18.7.1");
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; }));
  ASSERT_TRUE(rec_->started);
  ping->sendPingWithData(std::nullopt);
  ASSERT_EQ(rec_->sent.size(), 1u);

  int raw = -1;
  {
    EnterNetns target(net_->target());
    ASSERT_TRUE(target.ok());
    raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  }
  ASSERT_GE(raw, 0);
  auto forge = [&](const char* from, Bytes icmp) {
    Bytes pkt(20 + icmp.size(), 0);
    auto* ip = reinterpret_cast<iphdr*>(pkt.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_ICMP;
    ip->tot_len = htons(static_cast<std::uint16_t>(pkt.size()));
    inet_pton(AF_INET, from, &ip->saddr);
    inet_pton(AF_INET, "198.18.7.1", &ip->daddr);
    std::memcpy(pkt.data() + 20, icmp.data(), icmp.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "198.18.7.1", &to.sin_addr);
    ASSERT_EQ(::sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(pkt.size()));
  };
  const auto id = ping->identifier();
  forge("198.18.7.3", echo(0, id, 0));  // right numbers, wrong host
  forge("198.18.7.2", echo(0, id, 7));  // right host, a sequence never sent
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->unexpected.size() == 2; }));
  EXPECT_TRUE(rec_->received.empty());
  forge("198.18.7.2", echo(0, id, 0));  // what the target would have said
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->received.size() == 1; }));
  EXPECT_EQ(rec_->received[0], 0);
  ::close(raw);
}

// Without ICMP datagram sockets for any group, a process that may open raw
// sockets still pings, and still ignores what is not its reply.
TEST_F(SimplePingNetns, RawSocketWhereDatagramSocketsAreNotAllowed) {
  ASSERT_TRUE(net_->inClient({"sysctl", "-qw", "net.ipv4.ping_group_range=1 0"}));
  auto ping = makePing("198.18.7.2", "198.18.7.1");
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; }));
  ASSERT_TRUE(rec_->started) << rec_->failed->localizedDescription();
  EXPECT_TRUE(ping->usesRawSocket());
  // Another pinger on the same machine: its replies reach this raw socket too.
  auto otherRec = std::make_shared<Recorder>();
  auto other = SimplePing::create("198.18.7.2", loop_->executor());
  other->delegate = otherRec;
  other->start();
  ASSERT_TRUE(loop_->runUntil([&] { return otherRec->started.has_value(); }));
  other->sendPingWithData(std::nullopt);
  ASSERT_TRUE(loop_->runUntil([&] { return otherRec->received.size() == 1; }));
  ping->sendPingWithData(std::nullopt);
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->received.size() == 1; }));
  EXPECT_EQ(rec_->received[0], 0);
  EXPECT_GE(rec_->unexpected.size(), 1u) << "the other pinger's reply is not this one's";
}

TEST_F(SimplePingNetns, FailedSendKeepsRunningAndAdvances) {
  auto ping = makePing("198.18.7.2", "198.18.7.1");
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started || rec_->failed; }));
  ASSERT_TRUE(rec_->started);
  ping->sendPingWithData(Bytes(70000, 'x'));  // larger than any datagram
  ASSERT_EQ(rec_->sendFailed.size(), 1u);
  EXPECT_EQ(rec_->sendFailed[0].first, 0);
  EXPECT_EQ(rec_->sendFailed[0].second.domain, PingError::NSPOSIXErrorDomain);
  EXPECT_EQ(ping->nextSequenceNumber(), 1);
  ping->sendPingWithData(std::nullopt);
  ASSERT_TRUE(loop_->runUntil([&] { return !rec_->received.empty(); }));
  EXPECT_EQ(rec_->received[0], 1);
  EXPECT_FALSE(rec_->failed);
}

TEST_F(SimplePingNetns, DestroyingWhileResolvingOrRunningLeavesNothingBehind) {
  auto ping = makePing("198.18.7.2");
  ping->start();
  ping_.reset();
  ping.reset();
  loop_->runPending();  // a late resolution result finds no pinger
  EXPECT_FALSE(rec_->started || rec_->failed);

  ping = makePing("198.18.7.2");
  ping->start();
  ASSERT_TRUE(loop_->runUntil([&] { return rec_->started.has_value(); }));
  ping->sendPingWithData(std::nullopt);
  ping_.reset();
  ping.reset();  // joins the reader; replies still queued are dropped
  loop_->runPending();
  EXPECT_FALSE(rec_->failed);
}
