// Adding stored users and changing single properties of them.
#include "Database.hpp"
#include "UserRows.hpp"
#include "UserStoreLog.hpp"
#include "ZavoUserStore/DBManager.hpp"

namespace zavo {

using namespace userstore;

namespace {

constexpr const char* kFile = "ZavoUserStore/DBManager+UserPersistence";

void log(spdlog::level::level_enum level, const char* function, const std::string& message) {
  logTagged(level, kFile, function, message);
}

constexpr const char* kInitFailed = "[DBManager] Failed to initialize DB";

// Runs `write` in one write transaction and commits; on any failure the
// transaction is rolled back and the database's message is in `error`.
template <class F>
bool writeTransaction(Session& session, std::string& error, F&& write) {
  if (!session.begin(error)) return false;
  if (!write() || !session.commit(error)) {
    if (error.empty()) error = session.errorMessage();
    session.rollback();
    return false;
  }
  return true;
}

}  // namespace

std::pair<bool, UserDatabaseSettings> DBManager::addUser(const std::string& name, const std::string& account,
                                                         const std::optional<std::string>& workspace,
                                                         const std::optional<std::string>& accountId,
                                                         const std::optional<std::string>& siteId,
                                                         const std::optional<Bytes>& unauthTokenRef,
                                                         const std::optional<std::string>& serverAddress) {
  static constexpr const char* fn = "addUser(name:account:workspace:accountId:siteId:unauthTokenRef:serverAddress:)";
  log(lvl::debug, fn, "addUserToDatabase");
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, kInitFailed);
    return {false, {}};
  }
  ZVRealmUser record;
  record.name = name;
  record.account = account;
  record.compoundKey = ZVRealmUser::makeCompoundKey(name, account);
  record.workspace = workspace;
  record.accountId = accountId;
  record.siteId = siteId;
  record.unauthTokenReference = unauthTokenRef;
  record.serverAddress = serverAddress.value_or("");

  UserDatabaseSettings settings;
  bool refused = false;
  // The lookup runs inside the write transaction so that another writer
  // cannot slip in between it and the write.
  bool ok = writeTransaction(*session, error, [&] {
    auto stored = findUser(session->db(), record.compoundKey, error);
    if (!error.empty()) return false;
    if (stored) {
      if (stored->name != name || stored->account != account) {
        // Another name and account give the same key when a full stop sits
        // inside one of them: never overwrite that other user's record.
        refused = true;
        return false;
      }
      log(lvl::debug, fn, "addUserToDatabase: use previous conf for this user");
      record.allowLocalSplitTunnelConfig = stored->allowLocalSplitTunnelConfig;
      record.routesInclude = stored->routesInclude;
      record.routesExclude = stored->routesExclude;
    }
    settings = {record.routesInclude, record.routesExclude, record.allowLocalSplitTunnelConfig};
    Statement s(session->db(),
                "INSERT INTO ZVRealmUser (" ZV_USER_COLUMNS
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(compoundKey) DO UPDATE SET name = excluded.name, account = excluded.account, "
                "passwordReference = excluded.passwordReference, serverAddress = excluded.serverAddress, "
                "routesInclude = excluded.routesInclude, routesExclude = excluded.routesExclude, "
                "allowLocalSplitTunnelConfig = excluded.allowLocalSplitTunnelConfig, workspace = excluded.workspace, "
                "accountId = excluded.accountId, siteId = excluded.siteId, ssoCookie = excluded.ssoCookie, "
                "unauthTokenReference = excluded.unauthTokenReference");
    s.bind(1, record.name).bind(2, record.account).bind(3, record.compoundKey).bind(4, record.passwordReference);
    s.bind(5, record.serverAddress).bind(6, record.routesInclude).bind(7, record.routesExclude);
    s.bind(8, std::int64_t{record.allowLocalSplitTunnelConfig}).bind(9, record.workspace).bind(10, record.accountId);
    s.bind(11, record.siteId).bind(12, record.ssoCookie).bind(13, record.unauthTokenReference);
    return s.run() == SQLITE_DONE;
  });
  if (refused) {
    log(lvl::error, fn,
        "[DBManager] refusing to overwrite user '" + record.compoundKey + "': the stored record has another name or account");
    return {false, {}};
  }
  if (!ok) {
    log(lvl::warning, fn, "cant update at DB. Error: " + error);
    return {false, settings};
  }
  session.reset();
  notifyUserTableCommit();
  return {true, settings};
}

bool DBManager::userExists(const std::string& userID) {
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, "userExists(_:)", kInitFailed);
    return false;
  }
  return findUser(session->db(), userID, error).has_value();
}

std::optional<ZVRealmUser> DBManager::currentRealmUser(const std::optional<std::string>& currentUserID) {
  static constexpr const char* fn = "currentRealmUser(currentUserID:)";
  if (!currentUserID) {
    log(lvl::warning, fn, "no user");
    return std::nullopt;
  }
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, kInitFailed);
    return std::nullopt;
  }
  auto stored = findUser(session->db(), *currentUserID, error);
  if (!stored) log(lvl::warning, fn, "user " + *currentUserID + " not found in db");
  return stored;
}

namespace {

// Writes one change to the stored user under `key`. The record may have
// gone since it was looked up: that is "no database for the object".
enum class RowWrite { written, missing, failed };

template <class Bind>
RowWrite updateRow(Session& session, const std::string& key, const char* sql, std::string& error, Bind&& bind,
                   const std::function<void()>& beforeCommit = {}) {
  bool missing = false;
  bool ok = writeTransaction(session, error, [&] {
    Statement s(session.db(), sql);
    bind(s);
    s.bind(99, key);
    if (s.run() != SQLITE_DONE) return false;
    if (sqlite3_changes(session.db()) == 0) {
      missing = true;
      return false;
    }
    if (beforeCommit) beforeCommit();
    return true;
  });
  if (missing) return RowWrite::missing;
  return ok ? RowWrite::written : RowWrite::failed;
}

}  // namespace

bool DBManager::updateRoutes(const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes,
                             const std::optional<std::string>& forCurrentUserID) {
  static constexpr const char* fn = "updateRoutes(includeRoutes:excludeRoutes:forCurrentUserID:)";
  if (!currentRealmUser(forCurrentUserID)) return false;
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, "[DBManager] Failed to access DB for current user");
    return false;
  }
  auto r = updateRow(*session, *forCurrentUserID,
                     "UPDATE ZVRealmUser SET routesInclude = ?1, routesExclude = ?2 WHERE compoundKey = ?99", error,
                     [&](Statement& s) { s.bind(1, includeRoutes).bind(2, excludeRoutes); });
  if (r == RowWrite::missing) {
    log(lvl::error, fn, "[DBManager] Failed to access DB for current user");
    return false;
  }
  if (r == RowWrite::failed) {
    log(lvl::info, fn, "can't update split tunnel config in the DB. Error: " + error);
    return false;
  }
  session.reset();
  notifyUserTableCommit();
  return true;
}

bool DBManager::updateAllowLocalSplitTunnelConfig(bool allow, const std::optional<std::string>& forCurrentUserID) {
  static constexpr const char* fn = "updateAllowLocalSplitTunnelConfig(_:forCurrentUserID:)";
  log(lvl::debug, fn, std::string("updateAllowLocalSplitTunnelConfig: ") + (allow ? "1" : "0"));
  if (!currentRealmUser(forCurrentUserID)) return false;
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, "[DBManager] Failed to access DB for current user");
    return false;
  }
  log(lvl::warning, fn, "update user in db");
  log(lvl::warning, fn, "try write");
  auto r = updateRow(
      *session, *forCurrentUserID, "UPDATE ZVRealmUser SET allowLocalSplitTunnelConfig = ?1 WHERE compoundKey = ?99",
      error, [&](Statement& s) { s.bind(1, std::int64_t{allow}); },
      [&] { log(lvl::debug, fn, "update completed"); });
  if (r == RowWrite::missing) {
    log(lvl::error, fn, "[DBManager] Failed to access DB for current user");
    return false;
  }
  if (r == RowWrite::failed) {
    log(lvl::info, fn, "cant update allow split tunnel conf at DB. Error: " + error);
    return false;
  }
  session.reset();
  notifyUserTableCommit();
  return true;
}

TokenMigrationUpdateResult DBManager::updateCurrentUserTokenReference(const std::optional<Bytes>& tokenReference,
                                                                      const std::optional<std::string>& currentUserID) {
  static constexpr const char* fn = "updateCurrentUserTokenReference(_:currentUserID:)";
  if (!currentUserID) return TokenMigrationUpdateResult::noActiveUser;
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, kInitFailed);
    return TokenMigrationUpdateResult::activeUserMissingFromStore;
  }
  auto r = updateRow(*session, *currentUserID, "UPDATE ZVRealmUser SET unauthTokenReference = ?1 WHERE compoundKey = ?99",
                     error, [&](Statement& s) { s.bind(1, tokenReference); });
  if (r == RowWrite::missing) {
    log(lvl::warning, fn, "user " + *currentUserID + " not found in db");
    return TokenMigrationUpdateResult::activeUserMissingFromStore;
  }
  if (r == RowWrite::failed) {
    log(lvl::error, fn, "token keychain migration: DB update failed: " + error);
    return TokenMigrationUpdateResult::activeUserMissingFromStore;
  }
  session.reset();
  notifyUserTableCommit();
  return TokenMigrationUpdateResult::updated;
}

bool DBManager::migrateLegacyUserName(const std::string& userID, const std::string& name, const std::string& account,
                                      const std::optional<Bytes>& passwordRef) {
  static constexpr const char* fn = "migrateLegacyUserName(userID:name:account:passwordRef:)";
  const std::string newKey = ZVRealmUser::makeCompoundKey(name, account);
  if (newKey != userID) {
    log(lvl::error, fn, "[DBManager] refusing to change compound identity ('" + userID + "' -> '" + newKey + "')");
    return false;
  }
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, kInitFailed);
    return false;
  }
  std::optional<ZVRealmUser> stored;
  bool missing = false, noDeleter = false;
  auto deleter = credentialDeleter();
  bool ok = writeTransaction(*session, error, [&] {
    stored = findUser(session->db(), userID, error);
    if (!stored) {
      missing = error.empty();
      return false;
    }
    log(lvl::info, fn, "migrateLegacyUserName: " + userID);
    if (stored->passwordReference && !deleter) {
      noDeleter = true;
      return false;
    }
    Statement s(session->db(),
                "UPDATE ZVRealmUser SET account = ?, name = ?, passwordReference = ? WHERE compoundKey = ?");
    s.bind(1, account).bind(2, name).bind(3, passwordRef).bind(4, userID);
    return s.run() == SQLITE_DONE;
  });
  if (missing) {
    log(lvl::info, fn, "failed updating DB - user: " + userID + " not exists");
    return false;
  }
  if (noDeleter) {
    log(lvl::error, fn, "[DBManager] Failed to delete credential: credential deleter is not configured");
    return false;
  }
  if (!ok) {
    log(lvl::info, fn, "cant update user DB. Error: " + error);
    return false;
  }
  session.reset();
  notifyUserTableCommit();
  // The old secret goes once the record no longer refers to it; an item the
  // record still names (the caller passed the same reference) stays.
  if (stored->passwordReference && stored->passwordReference != passwordRef)
    deleter->deleteCredential(*stored->passwordReference);
  return true;
}

bool DBManager::deleteAllUsers() {
  static constexpr const char* fn = "deleteAllUsers()";
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, kInitFailed);
    return false;
  }
  bool ok = writeTransaction(*session, error, [&] {
    Statement users(session->db(), "DELETE FROM ZVRealmUser");
    if (users.run() != SQLITE_DONE) return false;
    Statement blacklist(session->db(), "DELETE FROM ZVRealmBlacklistUser");
    return blacklist.run() == SQLITE_DONE;
  });
  if (!ok) {
    log(lvl::info, fn, "cant delete all users from DB. Error: " + error);
    return false;
  }
  session.reset();
  notifyUserTableCommit();
  return true;
}

}  // namespace zavo
