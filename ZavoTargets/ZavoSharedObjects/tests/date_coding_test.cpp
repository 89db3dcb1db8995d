#include <gtest/gtest.h>

#include "ZavoSharedObjects/Date.hpp"
#include "ZavoSharedObjects/JSONCoding.hpp"

using namespace zavo;

TEST(DateCoding, SentinelsAndRoundTrips) {
  EXPECT_EQ(iso8601String(Date::distantPast()), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(iso8601String(Date::distantFuture()), "4001-01-01T00:00:00.000Z");
  EXPECT_EQ(iso8601String(Date{0}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso8601String(Date{-0.5}), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(iso8601String(Date{1797503745.123}), "2026-12-17T10:35:45.123Z");
  for (Date d : {Date::distantPast(), Date::distantFuture(), Date{0}, Date{1797503745.123}, Date{951782400}}) {
    auto back = dateFromISO8601(iso8601String(d));
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->timeIntervalSince1970, d.timeIntervalSince1970, 1e-3);
  }
}

TEST(DateCoding, ParsingTable) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"2000-02-29T00:00:00Z", 951782400},
      {"2000-02-29T02:00:00+02:00", 951782400},
      {"1970-01-01T00:00:01.5Z", 1.5},
      {"2001-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17T10:35:45", std::nullopt},  // no zone
      {"2026-12-17T10:35:45Zjunk", std::nullopt},
      {"2026-12-17T10:35:45.Z", std::nullopt},
      {"", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = dateFromISO8601(c.text);
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
    if (d) {
      EXPECT_DOUBLE_EQ(d->timeIntervalSince1970, *c.seconds) << c.text;
    }
  }
}

TEST(JSONCoding, Base64) {
  using json_coding::base64Decode;
  using json_coding::base64Encode;
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::vector<uint8_t> bytes(s.begin(), s.end());
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << s;
  }
  EXPECT_EQ(base64Encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zg==Zg=="}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(JSONCoding, IntegersMustFit) {
  using json_coding::decodeInteger;
  using nlohmann::json;
  EXPECT_EQ(decodeInteger<uint16_t>(json(53), "p"), 53);
  EXPECT_EQ(decodeInteger<uint16_t>(json(53.0), "p"), 53);
  for (const json& bad : {json(70000), json(-1), json(5.5), json(65536.0)}) {
    try {
      decodeInteger<uint16_t>(bad, "p");
      ADD_FAILURE() << bad;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    }
  }
  EXPECT_THROW(decodeInteger<uint16_t>(json("53"), "p"), DecodingError);
}
