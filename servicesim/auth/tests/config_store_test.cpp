// The configuration store on its own: the revision check's query and answer,
// the downloaded document with its revisions, pushes, and blanked secrets.
#include <gtest/gtest.h>

#include <zavo/servicesim/auth_server.hpp>
#include <zavo/servicesim/config_store.hpp>

using namespace zavo::servicesim;
using nlohmann::json;

TEST(ConfigStore, RevisionCheckNeedsTheClientsRevisions) {
  ConfigStore s = ConfigStore::fromScenario(
      json{{"revision", {{"account", 7}, {"site", 9}, {"tunnel", 3}, {"bypass_seed_uid", "seed-1"}}}});
  struct Case {
    const char* query;
    int status;
  } cases[] = {
      {"client_last_revision_site=0&client_last_revision_account=0&client_supports_git=true", 200},
      {"client_last_revision_site=18446744073709551615&client_last_revision_account=5", 200},
      {"client_last_revision_account=0&client_supports_git=true", 400},  // no site revision
      {"client_last_revision_site=&client_last_revision_account=0", 400},
      {"client_last_revision_site=-1&client_last_revision_account=0", 400},
      {"client_last_revision_site=1x&client_last_revision_account=0", 400},
      {"client_last_revision_site=18446744073709551616&client_last_revision_account=0", 400},  // over 64 bits
      {"", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json rec;
    HttpResponse r = s.revisionAnswer(c.query, &rec);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(json::parse(r.body),
              (json{{"revision_account", 7}, {"revision_site", 9}, {"revision_tunnel", 3}, {"bypass_seed_uid", "seed-1"}}));
    EXPECT_EQ(rec["answer"]["revision_site"], 9);
  }
  json rec;
  s.revisionAnswer("client_last_revision_site=4&client_last_revision_account=2&client_supports_git=true", &rec);
  EXPECT_EQ(rec["client_revision"], (json{{"account", 2}, {"site", 4}}));
  EXPECT_EQ(rec["supports_git"], true);
}

TEST(ConfigStore, DownloadCarriesTheRevisionsUnlessToldNotTo) {
  ConfigStore s = ConfigStore::fromScenario(json{
      {"revision", {{"account", 2}, {"site", 3}}},
      {"configuration", {{"dns", {{"servers", {"198.19.0.1"}}}}, {"bypass_seed_uid", "stale"}, {"revision_site", 99}}}});
  json doc = json::parse(s.download(nullptr).body);
  EXPECT_EQ(doc["revision_account"], 2);
  EXPECT_EQ(doc["revision_site"], 3);  // the store's, not the document's own
  EXPECT_EQ(doc["revision_tunnel"], 1);
  EXPECT_FALSE(doc.contains("bypass_seed_uid"));  // the store has none
  EXPECT_EQ(doc["dns"]["servers"][0], "198.19.0.1");

  s.push(json{{"bypass_seed_uid", "seed-2"}, {"stamp", false}});
  doc = json::parse(s.download(nullptr).body);
  EXPECT_EQ(doc["revision_site"], 99);  // served as stored
  EXPECT_EQ(doc["bypass_seed_uid"], "stale");
}

TEST(ConfigStore, PushMovesRevisionsAndRefusesBadValuesWholly) {
  ConfigStore s = ConfigStore::fromScenario(json{{"configuration", {{"a", 1}, {"b", {{"c", 2}}}}}});
  s.push(json::object());
  EXPECT_EQ(s.revisionAccount, 2u);
  EXPECT_EQ(s.revisionSite, 2u);
  EXPECT_EQ(s.revisionTunnel, 1u);
  s.push(json{{"account", 2}, {"site", 2}, {"tunnel", 8}, {"patch", {{"a", nullptr}, {"b", {{"d", 3}}}}}});
  EXPECT_EQ(s.revisionSite, 2u);
  EXPECT_EQ(s.revisionTunnel, 8u);
  EXPECT_EQ(s.document, (json{{"b", {{"c", 2}, {"d", 3}}}}));
  s.push(json{{"bypass_seed_uid", "u1"}});
  ASSERT_TRUE(s.bypassSeedUid);
  s.push(json{{"bypass_seed_uid", nullptr}});
  EXPECT_FALSE(s.bypassSeedUid);

  const ConfigStore before = s;
  for (const json& bad : {json{{"account", -1}}, json{{"tunnel", "x"}}, json{{"configuration", json::array()}},
                          json{{"patch", 3}}, json{{"bypass_seed_uid", 5}}, json{{"stamp", "yes"}},
                          json{{"site", 9}, {"patch", 1}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(s.push(bad), std::runtime_error);
    EXPECT_EQ(s.revisionAccount, before.revisionAccount);
    EXPECT_EQ(s.revisionSite, before.revisionSite);
    EXPECT_EQ(s.document, before.document);
  }
  EXPECT_THROW(ConfigStore::fromScenario(json{{"revision", {{"site", "one"}}}}), std::runtime_error);
  EXPECT_THROW(ConfigStore::fromScenario(json{{"configuration", "text"}}), std::runtime_error);
}

TEST(ConfigStore, SecretsAreBlankedAtAnyDepth) {
  json doc{{"always_on", {{"bypass_seed", "JBSWY3DPEHPK3PXP"}, {"enabled", true}}},
           {"list", {{{"bypass_seed", "abc"}}}},
           {"never_off_bypass_seed", "c2VlZA=="},
           {"other", {{"bypass_seed", 12}}}};
  json out = redactSecrets(doc);
  EXPECT_EQ(out["always_on"]["bypass_seed"], std::string(16, '_'));
  EXPECT_EQ(out["always_on"]["enabled"], true);
  EXPECT_EQ(out["list"][0]["bypass_seed"], "___");
  EXPECT_EQ(out["never_off_bypass_seed"], "________");
  EXPECT_EQ(out["other"]["bypass_seed"], 12);  // not a text: nothing to hide

  ConfigStore s = ConfigStore::fromScenario(json{{"configuration", doc}});
  EXPECT_EQ(s.describe().dump().find("JBSWY3DPEHPK3PXP"), std::string::npos);
  EXPECT_NE(s.documentText().find("JBSWY3DPEHPK3PXP"), std::string::npos);  // the client gets it
}

TEST(RecordText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xB5z", "a" + r + "z"},             // a lone continuation byte
      {"\xC0\x80", r + r},                  // overlong NUL
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"end\xE2\x82", "end" + r + r},       // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recordText(c.in), c.out) << c.in;
    EXPECT_NO_THROW((void)json(recordText(c.in)).dump());
  }
}

TEST(AuthServerTokens, OnlyTheNewest1024IssuedTokensStayValid) {
  AuthServer server;
  AuthSession session;
  TunnelFacts facts{1, 0, "198.19.254.0-198.19.254.255", {}};
  auto login = [&](const std::string& token) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/login";
    r.query = "ws=simws&state_by_post=true";
    r.body = token;
    json rec;
    return json::parse(server.handle(r, session, facts, &rec).body);
  };
  std::vector<std::string> issued;
  for (int i = 0; i < 1025; ++i) issued.push_back(login("sim-login-token")["token"]);
  EXPECT_EQ(server.describe()["issued_tokens"], 1024);
  EXPECT_EQ(login(issued.front())["vpn_reg_result"], 22);
  EXPECT_EQ(login(issued[1])["vpn_reg_result"], 0);
  EXPECT_EQ(login(issued.back())["vpn_reg_result"], 0);
}
