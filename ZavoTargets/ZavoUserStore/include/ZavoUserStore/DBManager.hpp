#pragma once
// DBManager: the user database of one user's client and per-user agent, in
// one SQLite file that both processes open.
//
// Files: "zavoClientDB.sqlite" in the user's data directory; its folder
// "ApplicationSupport" holds the previous app location and the legacy file
// ("default.sqlite"); backups "zavoClientDB_<version>.sqlite" lie in both.
// Schema version (PRAGMA user_version) 11.
//
// Threads: every operation runs on the caller's thread through that thread's
// own connection (never shared between threads). Writes are BEGIN IMMEDIATE
// transactions with a 5 s busy time-out, so the client and the agent
// serialise. The user list is rebuilt on the main queue after commits of
// this process and after changes of other processes (PRAGMA data_version,
// polled every 500 ms).
//
// Own instances through std::shared_ptr: timers and observations hold the
// manager weakly.
#include <zavo/combine/subjects.hpp>
#include <zavo/dispatch/queue.hpp>
#include <zavo/dispatch/scheduler.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "ZavoUserStore/DatabaseFileManaging.hpp"
#include "ZavoUserStore/UserDatabaseManaging.hpp"

namespace zavo {

// The database could not be opened (or its schema version is newer).
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DBManager final : public UserDatabaseManaging,
                        public BlacklistStoring,
                        public std::enable_shared_from_this<DBManager> {
 public:
  using User = DBManagerUser;
  using BlacklistedUser = DBManagerBlacklistedUser;
  using UserDatabaseSettings = zavo::UserDatabaseSettings;
  using TokenMigrationUpdateResult = zavo::TokenMigrationUpdateResult;
  using SchemaUpgradeCallback = std::function<void(std::uint64_t oldSchemaVersion)>;
  using path = std::filesystem::path;

  static constexpr std::uint64_t kSchemaVersion = 11;
  static constexpr const char* kDatabaseFileName = "zavoClientDB.sqlite";
  static constexpr const char* kLegacyDatabaseFileName = "default.sqlite";
  static constexpr const char* kBackupPrefix = "zavoClientDB_";
  static constexpr const char* kBackupExtension = ".sqlite";
  static constexpr const char* kApplicationSupportFolder = "ApplicationSupport";
  static constexpr const char* kConcurrencyQueueLabel = "com.zavonetworks.useragent.dbmanager";

  // Where the timed work runs; tests give a virtual scheduler and their own main queue.
  struct Options {
    std::shared_ptr<dispatch::Scheduler> timers;   // default: a serial queue of the manager
    std::shared_ptr<dispatch::Queue> mainQueue;    // default: dispatch::Queue::main()
    dispatch::Duration connectionAttemptInterval = std::chrono::seconds(5);
    dispatch::Duration observationInterval = std::chrono::milliseconds(500);
  };

  DBManager();
  explicit DBManager(Options options);
  ~DBManager() override;
  DBManager(const DBManager&) = delete;
  DBManager& operator=(const DBManager&) = delete;

  // ---- Database file, backups and schema migration (type-level) ----
  static std::optional<path> prepareDefaultDatabaseFileURL();
  static path prepareDatabaseFileURL(DatabaseFileManaging& fileManager, const path& sharedDatabaseFileURL,
                                     const std::optional<path>& applicationSupportDirectory);
  static void configureDefaultDatabase(const std::optional<path>& fileURL, SchemaUpgradeCallback onSchemaUpgrade);
  static bool saveDatabaseBackup(std::uint64_t forSchemaVersion);
  static bool saveDatabaseBackup(std::uint64_t forSchemaVersion, DatabaseFileManaging& fileManager,
                                 const path& sharedDatabaseFileURL, const path& applicationSupportDirectory);
  static bool restoreDatabaseBackup(std::uint64_t forSchemaVersion);
  static bool restoreDatabaseBackup(std::uint64_t forSchemaVersion, DatabaseFileManaging& fileManager,
                                    const path& sharedDatabaseFileURL);
  static bool removeDefaultDatabase();
  static bool removeDatabaseFile(DatabaseFileManaging& fileManager, const path& databaseFileURL);

  // The user's data directory (created 0700), or none when it cannot be made.
  static std::optional<path> sharedContainerURL();
  // Its "ApplicationSupport" folder (created 0700), or none.
  static std::optional<path> applicationSupportURL();
  // The file of the default configuration, if one is installed.
  static std::optional<path> defaultDatabaseFileURL();

  // ---- Connection, current user, monitoring ----
  void configure(std::shared_ptr<ActiveUserStoreDelegate> activeUserManager,
                 std::shared_ptr<CredentialDeleting> credentialDeleter) override;
  void connect(std::shared_ptr<ActiveUserStoreDelegate> activeUserManager,
               std::shared_ptr<CredentialDeleting> credentialDeleter) override;
  // Returns at once; waits for the file in the background, then monitors.
  void connect();
  // Starts the change observation; runs on the main queue.
  void monitorUsers();
  // Stops waiting, observing and retrying (for shutdown and tests).
  void stop();
  void initDatabase() override;

  std::unordered_set<User> users() const override;
  combine::Publisher<bool> usersUpdatedPublisher() const override { return usersUpdated_; }

  void setCurrent(const User& user) override;
  void clearCurrentUser() override;
  bool update(const std::string& serverAddress, const std::string& forUser) override;
  bool deleteUser(const std::string& userID) override;  // delete(user:)

  // ---- User persistence ----
  std::pair<bool, UserDatabaseSettings> addUser(const std::string& name, const std::string& account,
                                                const std::optional<std::string>& workspace,
                                                const std::optional<std::string>& accountId,
                                                const std::optional<std::string>& siteId,
                                                const std::optional<Bytes>& unauthTokenRef,
                                                const std::optional<std::string>& serverAddress) override;
  bool userExists(const std::string& userID) override;
  bool updateRoutes(const std::optional<Bytes>& includeRoutes, const std::optional<Bytes>& excludeRoutes,
                    const std::optional<std::string>& forCurrentUserID) override;
  bool updateAllowLocalSplitTunnelConfig(bool allow, const std::optional<std::string>& forCurrentUserID) override;
  TokenMigrationUpdateResult updateCurrentUserTokenReference(const std::optional<Bytes>& tokenReference,
                                                             const std::optional<std::string>& currentUserID) override;
  bool migrateLegacyUserName(const std::string& userID, const std::string& name, const std::string& account,
                             const std::optional<Bytes>& passwordRef) override;
  bool deleteAllUsers() override;
  // The stored user of that identifier (internal to the persistence operations).
  std::optional<ZVRealmUser> currentRealmUser(const std::optional<std::string>& currentUserID);

  // ---- Blacklisted users ----
  std::optional<BlacklistedUser> blacklistedUser(const std::string& fullName) override;
  bool addBlacklistedUser(const std::string& name, const std::string& account, const std::string& serverAddress,
                          std::chrono::system_clock::time_point timestamp) override;
  bool deleteBlacklistedUser(const std::string& fullName) override;

  // Collaborators, as configured.
  std::shared_ptr<ActiveUserStoreDelegate> activeUserManager() const;
  std::shared_ptr<CredentialDeleting> credentialDeleter() const;

 private:
  void waitForDatabaseFile(path file);
  void scheduleMonitorRetry();
  void observeChanges();
  void rebuildIfChanged(bool force);
  void replaceUsers(std::unordered_set<User> users);

  Options options_;
  combine::CurrentValueSubject<bool> usersUpdated_{false};
  mutable std::mutex collaboratorsMutex_;
  std::shared_ptr<ActiveUserStoreDelegate> activeUserManager_;
  std::shared_ptr<CredentialDeleting> credentialDeleter_;

  std::shared_ptr<dispatch::Queue> concurrencyQueue_;
  mutable std::mutex usersMutex_;  // guards internalUsers_; replaced only on concurrencyQueue_
  std::unordered_set<User> internalUsers_;

  // Observation state: touched only on the main queue (timers under timersMutex_).
  std::mutex timersMutex_;
  dispatch::Timer connectTimer_;
  dispatch::Timer observationTimer_;
  dispatch::Timer retryTimer_;
  std::atomic<bool> stopped_{false};
  std::uint64_t commitObserverId_ = 0;  // under timersMutex_
  bool observing_ = false;
  bool haveFingerprint_ = false;
  std::uint64_t fingerprint_ = 0;
  std::optional<std::int64_t> dataVersion_;
  const void* observedConnection_ = nullptr;
  bool reportedOpenFailure_ = false;
};

}  // namespace zavo
