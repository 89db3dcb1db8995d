// The wire form of the tunnel extension's link: property-list values carried
// as xpc values, the two-value replies, and what is refused.
#include <SharedFiles/TunnelExtensionIPC.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zavo {
namespace {

TEST(TunnelExtensionWire, PropertyListValuesSurviveTheTrip) {
  plist::Date date;
  date.time = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(1'700'000'000'123'456));
  const std::vector<plist::Value> values = {
      plist::Value("text"),
      plist::Value(std::int64_t{-5}),
      plist::Value(std::numeric_limits<std::uint64_t>::max()),
      plist::Value(2.5),
      plist::Value(true),
      plist::Value(date),
      plist::Value(plist::Data{0, 1, 255}),
      plist::Value(plist::Data{}),
      plist::Value(plist::Array{plist::Value(1), plist::Value("a"), plist::Value(plist::Array{})}),
      plist::Value(plist::Dictionary{{"routes", plist::Value(plist::Array{plist::Value(plist::Dictionary{
                                                    {"ip", plist::Value("198.18.0.0")}, {"mask", plist::Value("255.254.0.0")}})})}}),
      // Dictionaries that look like the date tag keep their meaning.
      plist::Value(plist::Dictionary{{"$date", plist::Value("not a date")}}),
      plist::Value(plist::Dictionary{{"$$x", plist::Value(1)}}),
      plist::Value(plist::Dictionary{{"$date", plist::Value(1)}, {"other", plist::Value(2)}}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.toJSON());
    auto back = fromWire(toWire(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
  EXPECT_FALSE(fromWire(toWire(std::nullopt)));
  EXPECT_TRUE(toWire(std::nullopt).isNull());
}

TEST(TunnelExtensionWire, ValuesThatAreNoPropertyListAreRefused) {
  const std::vector<std::pair<const char*, xpc::Value>> refused = {
      {"descriptor", xpc::Value::dupFd(0)},
      {"null in an array", xpc::Value(xpc::Array{xpc::Value(1), xpc::Value()})},
      {"null in a dictionary", xpc::Value(xpc::Dictionary{{"k", xpc::Value()}})},
      {"unknown tag", xpc::Value(xpc::Dictionary{{"$when", xpc::Value(1)}})},
      {"date tag without a count", xpc::Value(xpc::Dictionary{{"$date", xpc::Value("soon")}})},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(fromWire(value), IPCWireError);
  }
}

TEST(TunnelExtensionWire, TwoValueReplies) {
  auto [value, status] = fromWirePair(wirePair(plist::Value(plist::Data{1}), 0));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, plist::Value(plist::Data{1}));
  EXPECT_EQ(status, 0);
  auto [none, six] = fromWirePair(wirePair(std::nullopt, 6));
  EXPECT_FALSE(none);
  EXPECT_EQ(six, 6);
  const std::vector<std::pair<const char*, xpc::Value>> refused = {
      {"not an array", xpc::Value("x")},
      {"one value", xpc::Value(xpc::Array{xpc::Value()})},
      {"three values", xpc::Value(xpc::Array{xpc::Value(), xpc::Value(1), xpc::Value(2)})},
      {"status not a number", xpc::Value(xpc::Array{xpc::Value(), xpc::Value("6")})},
      {"status beyond 32 bits", xpc::Value(xpc::Array{xpc::Value(), xpc::Value(1LL << 40)})},
  };
  for (const auto& [name, v] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(fromWirePair(v), IPCWireError);
  }
}

TEST(TunnelExtensionWire, SelectorsAndArguments) {
  EXPECT_EQ(providerFetchSelectors().size(), 7u);
  int controlPlane = 0;
  for (auto s : providerFetchSelectors()) controlPlane += isControlPlaneFetch(s);
  EXPECT_EQ(controlPlane, 5);
  EXPECT_FALSE(isControlPlaneFetch(ProviderSelector::providerFetchStatistics));
  EXPECT_FALSE(isControlPlaneFetch(ProviderSelector::providerFetchConnectionStatus));
  auto args = wireArguments({xpc::Value("key"), xpc::Value()});
  EXPECT_EQ(*wireArgument(args, 0).asString(), "key");
  EXPECT_TRUE(wireArgument(args, 1).isNull());
  EXPECT_TRUE(wireArgument(args, 7).isNull());
  EXPECT_TRUE(wireArgument(xpc::Value("not an array"), 0).isNull());
}

}  // namespace
}  // namespace zavo
