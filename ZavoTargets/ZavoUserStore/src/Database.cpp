#include "Database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "UserStoreLog.hpp"
#include "ZavoUserStore/DBManager.hpp"

namespace zavo::userstore {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kMigrationLogFile = "ZavoUserStore/DBManager+DatabaseFile";

// Leaked on purpose: thread-exit clean-up of late threads may still use them.
std::mutex& configurationMutex() {
  static auto* m = new std::mutex;
  return *m;
}
DatabaseConfiguration& configurationStorage() {
  static auto* c = new DatabaseConfiguration;
  return *c;
}
std::shared_mutex& fileGate() {
  static auto* g = new std::shared_mutex;
  return *g;
}

struct Connection {
  sqlite3* db = nullptr;
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<Connection*>& registry() {
  static auto* r = new std::set<Connection*>;
  return *r;
}

void closeConnection(Connection& c, bool fileReplaced) {
  if (!c.db) return;
  if (fileReplaced) {
    // The file at the path is no longer this connection's: keep its close
    // from deleting the companions (-wal, -shm) by name, which would now be
    // those of the new file.
    int persist = 1;
    sqlite3_file_control(c.db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  sqlite3_close_v2(c.db);
  c.db = nullptr;
}

// This thread's connection; closed when the thread ends.
struct ThreadCache {
  std::unique_ptr<Connection> conn;
  ~ThreadCache() {
    if (!conn) return;
    std::shared_lock gate(fileGate());
    {
      std::lock_guard lock(registryMutex());
      registry().erase(conn.get());
    }
    closeConnection(*conn, false);
  }
};
thread_local ThreadCache threadCache;

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::optional<std::int64_t> userVersion(sqlite3* db) {
  Statement s(db, "PRAGMA user_version");
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.integer(0);
}

struct Column {
  const char* name;
  const char* definition;
};

const std::vector<Column>& userColumns() {
  static const std::vector<Column> c = {
      {"name", "TEXT NOT NULL DEFAULT ''"},
      {"account", "TEXT NOT NULL DEFAULT ''"},
      {"compoundKey", "TEXT NOT NULL DEFAULT '.' PRIMARY KEY"},
      {"passwordReference", "BLOB"},
      {"serverAddress", "TEXT NOT NULL DEFAULT ''"},
      {"routesInclude", "BLOB"},
      {"routesExclude", "BLOB"},
      {"allowLocalSplitTunnelConfig", "INTEGER NOT NULL DEFAULT 0"},
      {"workspace", "TEXT"},
      {"accountId", "TEXT"},
      {"siteId", "TEXT"},
      {"ssoCookie", "BLOB"},
      {"unauthTokenReference", "BLOB"},
  };
  return c;
}

const std::vector<Column>& blacklistColumns() {
  static const std::vector<Column> c = {
      {"name", "TEXT NOT NULL DEFAULT ''"},
      {"account", "TEXT NOT NULL DEFAULT ''"},
      {"compoundKey", "TEXT NOT NULL DEFAULT '.' PRIMARY KEY"},
      {"serverAddress", "TEXT"},
      {"timestamp", "REAL"},
  };
  return c;
}

// Creates a missing table; adds columns a file of an older schema lacks,
// with their defaults. Stored values are never rewritten.
bool ensureTable(sqlite3* db, const char* table, const std::vector<Column>& columns, std::string& error) {
  std::set<std::string> present;
  {
    Statement info(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
    while (info.step() == SQLITE_ROW) present.insert(info.text(1));
  }
  if (present.empty()) {
    std::string sql = std::string("CREATE TABLE ") + table + " (";
    for (std::size_t i = 0; i < columns.size(); ++i)
      sql += std::string(i ? ", " : "") + columns[i].name + " " + columns[i].definition;
    sql += ") WITHOUT ROWID";
    if (exec(db, sql.c_str()) != SQLITE_OK) return error = sqlite3_errmsg(db), false;
    return true;
  }
  if (!present.count("compoundKey")) return error = std::string(table) + " has no primary key compoundKey", false;
  for (const auto& c : columns) {
    if (present.count(c.name)) continue;
    std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN " + c.name + " " + c.definition;
    if (exec(db, sql.c_str()) != SQLITE_OK) return error = sqlite3_errmsg(db), false;
  }
  return true;
}

bool hasTables(sqlite3* db) {
  Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  return s.step() == SQLITE_ROW && s.integer(0) > 0;
}

void logDowngrade(const DatabaseConfiguration& config) {
  if (config.hasMigrationStep)
    logTagged(lvl::error, kMigrationLogFile, "migrationBlock",
              "Client was downgraded, old DB schema version is higher then the current one");
}

// Brings the file to the configuration's schema version. Below it, the
// migration step (and its callback, which takes the backup) runs before any
// change; the new version is set in the same transaction as the schema.
bool migrate(sqlite3* db, const DatabaseConfiguration& config, std::string& error) {
  const auto target = static_cast<std::int64_t>(config.schemaVersion);
  auto version = userVersion(db);
  if (!version) return error = sqlite3_errmsg(db), false;
  if (*version == target) return true;
  if (*version > target) {
    logDowngrade(config);
    return error = "database schema version " + std::to_string(*version) + " is newer than " + std::to_string(target),
           false;
  }
  if (exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return error = sqlite3_errmsg(db), false;
  auto fail = [&](std::string message) {
    error = std::move(message);
    exec(db, "ROLLBACK");
    return false;
  };
  version = userVersion(db);  // another process may have migrated meanwhile
  if (!version) return fail(sqlite3_errmsg(db));
  if (*version == target) return exec(db, "COMMIT") == SQLITE_OK ? true : fail(sqlite3_errmsg(db));
  if (*version > target) {
    logDowngrade(config);
    return fail("database schema version " + std::to_string(*version) + " is newer than " + std::to_string(target));
  }
  const bool fresh = *version == 0 && !hasTables(db);
  if (!fresh && config.hasMigrationStep) {
    logTagged(lvl::debug, kMigrationLogFile, "migrationBlock",
              "migrationBlock: New DB schema version number " + std::to_string(target) +
                  ", save old DB schema file version number " + std::to_string(*version));
    if (config.onSchemaUpgrade) config.onSchemaUpgrade(static_cast<std::uint64_t>(*version));
  }
  std::string why;
  if (!ensureTable(db, "ZVRealmUser", userColumns(), why) ||
      !ensureTable(db, "ZVRealmBlacklistUser", blacklistColumns(), why))
    return fail(why);
  if (exec(db, ("PRAGMA user_version = " + std::to_string(target)).c_str()) != SQLITE_OK)
    return fail(sqlite3_errmsg(db));
  if (exec(db, "COMMIT") != SQLITE_OK) return fail(sqlite3_errmsg(db));
  return true;
}

// Creates the file with mode 0600 when it is missing (SQLite would create it
// with the process's umask), then opens, configures and migrates it.
sqlite3* openConnection(const DatabaseConfiguration& config, std::string& error, struct stat* identity) {
  const fs::path& path = *config.fileURL;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    error = std::string("cannot create ") + path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto fail = [&](std::string message) -> sqlite3* {
    error = std::move(message);
    sqlite3_close_v2(db);
    return nullptr;
  };
  if (rc != SQLITE_OK) return fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  {
    Statement mode(db, "PRAGMA journal_mode = WAL");
    if (mode.step() != SQLITE_ROW) return fail(sqlite3_errmsg(db));
    if (mode.text(0) != "wal") return fail("the database cannot use a write-ahead log (journal mode " + mode.text(0) + ")");
  }
  if (!migrate(db, config, error)) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  if (identity && ::stat(path.c_str(), identity) != 0) return fail(std::string("cannot stat database: ") + std::strerror(errno));
  return db;
}

std::mutex& observersMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::uint64_t, std::function<void()>>& observers() {
  static auto* o = new std::map<std::uint64_t, std::function<void()>>;
  return *o;
}

const unsigned char kEmpty = 0;

}  // namespace

void setDefaultConfiguration(DatabaseConfiguration configuration) {
  std::lock_guard lock(configurationMutex());
  configurationStorage() = std::move(configuration);
}

DatabaseConfiguration defaultConfiguration() {
  std::lock_guard lock(configurationMutex());
  return configurationStorage();
}

// ---- Statement ----

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int i, const std::string& v) {
  if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind(int i, const std::optional<std::string>& v) {
  if (!v) {
    if (stmt_) sqlite3_bind_null(stmt_, i);
    return *this;
  }
  return bind(i, *v);
}
Statement& Statement::bind(int i, const std::optional<Bytes>& v) {
  if (!stmt_) return *this;
  if (!v) {
    sqlite3_bind_null(stmt_, i);
  } else {
    // A null pointer would store NULL: empty bytes stay present.
    const void* data = v->empty() ? static_cast<const void*>(&kEmpty) : v->data();
    sqlite3_bind_blob(stmt_, i, data, static_cast<int>(v->size()), SQLITE_TRANSIENT);
  }
  return *this;
}
Statement& Statement::bind(int i, std::int64_t v) {
  if (stmt_) sqlite3_bind_int64(stmt_, i, v);
  return *this;
}
Statement& Statement::bind(int i, std::optional<double> v) {
  if (!stmt_) return *this;
  if (v)
    sqlite3_bind_double(stmt_, i, *v);
  else
    sqlite3_bind_null(stmt_, i);
  return *this;
}

int Statement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
int Statement::run() {
  int rc;
  while ((rc = step()) == SQLITE_ROW) {
  }
  return rc;
}

std::string Statement::text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}
std::optional<std::string> Statement::optionalText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}
std::optional<Bytes> Statement::blob(int col) const {
  if (isNull(col)) return std::nullopt;
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return p ? Bytes(p, p + n) : Bytes();
}
std::int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }
std::optional<double> Statement::real(int col) const {
  if (isNull(col)) return std::nullopt;
  return sqlite3_column_double(stmt_, col);
}
bool Statement::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// ---- Session ----

std::unique_ptr<Session> Session::open(std::string& error) {
  auto config = defaultConfiguration();
  if (!config.fileURL) {
    error = "no default database file";
    return nullptr;
  }
  std::shared_lock gate(fileGate());
  auto& conn = threadCache.conn;
  if (conn && conn->db) {
    struct stat st {};
    const bool samePath = conn->path == *config.fileURL;
    const bool replaced = ::stat(conn->path.c_str(), &st) != 0 || st.st_dev != conn->dev || st.st_ino != conn->ino;
    if (!samePath || replaced) closeConnection(*conn, replaced);
  }
  if (!conn || !conn->db) {
    struct stat st {};
    sqlite3* db = openConnection(config, error, &st);
    if (!db) return nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>();
      std::lock_guard lock(registryMutex());
      registry().insert(conn.get());
    }
    conn->db = db;
    conn->path = *config.fileURL;
    conn->dev = st.st_dev;
    conn->ino = st.st_ino;
  }
  return std::unique_ptr<Session>(new Session(std::move(gate), conn->db));
}

Session::~Session() {
  if (inTransaction_) rollback();
}

std::string Session::errorMessage() const { return sqlite3_errmsg(db_); }

bool Session::begin(std::string& error) {
  if (exec(db_, "BEGIN IMMEDIATE") != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  inTransaction_ = true;
  return true;
}

bool Session::commit(std::string& error) {
  if (exec(db_, "COMMIT") != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    rollback();
    return false;
  }
  inTransaction_ = false;
  return true;
}

void Session::rollback() {
  if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
  inTransaction_ = false;
}

void openOnce() {
  auto config = defaultConfiguration();
  if (!config.fileURL) throw DatabaseError("no default database file");
  std::shared_lock gate(fileGate());
  std::string error;
  sqlite3* db = openConnection(config, error, nullptr);
  if (!db) throw DatabaseError(error);
  sqlite3_close_v2(db);
}

ExclusiveFileAccess::ExclusiveFileAccess() : gate_(fileGate()) {
  std::lock_guard lock(registryMutex());
  for (Connection* c : registry()) closeConnection(*c, false);
}
ExclusiveFileAccess::~ExclusiveFileAccess() = default;

std::uint64_t addUserTableCommitObserver(std::function<void()> observer) {
  static std::uint64_t next = 0;
  std::lock_guard lock(observersMutex());
  observers().emplace(++next, std::move(observer));
  return next;
}

void removeUserTableCommitObserver(std::uint64_t id) {
  std::lock_guard lock(observersMutex());
  observers().erase(id);
}

void notifyUserTableCommit() {
  std::vector<std::function<void()>> targets;
  {
    std::lock_guard lock(observersMutex());
    for (auto& [id, f] : observers()) targets.push_back(f);
  }
  for (auto& f : targets) f();
}

std::optional<std::string> snapshotDatabaseFile(const fs::path& from, const fs::path& to) {
  int fd = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot create " + to.string() + ": " + std::strerror(errno);
  ::close(fd);
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto finish = [&](std::optional<std::string> error) {
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst);
    if (error) ::unlink(to.c_str());
    return error;
  };
  int rc = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return finish(std::string(src ? sqlite3_errmsg(src) : sqlite3_errstr(rc)) + ": " + from.string());
  sqlite3_busy_timeout(src, kBusyTimeoutMs);
  rc = sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return finish(std::string(dst ? sqlite3_errmsg(dst) : sqlite3_errstr(rc)));
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (!backup) return finish(std::string(sqlite3_errmsg(dst)));
  // One step copies everything under one read transaction of the source: a
  // consistent snapshot, committed pages of its log included.
  for (int tries = 0;; ++tries) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && tries < kBusyTimeoutMs / 10) {
      sqlite3_sleep(10);
      continue;
    }
    break;
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return finish(std::string(sqlite3_errstr(rc)));
  if (sqlite3_close_v2(dst) != SQLITE_OK) {
    dst = nullptr;
    return finish(std::string("cannot close backup"));
  }
  dst = nullptr;
  fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    return finish("cannot sync " + to.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  return finish(std::nullopt);
}

}  // namespace zavo::userstore
