#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "ZavoSharedUtils/StringUtils.hpp"

namespace zavo {

enum class Switch { on, off };
inline std::string_view rawValue(Switch s) { return s == Switch::on ? "on" : "off"; }

namespace {

struct Point {
  int x = 0;
  nlohmann::json encode() const {
    if (x < 0) throw std::runtime_error("negative");
    return {{"x", x}};
  }
  static Point decode(const nlohmann::json& j) { return Point{j.at("x").get<int>()}; }
};

TEST(QueryString, EncodesValuesWithTheFixedSet) {
  EXPECT_EQ(stringFromHttpParameters({{"q", "x y&z"}}), "q=x%20y%26z");
  EXPECT_EQ(stringFromHttpParameters(nlohmann::json::object()), "");
  EXPECT_EQ(stringByAddingPercentEncodingForURLQueryValue("aZ09@-._~"), "aZ09@-._~");
  EXPECT_EQ(stringByAddingPercentEncodingForURLQueryValue("+/ "), "%2B%2F%20");
  EXPECT_EQ(stringByAddingPercentEncodingForURLQueryValue("é"), "%C3%A9");
  EXPECT_EQ(stringByAddingPercentEncodingForURLQueryValue("\xff"), std::nullopt);
}

TEST(QueryString, NonTextValuesAreWrittenAsTheirText) {
  // Dropping them would send a request without the parameter and a stray "&".
  nlohmann::json p = {{"a", "1"}, {"n", 5}, {"b", true}, {"z", nullptr}};
  EXPECT_EQ(stringFromHttpParameters(p), "a=1&b=true&n=5&z=");
  // A member that cannot be encoded is left out, never an empty "&&" place.
  nlohmann::json bad = nlohmann::json::object();
  bad["a"] = "1";
  bad["k"] = std::string("\xff");
  bad["m"] = "2";
  EXPECT_EQ(stringFromHttpParameters(bad), "a=1&m=2");
}

TEST(TextHelpers, SuffixWhitespaceDigits) {
  EXPECT_EQ(dropSuffix("report.log", ".log"), "report");
  EXPECT_EQ(dropSuffix("report.log", ".txt"), "report.log");
  EXPECT_EQ(dropSuffix("report.log", ""), "report.log");
  EXPECT_EQ(removeSuccessiveWhitespaces("one \t  two\n\nthree"), "one two three");
  EXPECT_EQ(removeWhitespacesAndNewLines(" a b\u00a0c\r\n d \u2028"), "abcd");
  EXPECT_EQ(removeNewLines("a\nb\rc\fd\ve\u0085f\u2028g\u2029h i"), "abcdefgh i");
  EXPECT_TRUE(isInteger("0123"));
  EXPECT_FALSE(isInteger(""));
  EXPECT_FALSE(isInteger("-1"));
  EXPECT_FALSE(isInteger("12a"));
  EXPECT_EQ(stringFromIPAddress(htonl(0xC0A80001)), "192.168.0.1");
}

TEST(JsonShortcuts, FailuresAnswerNothingOrEmptyText) {
  EXPECT_EQ(toJSONString(Point{3}), "{\"x\":3}");
  EXPECT_EQ(toJSONString(Point{-1}), "");
  EXPECT_EQ(encoded(Point{-1}), std::nullopt);
  EXPECT_EQ(decoded<Point>(std::optional<std::vector<uint8_t>>()), std::nullopt);
  EXPECT_EQ(decoded<Point>("{\"x\":7}")->x, 7);
  EXPECT_EQ(decoded<Point>("{\"y\":7}"), std::nullopt);
  EXPECT_EQ(decoded<Point>("not json"), std::nullopt);
  EXPECT_EQ(decoded<std::vector<int>>("[1,2]"), (std::vector<int>{1, 2}));
}

TEST(Dates, ElapsedAndDisplay) {
  Date tenAgo{Date::now().timeIntervalSince1970 - 10};
  EXPECT_NEAR(elapsedTimeSinceNow(tenAgo), 10.0, 1.0);
  EXPECT_FALSE(localizedString(Date{1772384645.0}).empty());
  EXPECT_EQ(TimeUnit::day, 24 * TimeUnit::hour);
}

TEST(StringComparable, AbsentTextNeverMatches) {
  EXPECT_TRUE(Switch::on == std::optional<std::string>("on"));
  EXPECT_TRUE(std::optional<std::string>("on") == Switch::on);
  EXPECT_FALSE(Switch::on == std::optional<std::string>());
  EXPECT_FALSE(std::optional<std::string>("off") == Switch::on);
  EXPECT_EQ(StringError("boom").errorDescription(), "boom");
  EXPECT_EQ(error("x"), StringError("x"));
}

}  // namespace
}  // namespace zavo
