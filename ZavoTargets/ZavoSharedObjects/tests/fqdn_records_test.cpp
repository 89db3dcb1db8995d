#include <gtest/gtest.h>

#include "ZavoSharedObjects/FQDNResolvedData.hpp"
#include "ZavoSharedObjects/JSONCoding.hpp"

using namespace zavo;
using nlohmann::json;

TEST(FQDNRecords, RequestAndResponseRoundTrip) {
  FQDNIPCRequestData empty{"r1", {}, true};
  EXPECT_EQ(FQDNIPCRequestData::decode(json::parse(empty.encode().dump())), empty);

  FQDNIPCResponseData resp{"r1",
                           {FQDNResolvedData("a.example", {{"192.0.2.1", Date{1797503745.5}}}),
                            FQDNResolvedData::withIPv4Addresses("b.example", {"192.0.2.2"})}};
  auto back = FQDNIPCResponseData::decode(json::parse(resp.encode().dump()));
  EXPECT_EQ(back, resp);
  EXPECT_DOUBLE_EQ(back.resolvedDomains[0].resolvedIPs[0].expirationTime.timeIntervalSince1970, 1797503745.5);
  EXPECT_EQ(back.resolvedDomains[1].expirationTime(), Date::distantPast());

  EXPECT_TRUE(FQDNIPCResponseData::decode(json::parse(R"({"requestId":"x","resolvedDomains":[]})"))
                  .resolvedDomains.empty());
}

TEST(FQDNRecords, MissingOrMistypedKeysFail) {
  for (const char* doc : {R"({"requestId":"x","domains":[]})", R"({"requestId":"x","domains":"a","reset":false})",
                          R"({"requestId":"x","domains":[1],"reset":false})"})
    EXPECT_THROW(FQDNIPCRequestData::decode(json::parse(doc)), DecodingError) << doc;
  EXPECT_THROW(FQDNResolvedIPEntry::decode(json::parse(R"({"address":"1.2.3.4","expirationTime":12})")),
               DecodingError);
  EXPECT_THROW(FQDNResolvedIPEntry::decode(json::parse(R"({"address":"1.2.3.4","expirationTime":"soon"})")),
               DecodingError);
}

TEST(FQDNRecords, DerivedValues) {
  FQDNResolvedData none("x.example", {});
  EXPECT_FALSE(none.hasIPv4());
  EXPECT_EQ(none.expirationTime(), Date::distantFuture());

  FQDNResolvedData two("x.example", {{"192.0.2.1", Date{200}}, {"192.0.2.2", Date{100}}});
  EXPECT_EQ(two.totalIPCount(), 2u);
  EXPECT_EQ(two.expirationTime(), Date{100});
  EXPECT_EQ(two.ipv4Addresses(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(two.description(), "x.example \u2192 192.0.2.1, 192.0.2.2");

  EXPECT_EQ(FQDNResolvedIPEntry("192.0.2.1", Date{1}), FQDNResolvedIPEntry("192.0.2.1", Date{2}));
  EXPECT_NE(FQDNResolvedIPEntry("192.0.2.1", Date{1}), FQDNResolvedIPEntry("192.0.2.10", Date{1}));
}
