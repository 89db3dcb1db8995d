#include <gtest/gtest.h>

#include "ZavoSharedObjects/CurrentUser.hpp"
#include "ZavoSharedObjects/JSONCoding.hpp"

using namespace zavo;
using nlohmann::json;

TEST(CurrentUser, MinimalDocumentRoundTripsWithExactlyTwoKeys) {
  auto u = CurrentUser::decode(json::parse(R"({"user":"alice","account":"acme","unknown":5})"));
  EXPECT_EQ(u.user, "alice");
  EXPECT_EQ(u.uid(), "alice.acme");
  EXPECT_EQ(u.fullName(), "alice.acme");
  EXPECT_FALSE(u.accountId || u.siteId || u.workspace || u.unauthTokenRef || u.serverAddress || u.includeRoutes ||
               u.excludeRoutes || u.allowLocalSplitTunnelConfig || u.passwordReference || u.ssoCookie);
  EXPECT_EQ(u.encode(), json::parse(R"({"user":"alice","account":"acme"})"));
}

TEST(CurrentUser, FullRecordRoundTripsAndBytesAreBase64) {
  CurrentUser u("a.b", "corp", "1", "2", "ws", Bytes{1, 2}, "pop.example", Bytes{3}, Bytes{}, false, Bytes{9, 9},
                Bytes{7});
  json doc = u.encode();
  EXPECT_EQ(doc["unauthTokenRef"], "AQI=");
  EXPECT_EQ(doc["excludeRoutes"], "");
  EXPECT_EQ(doc.size(), 12u);
  EXPECT_EQ(CurrentUser::decode(json::parse(doc.dump())), u);
  EXPECT_EQ(u.uid(), "a.b.corp");
}

TEST(CurrentUser, DecodingFailures) {
  struct Case {
    const char* doc;
    DecodingError::Kind kind;
  } cases[] = {
      {R"({"user":"alice"})", DecodingError::Kind::keyNotFound},
      {R"({"user":"alice","account":null})", DecodingError::Kind::typeMismatch},
      {R"({"user":"alice","account":3})", DecodingError::Kind::typeMismatch},
      {R"({"user":"a","account":"b","allowLocalSplitTunnelConfig":"yes"})", DecodingError::Kind::typeMismatch},
      {R"({"user":"a","account":"b","passwordReference":"not base64!"})", DecodingError::Kind::dataCorrupted},
      {R"([1,2])", DecodingError::Kind::typeMismatch},
  };
  for (const auto& c : cases) {
    try {
      CurrentUser::decode(json::parse(c.doc));
      ADD_FAILURE() << c.doc;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.doc;
    }
  }
  // A null optional reads as absent.
  EXPECT_FALSE(CurrentUser::decode(json::parse(R"({"user":"a","account":"b","siteId":null})")).siteId);
}

TEST(CurrentUser, EqualityCoversEveryField) {
  CurrentUser a("u", "acc");
  CurrentUser b = a;
  b.allowLocalSplitTunnelConfig = false;
  EXPECT_NE(a, b);  // absent differs from false
  CurrentUser c = a, d = a;
  c.ssoCookie = Bytes{1};
  d.ssoCookie = Bytes{2};
  EXPECT_NE(c, d);
  d.ssoCookie = Bytes{1};
  EXPECT_EQ(c, d);
}
