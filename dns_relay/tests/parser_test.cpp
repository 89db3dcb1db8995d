#include <gtest/gtest.h>

#include "dns_builder.hpp"
#include "dns_relay/dns_parser.hpp"
#include "test_logger.hpp"

namespace dns_relay {
namespace {

using testing::TestLogger;
using zavo::rt::LogLevel;

struct Parsed {
  TestLogger log;
  DnsParser parser{log};
  explicit Parsed(const std::vector<uint8_t>& m) { parser.Parse(m.data(), m.size()); }
};

TEST(DnsParser, HeaderOnlyAndTooShort) {
  Parsed ok(testing::header(0xBEEF, 0x8180, 0, 0));
  EXPECT_EQ(ok.parser.id, 0xBEEF);
  EXPECT_EQ(ok.parser.flags, 0x8180);
  EXPECT_TRUE(ok.parser.questions.empty());
  EXPECT_TRUE(ok.parser.answers.empty());
  EXPECT_TRUE(ok.log.lines().empty());

  auto m = testing::header(0xBEEF, 0, 1, 0);
  m.resize(11);
  Parsed bad(m);
  EXPECT_EQ(bad.parser.id, 0);
  EXPECT_EQ(bad.log.count("Invalid DNS message length"), 1u);
  EXPECT_TRUE(bad.log.has("Invalid DNS message length", LogLevel::error));
  EXPECT_EQ(bad.log.lines()[0].func, "Parse");
  EXPECT_FALSE(bad.log.badFormat());
}

TEST(DnsParser, QuestionName) {
  Parsed p(testing::makeQuery(7, "a.bc.def"));
  ASSERT_EQ(p.parser.questions.size(), 1u);
  EXPECT_EQ(p.parser.questions[0].name, "a.bc.def");
  EXPECT_EQ(p.parser.questions[0].type, 1);
  EXPECT_EQ(p.parser.questions[0].dnsClass, 1);
  EXPECT_TRUE(p.parser.answers.empty());
  EXPECT_TRUE(p.log.lines().empty());
}

TEST(DnsParser, QuestionCutAfterName) {
  auto m = testing::makeQuery(7, "host.example");
  m[7] = 1;  // an answer announced, never read
  m.resize(m.size() - 2);
  Parsed p(m);
  EXPECT_TRUE(p.parser.questions.empty());
  EXPECT_EQ(p.log.count("Invalid DNS question length"), 1u);
  EXPECT_EQ(p.log.lines().size(), 1u);
}

TEST(DnsParser, AnswerOwnerPointerToQuestion) {
  const auto q = testing::makeQuery(9, "host.example");
  const auto m = testing::makeAnswer(q, {testing::aRecord(192, 168, 1, 10)});
  TestLogger log;
  DnsParser parser(log);
  int32_t off = static_cast<int32_t>(q.size());
  EXPECT_EQ(parser.ReadName(m, off), "host.example");
  EXPECT_EQ(off, static_cast<int32_t>(q.size()) + 2);
  parser.Parse(m);
  ASSERT_EQ(parser.answers.size(), 1u);
  EXPECT_EQ(parser.answers[0].name, "host.example");
  EXPECT_EQ(parser.answers[0].ipv4, "192.168.1.10");
  EXPECT_EQ(parser.answers[0].ipv6, "");
  EXPECT_EQ(parser.answers[0].ttl, 60u);
}

// A chain of `jumps` pointers ending in the name "x" at offset 12.
std::vector<uint8_t> pointerChain(int jumps, int32_t& start) {
  auto m = testing::header(1, 0, 0, 0);
  m.insert(m.end(), {1, 'x', 0});
  uint16_t target = 12;
  for (int i = 0; i < jumps; ++i) {
    const auto here = static_cast<uint16_t>(m.size());
    m.push_back(static_cast<uint8_t>(0xC0 | target >> 8));
    m.push_back(static_cast<uint8_t>(target));
    target = here;
  }
  start = target;
  return m;
}

TEST(DnsParser, CompressionPointerLimits) {
  struct Case {
    int jumps;
    std::string name;
    const char* report;
  };
  for (const Case& c : {Case{5, "x", nullptr}, Case{6, "", "Invalid DNS compression pointer or too many jumps"}}) {
    int32_t start = 0;
    const auto m = pointerChain(c.jumps, start);
    TestLogger log;
    DnsParser parser(log);
    int32_t off = start;
    EXPECT_EQ(parser.ReadName(m, off), c.name) << c.jumps;
    if (c.report) {
      EXPECT_EQ(log.count(c.report), 1u);
    } else {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_EQ(off, start + 2);
    }
  }
}

TEST(DnsParser, SelfLoopAndLastBytePointerAndLabel0x40) {
  {
    auto m = testing::header(1, 0, 0, 0);
    m.insert(m.end(), {0xC0, 12});
    TestLogger log;
    DnsParser parser(log);
    int32_t off = 12;
    EXPECT_EQ(parser.ReadName(m, off), "");
    EXPECT_EQ(log.count("Invalid DNS compression pointer or too many jumps"), 1u);
    EXPECT_EQ(off, 14);
  }
  {
    auto m = testing::header(1, 0, 0, 0);
    m.push_back(0xC0);
    TestLogger log;
    DnsParser parser(log);
    int32_t off = 12;
    EXPECT_EQ(parser.ReadName(m, off), "");
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "Invalid DNS compression pointer");
  }
  {
    // 0x40 0x0C is a pointer to 12 (the label "x"), not a 64-byte label.
    auto m = testing::header(1, 0, 0, 0);
    m.insert(m.end(), {1, 'x', 0, 0x40, 12});
    TestLogger log;
    DnsParser parser(log);
    int32_t off = 15;
    EXPECT_EQ(parser.ReadName(m, off), "x");
    EXPECT_EQ(off, 17);
  }
  {
    // Labels up to the end without the root: returned as read, offset kept.
    auto m = testing::header(1, 0, 0, 0);
    m.insert(m.end(), {2, 'a', 'b', 1, 'c'});
    TestLogger log;
    DnsParser parser(log);
    int32_t off = 12;
    EXPECT_EQ(parser.ReadName(m, off), "ab.c");
    EXPECT_EQ(off, 12);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(DnsParser, AnswerRecordsOfEveryKind) {
  const auto q = testing::makeQuery(3, "h.example");
  std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  testing::Record cname{5, {1, 'c', 0xC0, 12}, 30, {}};
  testing::Record a16{1, v6, 10, {}};
  const auto m = testing::makeAnswer(
      q, {cname, testing::aaaaRecord(v6, 120), a16, testing::aRecord(10, 1, 2, 3, 60, "other.example")});
  TestLogger log;
  DnsParser parser(log);
  parser.Parse(m);
  ASSERT_EQ(parser.answers.size(), 2u);
  EXPECT_EQ(parser.answers[0].ipv6, "2001:db8:0:0:0:0:0:1");
  EXPECT_EQ(parser.answers[0].ipv4, "");
  EXPECT_EQ(parser.answers[0].ttl, 120u);
  EXPECT_EQ(parser.answers[1].name, "other.example");
  EXPECT_EQ(parser.answers[1].ipv4, "10.1.2.3");
  EXPECT_TRUE(log.lines().empty());
}

TEST(DnsParser, AnswerCountAboveRecordsPresent) {
  const auto q = testing::makeQuery(3, "h.example");
  auto m = testing::makeAnswer(q, {testing::aRecord(10, 0, 0, 1)});
  m[7] = 4;  // three more announced than present
  TestLogger log;
  DnsParser parser(log);
  parser.Parse(m);
  ASSERT_EQ(parser.answers.size(), 1u);
  EXPECT_EQ(log.count("Invalid DNS answer length"), 3u);

  // RDATA past the end: name, type, class, TTL kept, no address.
  auto cut = testing::makeAnswer(q, {testing::aRecord(10, 0, 0, 1)});
  cut.resize(cut.size() - 1);
  TestLogger log2;
  DnsParser p2(log2);
  p2.Parse(cut);
  EXPECT_TRUE(p2.answers.empty());
  EXPECT_EQ(log2.count("Invalid DNS answer rdata length"), 1u);
}

TEST(DnsParser, AddressTexts) {
  const uint8_t v4[] = {0xC0, 0xA8, 0x01, 0x0A};
  EXPECT_EQ(DnsParser::ParseIpv4Address(v4), "192.168.1.10");
  EXPECT_EQ(DnsParser::ParseIpv4Address(std::span<const uint8_t>(v4, 3)), "");
  const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0, 0, 0, 0, 0x12, 0x34};
  EXPECT_EQ(DnsParser::ParseIpv6Address(v6), "fe80:0:0:0:abc:0:0:1234");
}

TEST(AnswerMatchesQuery, IdAndQuestion) {
  const auto q = testing::makeQuery(0x1234, "Host.Example");
  auto same = testing::makeAnswer(testing::makeQuery(0x1234, "hOST.example"), {});
  EXPECT_TRUE(answerMatchesQuery(q, same));
  EXPECT_FALSE(answerMatchesQuery(q, testing::makeAnswer(testing::makeQuery(0x1235, "host.example"), {})));
  EXPECT_FALSE(answerMatchesQuery(q, testing::makeAnswer(testing::makeQuery(0x1234, "other.example"), {})));
  EXPECT_FALSE(answerMatchesQuery(q, testing::makeAnswer(testing::makeQuery(0x1234, "host.example", 28), {})));
  EXPECT_FALSE(answerMatchesQuery(q, {}));
  auto headerOnly = testing::header(0x1234, 0x8180, 0, 0);
  EXPECT_FALSE(answerMatchesQuery(q, headerOnly));
}

}  // namespace
}  // namespace dns_relay
