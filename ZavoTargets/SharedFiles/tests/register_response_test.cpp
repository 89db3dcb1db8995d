#include <gtest/gtest.h>

#include "SharedFiles/RegisterResponse.hpp"
#include "ZavoSharedObjects/JSONCoding.hpp"

using namespace zavo;
using nlohmann::json;
using L = SecuredAccessLevel;

namespace {
SessionInfoDTO session(const char* doc) { return SessionInfoDTO(RegisterResponse::decode(json::parse(doc))); }
}  // namespace

TEST(RegisterResponse, AccessAndConfidenceLevelsReadOneWay) {
  struct Case {
    const char* doc;
    std::optional<L> level;
    ConfidenceLevel confidence;
  } cases[] = {
      {R"({})", L::wanAndInternet, ConfidenceLevel::high},
      {R"({"sdp_access_level":"7"})", std::nullopt, ConfidenceLevel::high},
      {R"({"sdp_access_level":"x"})", std::nullopt, ConfidenceLevel::high},
      {R"({"sdp_access_level":"+2"})", L::wanOnly, ConfidenceLevel::high},
      {R"({"sdp_access_level":"-1"})", std::nullopt, ConfidenceLevel::high},
      {R"({"sdp_access_level":"+-1"})", std::nullopt, ConfidenceLevel::high},
      {R"({"sdp_access_level":"99999999999999999999"})", std::nullopt, ConfidenceLevel::high},
      {R"({"sdp_access_level":"3","sdp_confidence_level":"1"})", L::blocked, ConfidenceLevel::low},
      {R"({"sdp_confidence_level":"+1"})", L::wanAndInternet, ConfidenceLevel::low},
      {R"({"sdp_confidence_level":"01"})", L::wanAndInternet, ConfidenceLevel::low},
      {R"({"sdp_confidence_level":"2"})", L::wanAndInternet, ConfidenceLevel::high},
      {R"({"sdp_confidence_level":"x"})", L::wanAndInternet, ConfidenceLevel::high},
      {R"({"sdp_confidence_level":" 1"})", L::wanAndInternet, ConfidenceLevel::high},
  };
  for (const auto& c : cases) {
    auto rr = RegisterResponse::decode(json::parse(c.doc));
    SessionInfoDTO s(rr);
    EXPECT_EQ(s.accessLevel, c.level) << c.doc;
    EXPECT_EQ(s.confidenceLevel, c.confidence) << c.doc;
    // Both views agree on the confidence.
    EXPECT_EQ(rr.isHighConfidence(), c.confidence == ConfidenceLevel::high) << c.doc;
  }
}

TEST(RegisterResponse, KeysAndTypes) {
  auto rr = RegisterResponse::decode(json::parse(
      R"({"office_mode":true,"office_environment_detected":false,"dns_servers":["10.0.0.1"],"latitude":1.5,"user":null})"));
  EXPECT_EQ(rr.office_environment_detected, true);
  EXPECT_FALSE(rr.user);
  EXPECT_EQ(rr.encode(), json::parse(R"({"office_mode":true,"dns_servers":["10.0.0.1"],"latitude":1.5})"));
  EXPECT_EQ(RegisterResponse::decode(json::object()), RegisterResponse{});
  EXPECT_THROW(RegisterResponse::decode(json::parse(R"({"registered":"yes"})")), DecodingError);
  EXPECT_THROW(RegisterResponse::decode(json::parse(R"({"dns_servers":"10.0.0.1"})")), DecodingError);
}

TEST(AccessLevelState, DerivedFromSessionInfo) {
  AccessLevelState high(session(R"({"sdp_access_level":"1"})"), false);
  EXPECT_EQ(high.accessLevelOfHighConfidence, L::internetOnly);
  EXPECT_EQ(high.accessLevelOfLowConfidence, L::blocked);

  AccessLevelState reduced(
      session(R"({"sdp_access_level":"1","sdp_confidence_level":"1","sdp_access_level_for_high_confidence":"0"})"),
      false);
  EXPECT_EQ(reduced.accessLevelOfLowConfidence, L::internetOnly);
  EXPECT_TRUE(reduced.isAccessReducedByLowConfidence());
  EXPECT_FALSE(reduced.isWanAccessDeniedByPolicy());

  AccessLevelState highBlocked(
      session(R"({"sdp_access_level":"1","sdp_confidence_level":"1","sdp_access_level_for_high_confidence":"3"})"),
      false);
  EXPECT_FALSE(highBlocked.isAccessReducedByLowConfidence());
  EXPECT_TRUE(highBlocked.isWanAccessDeniedByPolicy());

  AccessLevelState unknownLow(session(R"({"sdp_access_level":"x","sdp_confidence_level":"1"})"), false);
  EXPECT_FALSE(unknownLow.accessLevelOfHighConfidence);
  EXPECT_FALSE(unknownLow.isAccessNotBlocked());
  EXPECT_FALSE(unknownLow.hasWanAccess() || unknownLow.hasInternetAccess());
}

TEST(AccessLevelState, SessionExpiryPredicates) {
  AccessLevelState s(session(R"({"sdp_access_level":"0","sdp_access_level_for_high_confidence":"0"})"), false);
  Date now{1000};
  EXPECT_FALSE(s.hasUnexpiredSession(now));
  auto later = s.withSessionExpirationTime(Date{2000});
  EXPECT_TRUE(later.hasUnexpiredSession(now));
  EXPECT_TRUE(later.willReduceAccessAtSessionExpiry(now));  // low level is blocked
  EXPECT_FALSE(later.willReduceAccessAtSessionExpiry(Date{3000}));
  AccessLevelState initial(std::optional<Date>(Date{5}), true);
  EXPECT_EQ(initial.accessLevelOfLowConfidence, L::blocked);
  EXPECT_FALSE(initial.currentAccessLevel);
}

TEST(AccessLevelState, CodingAndDescription) {
  AccessLevelState s(session(R"({"sdp_access_level":"2","access_policy_message":"hi"})"), true);
  s = s.withSessionExpirationTime(Date{1797503745});
  auto back = AccessLevelState::decode(json::parse(s.encode().dump()));
  EXPECT_FALSE(back.userDisabledPrivateAccess);
  back.userDisabledPrivateAccess = true;
  EXPECT_EQ(back, s);
  EXPECT_EQ(s.description(),
            "{\"currentAccessLevel\": \"wanOnly\", \"accessLevelOfHighConfidence\": \"wanOnly\", "
            "\"accessLevelOfLowConfidence\": \"blocked\", \"confidenceLevel\": \"high\", "
            "\"sessionExpirationTime\": \"2026-12-17T10:35:45Z\", \"graceTime\": false, \"policyMessage\": \"hi\", "
            "\"error\": 0, \"userDisabledPrivateAccess\": true}");

  auto minimal = AccessLevelState::decode(
      json::parse(R"({"accessLevelOfLowConfidence":3,"confidenceLevel":0,"graceTime":false,"error":0})"));
  EXPECT_FALSE(minimal.currentAccessLevel);
  for (const char* bad : {R"({"accessLevelOfLowConfidence":3,"confidenceLevel":0,"graceTime":false})",
                          R"({"accessLevelOfLowConfidence":3,"confidenceLevel":0,"error":0})",
                          R"({"accessLevelOfLowConfidence":7,"confidenceLevel":0,"graceTime":false,"error":0})",
                          R"({"accessLevelOfLowConfidence":3,"confidenceLevel":2,"graceTime":false,"error":0})"})
    EXPECT_THROW(AccessLevelState::decode(json::parse(bad)), DecodingError) << bad;
}

TEST(TunnelAuthStates, Vocabulary) {
  EXPECT_TRUE(isAuthenticated(*tunnelAuthState("AUTHENTICATED_ON_EXT_REAUTH")));
  EXPECT_FALSE(isAuthenticated(*tunnelAuthState("WAITING_FOR_APP_LOGIN")));
  EXPECT_FALSE(tunnelAuthState("authenticated"));
  EXPECT_EQ(rawValue(TunnelAuthStates::AUTHENTICATED_ON_APP_REAUTH), "AUTHENTICATED_ON_APP_REAUTH");
}
