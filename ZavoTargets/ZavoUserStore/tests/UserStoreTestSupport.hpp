#pragma once
// Shared pieces of the user store's tests: a private installation root with
// the default configuration on its database file, a capture of the log
// lines, the sqlite3 tool for fixtures, recording collaborators, and the
// main queue running on a thread of its own.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <zavo/dispatch/queue.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/testing/child.hpp>
#include <zavo/testing/log_capture.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZavoUserStore/DBManager.hpp"

namespace zavo::userstore_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zavo::testing::LogCapture;
using zavo::testing::LogRecord;

// Runs sqlite3 on a file; the output, or a test failure.
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  auto r = zavo::testing::run({"/usr/bin/sqlite3", db.string(), sql});
  EXPECT_EQ(r.status, 0) << sql << ": " << r.err;
  return r.out;
}

// A database file of an earlier schema version, as an earlier client left it
// (before 11 without the properties added later).
inline void makeOldDatabase(const fs::path& db, int version, const std::string& extraSql = "") {
  sqlite(db,
         "CREATE TABLE ZVRealmUser (name TEXT NOT NULL DEFAULT '', account TEXT NOT NULL DEFAULT '', "
         "compoundKey TEXT NOT NULL DEFAULT '.' PRIMARY KEY, passwordReference BLOB, serverAddress TEXT NOT NULL "
         "DEFAULT '', routesInclude BLOB, routesExclude BLOB, allowLocalSplitTunnelConfig INTEGER NOT NULL DEFAULT 0" +
             std::string(version >= 11 ? ", workspace TEXT, accountId TEXT, siteId TEXT, ssoCookie BLOB, "
                                         "unauthTokenReference BLOB"
                                       : "") +
             ") WITHOUT ROWID;"
         "CREATE TABLE ZVRealmBlacklistUser (name TEXT NOT NULL DEFAULT '', account TEXT NOT NULL DEFAULT '', "
         "compoundKey TEXT NOT NULL DEFAULT '.' PRIMARY KEY, serverAddress TEXT, timestamp REAL) WITHOUT ROWID;"
         "INSERT INTO ZVRealmUser (name, account, compoundKey, serverAddress) VALUES ('j', 'acme', 'j.acme', '198.18.0.9');"
         "PRAGMA user_version = " +
             std::to_string(version) + ";" + extraSql);
}

// Waits (bounded) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Runs a task on the main queue and waits for it (bounded).
inline void onMain(std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  dispatch::Queue::main()->async([task = std::move(task), done] {
    task();
    done->set_value();
  });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

// A private root, the container and Application Support made, and the
// default configuration installed on the database file with the backup
// callback the application passes.
class StoreRoot {
 public:
  StoreRoot() {
    container = *DBManager::sharedContainerURL();
    applicationSupport = *DBManager::applicationSupportURL();
    database = container / DBManager::kDatabaseFileName;
    DBManager::configureDefaultDatabase(database, [](std::uint64_t v) { DBManager::saveDatabaseBackup(v); });
  }
  ~StoreRoot() { DBManager::configureDefaultDatabase(std::nullopt, nullptr); }
  paths::ScopedTestRoot root;
  fs::path container, applicationSupport, database;
};

class RecordingDelegate final : public ActiveUserStoreDelegate {
 public:
  std::optional<std::string> currentUserID() override {
    std::lock_guard l(m);
    return current;
  }
  void setCurrentUser(const CurrentUser& user) override {
    std::lock_guard l(m);
    setUsers.push_back(user);
    current = user.uid();
  }
  void deleteUser() override {
    std::lock_guard l(m);
    ++deletes;
    current.reset();
  }
  void setServerAddress(const std::optional<std::string>& address) override {
    std::lock_guard l(m);
    serverAddresses.push_back(address);
  }
  void setServerAddressForPendingUser(const std::optional<std::string>&) override {}

  std::mutex m;
  std::optional<std::string> current;
  std::vector<CurrentUser> setUsers;
  int deletes = 0;
  std::vector<std::optional<std::string>> serverAddresses;
};

class RecordingDeleter final : public CredentialDeleting {
 public:
  void deleteCredential(const std::vector<std::uint8_t>& ref) override {
    std::lock_guard l(m);
    deleted.push_back(ref);
  }
  std::mutex m;
  std::vector<Bytes> deleted;
};

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A make of DBManager that the tests own (timers and observations hold it weakly).
inline std::shared_ptr<DBManager> makeManager(DBManager::Options options = {}) {
  return std::make_shared<DBManager>(std::move(options));
}

}  // namespace zavo::userstore_test

namespace zavo::userstore_test {
// Opens the default configuration's file once (the controller's start-up check).
inline void initDb() { makeManager()->initDatabase(); }
}  // namespace zavo::userstore_test
