#pragma once
// The stored records of the user database and the values the store hands out.
#include <ZavoSharedObjects/CurrentUser.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zavo {

// The client's view of one user row, read by the command-line tool's broker.
class DBUserLike {
 public:
  virtual ~DBUserLike() = default;
  virtual std::string id() const = 0;
  virtual const std::string& username() const = 0;
  virtual const std::string& account() const = 0;
  virtual bool isCurrent() const = 0;
  virtual const std::optional<std::string>& serverAddress() const = 0;
};

// One row of the table "ZVRealmUser": one known account.
struct ZVRealmUser final : UserIdentifiable {
  std::string name;
  std::string account;
  std::string compoundKey = ".";  // name + "." + account, nothing escaped
  std::optional<Bytes> passwordReference;
  std::string serverAddress;
  std::optional<Bytes> routesInclude;
  std::optional<Bytes> routesExclude;
  bool allowLocalSplitTunnelConfig = false;
  std::optional<std::string> workspace;
  std::optional<std::string> accountId;
  std::optional<std::string> siteId;
  // The credential-store reference of the single-sign-on cookie, never the cookie.
  std::optional<Bytes> ssoCookie;
  std::optional<Bytes> unauthTokenReference;

  static std::string makeCompoundKey(const std::string& name, const std::string& account) {
    return name + "." + account;
  }
  std::string uid() const override { return compoundKey; }
  // The record the active-user service keeps for the current user.
  CurrentUser toCurrentUser() const;
};

// One row of the table "ZVRealmBlacklistUser"; keyed by the account alone
// when written by the store.
struct ZVRealmBlacklistUser {
  std::string name;
  std::string account;
  std::string compoundKey = ".";
  std::optional<std::string> serverAddress;
  std::optional<double> timestamp;  // seconds since 1970, fraction kept
};

// DBManager::User: a stored user as the rest of the client sees it.
class DBManagerUser final : public UserIdentifiable, public DBUserLike {
 public:
  DBManagerUser(std::string username, std::string account, std::optional<Bytes> tokenReference, bool isCurrent,
                std::optional<std::string> serverAddress)
      : username_(std::move(username)),
        account_(std::move(account)),
        tokenReference_(std::move(tokenReference)),
        isCurrent_(isCurrent),
        serverAddress_(std::move(serverAddress)) {}
  // From a stored user: serverAddress is always present, possibly empty.
  DBManagerUser(const ZVRealmUser& stored, bool isCurrent)
      : DBManagerUser(stored.name, stored.account, stored.unauthTokenReference, isCurrent, stored.serverAddress) {}

  const std::string& username() const override { return username_; }
  const std::string& account() const override { return account_; }
  const std::optional<Bytes>& tokenReference() const { return tokenReference_; }
  bool isCurrent() const override { return isCurrent_; }
  void setIsCurrent(bool value) { isCurrent_ = value; }  // the one field that may change
  const std::optional<std::string>& serverAddress() const override { return serverAddress_; }

  std::string uid() const override { return username_ + "." + account_; }
  std::string id() const override { return uid(); }

  bool operator==(const DBManagerUser& o) const {
    return username_ == o.username_ && account_ == o.account_ && tokenReference_ == o.tokenReference_ &&
           isCurrent_ == o.isCurrent_ && serverAddress_ == o.serverAddress_;
  }
  std::size_t hash() const;

 private:
  std::string username_;
  std::string account_;
  std::optional<Bytes> tokenReference_;
  bool isCurrent_;
  std::optional<std::string> serverAddress_;
};

// DBManager::BlacklistedUser: one blacklisting as handed out.
struct DBManagerBlacklistedUser {
  std::string name;
  std::string account;
  std::optional<std::string> serverAddress;
  std::optional<std::chrono::system_clock::time_point> timestamp;
};

// DBManager::UserDatabaseSettings: the split-tunnel settings addUser answers.
struct UserDatabaseSettings {
  std::optional<Bytes> includeRoutes;
  std::optional<Bytes> excludeRoutes;
  bool allowLocalSplitTunnelConfig = false;
  bool operator==(const UserDatabaseSettings&) const = default;
};

// DBManager::TokenMigrationUpdateResult.
enum class TokenMigrationUpdateResult { updated, activeUserMissingFromStore, noActiveUser };

}  // namespace zavo

template <>
struct std::hash<zavo::DBManagerUser> {
  std::size_t operator()(const zavo::DBManagerUser& u) const { return u.hash(); }
};
