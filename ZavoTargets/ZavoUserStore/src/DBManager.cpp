// The manager's connection, the user list and its change observation, and
// the current-user operations.
#include "ZavoUserStore/DBManager.hpp"

#include <sys/stat.h>

#include "Database.hpp"
#include "UserRows.hpp"
#include "UserStoreLog.hpp"

namespace zavo {

namespace fs = std::filesystem;
using namespace userstore;

namespace {

constexpr const char* kFile = "ZavoUserStore/DBManager";

void log(spdlog::level::level_enum level, const char* function, const std::string& message) {
  logTagged(level, kFile, function, message);
}

// FNV-1a over every column of every row, so that a change of any stored
// property of a user (and only of users) counts as a change.
struct Fingerprint {
  std::uint64_t h = 1469598103934665603ULL;
  void add(const void* data, std::size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  }
  void addColumn(sqlite3_stmt* s, int col) {
    int type = sqlite3_column_type(s, col);
    add(&type, sizeof type);
    const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(s, col) : sqlite3_column_text(s, col);
    std::uint64_t n = static_cast<std::uint64_t>(sqlite3_column_bytes(s, col));
    add(&n, sizeof n);
    if (data) add(data, n);
  }
};

}  // namespace

DBManager::DBManager() : DBManager(Options{}) {}

DBManager::DBManager(Options options) : options_(std::move(options)) {
  if (!options_.timers) options_.timers = dispatch::Queue::serial(std::string(kConcurrencyQueueLabel) + ".timers");
  if (!options_.mainQueue) options_.mainQueue = dispatch::Queue::main();
  concurrencyQueue_ = dispatch::Queue::serial(kConcurrencyQueueLabel);
}

DBManager::~DBManager() { stop(); }

void DBManager::configure(std::shared_ptr<ActiveUserStoreDelegate> activeUserManager,
                          std::shared_ptr<CredentialDeleting> credentialDeleter) {
  std::lock_guard lock(collaboratorsMutex_);
  activeUserManager_ = std::move(activeUserManager);
  credentialDeleter_ = std::move(credentialDeleter);
}

void DBManager::connect(std::shared_ptr<ActiveUserStoreDelegate> activeUserManager,
                        std::shared_ptr<CredentialDeleting> credentialDeleter) {
  configure(std::move(activeUserManager), std::move(credentialDeleter));
  connect();
}

std::shared_ptr<ActiveUserStoreDelegate> DBManager::activeUserManager() const {
  std::lock_guard lock(collaboratorsMutex_);
  return activeUserManager_;
}

std::shared_ptr<CredentialDeleting> DBManager::credentialDeleter() const {
  std::lock_guard lock(collaboratorsMutex_);
  return credentialDeleter_;
}

void DBManager::connect() {
  log(lvl::info, "connect()", "[DBManager] Connect called");
  auto container = sharedContainerURL();
  if (!container) {
    log(lvl::error, "connect()", "[DBManager] Failed to create group DB URL");
    return;
  }
  stopped_ = false;
  fs::path file = *container / kDatabaseFileName;
  options_.timers->schedule([weak = weak_from_this(), file] {
    if (auto self = weak.lock()) self->waitForDatabaseFile(file);
  });
}

void DBManager::waitForDatabaseFile(fs::path file) {
  if (stopped_) return;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    std::lock_guard lock(timersMutex_);
    if (stopped_) return;
    connectTimer_ = options_.timers->scheduleAfter(options_.connectionAttemptInterval, [weak = weak_from_this(), file] {
      if (auto self = weak.lock()) self->waitForDatabaseFile(file);
    });
    return;
  }
  DatabaseConfiguration config;
  config.fileURL = file;
  config.schemaVersion = kSchemaVersion;
  setDefaultConfiguration(std::move(config));
  options_.mainQueue->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->monitorUsers();
  });
}

void DBManager::stop() {
  stopped_ = true;
  {
    std::lock_guard lock(timersMutex_);
    connectTimer_.cancel();
    observationTimer_.cancel();
    retryTimer_.cancel();
  }
  std::uint64_t id;
  {
    std::lock_guard lock(timersMutex_);
    id = std::exchange(commitObserverId_, 0);
  }
  if (id) removeUserTableCommitObserver(id);
}

void DBManager::initDatabase() { openOnce(); }

void DBManager::monitorUsers() {
  if (stopped_) return;
  std::string error;
  if (!Session::open(error)) {
    // Keep trying: one failed open must not leave the list empty for the
    // life of the process.
    if (!reportedOpenFailure_)
      log(lvl::error, "monitorUsers()", "[DBManager] Failed to initialize DB");
    else
      log(lvl::debug, "monitorUsers()", "[DBManager] DB still cannot be opened: " + error);
    reportedOpenFailure_ = true;
    scheduleMonitorRetry();
    return;
  }
  reportedOpenFailure_ = false;
  if (std::lock_guard lock(timersMutex_); !commitObserverId_ && !stopped_) {
    commitObserverId_ = addUserTableCommitObserver([weak = weak_from_this(), main = options_.mainQueue] {
      main->async([weak] {
        if (auto self = weak.lock()) self->rebuildIfChanged(false);
      });
    });
  }
  observing_ = true;
  haveFingerprint_ = false;
  dataVersion_.reset();
  observedConnection_ = nullptr;
  rebuildIfChanged(true);  // the first delivery
  std::lock_guard lock(timersMutex_);
  if (stopped_ || !observing_) return;
  observationTimer_ = options_.timers->scheduleRepeating(
      options_.observationInterval, [weak = weak_from_this(), main = options_.mainQueue] {
        main->async([weak] {
          if (auto self = weak.lock()) self->observeChanges();
        });
      });
}

void DBManager::scheduleMonitorRetry() {
  std::lock_guard lock(timersMutex_);
  if (stopped_) return;
  observationTimer_.cancel();
  retryTimer_ = options_.timers->scheduleAfter(
      options_.connectionAttemptInterval, [weak = weak_from_this(), main = options_.mainQueue] {
        main->async([weak] {
          if (auto self = weak.lock()) self->monitorUsers();
        });
      });
}

// Runs on the main queue at each observation tick: another process's commit
// changes PRAGMA data_version of this thread's connection.
void DBManager::observeChanges() {
  if (stopped_ || !observing_) return;
  std::string error;
  auto session = Session::open(error);
  std::optional<std::int64_t> version;
  if (session) {
    Statement s(session->db(), "PRAGMA data_version");
    if (s.step() == SQLITE_ROW)
      version = s.integer(0);
    else
      error = session->errorMessage();
  }
  if (!version) {
    observing_ = false;
    log(lvl::error, "monitorUsers()", "[DBManager] User observation failed: " + error + "; observing again");
    scheduleMonitorRetry();
    return;
  }
  const bool reopened = session->connectionIdentity() != observedConnection_;
  session.reset();
  if (reopened || version != dataVersion_) rebuildIfChanged(false);
}

// Reads the stored users; when they differ from the last reading (or
// `force`), builds the new list with the current user marked and replaces
// the published one.
void DBManager::rebuildIfChanged(bool force) {
  if (stopped_ || !observing_) return;
  std::string error;
  auto session = Session::open(error);
  std::vector<ZVRealmUser> rows;
  Fingerprint fp;
  std::optional<std::int64_t> version;
  if (session) {
    // The version first: a commit between the two readings then shows at
    // the next tick rather than being missed.
    Statement v(session->db(), "PRAGMA data_version");
    if (v.step() == SQLITE_ROW) version = v.integer(0);
    Statement s(session->db(), "SELECT " ZV_USER_COLUMNS " FROM ZVRealmUser ORDER BY compoundKey");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      rows.push_back(readUserRow(s));
      for (int c = 0; c < 13; ++c) fp.addColumn(s.raw(), c);
    }
    if (rc != SQLITE_DONE || !version) error = session->errorMessage();
  }
  if (!session || !error.empty()) {
    observing_ = false;
    log(lvl::error, "monitorUsers()", "[DBManager] User observation failed: " + error + "; observing again");
    scheduleMonitorRetry();
    return;
  }
  observedConnection_ = session->connectionIdentity();
  session.reset();
  dataVersion_ = version;
  if (!force && haveFingerprint_ && fp.h == fingerprint_) return;
  haveFingerprint_ = true;
  fingerprint_ = fp.h;
  std::optional<std::string> current;
  if (auto delegate = activeUserManager()) current = delegate->currentUserID();
  std::unordered_set<User> users;
  for (const auto& row : rows) users.emplace(row, current && *current == row.compoundKey);
  replaceUsers(std::move(users));
}

void DBManager::replaceUsers(std::unordered_set<User> users) {
  concurrencyQueue_->async([weak = weak_from_this(), users = std::move(users)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->usersMutex_);
      self->internalUsers_ = std::move(users);
    }
    self->options_.mainQueue->async([weak] {
      if (auto me = weak.lock()) me->usersUpdated_.send(true);
    });
  });
}

std::unordered_set<DBManager::User> DBManager::users() const {
  std::lock_guard lock(usersMutex_);
  return internalUsers_;
}

void DBManager::setCurrent(const User& user) {
  static constexpr const char* fn = "setCurrent(user:)";
  log(lvl::verbose, fn, "set current user");
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, "[DBManager] Failed to initialize DB");
    return;
  }
  std::optional<ZVRealmUser> stored;
  {
    Statement s(session->db(), "SELECT " ZV_USER_COLUMNS " FROM ZVRealmUser WHERE name = ? AND account = ? LIMIT 1");
    s.bind(1, user.username()).bind(2, user.account());
    if (s.step() == SQLITE_ROW) stored = readUserRow(s);
  }
  session.reset();
  if (!stored) {
    log(lvl::error, fn,
        "[DBManager] Failed to find user: '" + user.username() + "' with account: '" + user.account() + "' in DB");
    return;
  }
  auto delegate = activeUserManager();
  if (!delegate) {
    log(lvl::error, fn, "[DBManager] Failed to set current user: active user manager is not configured");
    return;
  }
  delegate->setCurrentUser(stored->toCurrentUser());
  concurrencyQueue_->async([weak = weak_from_this(), username = user.username(), account = user.account()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->usersMutex_);
      std::unordered_set<User> marked;
      for (User u : self->internalUsers_) {
        u.setIsCurrent(u.username() == username && u.account() == account);
        marked.insert(std::move(u));
      }
      self->internalUsers_ = std::move(marked);
    }
    self->options_.mainQueue->async([weak] {
      if (auto me = weak.lock()) me->usersUpdated_.send(true);
    });
  });
}

void DBManager::clearCurrentUser() {
  log(lvl::debug, "clearCurrentUser()", "clearCurrentUser");
  std::unordered_set<User> cleared;
  for (User u : users()) {
    u.setIsCurrent(false);
    cleared.insert(std::move(u));
  }
  if (auto delegate = activeUserManager()) delegate->deleteUser();
  replaceUsers(std::move(cleared));
}

bool DBManager::update(const std::string& serverAddress, const std::string& userID) {
  static constexpr const char* fn = "update(serverAddress:forUser:)";
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, "[DBManager] Failed to initialize DB");
    return false;
  }
  if (!session->begin(error)) {
    log(lvl::info, fn, "can't update user server address in DB. Error: " + error);
    return false;
  }
  if (!findUser(session->db(), userID, error)) {
    session->rollback();
    if (!error.empty()) {
      log(lvl::info, fn, "can't update user server address in DB. Error: " + error);
      return false;
    }
    log(lvl::error, fn, "*** error: user: '" + userID + "' not found in DB ***");
    return false;
  }
  Statement s(session->db(), "UPDATE ZVRealmUser SET serverAddress = ? WHERE compoundKey = ?");
  s.bind(1, serverAddress).bind(2, userID);
  if (s.run() != SQLITE_DONE) error = session->errorMessage();
  if (!error.empty() || !session->commit(error)) {
    session->rollback();
    log(lvl::info, fn, "can't update user server address in DB. Error: " + error);
    return false;
  }
  session.reset();
  notifyUserTableCommit();
  if (auto delegate = activeUserManager(); delegate && delegate->currentUserID() == userID)
    delegate->setServerAddress(serverAddress);
  return true;
}

bool DBManager::deleteUser(const std::string& userID) {
  static constexpr const char* fn = "delete(user:)";
  std::string error;
  auto session = Session::open(error);
  if (!session) {
    log(lvl::error, fn, "[DBManager] Failed to initialize DB");
    return false;
  }
  if (!session->begin(error)) {
    log(lvl::info, fn, "cant delete user from DB. Error: " + error);
    return false;
  }
  auto stored = findUser(session->db(), userID, error);
  if (!stored) {
    session->rollback();
    if (!error.empty())
      log(lvl::info, fn, "cant delete user from DB. Error: " + error);
    else
      log(lvl::info, fn, "failed to delete DB user - user: '" + userID + "' does not exist");
    return false;
  }
  log(lvl::info, fn, "deleteDBUser: " + userID);
  auto deleter = credentialDeleter();
  if (stored->passwordReference && !deleter) {
    session->rollback();
    log(lvl::error, fn, "[DBManager] Failed to delete credential: credential deleter is not configured");
    return false;
  }
  Statement s(session->db(), "DELETE FROM ZVRealmUser WHERE compoundKey = ?");
  s.bind(1, userID);
  if (s.run() != SQLITE_DONE) error = session->errorMessage();
  if (!error.empty() || !session->commit(error)) {
    session->rollback();
    log(lvl::info, fn, "cant delete user from DB. Error: " + error);
    return false;
  }
  session.reset();
  notifyUserTableCommit();
  // The secret goes only once no stored record refers to it any more.
  if (stored->passwordReference) deleter->deleteCredential(*stored->passwordReference);
  if (auto delegate = activeUserManager(); delegate && delegate->currentUserID() == userID) delegate->deleteUser();
  return true;
}

}  // namespace zavo
