#pragma once
// The user store's interfaces: users (UserDatabaseManaging) and blacklisted
// accounts (BlacklistStoring). DBManager is their one implementation.
#include <ZavoSharedUtils/CredentialDeleting.hpp>
#include <zavo/combine/publisher.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "ZavoUserStore/ActiveUserStoreDelegate.hpp"
#include "ZavoUserStore/UserStoreRecords.hpp"

namespace zavo {

class UserDatabaseManaging {
 public:
  virtual ~UserDatabaseManaging() = default;

  virtual void configure(std::shared_ptr<ActiveUserStoreDelegate> activeUserManager,
                         std::shared_ptr<CredentialDeleting> credentialDeleter) = 0;
  virtual void connect(std::shared_ptr<ActiveUserStoreDelegate> activeUserManager,
                       std::shared_ptr<CredentialDeleting> credentialDeleter) = 0;
  // Throws DatabaseError with the database's open error.
  virtual void initDatabase() = 0;
  virtual void setCurrent(const DBManagerUser& user) = 0;
  virtual void clearCurrentUser() = 0;
  virtual bool deleteUser(const std::string& userID) = 0;  // delete(user:)
  virtual bool update(const std::string& serverAddress, const std::string& forUser) = 0;
  virtual std::unordered_set<DBManagerUser> users() const = 0;
  virtual combine::Publisher<bool> usersUpdatedPublisher() const = 0;

  virtual std::pair<bool, UserDatabaseSettings> addUser(
      const std::string& name, const std::string& account, const std::optional<std::string>& workspace,
      const std::optional<std::string>& accountId, const std::optional<std::string>& siteId,
      const std::optional<Bytes>& unauthTokenRef, const std::optional<std::string>& serverAddress) = 0;
  virtual bool userExists(const std::string& userID) = 0;
  virtual bool updateRoutes(const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes,
                            const std::optional<std::string>& forCurrentUserID) = 0;
  virtual bool updateAllowLocalSplitTunnelConfig(bool allow, const std::optional<std::string>& forCurrentUserID) = 0;
  virtual TokenMigrationUpdateResult updateCurrentUserTokenReference(const std::optional<Bytes>& tokenReference,
                                                                     const std::optional<std::string>& currentUserID) = 0;
  virtual bool migrateLegacyUserName(const std::string& userID, const std::string& name, const std::string& account,
                                     const std::optional<Bytes>& passwordRef) = 0;
  virtual bool deleteAllUsers() = 0;
};

class BlacklistStoring {
 public:
  virtual ~BlacklistStoring() = default;
  virtual std::optional<DBManagerBlacklistedUser> blacklistedUser(const std::string& fullName) = 0;
  virtual bool addBlacklistedUser(const std::string& name, const std::string& account,
                                  const std::string& serverAddress,
                                  std::chrono::system_clock::time_point timestamp) = 0;
  virtual bool deleteBlacklistedUser(const std::string& fullName) = 0;
};

}  // namespace zavo
