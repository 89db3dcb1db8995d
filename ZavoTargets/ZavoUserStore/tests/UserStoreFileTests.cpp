// The database file: carry-over, migration on open, backups, restore and
// removal, on real files in a test root; the failure branches through a file
// manager that fails at the n-th call; a backup killed half-way.
#include <signal.h>

#include <fstream>

#include "UserStoreTestSupport.hpp"

using namespace zavo;
using namespace zavo::userstore_test;
namespace lvl = spdlog::level;

namespace {

// The real file manager, failing the n-th counted call (listing, snapshot,
// move, remove) with "injected failure".
class FailingFileManager final : public DatabaseFileManaging {
 public:
  explicit FailingFileManager(int failAt = 0) : failAt_(failAt) {}
  int calls = 0;

  bool fileExists(const fs::path& p) override { return real_.fileExists(p); }
  std::optional<FileError> contentsOfDirectory(const fs::path& d, std::vector<std::string>& n) override {
    if (fail()) return FileError{"injected failure"};
    return real_.contentsOfDirectory(d, n);
  }
  std::optional<FileError> snapshotDatabase(const fs::path& f, const fs::path& t) override {
    if (fail()) return FileError{"injected failure"};
    return real_.snapshotDatabase(f, t);
  }
  std::optional<FileError> moveItem(const fs::path& f, const fs::path& t, bool r) override {
    if (fail()) return FileError{"injected failure"};
    return real_.moveItem(f, t, r);
  }
  std::optional<FileError> removeItem(const fs::path& p) override {
    if (fail()) return FileError{"injected failure"};
    return real_.removeItem(p);
  }

 private:
  bool fail() { return ++calls == failAt_; }
  int failAt_;
  DefaultDatabaseFileManager real_;
};

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string users(const fs::path& db) { return sqlite(db, "SELECT group_concat(compoundKey, ',') FROM ZVRealmUser"); }

bool readable(const fs::path& db) {
  if (!fs::exists(db)) return false;
  auto r = zavo::testing::run({"/usr/bin/sqlite3", db.string(), "PRAGMA integrity_check"});
  return r.status == 0 && r.out == "ok\n";
}

class UserStoreFile : public ::testing::Test {
 protected:
  StoreRoot store;
  LogCapture logs;
  fs::path legacy() const { return store.applicationSupport / DBManager::kLegacyDatabaseFileName; }
  fs::path previous() const { return store.applicationSupport / DBManager::kDatabaseFileName; }
  fs::path backup(const fs::path& dir, int v) const { return dir / ("zavoClientDB_" + std::to_string(v) + ".sqlite"); }
};

}  // namespace

// ---- Carry-over of earlier files ----

TEST_F(UserStoreFile, PrepareWithNothingAnywhereCopiesNothing) {
  EXPECT_EQ(DBManager::prepareDefaultDatabaseFileURL(), store.database);
  EXPECT_EQ(listing(store.applicationSupport), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(store.database));
}

TEST_F(UserStoreFile, PrepareCarriesTheLegacyFileOverInTwoSteps) {
  makeOldDatabase(legacy(), 7);
  EXPECT_EQ(DBManager::prepareDefaultDatabaseFileURL(), store.database);
  EXPECT_TRUE(logs.has(lvl::info, "[DBManager] Copying legacy database to previous app location"));
  EXPECT_TRUE(logs.has(lvl::info, "[DBManager] Copying database to app-group container"));
  for (const auto& f : {legacy(), previous(), store.database}) {
    EXPECT_TRUE(readable(f)) << f;
    EXPECT_EQ(users(f), "j.acme\n");
    EXPECT_EQ(sqlite(f, "PRAGMA user_version"), "7\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(store.database.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserStoreFile, PrepareNeverCopiesOverAnExistingDatabase) {
  makeOldDatabase(legacy(), 7);
  makeOldDatabase(store.database, 11, "UPDATE ZVRealmUser SET compoundKey = 'mine';");
  DBManager::prepareDefaultDatabaseFileURL();
  EXPECT_EQ(users(store.database), "mine\n");
  EXPECT_FALSE(logs.has(lvl::info, "[DBManager] Copying database to app-group container"));
}

TEST_F(UserStoreFile, PrepareWithoutApplicationSupportAnswersTheSharedFileOnly) {
  FailingFileManager fm;
  EXPECT_EQ(DBManager::prepareDatabaseFileURL(fm, store.database, std::nullopt), store.database);
  EXPECT_EQ(fm.calls, 0);
}

TEST_F(UserStoreFile, PrepareCopyFailuresAreLoggedAndTheStepsGoOn) {
  makeOldDatabase(legacy(), 7);
  FailingFileManager first(1);  // the legacy snapshot
  EXPECT_EQ(DBManager::prepareDatabaseFileURL(first, store.database, store.applicationSupport), store.database);
  EXPECT_TRUE(logs.has(lvl::warn, "[DBManager] Failed to copy legacy database: injected failure"));
  EXPECT_FALSE(fs::exists(previous()));

  FailingFileManager second(3);  // the container's snapshot, after the legacy snapshot and move
  DBManager::prepareDatabaseFileURL(second, store.database, store.applicationSupport);
  EXPECT_TRUE(logs.has(lvl::warn, "[DBManager] Failed to copy database to app-group container: injected failure"));
  EXPECT_TRUE(readable(previous()));
  EXPECT_FALSE(fs::exists(store.database));
}

TEST_F(UserStoreFile, UnresolvableLocations) {
  // A plain file where Application Support belongs.
  std::ofstream(store.container / "ApplicationSupport.tmp") << "x";
  fs::remove_all(store.applicationSupport);
  fs::rename(store.container / "ApplicationSupport.tmp", store.applicationSupport);
  EXPECT_EQ(DBManager::prepareDefaultDatabaseFileURL(), store.database);
  EXPECT_FALSE(DBManager::saveDatabaseBackup(10));
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Failed to resolve database backup locations"));

  // A plain file where the user's data directory belongs.
  fs::remove_all(store.container);
  std::ofstream(store.container) << "x";
  EXPECT_EQ(DBManager::prepareDefaultDatabaseFileURL(), std::nullopt);
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Failed to create shared group database URL"));
  EXPECT_FALSE(DBManager::restoreDatabaseBackup(11));
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Failed to resolve shared database location"));
  auto manager = makeManager();
  manager->connect();
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Failed to create group DB URL"));
}

// ---- Migration on open ----

TEST_F(UserStoreFile, OpeningAVersion10FileBacksItUpAndMigrates) {
  makeOldDatabase(store.database, 10);
  for (const auto& dir : {store.container, store.applicationSupport}) {
    std::ofstream(backup(dir, 9)) << "old";
    std::ofstream(dir / "zavoClientDB_stray") << "old";
  }
  std::ofstream(store.container / "unrelated.txt") << "kept";
  initDb();
  EXPECT_TRUE(logs.has(lvl::debug,
                       "migrationBlock: New DB schema version number 11, save old DB schema file version number 10"));
  EXPECT_EQ(listing(store.applicationSupport),
            (std::vector<std::string>{"zavoClientDB.sqlite", "zavoClientDB_10.sqlite"}));
  EXPECT_EQ(listing(store.container), (std::vector<std::string>{"ApplicationSupport", "unrelated.txt",
                                                                "zavoClientDB.sqlite", "zavoClientDB_10.sqlite"}));
  for (const auto& f : {backup(store.container, 10), backup(store.applicationSupport, 10), previous()}) {
    EXPECT_TRUE(readable(f)) << f;
    EXPECT_EQ(sqlite(f, "PRAGMA user_version"), "10\n") << "the backup holds the file before migration";
    EXPECT_EQ(users(f), "j.acme\n");
  }
  EXPECT_EQ(sqlite(store.database, "PRAGMA user_version"), "11\n");
  // No stored value rewritten; columns of the newer schema added empty.
  EXPECT_EQ(sqlite(store.database, "SELECT compoundKey, serverAddress, workspace IS NULL FROM ZVRealmUser"),
            "j.acme|198.18.0.9|1\n");
}

TEST_F(UserStoreFile, OpeningAVersion11FileCallsNothing) {
  makeOldDatabase(store.database, 11);
  int calls = 0;
  DBManager::configureDefaultDatabase(store.database, [&](std::uint64_t) { ++calls; });
  initDb();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(listing(store.applicationSupport), std::vector<std::string>{});
}

TEST_F(UserStoreFile, ANewFileIsCreatedAtVersion11WithoutCallback) {
  int calls = 0;
  DBManager::configureDefaultDatabase(store.database, [&](std::uint64_t) { ++calls; });
  initDb();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sqlite(store.database, "PRAGMA user_version"), "11\n");
}

TEST_F(UserStoreFile, OpeningAVersion12FileFailsWithTheDowngradeLine) {
  makeOldDatabase(store.database, 12);
  int calls = 0;
  DBManager::configureDefaultDatabase(store.database, [&](std::uint64_t) { ++calls; });
  EXPECT_THROW(initDb(), DatabaseError);
  EXPECT_TRUE(logs.has(lvl::err, "Client was downgraded, old DB schema version is higher then the current one"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sqlite(store.database, "PRAGMA user_version"), "12\n");
  EXPECT_EQ(users(store.database), "j.acme\n");
}

// ---- Backups ----

TEST_F(UserStoreFile, BackupOfAMissingDatabaseTouchesNothing) {
  EXPECT_FALSE(DBManager::saveDatabaseBackup(10));
  EXPECT_TRUE(logs.has(lvl::debug, "[DBManager] Database does not exist; no backup created"));
  EXPECT_EQ(listing(store.applicationSupport), std::vector<std::string>{});
}

// A backup holds the committed rows still in the write-ahead log.
TEST_F(UserStoreFile, BackupIsConsistentWithTheWriteAheadLog) {
  auto manager = makeManager();
  ASSERT_TRUE(manager->addUser("alice", "acme", {}, {}, {}, {}, {}).first);
  ASSERT_TRUE(fs::exists(store.database.string() + "-wal"));
  ASSERT_TRUE(DBManager::saveDatabaseBackup(11));
  EXPECT_EQ(users(backup(store.container, 11)), "alice.acme\n");
  EXPECT_FALSE(fs::exists(backup(store.container, 11).string() + "-wal"));
}

// Each failing step gives the message and false; a folder that had a
// backup still has a readable one.
TEST_F(UserStoreFile, BackupFailuresAtEveryStepKeepAReadableBackup) {
  makeOldDatabase(store.database, 11);
  // The start of every round: backup 9 in both folders, no previous app location.
  auto reset = [&] {
    for (const auto& dir : {store.container, store.applicationSupport})
      for (const auto& name : listing(dir))
        if (name.rfind("zavoClientDB_", 0) == 0) fs::remove(dir / name);
    DefaultDatabaseFileManager fm;
    ASSERT_TRUE(DBManager::saveDatabaseBackup(9, fm, store.database, store.applicationSupport));
    fs::remove(previous());
  };
  reset();
  FailingFileManager counting;
  ASSERT_TRUE(DBManager::saveDatabaseBackup(10, counting, store.database, store.applicationSupport));
  const int steps = counting.calls;
  ASSERT_GE(steps, 8);
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    reset();
    LogCapture local;
    FailingFileManager fm(n);
    EXPECT_FALSE(DBManager::saveDatabaseBackup(10, fm, store.database, store.applicationSupport));
    EXPECT_TRUE(local.has(lvl::warn, "[DBManager] Failed to save database backup: injected failure"));
    for (const auto& dir : {store.container, store.applicationSupport})
      EXPECT_TRUE(readable(backup(dir, 9)) || readable(backup(dir, 10))) << dir;
  }
}

// A backup process killed at any moment leaves the previous backup readable.
TEST_F(UserStoreFile, KillDuringBackupLeavesThePreviousBackupReadable) {
  auto manager = makeManager();
  const Bytes blob(4096, 0x5a);
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(manager->addUser("u" + std::to_string(i), "acme", {}, {}, {}, blob, {}).first);
  ASSERT_TRUE(DBManager::saveDatabaseBackup(10));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    zavo::testing::Child child({ZAVO_USERSTORE_TEST_PROGRAM, "backup-loop", store.database.string(),
                          store.applicationSupport.string(), "10"});
    // Kill it a varying number of saves in, while it works on the next.
    for (int i = 0; i <= round; ++i) ASSERT_EQ(child.readLine(30s), "saved");
    child.kill(SIGKILL);
    ASSERT_EQ(child.wait(10s), 128 + SIGKILL);
    for (const auto& dir : {store.container, store.applicationSupport}) {
      EXPECT_TRUE(readable(backup(dir, 10))) << dir;
      EXPECT_EQ(sqlite(backup(dir, 10), "SELECT count(*) FROM ZVRealmUser"), "600\n");
    }
  }
}

// ---- Restore and removal ----

TEST_F(UserStoreFile, RestoreWithTheBackupReplacesTheFileAndConsumesIt) {
  auto manager = makeManager();
  ASSERT_TRUE(manager->addUser("old", "acme", {}, {}, {}, {}, {}).first);  // this thread's connection stays open
  makeOldDatabase(backup(store.container, 11), 11, "UPDATE ZVRealmUser SET compoundKey = 'from.backup';");
  ASSERT_TRUE(fs::exists(store.database.string() + "-wal"));
  ASSERT_TRUE(DBManager::restoreDatabaseBackup(11));
  EXPECT_FALSE(fs::exists(backup(store.container, 11)));
  // No stale log of the old file was read into the restored one.
  EXPECT_TRUE(manager->userExists("from.backup"));
  EXPECT_FALSE(manager->userExists("old.acme"));
  EXPECT_TRUE(readable(store.database));
}

TEST_F(UserStoreFile, RestoreWithoutTheBackupRemovesTheFileAndItsCompanions) {
  auto manager = makeManager();
  ASSERT_TRUE(manager->addUser("old", "acme", {}, {}, {}, {}, {}).first);
  std::ofstream(backup(store.applicationSupport, 11)) << "plays no part";
  ASSERT_TRUE(DBManager::restoreDatabaseBackup(11));
  EXPECT_TRUE(logs.has(lvl::warn, "[DBManager] Compatible database backup does not exist; removing current database"));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(store.database.string() + suffix)) << suffix;
  // Also true when there is no file at all.
  EXPECT_TRUE(DBManager::restoreDatabaseBackup(11));
  // The next opening starts a fresh file.
  EXPECT_FALSE(manager->userExists("old.acme"));
  EXPECT_EQ(sqlite(store.database, "PRAGMA user_version"), "11\n");
}

TEST_F(UserStoreFile, RemovingAMissingFileIsTrueWithoutMessage) {
  DefaultDatabaseFileManager fm;
  const auto before = logs.size();
  EXPECT_TRUE(DBManager::removeDatabaseFile(fm, store.database));
  EXPECT_EQ(logs.size(), before);
  // A stale companion without its file goes too.
  std::ofstream(store.database.string() + "-wal") << "stale";
  EXPECT_TRUE(DBManager::removeDatabaseFile(fm, store.database));
  EXPECT_FALSE(fs::exists(store.database.string() + "-wal"));
}

TEST_F(UserStoreFile, RemoveDefaultDatabase) {
  makeOldDatabase(store.database, 11);
  EXPECT_TRUE(DBManager::removeDefaultDatabase());
  EXPECT_FALSE(fs::exists(store.database));
  DBManager::configureDefaultDatabase(std::nullopt, nullptr);
  EXPECT_FALSE(DBManager::removeDefaultDatabase());
  EXPECT_TRUE(logs.has(lvl::err, "[DBManager] Default database URL is nil"));
}

TEST_F(UserStoreFile, RestoreAndRemoveFailures) {
  makeOldDatabase(store.database, 11);
  makeOldDatabase(backup(store.container, 11), 11);
  {
    FailingFileManager fm(1);  // removing the database
    EXPECT_FALSE(DBManager::restoreDatabaseBackup(11, fm, store.database));
    EXPECT_TRUE(logs.has(lvl::warn, "[DBManager] Failed to remove database: injected failure"));
    EXPECT_TRUE(fs::exists(backup(store.container, 11)));
  }
  {
    FailingFileManager fm(2);  // moving the backup into place
    EXPECT_FALSE(DBManager::restoreDatabaseBackup(11, fm, store.database));
    EXPECT_TRUE(logs.has(lvl::warn, "[DBManager] Failed to restore database backup: injected failure"));
    EXPECT_TRUE(fs::exists(backup(store.container, 11)));
  }
  {
    makeOldDatabase(store.database, 11);
    FailingFileManager fm(1);
    EXPECT_FALSE(DBManager::removeDatabaseFile(fm, store.database));
    EXPECT_TRUE(fs::exists(store.database));
  }
}
