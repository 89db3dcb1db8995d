// The user and blacklist operations on a real file, their results and
// messages, and the failure results when the database cannot be opened.
#include "UserStoreTestSupport.hpp"

using namespace zavo;
using namespace zavo::userstore_test;
namespace lvl = spdlog::level;

namespace {

class UserStorePersistence : public ::testing::Test {
 protected:
  void SetUp() override { initDb(); }

  StoreRoot store;
  LogCapture logs;
  std::shared_ptr<DBManager> m = makeManager();

  std::string row(const std::string& key, const std::string& columns) {
    return sqlite(store.database, "SELECT " + columns + " FROM ZVRealmUser WHERE compoundKey = '" + key + "'");
  }
  // Makes the next matching statement on the table fail inside its transaction.
  void failOn(const std::string& op, const std::string& table = "ZVRealmUser") {
    sqlite(store.database, "CREATE TRIGGER fail_" + op + " BEFORE " + op + " ON " + table +
                               " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  }
  void add(const std::string& name, const std::string& account) {
    ASSERT_TRUE(m->addUser(name, account, {}, {}, {}, {}, {}).first);
  }
};

}  // namespace

// ---- addUser ----

TEST_F(UserStorePersistence, AddUserNewThenAgainKeepsSplitTunnelSettingsAndClearsSecrets) {
  auto [ok, settings] = m->addUser("alice", "acme", "ws", "a1", "s1", bytes("tok"), std::nullopt);
  EXPECT_TRUE(ok);
  EXPECT_EQ(settings, UserDatabaseSettings{});
  EXPECT_EQ(row("alice.acme", "name, account, serverAddress, workspace, accountId, siteId, hex(unauthTokenReference)"),
            "alice|acme||ws|a1|s1|746F6B\n");
  EXPECT_TRUE(logs.has(lvl::debug, "addUserToDatabase"));

  ASSERT_TRUE(m->updateRoutes(bytes("in"), bytes("ex"), "alice.acme"));
  ASSERT_TRUE(m->updateAllowLocalSplitTunnelConfig(true, "alice.acme"));
  sqlite(store.database, "UPDATE ZVRealmUser SET passwordReference = x'01', ssoCookie = x'02'");

  std::tie(ok, settings) = m->addUser("alice", "acme", std::nullopt, "a2", std::nullopt, std::nullopt, "198.18.0.3");
  EXPECT_TRUE(ok);
  EXPECT_EQ(settings, (UserDatabaseSettings{bytes("in"), bytes("ex"), true}));
  EXPECT_TRUE(logs.has(lvl::debug, "addUserToDatabase: use previous conf for this user"));
  EXPECT_EQ(row("alice.acme", "hex(routesInclude), hex(routesExclude), allowLocalSplitTunnelConfig, "
                              "passwordReference IS NULL, ssoCookie IS NULL, workspace IS NULL, accountId, "
                              "unauthTokenReference IS NULL, serverAddress"),
            "696E|6578|1|1|1|1|a2|1|198.18.0.3\n");
}

// Present empty bytes stay present; absent stays absent.
TEST_F(UserStorePersistence, EmptyBytesAreNotAbsent) {
  ASSERT_TRUE(m->addUser("e", "acme", {}, {}, {}, Bytes{}, {}).first);
  EXPECT_EQ(row("e.acme", "typeof(unauthTokenReference), typeof(passwordReference)"), "blob|null\n");
  EXPECT_EQ(m->currentRealmUser("e.acme")->unauthTokenReference, Bytes{});
}

TEST_F(UserStorePersistence, AddUserRefusesAKeyThatBelongsToAnotherNameAndAccount) {
  add("j.doe", "acme");
  ASSERT_TRUE(m->updateRoutes(bytes("secret-routes"), std::nullopt, "j.doe.acme"));
  auto [ok, settings] = m->addUser("j", "doe.acme", {}, {}, {}, {}, {});
  EXPECT_FALSE(ok);
  EXPECT_EQ(settings, UserDatabaseSettings{}) << "the other user's settings are not handed out";
  EXPECT_TRUE(logs.has(lvl::err,
                       "[DBManager] refusing to overwrite user 'j.doe.acme': the stored record has another name or account"));
  EXPECT_EQ(row("j.doe.acme", "name, account, hex(routesInclude)"), "j.doe|acme|7365637265742D726F75746573\n");
}

TEST_F(UserStorePersistence, AddUserWriteFailureAnswersFalseWithTheComputedSettings) {
  add("bob", "acme");
  ASSERT_TRUE(m->updateRoutes(bytes("in"), std::nullopt, "bob.acme"));
  failOn("UPDATE");
  failOn("INSERT");
  auto [ok, settings] = m->addUser("bob", "acme", "ws", {}, {}, {}, {});
  EXPECT_FALSE(ok);
  EXPECT_EQ(settings, (UserDatabaseSettings{bytes("in"), std::nullopt, false}));
  EXPECT_TRUE(logs.has(lvl::warn, "cant update at DB. Error: injected failure"));
  EXPECT_EQ(row("bob.acme", "workspace IS NULL"), "1\n");
  std::tie(ok, settings) = m->addUser("new", "acme", {}, {}, {}, {}, {});
  EXPECT_FALSE(ok);
  EXPECT_FALSE(m->userExists("new.acme"));
}

TEST_F(UserStorePersistence, UserExists) {
  add("carol", "acme");
  EXPECT_TRUE(m->userExists("carol.acme"));
  EXPECT_FALSE(m->userExists("Carol.acme"));
  EXPECT_FALSE(m->userExists("carol"));
}

// ---- Single properties ----

TEST_F(UserStorePersistence, UpdateRoutes) {
  add("dan", "acme");
  EXPECT_FALSE(m->updateRoutes(bytes("x"), bytes("y"), std::nullopt));
  EXPECT_TRUE(logs.has(lvl::warn, "no user"));
  EXPECT_FALSE(m->updateRoutes(bytes("x"), bytes("y"), "nobody.acme"));
  EXPECT_TRUE(logs.has(lvl::warn, "user nobody.acme not found in db"));

  EXPECT_TRUE(m->updateRoutes(bytes("x"), bytes("y"), "dan.acme"));
  EXPECT_EQ(row("dan.acme", "hex(routesInclude), hex(routesExclude)"), "78|79\n");
  EXPECT_TRUE(m->updateRoutes(std::nullopt, std::nullopt, "dan.acme"));
  EXPECT_EQ(row("dan.acme", "routesInclude IS NULL, routesExclude IS NULL"), "1|1\n");

  failOn("UPDATE");
  EXPECT_FALSE(m->updateRoutes(bytes("x"), bytes("y"), "dan.acme"));
  EXPECT_TRUE(logs.has(lvl::info, "can't update split tunnel config in the DB. Error: injected failure"));
  EXPECT_EQ(row("dan.acme", "routesInclude IS NULL"), "1\n");
}

TEST_F(UserStorePersistence, UpdateAllowLocalSplitTunnelConfig) {
  add("eve", "acme");
  EXPECT_FALSE(m->updateAllowLocalSplitTunnelConfig(true, std::nullopt));
  EXPECT_TRUE(logs.has(lvl::warn, "no user"));
  EXPECT_TRUE(m->updateAllowLocalSplitTunnelConfig(true, "eve.acme"));
  EXPECT_EQ(row("eve.acme", "allowLocalSplitTunnelConfig"), "1\n");
  std::vector<std::string> lines;
  for (auto& r : logs.records())
    if (r.function == "updateAllowLocalSplitTunnelConfig(_:forCurrentUserID:)") lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"updateAllowLocalSplitTunnelConfig: 1", "updateAllowLocalSplitTunnelConfig: 1",
                                             "update user in db", "try write", "update completed"}));
  failOn("UPDATE");
  EXPECT_FALSE(m->updateAllowLocalSplitTunnelConfig(false, "eve.acme"));
  EXPECT_TRUE(logs.has(lvl::info, "cant update allow split tunnel conf at DB. Error: injected failure"));
  EXPECT_EQ(row("eve.acme", "allowLocalSplitTunnelConfig"), "1\n");
}

TEST_F(UserStorePersistence, UpdateCurrentUserTokenReference) {
  add("fay", "acme");
  const auto before = logs.size();
  EXPECT_EQ(m->updateCurrentUserTokenReference(bytes("t"), std::nullopt), TokenMigrationUpdateResult::noActiveUser);
  EXPECT_EQ(logs.size(), before);
  EXPECT_EQ(m->updateCurrentUserTokenReference(bytes("t"), "nobody.acme"),
            TokenMigrationUpdateResult::activeUserMissingFromStore);
  EXPECT_TRUE(logs.has(lvl::warn, "user nobody.acme not found in db"));
  EXPECT_EQ(m->updateCurrentUserTokenReference(bytes("t"), "fay.acme"), TokenMigrationUpdateResult::updated);
  EXPECT_EQ(row("fay.acme", "hex(unauthTokenReference)"), "74\n");
  EXPECT_EQ(m->updateCurrentUserTokenReference(std::nullopt, "fay.acme"), TokenMigrationUpdateResult::updated);
  EXPECT_EQ(row("fay.acme", "unauthTokenReference IS NULL"), "1\n");
  failOn("UPDATE");
  EXPECT_EQ(m->updateCurrentUserTokenReference(bytes("t"), "fay.acme"),
            TokenMigrationUpdateResult::activeUserMissingFromStore);
  EXPECT_TRUE(logs.has(lvl::err, "token keychain migration: DB update failed: injected failure"));
}

// ---- Legacy user names ----

TEST_F(UserStorePersistence, MigrateLegacyUserNameKeepsTheCompoundKey) {
  add("j.doe", "acme");
  struct Case {
    std::string name, account;
    bool accepted;
  } cases[] = {{"j.doe", "acme", true}, {"j", "doe.acme", true}, {"J.doe", "acme", false}, {"j.doe", "acme2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.account);
    EXPECT_EQ(m->migrateLegacyUserName("j.doe.acme", c.name, c.account, std::nullopt), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(row("j.doe.acme", "name, account"), c.name + "|" + c.account + "\n");
    }
  }
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] refusing to change compound identity ('j.doe.acme' -> 'J.doe.acme')"));
  EXPECT_TRUE(logs.has(lvl::info, "migrateLegacyUserName: j.doe.acme"));
  EXPECT_FALSE(m->migrateLegacyUserName("x.acme", "x", "acme", std::nullopt));
  EXPECT_TRUE(logs.has(lvl::info, "failed updating DB - user: x.acme not exists"));
}

TEST_F(UserStorePersistence, MigrateLegacyUserNameAndTheStoredPassword) {
  add("k", "acme");
  // No stored reference: written without a deleter.
  EXPECT_TRUE(m->migrateLegacyUserName("k.acme", "k", "acme", bytes("old")));
  EXPECT_EQ(row("k.acme", "hex(passwordReference)"), "6F6C64\n");
  // A stored reference and no deleter: refused, nothing written.
  EXPECT_FALSE(m->migrateLegacyUserName("k.acme", "k", "acme", std::nullopt));
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Failed to delete credential: credential deleter is not configured"));
  EXPECT_EQ(row("k.acme", "hex(passwordReference)"), "6F6C64\n");

  auto deleter = std::make_shared<RecordingDeleter>();
  m->configure(nullptr, deleter);
  // A failed write keeps the record and the item it names.
  failOn("UPDATE");
  EXPECT_FALSE(m->migrateLegacyUserName("k.acme", "k", "acme", std::nullopt));
  EXPECT_TRUE(logs.has(lvl::info, "cant update user DB. Error: injected failure"));
  EXPECT_TRUE(deleter->deleted.empty());
  EXPECT_EQ(row("k.acme", "hex(passwordReference)"), "6F6C64\n");
  sqlite(store.database, "DROP TRIGGER fail_UPDATE");
  // The same reference again: the item the record names stays.
  EXPECT_TRUE(m->migrateLegacyUserName("k.acme", "k", "acme", bytes("old")));
  EXPECT_TRUE(deleter->deleted.empty());
  // An absent reference clears the stored one; its item goes after the commit.
  EXPECT_TRUE(m->migrateLegacyUserName("k.acme", "k", "acme", std::nullopt));
  EXPECT_EQ(deleter->deleted, std::vector<Bytes>{bytes("old")});
  EXPECT_EQ(row("k.acme", "passwordReference IS NULL"), "1\n");
}

// ---- deleteAllUsers ----

TEST_F(UserStorePersistence, DeleteAllUsersEmptiesBothTables) {
  add("a", "acme");
  add("b", "acme");
  ASSERT_TRUE(m->addBlacklistedUser("a", "acme", "198.18.0.1", std::chrono::system_clock::now()));
  failOn("DELETE");
  EXPECT_FALSE(m->deleteAllUsers());
  EXPECT_TRUE(logs.has(lvl::info, "cant delete all users from DB. Error: injected failure"));
  EXPECT_EQ(sqlite(store.database, "SELECT count(*) FROM ZVRealmUser"), "2\n");
  sqlite(store.database, "DROP TRIGGER fail_DELETE");
  EXPECT_TRUE(m->deleteAllUsers());
  EXPECT_EQ(sqlite(store.database, "SELECT (SELECT count(*) FROM ZVRealmUser) + (SELECT count(*) FROM ZVRealmBlacklistUser)"),
            "0\n");
}

// ---- Blacklisted users ----

TEST_F(UserStorePersistence, BlacklistRowsAreKeyedByAccount) {
  const auto t1 = std::chrono::system_clock::time_point(std::chrono::microseconds(1767225600123456));
  ASSERT_TRUE(m->addBlacklistedUser("alice", "acme", "198.18.0.1", t1));
  EXPECT_FALSE(m->blacklistedUser("alice.acme").has_value());
  auto found = m->blacklistedUser("acme");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "alice");
  EXPECT_EQ(found->serverAddress, "198.18.0.1");
  ASSERT_TRUE(found->timestamp.has_value());
  EXPECT_LE(std::chrono::abs(*found->timestamp - t1), std::chrono::microseconds(1)) << "the fraction is kept";
  EXPECT_EQ(sqlite(store.database, "SELECT typeof(timestamp), compoundKey FROM ZVRealmBlacklistUser"), "real|acme\n");

  const auto t2 = t1 + std::chrono::hours(1);
  ASSERT_TRUE(m->addBlacklistedUser("bob", "acme", "198.18.0.2", t2));
  EXPECT_EQ(sqlite(store.database, "SELECT name, serverAddress FROM ZVRealmBlacklistUser"), "bob|198.18.0.2\n");
}

TEST_F(UserStorePersistence, BlacklistReadAndDeleteByExactKey) {
  sqlite(store.database, "INSERT INTO ZVRealmBlacklistUser (name, account, compoundKey) VALUES ('alice', 'acme', 'alice.acme')");
  auto found = m->blacklistedUser("alice.acme");
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->serverAddress.has_value());
  EXPECT_FALSE(found->timestamp.has_value());
  EXPECT_FALSE(m->blacklistedUser("acme").has_value());
  EXPECT_FALSE(m->blacklistedUser("Alice.acme").has_value());

  const auto dv = sqlite(store.database, "SELECT count(*) FROM ZVRealmBlacklistUser");
  EXPECT_TRUE(m->deleteBlacklistedUser("acme"));
  EXPECT_TRUE(logs.has(lvl::debug, "deleteBlacklistUserFromStore: key is not in the blacklist DB"));
  EXPECT_EQ(sqlite(store.database, "SELECT count(*) FROM ZVRealmBlacklistUser"), dv);

  failOn("DELETE", "ZVRealmBlacklistUser");
  EXPECT_FALSE(m->deleteBlacklistedUser("alice.acme"));
  EXPECT_TRUE(logs.has(lvl::info, "deleteBlacklistUserFromStore: cant delete user from DB. Error: injected failure"));
  EXPECT_TRUE(m->blacklistedUser("alice.acme").has_value());
  sqlite(store.database, "DROP TRIGGER fail_DELETE");
  EXPECT_TRUE(m->deleteBlacklistedUser("alice.acme"));
  EXPECT_TRUE(logs.has(lvl::info, "deleteBlacklistUserFromStore: deleting record"));
  EXPECT_FALSE(m->blacklistedUser("alice.acme").has_value());

  failOn("INSERT", "ZVRealmBlacklistUser");
  EXPECT_FALSE(m->addBlacklistedUser("c", "corp", "198.18.0.3", std::chrono::system_clock::now()));
  EXPECT_TRUE(logs.has(lvl::warn, "addBlacklistUserToStore: cant update at DB. Error: injected failure"));
}

// ---- A database that cannot be opened ----

TEST(UserStoreWithoutDatabase, EveryOperationAnswersItsFailure) {
  StoreRoot store;
  makeOldDatabase(store.database, 12);  // written by a newer client
  LogCapture logs;
  auto m = makeManager();
  m->configure(std::make_shared<RecordingDelegate>(), std::make_shared<RecordingDeleter>());
  const std::string failed = "[DBManager] Failed to initialize DB";
  struct Op {
    const char* name;
    std::function<bool()> failedAsSpecified;
  } ops[] = {
      {"addUser", [&] { return m->addUser("a", "acme", {}, {}, {}, {}, {}) == std::pair<bool, UserDatabaseSettings>{false, {}}; }},
      {"userExists", [&] { return !m->userExists("j.acme"); }},
      {"updateRoutes", [&] { return !m->updateRoutes(bytes("x"), {}, "j.acme"); }},
      {"updateAllow", [&] { return !m->updateAllowLocalSplitTunnelConfig(true, "j.acme"); }},
      {"token", [&] { return m->updateCurrentUserTokenReference(bytes("t"), "j.acme") ==
                             TokenMigrationUpdateResult::activeUserMissingFromStore; }},
      {"migrate", [&] { return !m->migrateLegacyUserName("j.acme", "j", "acme", {}); }},
      {"deleteAll", [&] { return !m->deleteAllUsers(); }},
      {"update", [&] { return !m->update("198.18.0.1", "j.acme"); }},
      {"delete", [&] { return !m->deleteUser("j.acme"); }},
      {"blacklisted", [&] { return !m->blacklistedUser("acme"); }},
      {"addBlacklisted", [&] { return !m->addBlacklistedUser("a", "acme", "", std::chrono::system_clock::now()); }},
      {"deleteBlacklisted", [&] { return !m->deleteBlacklistedUser("acme"); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    const int before = logs.count(lvl::err, failed);
    EXPECT_TRUE(op.failedAsSpecified());
    EXPECT_EQ(logs.count(lvl::err, failed), before + 1);
  }
  m->setCurrent(DBManager::User("j", "acme", {}, false, ""));
  EXPECT_TRUE(logs.has(lvl::err, failed));
  EXPECT_EQ(sqlite(store.database, "SELECT count(*) FROM ZVRealmUser"), "1\n");
}
