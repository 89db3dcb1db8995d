#include "zavo/plist/plist.hpp"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>

using namespace zavo::plist;

namespace {

Date date(std::string_view iso) {
  auto d = Date::fromISO8601(iso);
  EXPECT_TRUE(d) << iso;
  return d.value_or(Date{});
}

Value sample() {
  Dictionary inner{{"n", Value(-5)}, {"when", Value(date("1969-07-20T20:17:40.000001Z"))}};
  return Value(Dictionary{
      {"string", Value("héllo \"quoted\"")},
      {"int", Value(42)},
      {"real", Value(1.0)},
      {"bool", Value(false)},
      {"data", Value(Data{0, 1, 2, 0xff})},
      {"emptyData", Value(Data{})},
      {"array", Value(Array{Value(1), Value("two"), Value(Array{}), Value(Dictionary{})})},
      {"dict", Value(inner)},
  });
}

}  // namespace

TEST(PlistValue, EveryKindSurvivesJsonRoundTrip) {
  const Value cases[] = {
      sample(),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(std::uint64_t{1} << 63),
      Value(0.1),
      Value(-0.0),
      Value(1e300),
      Value(std::nan("")),
      Value(HUGE_VAL),
      Value(-HUGE_VAL),
      Value(true),
      Value(""),
      Value(date("2026-12-17T10:40:07.123456Z")),
      Value(date("0001-01-01T00:00:00Z")),
      // A dictionary whose only key looks like a tag must come back as a dictionary.
      Value(Dictionary{{"$date", Value("2026-12-17T10:40:07Z")}}),
      Value(Dictionary{{"$$x", Value(Dictionary{{"$data", Value("AA==")}})}}),
      Value(Dictionary{{"$data", Value(Data{1})}, {"b", Value(Dictionary{{"$date", Value(1)}})}}),
      Value(Dictionary{{"$x", Value(1)}}),
      Value(Dictionary{{"$date", Value(1)}, {"other", Value(2)}}),
  };
  for (const Value& v : cases) {
    SCOPED_TRACE(v.toJSON());
    Value back = Value::fromJSON(v.toJSON());
    EXPECT_EQ(back.kind(), v.kind());
    EXPECT_EQ(back, v);
    EXPECT_EQ(Value::fromJSON(v.toJSON(true)), v);
  }
}

TEST(PlistValue, KindsStayDistinctInJson) {
  EXPECT_EQ(Value(1.0).toJSON(), "1.0");
  EXPECT_EQ(Value::fromJSON("1").kind(), Kind::integer);
  EXPECT_EQ(Value::fromJSON("1.0").kind(), Kind::real);
  EXPECT_EQ(Value::fromJSON("1e2").kind(), Kind::real);
  EXPECT_EQ(Value::fromJSON("true").kind(), Kind::boolean);
  EXPECT_EQ(Value(Data{0xde, 0xad}).toJSON(), R"({"$data":"3q0="})");
  EXPECT_EQ(Value(date("2026-12-17T10:40:07.5+01:00")).toJSON(), R"({"$date":"2026-12-17T09:40:07.5Z"})");
  EXPECT_EQ(Value::fromJSON(R"({"$data":""})").kind(), Kind::data);
  EXPECT_EQ(Value(Dictionary{{"$date", Value(1)}}).toJSON(), R"({"$$date":1})");
  EXPECT_EQ(Value::fromJSON(R"({"$$$x":{"$$y":true}})"),
            Value(Dictionary{{"$$x", Value(Dictionary{{"$y", Value(true)}})}}));
  EXPECT_EQ(Value::fromJSON(R"({"$date":"2000-01-01T00:00:00Z"})").kind(), Kind::date);
}

TEST(PlistValue, EqualityIsByKindAndContent) {
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value(std::uint64_t{7}), Value(std::int32_t{7}));  // one integer kind
  EXPECT_NE(Value(Data{}), Value(Array{}));
  EXPECT_NE(Value(Dictionary{}), Value(Array{}));
  EXPECT_EQ(sample(), sample());
  Value other = sample();
  (*other.asDictionary())["dict"].asDictionary()->at("n") = Value(-6);
  EXPECT_NE(other, sample());
}

TEST(PlistValue, CopyIsDeep) {
  Value a = sample();
  Value b = a.copy();
  b.asDictionary()->at("array").asArray()->push_back(Value(3));
  (*b.asDictionary())["dict"].asDictionary()->erase("n");
  EXPECT_EQ(a, sample());
  EXPECT_NE(a, b);
}

TEST(PlistValue, TypedReadsRefuseOtherKinds) {
  EXPECT_EQ(Value(-1).asUInt64(), std::nullopt);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).asInt64(), std::nullopt);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).asUInt64(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(Value(5).asReal(), std::nullopt);
  EXPECT_EQ(Value(1.5).asInt64(), std::nullopt);
  EXPECT_EQ(Value(1).asBool(), std::nullopt);
  EXPECT_EQ(Value("x").asData(), nullptr);
  EXPECT_EQ(Value(Data{}).asString(), nullptr);
  EXPECT_EQ(Value("2026-01-01T00:00:00Z").asDate(), std::nullopt);
}

TEST(PlistValue, BadJsonGivesAClearError) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid JSON"},
      {"{", "invalid JSON"},
      {"[1,]", "invalid JSON"},
      {"{\"a\":1} x", "invalid JSON"},
      {"null", "null"},
      {"[1,null]", "null"},
      {R"({"a":1,"a":2})", "duplicate key"},
      {"123456789012345678901234", "integer out of range"},
      {"-9223372036854775809", "integer out of range"},
      {"1e999", "overflow"},
      {R"({"$date":"yesterday"})", "$date"},
      {R"({"$date":1})", "$date"},
      {R"({"$date":"2026-02-30T00:00:00Z"})", "$date"},
      {R"({"$data":"abc"})", "$data"},
      {R"({"$data":"ab=c"})", "$data"},
      {R"({"$real":"1.5"})", "$real"},
      {R"({"$unknown":1})", "unknown tag"},
      {"\"\xff\xfe\"", "invalid JSON"},
  };
  for (const auto& [text, reason] : cases) {
    std::string error;
    EXPECT_EQ(Value::tryFromJSON(text, &error), std::nullopt) << text;
    EXPECT_NE(error.find(reason), std::string::npos) << text << " -> " << error;
    EXPECT_THROW(Value::fromJSON(text), DecodeError) << text;
  }
}

TEST(PlistValue, NestingIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(Value::fromJSON(nested(Value::kMaxDepth)));
  std::string error;
  EXPECT_FALSE(Value::tryFromJSON(nested(100000), &error));
  EXPECT_NE(error.find("too deep"), std::string::npos) << error;

  Value deep = Value(Array{});
  for (int i = 0; i < Value::kMaxDepth + 1; ++i) deep = Value(Array{deep});
  EXPECT_THROW(deep.toJSON(), std::invalid_argument);
}

TEST(PlistValue, InvalidUtf8IsRefusedWhenEncoding) {
  EXPECT_THROW(Value(std::string("\xc3\x28")).toJSON(), std::invalid_argument);
}

TEST(PlistDate, Iso8601ParsingAndFormatting) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-17T10:40:07Z", "2026-12-17T10:40:07Z"},
      {"2026-12-17T10:40:07.120Z", "2026-12-17T10:40:07.12Z"},
      {"2026-12-17T10:40:07.1234567Z", "2026-12-17T10:40:07.123456Z"},
      {"2026-12-17T00:30:00+01:00", "2026-12-16T23:30:00Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
      {"1960-02-29T12:00:00.5Z", "1960-02-29T12:00:00.5Z"},
      {"2024-02-29 01:02:03z", "2024-02-29T01:02:03Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(date(in).toISO8601(), out) << in;
  for (const char* bad : {"2026-12-17", "2026-12-17T10:40:07", "2026-13-01T00:00:00Z",
                          "2026-12-17T24:00:00Z", "2026-12-17T10:40:07.Z", "2026-12-17T10:40:07Zjunk",
                          "0000-01-01T00:00:00Z", "2026-12-17T10:40:07+1:00"})
    EXPECT_EQ(Date::fromISO8601(bad), std::nullopt) << bad;
  EXPECT_EQ(Date::fromSecondsSince1970(1.5).toISO8601(), "1970-01-01T00:00:01.5Z");
  // Offsets that carry a date past the years RFC 3339 can write are refused,
  // and so are such dates when encoding, so that every encoding decodes.
  EXPECT_EQ(Date::fromISO8601("9999-12-31T23:30:00-01:00"), std::nullopt);
  EXPECT_EQ(Date::fromISO8601("0001-01-01T00:30:00+01:00"), std::nullopt);
  EXPECT_EQ(date("9999-12-31T23:59:59.999999Z").toISO8601(), "9999-12-31T23:59:59.999999Z");
  EXPECT_EQ(Date::fromSecondsSince1970(1e300).toISO8601(), "9999-12-31T23:59:59.999999Z");
  EXPECT_EQ(Date::fromSecondsSince1970(-1e300).toISO8601(), "0001-01-01T00:00:00Z");
  Date far{std::chrono::sys_days(std::chrono::year(10000) / 1 / 1)};
  EXPECT_THROW(Value(far).toJSON(), std::invalid_argument);
  EXPECT_DOUBLE_EQ(date("1970-01-01T00:00:02.25Z").secondsSince1970(), 2.25);
}

TEST(PlistBase64, KnownVectorsAndRejects) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, enc] : vectors) {
    Data d(plain, plain + std::strlen(plain));
    EXPECT_EQ(base64Encode(d), enc);
    EXPECT_EQ(base64Decode(enc), d);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm9v!A==", "=Zm9", "Zg==Zg=="})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}
