// Stored records, the user value, the CurrentUser conversion, the adapter
// over the active-user service, and the schema on the file.
#include <ZavoSharedUtils/ActiveUserService.hpp>

#include <sys/stat.h>

#include "UserStoreTestSupport.hpp"

using namespace zavo;
using namespace zavo::userstore_test;

TEST(UserStoreRecords, CompoundKeyIsNameDotAccountWithoutEscaping) {
  ZVRealmUser blank;
  EXPECT_EQ(blank.compoundKey, ".");
  EXPECT_EQ(blank.uid(), ".");
  struct Case {
    std::string name, account, key;
  } cases[] = {{"", "", "."}, {"j.doe", "acme", "j.doe.acme"}, {"j", "doe.acme", "j.doe.acme"}, {"J ", "Acme", "J .Acme"}};
  for (const auto& c : cases) EXPECT_EQ(ZVRealmUser::makeCompoundKey(c.name, c.account), c.key) << c.name;
  EXPECT_EQ(DBManager::User("j.doe", "acme", std::nullopt, false, "").uid(), "j.doe.acme");
}

TEST(UserStoreRecords, EqualityAndHashTakeAllFiveFields) {
  const DBManager::User base("alice", "acme", bytes("tok"), false, std::string("198.18.0.1"));
  DBManager::User current = base;
  current.setIsCurrent(true);
  EXPECT_NE(base, current);
  std::unordered_set<DBManager::User> set{base, current};
  EXPECT_EQ(set.size(), 2u);

  const DBManager::User variants[] = {
      DBManager::User("alice2", "acme", bytes("tok"), false, std::string("198.18.0.1")),
      DBManager::User("alice", "acme2", bytes("tok"), false, std::string("198.18.0.1")),
      DBManager::User("alice", "acme", std::nullopt, false, std::string("198.18.0.1")),
      DBManager::User("alice", "acme", bytes(""), false, std::string("198.18.0.1")),
      DBManager::User("alice", "acme", bytes("tok"), false, std::nullopt),
      DBManager::User("alice", "acme", bytes("tok"), false, std::string("")),
  };
  for (const auto& v : variants) EXPECT_NE(v, base);
  EXPECT_EQ(DBManager::User("alice", "acme", bytes("tok"), false, std::string("198.18.0.1")), base);
  EXPECT_EQ(std::hash<DBManager::User>{}(DBManager::User("alice", "acme", bytes("tok"), false, std::string("198.18.0.1"))),
            std::hash<DBManager::User>{}(base));
}

TEST(UserStoreRecords, UserFromStoredRowAndDBUserLike) {
  ZVRealmUser stored;
  stored.name = "bob";
  stored.account = "acme";
  stored.compoundKey = "bob.acme";
  stored.unauthTokenReference = bytes("ref");
  DBManager::User user(stored, true);
  ASSERT_TRUE(user.serverAddress().has_value());  // empty, never absent
  EXPECT_EQ(*user.serverAddress(), "");
  EXPECT_EQ(user.tokenReference(), bytes("ref"));
  const DBUserLike& row = user;
  EXPECT_EQ(row.id(), "bob.acme");
  EXPECT_EQ(row.username(), "bob");
  EXPECT_EQ(row.account(), "acme");
  EXPECT_TRUE(row.isCurrent());
}

TEST(UserStoreRecords, CurrentUserConversionAlwaysCarriesServerAddressAndPermission) {
  ZVRealmUser stored;
  stored.name = "carol";
  stored.account = "acme";
  stored.compoundKey = "carol.acme";
  auto current = stored.toCurrentUser();
  EXPECT_EQ(current.user, "carol");
  EXPECT_EQ(current.account, "acme");
  ASSERT_TRUE(current.serverAddress.has_value());
  EXPECT_EQ(*current.serverAddress, "");
  ASSERT_TRUE(current.allowLocalSplitTunnelConfig.has_value());
  EXPECT_FALSE(*current.allowLocalSplitTunnelConfig);

  stored.workspace = "ws";
  stored.accountId = "a1";
  stored.siteId = "s1";
  stored.unauthTokenReference = bytes("t");
  stored.serverAddress = "198.18.0.2";
  stored.routesInclude = bytes("in");
  stored.routesExclude = bytes("ex");
  stored.allowLocalSplitTunnelConfig = true;
  stored.passwordReference = bytes("pw");
  stored.ssoCookie = bytes("cookie-ref");
  current = stored.toCurrentUser();
  EXPECT_EQ(current, CurrentUser("carol", "acme", "a1", "s1", "ws", bytes("t"), "198.18.0.2", bytes("in"), bytes("ex"),
                                 true, bytes("pw"), bytes("cookie-ref")));
}

// The adapter answers the service's current user as "<user>.<account>".
TEST(UserStoreRecords, AdapterForwardsToTheActiveUserService) {
  paths::ScopedTestRoot root;
  paths::ensureDirectory(paths::groupContainerDir());
  auto service = std::make_shared<ActiveUserService>(std::make_shared<SharedActiveUserStorage>());
  ActiveUserServiceAdapter adapter(service);
  EXPECT_EQ(adapter.currentUserID(), std::nullopt);
  adapter.setCurrentUser(CurrentUser("j.doe", "acme"));
  EXPECT_EQ(adapter.currentUserID(), "j.doe.acme");
  adapter.setServerAddress(std::string("198.18.0.7"));
  EXPECT_EQ(service->serverAddress(), "198.18.0.7");
  adapter.deleteUser();
  EXPECT_EQ(adapter.currentUserID(), std::nullopt);
}

// The file carries both tables with the columns, defaults and key, and
// schema version 11.
TEST(UserStoreRecords, SchemaOnTheFile) {
  StoreRoot store;
  initDb();
  EXPECT_EQ(sqlite(store.database, "PRAGMA user_version"), "11\n");
  EXPECT_EQ(sqlite(store.database, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(sqlite(store.database, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "ZVRealmBlacklistUser\nZVRealmUser\n");
  EXPECT_EQ(sqlite(store.database, "SELECT group_concat(name || ':' || \"notnull\" || ':' || ifnull(dflt_value,'-') || ':' || pk, ' ') FROM pragma_table_info('ZVRealmUser')"),
            "name:1:'':0 account:1:'':0 compoundKey:1:'.':1 passwordReference:0:-:0 serverAddress:1:'':0 "
            "routesInclude:0:-:0 routesExclude:0:-:0 allowLocalSplitTunnelConfig:1:0:0 workspace:0:-:0 "
            "accountId:0:-:0 siteId:0:-:0 ssoCookie:0:-:0 unauthTokenReference:0:-:0\n");
  EXPECT_EQ(sqlite(store.database, "SELECT group_concat(name || ':' || \"notnull\" || ':' || pk, ' ') FROM pragma_table_info('ZVRealmBlacklistUser')"),
            "name:1:0 account:1:0 compoundKey:1:1 serverAddress:0:0 timestamp:0:0\n");
  sqlite(store.database, "INSERT INTO ZVRealmUser DEFAULT VALUES");
  EXPECT_EQ(sqlite(store.database, "SELECT compoundKey FROM ZVRealmUser"), ".\n");
  struct stat st {};
  ASSERT_EQ(::stat(store.database.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.container.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
