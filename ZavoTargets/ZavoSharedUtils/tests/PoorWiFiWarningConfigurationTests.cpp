// The poor Wi-Fi warning record: building from raw policy values and its
// stored form.
#include <ZavoSharedUtils/PoorWiFiWarningConfiguration.hpp>
#include <gtest/gtest.h>

#include <string>

namespace zavo {
namespace {

using Config = PoorWiFiWarningConfiguration;

TEST(PoorWiFiWarningConfigurationTest, PolicyNumberTexts) {
  struct Case {
    std::optional<std::string> text;
    double fallback;
    double expected;
  } cases[] = {
      {" -70 ", -75.0, -70.0},   {"\n\t-70\r\n", -75.0, -70.0}, {"-70dBm", -75.0, -75.0},
      {std::nullopt, -75.0, -75.0}, {"", 3.0, 3.0},              {"2.5", 3.0, 2.5},
      {"2,5", 3.0, 3.0},            {"  ", 3.0, 3.0},              {"1e1", 3.0, 10.0},
      {std::string("-70\0x", 5), -75.0, -75.0}, {"- 70", -75.0, -75.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto config = Config::fromRawValues(false, c.text, c.text, std::nullopt, std::nullopt, true, false);
    EXPECT_EQ(c.fallback == -75.0 ? config.wifiThresholdDbm : config.wifiHysteresis, c.expected);
  }
}

TEST(PoorWiFiWarningConfigurationTest, RawIntegersAndFlags) {
  auto absent = Config::fromRawValues(true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true);
  EXPECT_EQ(absent, Config(true, -75.0, 3.0, 8, 3, false, true));
  auto zero = Config::fromRawValues(false, std::nullopt, std::nullopt, 0, 0, true, false);
  EXPECT_EQ(zero.wifiSampleSeconds, 0);
  EXPECT_EQ(zero.wifiMinSamples, 0);
  EXPECT_EQ(Config::defaults, Config(false, -75.0, 3.0, 8, 3, true, false));
}

TEST(PoorWiFiWarningConfigurationTest, StoredFormRoundTripsAndNeedsEveryKey) {
  Config c(true, -68.5, 2.0, 10, 4, false, true);
  EXPECT_EQ(Config::fromPropertyListData(c.propertyListData()), c);

  auto json = [](const std::string& s) { return plist::Data(s.begin(), s.end()); };
  const std::string full =
      R"({"networkInfoUI":true,"wifiThresholdDbm":-70,"wifiHysteresis":2.5,"wifiSampleSeconds":8,)"
      R"("wifiMinSamples":3,"officeMode":true,"showBalloonSignal":false})";
  // A whole number is a number for the double members.
  EXPECT_EQ(Config::fromPropertyListData(json(full)).wifiThresholdDbm, -70.0);

  const std::pair<const char*, std::string> bad[] = {
      {"lacks showBalloonSignal",
       R"({"networkInfoUI":true,"wifiThresholdDbm":-70.0,"wifiHysteresis":2.5,"wifiSampleSeconds":8,)"
       R"("wifiMinSamples":3,"officeMode":true})"},
      {"integer member holds a real",
       R"({"networkInfoUI":true,"wifiThresholdDbm":-70.0,"wifiHysteresis":2.5,"wifiSampleSeconds":8.5,)"
       R"("wifiMinSamples":3,"officeMode":true,"showBalloonSignal":false})"},
      {"flag holds a number",
       R"({"networkInfoUI":1,"wifiThresholdDbm":-70.0,"wifiHysteresis":2.5,"wifiSampleSeconds":8,)"
       R"("wifiMinSamples":3,"officeMode":true,"showBalloonSignal":false})"},
      {"not a dictionary", R"([1,2])"},
      {"not JSON", "bplist00"},
      {"empty", ""},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Config::fromPropertyListData(json(text)), Config::CodingError);
  }
}

}  // namespace
}  // namespace zavo
