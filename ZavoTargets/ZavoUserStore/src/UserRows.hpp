#pragma once
// Reading stored user rows.
#include "Database.hpp"
#include "ZavoUserStore/UserStoreRecords.hpp"

namespace zavo::userstore {

// The columns of ZVRealmUser in their declared order.
#define ZV_USER_COLUMNS                                                                                       \
  "name, account, compoundKey, passwordReference, serverAddress, routesInclude, routesExclude, "             \
  "allowLocalSplitTunnelConfig, workspace, accountId, siteId, ssoCookie, unauthTokenReference"

inline ZVRealmUser readUserRow(const Statement& s) {
  ZVRealmUser u;
  u.name = s.text(0);
  u.account = s.text(1);
  u.compoundKey = s.text(2);
  u.passwordReference = s.blob(3);
  u.serverAddress = s.text(4);
  u.routesInclude = s.blob(5);
  u.routesExclude = s.blob(6);
  u.allowLocalSplitTunnelConfig = s.integer(7) != 0;
  u.workspace = s.optionalText(8);
  u.accountId = s.optionalText(9);
  u.siteId = s.optionalText(10);
  u.ssoCookie = s.blob(11);
  u.unauthTokenReference = s.blob(12);
  return u;
}

// The stored user under that primary key, or none (also on a read error,
// which `error` then names).
inline std::optional<ZVRealmUser> findUser(sqlite3* db, const std::string& key, std::string& error) {
  Statement s(db, "SELECT " ZV_USER_COLUMNS " FROM ZVRealmUser WHERE compoundKey = ?");
  s.bind(1, key);
  int rc = s.step();
  if (rc == SQLITE_ROW) return readUserRow(s);
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db);
  return std::nullopt;
}

}  // namespace zavo::userstore
