// connect(), the user list and its observation, the current-user
// operations, delete with the credential store, and two processes on one file.
#include <ZavoSharedUtils/KeychainCredentialStore.hpp>
#include <zavo/combine/combine.hpp>
#include <zavo/dispatch/virtual_scheduler.hpp>
#include <zavo/keychain/keychain.hpp>

#include <atomic>

#include "UserStoreTestSupport.hpp"

using namespace zavo;
using namespace zavo::userstore_test;
namespace lvl = spdlog::level;

namespace {

// A manager on virtual timers (connect's waits, the observation ticks, the
// retries) and the real main queue.
class UserStoreConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    DBManager::Options options;
    options.timers = clock;
    m = makeManager(options);
    m->configure(delegate, deleter);
    subscription = m->usersUpdatedPublisher().sink([this](bool v) {
      auto all = keys(), current = keys(true);
      std::lock_guard l(mutex);
      updates.push_back(v);
      onMainQueue.push_back(dispatch::Queue::main()->isCurrent());
      if (v) announced.push_back({all, current});
    });
  }
  void TearDown() override {
    m->stop();
    subscription.cancel();
  }

  // Starts monitoring an existing file and waits for the first list.
  void monitor() {
    initDb();
    m->connect();
    clock->runPending();
    ASSERT_TRUE(eventually([&] { return trueCount() >= 1; }));
  }
  int trueCount() {
    std::lock_guard l(mutex);
    return static_cast<int>(std::count(updates.begin(), updates.end(), true));
  }
  std::set<std::string> keys(bool currentOnly = false) {
    std::set<std::string> out;
    for (auto& u : m->users())
      if (!currentOnly || u.isCurrent()) out.insert(u.uid());
    return out;
  }
  void add(const std::string& name, const std::string& account = "acme") {
    ASSERT_TRUE(m->addUser(name, account, {}, {}, {}, {}, {}).first);
  }

  StoreRoot store;
  LogCapture logs;
  std::shared_ptr<dispatch::VirtualScheduler> clock = dispatch::VirtualScheduler::create();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<RecordingDeleter> deleter = std::make_shared<RecordingDeleter>();
  std::shared_ptr<DBManager> m;
  combine::AnyCancellable subscription;
  std::mutex mutex;
  std::vector<bool> updates;
  std::vector<bool> onMainQueue;
  // The list as it stood at each usersUpdated.
  struct Snapshot {
    std::set<std::string> all, current;
  };
  std::vector<Snapshot> announced;
  bool wasAnnounced(const std::set<std::string>& all, const std::set<std::string>& current) {
    std::lock_guard l(mutex);
    for (auto& a : announced)
      if (a.all == all && a.current == current) return true;
    return false;
  }
};

}  // namespace

TEST_F(UserStoreConnection, ConnectWaitsForTheFileEveryFiveSecondsAndNeverGivesUp) {
  m->connect();
  EXPECT_TRUE(logs.has(lvl::info, "[DBManager] Connect called"));
  clock->runPending();
  clock->advance(std::chrono::minutes(10));
  EXPECT_EQ(clock->pendingTimers(), 1u);
  EXPECT_FALSE(std::filesystem::exists(store.database));
  EXPECT_EQ(trueCount(), 0);

  initDb();
  add("alice");
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return trueCount() >= 1; }));
  EXPECT_EQ(keys(), std::set<std::string>{"alice.acme"});
}

TEST_F(UserStoreConnection, SubscriberGetsFalseThenTrueOnTheMainQueue) {
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(updates, std::vector<bool>{false});
  }
  monitor();
  std::lock_guard l(mutex);
  EXPECT_EQ(updates, (std::vector<bool>{false, true}));
  EXPECT_EQ(onMainQueue, (std::vector<bool>{false, true}));
}

TEST_F(UserStoreConnection, CommitsOfThisProcessRebuildTheListWithTheCurrentUserMarked) {
  monitor();
  delegate->current = "bob.acme";
  add("alice");
  add("bob");
  // No observation tick has run: the commits themselves raise the rebuild.
  ASSERT_TRUE(eventually([&] { return wasAnnounced({"alice.acme", "bob.acme"}, {"bob.acme"}); }));
}

// A blacklist write is not a change of the users: only the user added after
// it is announced (announcements keep their order).
TEST_F(UserStoreConnection, BlacklistWritesAnnounceNothing) {
  monitor();
  const int before = trueCount();
  ASSERT_TRUE(m->addBlacklistedUser("x", "acme", "198.18.0.1", std::chrono::system_clock::now()));
  clock->advance(std::chrono::seconds(1));
  add("zed");
  ASSERT_TRUE(eventually([&] { return wasAnnounced({"zed.acme"}, {}); }));
  onMain([] {});
  EXPECT_EQ(trueCount(), before + 1);
}

// One failed open must not leave the list empty for good.
TEST_F(UserStoreConnection, MonitoringRetriesAFailedOpenEveryFiveSeconds) {
  makeOldDatabase(store.database, 12);
  m->connect();
  clock->runPending();
  ASSERT_TRUE(eventually([&] { return logs.has(lvl::err, "[DBManager] Failed to initialize DB"); }));
  onMain([] {});
  EXPECT_TRUE(m->users().empty());
  EXPECT_EQ(trueCount(), 0);
  clock->advance(std::chrono::seconds(5));
  onMain([] {});
  EXPECT_EQ(logs.count(lvl::err, "[DBManager] Failed to initialize DB"), 1) << "retries are logged at debug level";
  EXPECT_EQ(trueCount(), 0);

  sqlite(store.database, "PRAGMA user_version = 11");
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return trueCount() >= 1; }));
  EXPECT_EQ(keys(), std::set<std::string>{"j.acme"});
}

// The file replaced under the observation (restore): the connection is
// reopened and the list follows the new file.
TEST_F(UserStoreConnection, ObservationFollowsARestoredFile) {
  monitor();
  add("before");
  ASSERT_TRUE(eventually([&] { return keys() == std::set<std::string>{"before.acme"}; }));
  makeOldDatabase(store.container / "zavoClientDB_11.sqlite", 11);
  ASSERT_TRUE(DBManager::restoreDatabaseBackup(11));
  clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return keys() == std::set<std::string>{"j.acme"}; }));
}

// An observation that fails (the file replaced by one this client cannot
// open) observes again once the file can be opened.
TEST_F(UserStoreConnection, ObservationFailureObservesAgain) {
  monitor();
  add("before");
  ASSERT_TRUE(eventually([&] { return keys() == std::set<std::string>{"before.acme"}; }));
  makeOldDatabase(store.container / "zavoClientDB_11.sqlite", 12);
  ASSERT_TRUE(DBManager::restoreDatabaseBackup(11));
  clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return logs.hasPrefix(lvl::err, "[DBManager] User observation failed: "); }));
  clock->advance(std::chrono::seconds(5));
  onMain([] {});
  EXPECT_EQ(keys(), std::set<std::string>{"before.acme"}) << "the last list stays until a new one is read";

  sqlite(store.database, "PRAGMA user_version = 11");
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return keys() == std::set<std::string>{"j.acme"}; }));
  // Observing again: another process's change is found at the next tick.
  sqlite(store.database, "INSERT INTO ZVRealmUser (name, account, compoundKey) VALUES ('k', 'acme', 'k.acme')");
  clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return keys().size() == 2; }));
}

TEST_F(UserStoreConnection, SetCurrent) {
  monitor();
  add("alice");
  add("bob");
  ASSERT_TRUE(eventually([&] { return keys().size() == 2; }));
  m->setCurrent(DBManager::User("nobody", "acme", {}, false, ""));
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Failed to find user: 'nobody' with account: 'acme' in DB"));
  EXPECT_TRUE(delegate->setUsers.empty());

  m->setCurrent(DBManager::User("bob", "acme", {}, false, ""));
  EXPECT_TRUE(logs.has(lvl::trace, "set current user"));
  ASSERT_EQ(delegate->setUsers.size(), 1u);
  EXPECT_EQ(delegate->setUsers[0], CurrentUser("bob", "acme", {}, {}, {}, {}, "", {}, {}, false, {}, {}));
  // Raised again (it was already true) with exactly bob marked.
  ASSERT_TRUE(eventually([&] { return wasAnnounced({"alice.acme", "bob.acme"}, {"bob.acme"}); }));

  m->configure(nullptr, nullptr);
  m->setCurrent(DBManager::User("alice", "acme", {}, false, ""));
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Failed to set current user: active user manager is not configured"));
}

TEST_F(UserStoreConnection, ClearCurrentUserTouchesNoStoredUser) {
  delegate->current = "alice.acme";
  monitor();
  add("alice");
  ASSERT_TRUE(eventually([&] { return wasAnnounced({"alice.acme"}, {"alice.acme"}); }));
  m->clearCurrentUser();
  EXPECT_TRUE(logs.has(lvl::debug, "clearCurrentUser"));
  EXPECT_EQ(delegate->deletes, 1);
  ASSERT_TRUE(eventually([&] { return wasAnnounced({"alice.acme"}, {}); }));
  EXPECT_TRUE(m->userExists("alice.acme"));
}

TEST_F(UserStoreConnection, UpdateServerAddress) {
  add("alice");
  add("bob");
  delegate->current = "bob.acme";
  EXPECT_TRUE(m->update("198.18.0.5", "alice.acme"));
  EXPECT_TRUE(delegate->serverAddresses.empty());
  EXPECT_EQ(sqlite(store.database, "SELECT serverAddress FROM ZVRealmUser WHERE compoundKey='alice.acme'"), "198.18.0.5\n");
  EXPECT_TRUE(m->update("198.18.0.6", "bob.acme"));
  EXPECT_EQ(delegate->serverAddresses, std::vector<std::optional<std::string>>{std::string("198.18.0.6")});
  EXPECT_FALSE(m->update("198.18.0.7", "nobody.acme"));
  EXPECT_TRUE(logs.has(lvl::err, "*** error: user: 'nobody.acme' not found in DB ***"));
}

TEST_F(UserStoreConnection, DeleteUser) {
  add("alice");
  add("bob");
  add("carol");
  delegate->current = "bob.acme";
  EXPECT_FALSE(m->deleteUser("nobody.acme"));
  EXPECT_TRUE(logs.has(lvl::info, "failed to delete DB user - user: 'nobody.acme' does not exist"));
  EXPECT_TRUE(m->deleteUser("alice.acme"));
  EXPECT_TRUE(logs.has(lvl::info, "deleteDBUser: alice.acme"));
  EXPECT_EQ(delegate->deletes, 0);
  EXPECT_TRUE(m->deleteUser("bob.acme"));
  EXPECT_EQ(delegate->deletes, 1);
  EXPECT_TRUE(deleter->deleted.empty());

  // A password reference without a deleter: refused, the user kept.
  ASSERT_TRUE(m->migrateLegacyUserName("carol.acme", "carol", "acme", bytes("pw")));
  m->configure(delegate, nullptr);
  EXPECT_FALSE(m->deleteUser("carol.acme"));
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Failed to delete credential: credential deleter is not configured"));
  EXPECT_TRUE(m->userExists("carol.acme"));

  // A failed commit keeps the record and the item.
  m->configure(delegate, deleter);
  sqlite(store.database, "CREATE TRIGGER f BEFORE DELETE ON ZVRealmUser BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  EXPECT_FALSE(m->deleteUser("carol.acme"));
  EXPECT_TRUE(logs.has(lvl::info, "cant delete user from DB. Error: injected failure"));
  EXPECT_TRUE(deleter->deleted.empty());
  EXPECT_TRUE(m->userExists("carol.acme"));
  sqlite(store.database, "DROP TRIGGER f");
  EXPECT_TRUE(m->deleteUser("carol.acme"));
  EXPECT_EQ(deleter->deleted, std::vector<Bytes>{bytes("pw")});
}

// With the keychain credential store: the item goes after the commit, and
// stays when the commit fails.
TEST_F(UserStoreConnection, DeleteUserWithTheKeychainStore) {
  auto keychain = keychain::Keychain::open(keychain::Scope::user);
  auto credentials = std::make_shared<KeychainCredentialStore>(keychain, nullptr);
  m->configure(delegate, credentials);
  auto ref = credentials->savePassword("s3cret", std::nullopt);
  ASSERT_TRUE(ref.has_value());
  add("dora");
  ASSERT_TRUE(m->migrateLegacyUserName("dora.acme", "dora", "acme", ref));

  sqlite(store.database, "CREATE TRIGGER f BEFORE DELETE ON ZVRealmUser BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  EXPECT_FALSE(m->deleteUser("dora.acme"));
  EXPECT_EQ(credentials->getPasswordWithPersistentReference(*ref), "s3cret");
  sqlite(store.database, "DROP TRIGGER f");

  EXPECT_TRUE(m->deleteUser("dora.acme"));
  EXPECT_FALSE(m->userExists("dora.acme"));
  EXPECT_EQ(credentials->getPasswordWithPersistentReference(*ref), std::nullopt);
}

// ---- Two processes on one file ----

TEST(UserStoreTwoProcesses, FiveHundredAddsEachAtOnceAllLand) {
  StoreRoot store;
  initDb();
  zavo::testing::Child a({ZAVO_USERSTORE_TEST_PROGRAM, "add", store.database.string(), "a", "500"});
  zavo::testing::Child b({ZAVO_USERSTORE_TEST_PROGRAM, "add", store.database.string(), "b", "500"});
  auto ra = a.finish(std::chrono::seconds(120));
  auto rb = b.finish(std::chrono::seconds(120));
  EXPECT_EQ(ra.status, 0) << ra.out << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.out << rb.err;
  EXPECT_EQ(ra.out, "failed 0\n");
  EXPECT_EQ(rb.out, "failed 0\n");
  EXPECT_EQ(sqlite(store.database, "SELECT count(*) FROM ZVRealmUser"), "1000\n");
  EXPECT_EQ(sqlite(store.database, "PRAGMA integrity_check"), "ok\n");
}

// The other process's write reaches this process's list through the
// observation on real timers.
TEST(UserStoreTwoProcesses, AWriteInTheOtherProcessRaisesUsersUpdated) {
  StoreRoot store;
  initDb();
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->current = "peer.acme";
  auto m = makeManager();
  std::atomic<int> updates{0};
  auto sub = m->usersUpdatedPublisher().sink([&](bool v) { updates += v; });
  m->connect(delegate, nullptr);
  ASSERT_TRUE(eventually([&] { return updates >= 1; }));
  const int before = updates;

  auto r = zavo::testing::run({ZAVO_USERSTORE_TEST_PROGRAM, "write", store.database.string(), "peer", "acme", "198.18.0.4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return updates > before; }));
  const auto latency = std::chrono::steady_clock::now() - written;
  auto users = m->users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(users.begin()->isCurrent());
  EXPECT_EQ(users.begin()->serverAddress(), "198.18.0.4");
  std::printf("usersUpdated %lld ms after the other process's commit\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  m->stop();
}
