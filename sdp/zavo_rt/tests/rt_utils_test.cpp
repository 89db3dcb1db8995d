#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zavo_rt/address.hpp"
#include "zavo_rt/rt_time.hpp"
#include "zavo_rt/text.hpp"

namespace rt = zavo::rt;

namespace {

bool allZero(const sockaddr_storage& s) {
  static const sockaddr_storage zero{};
  return std::memcmp(&s, &zero, sizeof s) == 0;
}

}  // namespace

TEST(RtTime, TimestampTexts) {
  const std::string f = "%Y-%m-%d %H:%M:%S";
  EXPECT_EQ(rt::formatTimestampMsUtc(1700000000123ull, f), "2023-11-14 22:13:20.123 UTC");
  EXPECT_EQ(rt::formatTimestampMsUtc(5, f), "1970-01-01 00:00:00.005 UTC");
  EXPECT_EQ(rt::formatTimestampUtc(1700000000, f), "2023-11-14 22:13:20");
  EXPECT_EQ(rt::formatTimestampUtc(-1, f), "1969-12-31 23:59:59");
  EXPECT_EQ(rt::formatTimestampUtc(0, ""), "");
  // A result longer than the first buffer.
  EXPECT_EQ(rt::formatTimestampUtc(0, std::string(300, 'x') + "%Y"), std::string(300, 'x') + "1970");
}

TEST(RtTime, ReadingUtcTexts) {
  const std::string f = "%Y-%m-%d %H:%M:%S";
  EXPECT_EQ(rt::getTimeFromStrUtc("1970-01-01 00:00:00", f), 0);
  EXPECT_EQ(rt::getTimeFromStrUtc("2023-11-14 22:13:20", f), 1700000000);
  EXPECT_EQ(rt::getTimeFromStrUtc("not a date", f), -1);
  EXPECT_EQ(rt::getTimeFromStrUtc("2023-13-01 00:00:00", f), -1);
  // Round trip with the writer.
  EXPECT_EQ(rt::getTimeFromStrUtc(rt::formatTimestampUtc(1234567890, f), f), 1234567890);
}

TEST(RtTime, Clocks) {
  // The first reading in the process is 0, whichever thread takes it.
  uint32_t first = 99;
  std::thread t([&] { first = rt::getMonotonicSeconds(); });
  t.join();
  EXPECT_EQ(first, 0u);
  EXPECT_LE(rt::getMonotonicSeconds(), 1u);

  const uint64_t ms = rt::getMillisecondsSinceEpoch64();
  const uint64_t s64 = rt::getSecondsSinceEpoch64();
  const uint32_t s32 = rt::getSecondsSinceEpoch();
  EXPECT_GE(s64, ms / 1000);
  EXPECT_LE(s64 - ms / 1000, 1u);
  EXPECT_EQ(s32, static_cast<uint32_t>(s64));
  EXPECT_GT(s64, 1700000000u);
}

TEST(RtText, Split) {
  const struct {
    std::string text;
    const char* delims;
    std::vector<std::string> want;
  } cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {"a b\tc", " \t", {"a", "b", "c"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"abc", ",", {"abc"}},
      {"abc", "", {"abc"}},
      {"abc", nullptr, {"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::split(c.text, c.delims), c.want) << c.text;
  EXPECT_EQ(rt::splitKeepEmpty(",a,,b,", ','), (std::vector<std::string>{"", "a", "", "b", ""}));
}

TEST(RtText, Base64AlphabetAndRoundTrip) {
  EXPECT_EQ(rt::base64_chars.size(), 64u);
  EXPECT_EQ(rt::base64_chars.substr(60), "89+/");
  const std::string bytes("\xfb\xff\x00\x01zz", 6);
  const auto enc = rt::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(enc, "+/8AAXp6");
  EXPECT_EQ(rt::base64_decode(enc), bytes);
}

TEST(RtAddress, SockaddrFromIpString) {
  {
    const auto s = rt::sockaddrFromIpString("198.18.0.1");
    ASSERT_EQ(s.ss_family, AF_INET);
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    EXPECT_EQ(a.sin_addr.s_addr, inet_addr("198.18.0.1"));
    EXPECT_EQ(a.sin_port, 0);
  }
  for (const char* text : {"2001:db8::1", "::ffff:198.18.0.1"}) {
    const auto s = rt::sockaddrFromIpString(text);
    ASSERT_EQ(s.ss_family, AF_INET6) << text;
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    in6_addr want{};
    ASSERT_EQ(inet_pton(AF_INET6, text, &want), 1);
    EXPECT_EQ(std::memcmp(&a.sin6_addr, &want, sizeof want), 0) << text;
    EXPECT_EQ(a.sin6_port, 0);
    EXPECT_EQ(a.sin6_scope_id, 0u);
  }
  for (const char* text : {"fe80::1%eth0", "localhost", "example.test", "198.18.0", "", static_cast<const char*>(nullptr)})
    EXPECT_TRUE(allZero(rt::sockaddrFromIpString(text))) << (text ? text : "(null)");
}
