// Accounts a PoP has blacklisted, one row per account.
#include <cmath>

#include "Database.hpp"
#include "UserStoreLog.hpp"
#include "ZavoUserStore/DBManager.hpp"

namespace zavo {

using namespace userstore;

namespace {

constexpr const char* kFile = "ZavoUserStore/DBManager+BlacklistPersistence";

void log(spdlog::level::level_enum level, const char* function, const std::string& message) {
  logTagged(level, kFile, function, message);
}

double secondsSince1970(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromSeconds(double s) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s)));
}

}  // namespace

std::optional<DBManager::BlacklistedUser> DBManager::blacklistedUser(const std::string& fullName) {
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, "blacklistedUser(fullName:)", "[DBManager] Failed to initialize DB");
    return std::nullopt;
  }
  Statement s(session->db(),
              "SELECT name, account, serverAddress, timestamp FROM ZVRealmBlacklistUser WHERE compoundKey = ?");
  s.bind(1, fullName);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  BlacklistedUser user;
  user.name = s.text(0);
  user.account = s.text(1);
  user.serverAddress = s.optionalText(2);
  if (auto t = s.real(3)) user.timestamp = fromSeconds(*t);
  return user;
}

bool DBManager::addBlacklistedUser(const std::string& name, const std::string& account,
                                   const std::string& serverAddress, std::chrono::system_clock::time_point timestamp) {
  static constexpr const char* fn = "addBlacklistedUser(name:account:serverAddress:timestamp:)";
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, "[DBManager] Failed to initialize DB");
    return false;
  }
  bool ok = session->begin(error);
  if (ok) {
    Statement s(session->db(),
                "INSERT INTO ZVRealmBlacklistUser (name, account, compoundKey, serverAddress, timestamp) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(compoundKey) DO UPDATE SET name = excluded.name, "
                "account = excluded.account, serverAddress = excluded.serverAddress, timestamp = excluded.timestamp");
    s.bind(1, name).bind(2, account).bind(3, account).bind(4, std::optional<std::string>(serverAddress));
    s.bind(5, std::optional<double>(secondsSince1970(timestamp)));
    ok = s.run() == SQLITE_DONE;
    if (!ok) error = session->errorMessage();
    ok = ok && session->commit(error);
    if (!ok) session->rollback();
  }
  if (!ok) {
    log(lvl::warning, fn, "addBlacklistUserToStore: cant update at DB. Error: " + error);
    return false;
  }
  return true;
}

bool DBManager::deleteBlacklistedUser(const std::string& fullName) {
  static constexpr const char* fn = "deleteBlacklistedUser(fullName:)";
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, "[DBManager] Failed to initialize DB");
    return false;
  }
  bool ok = session->begin(error);
  if (ok) {
    Statement find(session->db(), "SELECT 1 FROM ZVRealmBlacklistUser WHERE compoundKey = ?");
    find.bind(1, fullName);
    int rc = find.step();
    if (rc == SQLITE_DONE) {
      session->rollback();
      log(lvl::debug, fn, "deleteBlacklistUserFromStore: key is not in the blacklist DB");
      return true;
    }
    if (rc != SQLITE_ROW) {
      ok = false;
      error = session->errorMessage();
    }
  }
  if (ok) {
    log(lvl::info, fn, "deleteBlacklistUserFromStore: deleting record");
    Statement s(session->db(), "DELETE FROM ZVRealmBlacklistUser WHERE compoundKey = ?");
    s.bind(1, fullName);
    ok = s.run() == SQLITE_DONE;
    if (!ok) error = session->errorMessage();
    ok = ok && session->commit(error);
  }
  if (!ok) {
    session->rollback();
    log(lvl::info, fn, "deleteBlacklistUserFromStore: cant delete user from DB. Error: " + error);
    return false;
  }
  return true;
}

}  // namespace zavo
