#include <gtest/gtest.h>

#include "SharedFiles/DNSProxyConfiguration.hpp"

using namespace zavo;

namespace {
std::string doc(const std::string& extra) {
  return R"({"dnsServerIPs":["10.0.0.2","fd00::53"],"dnsServerPort":53,"domainSuffixes":["Corp.Example"],)"
         R"("tunnelBindAddress":"100.64.0.2")" +
         (extra.empty() ? "" : "," + extra) + "}";
}
}  // namespace

TEST(DNSProxyConfiguration, DefaultsAndLowerCasing) {
  auto c = DNSProxyConfiguration::fromJSONData(doc(""));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->isSplitInclude);
  EXPECT_EQ(c->bindingStrategy, DNSRelayBindingStrategy::interface);
  EXPECT_TRUE(c->promoteOtherTunnels);
  EXPECT_EQ(c->domainSuffixes, std::vector<std::string>{"corp.example"});

  DNSProxyConfiguration mixed = *c;
  mixed.domainSuffixes = {"Mixed.Case"};
  auto encoded = mixed.encode();
  EXPECT_EQ(encoded["domainSuffixes"][0], "Mixed.Case");
  EXPECT_EQ(encoded.size(), 7u);
  EXPECT_EQ(DNSProxyConfiguration::fromJSONData(mixed.description())->domainSuffixes[0], "mixed.case");
  EXPECT_EQ(*DNSProxyConfiguration::fromJSONData(c->description()), *c);
}

TEST(DNSProxyConfiguration, RefusedRecords) {
  const std::optional<std::string> bad[] = {
      std::nullopt,
      "{}",
      "not json",
      doc(R"("bindingStrategy":3)"),
      doc(R"("bindingStrategy":"1")"),
      R"({"dnsServerIPs":["10.0.0.2"],"dnsServerPort":53,"domainSuffixes":[]})",  // no tunnelBindAddress
      R"({"dnsServerIPs":["10.0.0.2"],"dnsServerPort":70000,"domainSuffixes":[],"tunnelBindAddress":""})",
      R"({"dnsServerIPs":["10.0.0.2"],"dnsServerPort":0,"domainSuffixes":[],"tunnelBindAddress":""})",
      R"({"dnsServerIPs":["10.0.0.2; rm -rf /"],"dnsServerPort":53,"domainSuffixes":[],"tunnelBindAddress":""})",
      R"({"dnsServerIPs":["10.0.0.2"],"dnsServerPort":53,"domainSuffixes":["a..b"],"tunnelBindAddress":""})",
      R"({"dnsServerIPs":["10.0.0.2"],"dnsServerPort":53,"domainSuffixes":["a/b"],"tunnelBindAddress":""})",
      R"({"dnsServerIPs":["10.0.0.2"],"dnsServerPort":53,"domainSuffixes":[],"tunnelBindAddress":"eth0"})",
      doc(R"("isSplitInclude":"true")"),
  };
  for (const auto& b : bad) EXPECT_FALSE(DNSProxyConfiguration::fromJSONData(b)) << b.value_or("<none>");
}

TEST(DNSProxyConfiguration, SyntaxHelpers) {
  for (const char* ok : {"example", ".corp.example", "corp.example.", "a_b-c.d1"}) EXPECT_TRUE(isDomainSuffixText(ok)) << ok;
  const std::string longLabel(64, 'a');
  for (const std::string& no : {std::string(), std::string("."), std::string(".."), std::string("a b"), longLabel})
    EXPECT_FALSE(isDomainSuffixText(no)) << no;
  EXPECT_TRUE(isIPAddressText("::1"));
  EXPECT_FALSE(isIPAddressText("1.2.3"));
}
