#include <ZavoSharedUtils/AppProvidedTunnelOptions.hpp>
#include <ZavoSharedUtils/PublishedUserDefault.hpp>
#include <ZavoSharedUtils/StringConstants.hpp>
#include <gtest/gtest.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <zavo/testing/log_capture.hpp>

namespace zavo {
namespace {

namespace opts = AppProvidedTunnelOptions;
using json = nlohmann::json;
using opts::OptionalOptionDictionary;
using opts::OptionDictionary;

class TunnelOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ensureDirectory(paths::groupContainerDir());
    suite_ = std::make_unique<defaults::Suite>(std::string(paths::kAppGroupIdentifier));
    userdefaults::markRootWrittenKeys(*suite_);
  }
  json payload() {
    auto bytes = opts::activeUserOptionsPayload(suite_.get());
    EXPECT_TRUE(bytes);
    return json::parse(std::string(bytes->begin(), bytes->end()));
  }
  paths::ScopedTestRoot root_;
  zavo::testing::LogCapture logs_;
  std::unique_ptr<defaults::Suite> suite_;
};

TEST_F(TunnelOptions, FreshMachinePayload) {
  json expected = {{"serverAddress", nullptr},
                   {"accountId", nullptr},
                   {"siteId", nullptr},
                   {"lastAuthenticatedAccountId", nullptr},
                   {"lastAuthenticatedSiteId", nullptr},
                   {"officeModeEnabledByUser", true},
                   {"global_CaptivePortalDetection", 1},
                   {"activeUserAuthenticated", false}};
  EXPECT_EQ(payload(), expected);
  // No suite at all gives the same defaults.
  auto bytes = opts::activeUserOptionsPayload(nullptr);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(json::parse(std::string(bytes->begin(), bytes->end())), expected);
}

TEST_F(TunnelOptions, PayloadFromSettings) {
  suite_->set("serverAddress", plist::Value(""));  // empty counts as unset
  suite_->set("accountId", plist::Value("1001"));
  suite_->set("lastAuthenticatedSiteId", plist::Value("7"));
  suite_->set("officeModeEnabledByUser", plist::Value(false));
  suite_->set("global_CaptivePortalDetection", plist::Value(0));
  suite_->set("activeUserAuthenticated", plist::Value("yes"));  // mistyped: default
  suite_->set("unrelated", plist::Value("x"));
  json p = payload();
  EXPECT_TRUE(p["serverAddress"].is_null());
  EXPECT_EQ(p["accountId"], "1001");
  EXPECT_EQ(p["lastAuthenticatedSiteId"], "7");
  EXPECT_EQ(p["officeModeEnabledByUser"], false);
  EXPECT_EQ(p["global_CaptivePortalDetection"], 0);
  EXPECT_EQ(p["activeUserAuthenticated"], false);
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(opts::currentValue("accountId", suite_.get()), "1001");
  EXPECT_EQ(opts::currentValue("serverAddress", suite_.get()), std::nullopt);
  EXPECT_EQ(opts::currentValue("accountId", nullptr), std::nullopt);
}

TEST_F(TunnelOptions, ExtractFromTunnelOptions) {
  auto none = opts::activeUserOptions({});
  ASSERT_EQ(none.size(), 8u);
  for (const auto& [k, v] : none) EXPECT_TRUE(v.is_null()) << k;
  auto some = opts::activeUserOptions({{"siteId", "5"}, {"startTunnelFromUI", true}, {"connectionPort", "443"}});
  EXPECT_EQ(some.size(), 8u);
  EXPECT_EQ(some["siteId"], "5");
  EXPECT_FALSE(some.count("startTunnelFromUI"));
}

TEST_F(TunnelOptions, SaveAndReadBack) {
  EXPECT_EQ(opts::savedActiveUserOptions(suite_.get()), std::nullopt);
  opts::saveActiveUserOptions({{"other", "x"}}, suite_.get());  // none of the keys: nothing written
  EXPECT_FALSE(suite_->object("other"));

  OptionDictionary in = opts::activeUserOptions(
      {{"serverAddress", "198.18.0.9"}, {"officeModeEnabledByUser", false}, {"global_CaptivePortalDetection", 2}});
  opts::saveActiveUserOptions(in, suite_.get());
  EXPECT_EQ(suite_->string("serverAddress"), "198.18.0.9");
  EXPECT_EQ(suite_->boolean("officeModeEnabledByUser"), false);
  EXPECT_EQ(suite_->integer("global_CaptivePortalDetection"), 2);
  auto saved = opts::savedActiveUserOptions(suite_.get());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (OptionDictionary{{"serverAddress", "198.18.0.9"},
                                      {"officeModeEnabledByUser", false},
                                      {"global_CaptivePortalDetection", 2}}));
  // The options the client sends round-trip through the message payload.
  std::string message = std::string(StringConstants::updateTunnelOptionsPrefix) + payload().dump();
  ASSERT_EQ(message.rfind("updateTunnelOptions___:", 0), 0u);
  auto parsed = opts::optionsFromPayload(message.substr(StringConstants::updateTunnelOptionsPrefix.size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["serverAddress"], "198.18.0.9");
  EXPECT_EQ(opts::optionsFromPayload("[1,2]"), std::nullopt);
  EXPECT_EQ(opts::optionsFromPayload("{bad"), std::nullopt);

  // Eight null markers remove all eight keys; the read then answers none.
  opts::saveActiveUserOptions(opts::activeUserOptions({}), suite_.get());
  EXPECT_FALSE(suite_->object("serverAddress"));
  EXPECT_EQ(opts::savedActiveUserOptions(suite_.get()), std::nullopt);
}

TEST_F(TunnelOptions, NoSuiteLogsAndDoesNothing) {
  EXPECT_EQ(opts::savedActiveUserOptions(nullptr), std::nullopt);
  opts::saveActiveUserOptions({{"siteId", "1"}}, nullptr);
  auto warnings = logs_.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "savedActiveUserOptions: no shared user defaults");
  EXPECT_EQ(warnings[1].message, "saveActiveUserOptions: no shared user defaults");
}

TEST(TunnelOptionsRules, MergeTable) {
  OptionDictionary target{{"siteId", "old"}, {"accountId", "1"}, {"connectionPort", "443"}};
  auto merged = opts::mergeActiveUserKeys({{"siteId", nullptr}, {"serverAddress", "pop"}, {"foreign", "x"}}, target);
  EXPECT_EQ(merged, (OptionDictionary{{"accountId", "1"}, {"connectionPort", "443"}, {"serverAddress", "pop"}}));
  EXPECT_EQ(opts::mergeActiveUserKeys({}, target), target);
}

TEST(TunnelOptionsRules, ApplyTable) {
  OptionalOptionDictionary cache{{"siteId", json("9")}, {"accountId", json("1")}, {"other", json(3)}};
  opts::applyActiveUserOptions({{"siteId", nullptr}, {"serverAddress", "pop"}, {"foreign", "x"}}, cache);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_TRUE(cache.count("siteId"));
  EXPECT_FALSE(cache["siteId"].has_value());  // empty entry: clear it
  EXPECT_EQ(cache["serverAddress"], json("pop"));
  EXPECT_EQ(cache["accountId"], json("1"));  // absent from the input: untouched
  EXPECT_FALSE(cache.count("foreign"));
}

TEST(TunnelOptionsRules, PreserveTable) {
  OptionalOptionDictionary cache{{"siteId", json("9")}, {"other", json(3)}};
  opts::preserveActiveUserOptions({{"accountId", "1"}, {"foreign", "x"}}, cache);
  EXPECT_EQ(cache.size(), 9u);  // the eight keys and "other"
  EXPECT_EQ(cache["accountId"], json("1"));
  EXPECT_FALSE(cache["siteId"].has_value());
  EXPECT_EQ(cache["other"], json(3));
  EXPECT_FALSE(cache.count("foreign"));
}

TEST(StringConstants, Texts) {
  EXPECT_EQ(StringConstants::startTunnelFromUI, "startTunnelFromUI");
  EXPECT_EQ(StringConstants::updateTunnelOptionsPrefix, "updateTunnelOptions___:");
  EXPECT_EQ(StringConstants::onAuthTunnelConnectMessagePrefix, "onAuthTunnelConnect___:");
  EXPECT_EQ(StringConstants::onSilentReauthMessagePrefix, "onSilentReauth___:");
  EXPECT_EQ(StringConstants::silentReauthFailedMessage, "silentReauthFailed");
}

}  // namespace
}  // namespace zavo
