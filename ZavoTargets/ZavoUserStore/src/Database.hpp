#pragma once
// The SQLite side of the user store: the process-wide default configuration,
// one connection per thread (never shared between threads), the schema and
// its migration on open, statements and write transactions.
#include <sqlite3.h>

#include <ZavoSharedObjects/CurrentUser.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace zavo::userstore {

struct DatabaseConfiguration {
  std::optional<std::filesystem::path> fileURL;
  std::uint64_t schemaVersion = 11;
  // The migration step: present for the configuration the application
  // installs at start, absent for the one connect() installs.
  bool hasMigrationStep = false;
  std::function<void(std::uint64_t)> onSchemaUpgrade;
};

void setDefaultConfiguration(DatabaseConfiguration configuration);
DatabaseConfiguration defaultConfiguration();

// A prepared statement; bind by 1-based index.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }
  Statement& bind(int i, const std::string& v);
  Statement& bind(int i, const std::optional<std::string>& v);
  Statement& bind(int i, const std::optional<Bytes>& v);
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, std::optional<double> v);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Runs to the end; SQLITE_DONE or an error code.
  int run();

  std::string text(int col) const;
  std::optional<std::string> optionalText(int col) const;
  std::optional<Bytes> blob(int col) const;
  std::int64_t integer(int col) const;
  std::optional<double> real(int col) const;
  bool isNull(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One use of this thread's connection for one operation. While it lives,
// the process's file gate is held shared, so the file is not removed or
// replaced under it.
class Session {
 public:
  // This thread's connection to the default configuration's file, opened
  // (and migrated) when needed. None on failure, with the reason in `error`.
  static std::unique_ptr<Session> open(std::string& error);

  ~Session();
  sqlite3* db() const { return db_; }
  // An identity of the underlying connection (changes when it is reopened).
  const void* connectionIdentity() const { return db_; }
  std::string errorMessage() const;

  // BEGIN IMMEDIATE ... COMMIT; on failure the transaction is rolled back
  // and the database's message is in `error`.
  bool begin(std::string& error);
  bool commit(std::string& error);
  void rollback();

 private:
  Session(std::shared_lock<std::shared_mutex> gate, sqlite3* db) : gate_(std::move(gate)), db_(db) {}
  std::shared_lock<std::shared_mutex> gate_;
  sqlite3* db_;
  bool inTransaction_ = false;
};

// Opens the default configuration's file once on a new connection (running
// the migration) and closes it; throws DatabaseError.
void openOnce();

// Holds every connection of this process closed while the file is removed
// or replaced, so that no handle checkpoints into, or deletes the companions
// of, a file that is not its own.
class ExclusiveFileAccess {
 public:
  ExclusiveFileAccess();
  ~ExclusiveFileAccess();

 private:
  std::unique_lock<std::shared_mutex> gate_;
};

// Commits of this process that touched the users' table; the observers run
// on the committing thread, after the commit.
std::uint64_t addUserTableCommitObserver(std::function<void()> observer);
void removeUserTableCommitObserver(std::uint64_t id);
void notifyUserTableCommit();

// A consistent copy of the database file at `from` into the new file `to`.
std::optional<std::string> snapshotDatabaseFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zavo::userstore
