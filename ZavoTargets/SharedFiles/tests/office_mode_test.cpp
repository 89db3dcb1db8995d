// Office-mode setting, agent statistics keys and the office-mode
// notification record.
#include <SharedFiles/OfficeModeNotificationPayload.hpp>
#include <SharedFiles/OfficeModeSettings.hpp>
#include <ZavoSharedUtils/UserDefaults.hpp>
#include <gtest/gtest.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <filesystem>

namespace zavo {
namespace {

class OfficeModeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::resetForTesting();
    std::filesystem::create_directories(paths::groupContainerDir());
  }
  void TearDown() override { UserDefaults::resetForTesting(); }
  paths::ScopedTestRoot root_;
};

TEST_F(OfficeModeSettingsTest, CurrentFollowsTheTwoSettings) {
  // Not configurable: detection is on whatever the user's choice holds.
  UserDefaults::officeModeEnabledByUser().setWrappedValue(false);
  EXPECT_EQ(OfficeModeSettings::current(), OfficeModeSettings::notUserConfigurable());
  EXPECT_TRUE(OfficeModeSettings::current().isEnabled());
  EXPECT_EQ(OfficeModeSettings::current().enabled(), std::nullopt);

  UserDefaults::officeModeUserConfigurable().setWrappedValue(true);
  EXPECT_EQ(OfficeModeSettings::current(), OfficeModeSettings::userConfigurable(false));
  EXPECT_FALSE(OfficeModeSettings::current().isEnabled());
}

TEST_F(OfficeModeSettingsTest, ConfigurableWithTheChoiceNeverWrittenIsEnabled) {
  UserDefaults::shared()->set("officeModeUserConfigurable", plist::Value(true));
  EXPECT_EQ(OfficeModeSettings::current(), OfficeModeSettings::userConfigurable(true));
  EXPECT_TRUE(OfficeModeSettings::current().isEnabled());
  EXPECT_NE(OfficeModeSettings::userConfigurable(true), OfficeModeSettings::notUserConfigurable());
}

TEST(OfficeModeVocabularyTest, KeyTextsAreExactAndCaseSensitive) {
  EXPECT_EQ(rawValue(UserAgentStatisticsKeys::lastConnectedDate), "lastConnectedDate");
  EXPECT_EQ(rawValue(UserAgentStatisticsKeys::activated), "activated");
  EXPECT_EQ(userAgentStatisticsKeys("activated"), UserAgentStatisticsKeys::activated);
  EXPECT_EQ(userAgentStatisticsKeys("Activated"), std::nullopt);
  EXPECT_EQ(rawValue(OfficeModeNotificationKeys::timestampMs), "timestampMs");
  EXPECT_EQ(officeModeNotificationKeys("body"), OfficeModeNotificationKeys::body);
  EXPECT_EQ(officeModeNotificationKeys("Title"), std::nullopt);
}

TEST(OfficeModeVocabularyTest, NotificationPayloadFromADictionary) {
  using P = OfficeModeNotificationPayload;
  auto dict = [](plist::Value title, plist::Value body, std::optional<plist::Value> ts) {
    plist::Dictionary d{{"title", std::move(title)}, {"body", std::move(body)}};
    if (ts) d.emplace("timestampMs", std::move(*ts));
    return d;
  };
  struct Case {
    const char* name;
    plist::Dictionary input;
    std::optional<P> expected;
  } cases[] = {
      {"integer timestamp", dict("In office", "Welcome", plist::Value(1765966000123)),
       P{"In office", "Welcome", 1765966000123}},
      {"fraction truncated", dict("t", "b", plist::Value(1765966000123.9)), P{"t", "b", 1765966000123}},
      {"negative fraction truncated toward zero", dict("t", "b", plist::Value(-1.5)), P{"t", "b", -1}},
      {"timestamp as text", dict("t", "b", plist::Value("1765966000123")), std::nullopt},
      {"timestamp missing", dict("t", "b", std::nullopt), std::nullopt},
      {"timestamp a boolean", dict("t", "b", plist::Value(true)), std::nullopt},
      {"timestamp beyond 64 bits", dict("t", "b", plist::Value(1e19)), std::nullopt},
      {"timestamp above INT64_MAX", dict("t", "b", plist::Value(UINT64_MAX)), std::nullopt},
      {"title not a text", dict(plist::Value(1), "b", plist::Value(1)), std::nullopt},
      {"body missing", plist::Dictionary{{"title", plist::Value("t")}, {"timestampMs", plist::Value(1)}},
       std::nullopt},
      {"keys are case-sensitive",
       plist::Dictionary{{"Title", plist::Value("t")}, {"body", plist::Value("b")}, {"timestampMs", plist::Value(1)}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(P::fromDictionary(c.input), c.expected);
  }
  P p{"t", "b", 42};
  EXPECT_EQ(P::fromDictionary(p.dictionary()), p);
}

}  // namespace
}  // namespace zavo
