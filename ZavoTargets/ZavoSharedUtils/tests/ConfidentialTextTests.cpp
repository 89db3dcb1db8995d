#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ZavoSharedUtils/ConfidentialText.hpp"

namespace zavo {
namespace {

using nlohmann::json;

json maskedJson(const json& in) { return json::parse(confidentialized(in.dump())); }

TEST(Confidentialized, TokensKeepAtMostAFewCharacters) {
  auto out = maskedJson({{"token", "abcdefghijklmnop"}, {"user", "ann"}});
  EXPECT_EQ(out["token"], "abcd...");
  EXPECT_EQ(out["user"], "ann");
  // A short token keeps nothing, not almost all of itself.
  EXPECT_EQ(maskedJson({{"ep_token", "abc12"}})["ep_token"], "...");
  // A token that is a number is still hidden.
  EXPECT_EQ(maskedJson({{"token", 123456}})["token"], "...");
}

TEST(Confidentialized, SecretsAreMaskedAtEveryDepth) {
  json in = {{"a", {{"b", {{"password", "hunter2"}, {"Set-Cookie", "sid=1"}}}}},
             {"list", json::array({{{"pin", 1234}}, {{"code", "0xCODE"}}, {{"apiKey", "k"}}})},
             {"oauth", {{"access_token", "aaaaaaaaaaaaaaaaaaaa"}, {"refresh_token", "r"}, {"id_token", "i"}}},
             {"client_secret", {"s1", "s2"}},
             {"keep", {{"status", 3}, {"name", "n"}}}};
  auto out = maskedJson(in);
  EXPECT_EQ(out["a"]["b"]["password"], "...");
  EXPECT_EQ(out["a"]["b"]["Set-Cookie"], "...");
  EXPECT_EQ(out["list"][0]["pin"], "...");
  EXPECT_EQ(out["list"][1]["code"], "...");
  EXPECT_EQ(out["list"][2]["apiKey"], "...");
  EXPECT_EQ(out["oauth"]["access_token"], "aaaa...");
  EXPECT_EQ(out["oauth"]["refresh_token"], "...");
  EXPECT_EQ(out["client_secret"], json::array({"...", "..."}));
  EXPECT_EQ(out["keep"], in["keep"]);
}

TEST(Confidentialized, TextMembersHoldingJsonOrUrlsAreMaskedToo) {
  json inner = {{"token", "abcdefghijklmnopqrst"}};
  auto out = maskedJson({{"payload", inner.dump()}, {"link", "https://h.test/x?code=42&lang=en"}});
  EXPECT_EQ(json::parse(out["payload"].get<std::string>())["token"], "abcd...");
  EXPECT_EQ(out["link"], "https://h.test/x?code=...&lang=en");
}

TEST(Confidentialized, LocationMemberIsMaskedAsUrlOrRemoved) {
  auto out = maskedJson({{"location", "https://h.test/cb?state=abcdefghijklmno&lang=en"}, {"x", 1}});
  EXPECT_EQ(out["location"], "https://h.test/cb?state=abcdefghij...&lang=en");
  out = maskedJson({{"location", "https://h.test/cb"}, {"x", 1}});
  EXPECT_FALSE(out.contains("location"));
  EXPECT_EQ(out["x"], 1);
}

TEST(Confidentialized, TopLevelArraysAreWalked) {
  EXPECT_EQ(confidentialized("[1,2]"), "[1,2]");
  EXPECT_EQ(json::parse(confidentialized(R"([{"password":"p"}])"))[0]["password"], "...");
}

TEST(Confidentialized, ProviderMessages) {
  EXPECT_EQ(json::parse(confidentialized(R"(onAuthFailed___:{"token":"0123456789abcdefXYZ"})")),
            json({{"token", "0123..."}}));
  EXPECT_EQ(confidentialized("tunnelBecameAuth___:some plain payload"), "tunnelBecameAuth___:tunnelBeca...");
  EXPECT_EQ(confidentialized("setInAuthTunnel___:"), "setInAuthTunnel___:setInAuthT...");
}

TEST(Confidentialized, UrlQueryItems) {
  const std::string token = "%7B%22token%22%3A%22abcdefghijklmnopqrst%22%7D";
  EXPECT_EQ(confidentialized("https://u:pw@login.test:8443/a/b?token=plain&state=123456789012345&p=secret"
                             "&email=a%40b.test&lang=en#frag"),
            "https://login.test/a/b?token&state=1234567890...&p=...&email=...&lang=en");
  // A token item holding a JSON object keeps the object, masked.
  EXPECT_EQ(confidentialized("https://h.test/?token=" + token),
            "https://h.test/?token=%7B%22token%22:%22abcd...%22%7D");
  // OAuth answers and nested redirect addresses.
  EXPECT_EQ(confidentialized("https://h.test/cb?code=abc&access_token=zz&password=p&ok=1"),
            "https://h.test/cb?code=...&access_token=...&password=...&ok=1");
  EXPECT_EQ(confidentialized("https://h.test/?redirect=https%3A%2F%2Fi.test%2Fr%3Fcode%3D9"),
            "https://h.test/?redirect=https://i.test/r?code=...");
  EXPECT_EQ(confidentialized("https://h.test/?state"), "https://h.test/?state");
}

TEST(Confidentialized, OtherTextUnchanged) {
  for (std::string text : {"https://h.test/path", "A plain sentence.", "", "{not json", "42", "\"str\""})
    EXPECT_EQ(confidentialized(text), text) << text;
}

TEST(Confidentialized, DeepJsonIsWithheldNotWalked) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_EQ(confidentialized(deep), "...");
  std::string unbalanced(100000, '{');
  EXPECT_EQ(confidentialized(unbalanced), unbalanced);
}

TEST(ConfidentialNames, Classification) {
  for (auto n : {"token", "ep_token", "Authorization", "PIN", "passcode", "private_key", "sessionKey", "cookie",
                 "x-api-key", "client_secret", "Password"})
    EXPECT_TRUE(isConfidentialName(n)) << n;
  for (auto n : {"status", "name", "lang", "state", "email", "errorCode", "location"})
    EXPECT_FALSE(isConfidentialName(n)) << n;
}

}  // namespace
}  // namespace zavo
