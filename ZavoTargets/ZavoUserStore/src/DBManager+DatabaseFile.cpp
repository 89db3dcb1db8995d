// The database file: where it lies, the carry-over of earlier files, the
// default configuration with its migration step, backups, restore, removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zavo/paths/paths.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Database.hpp"
#include "UserStoreLog.hpp"
#include "ZavoUserStore/DBManager.hpp"

namespace zavo {

namespace fs = std::filesystem;
using namespace userstore;

namespace {

constexpr const char* kFile = "ZavoUserStore/DBManager+DatabaseFile";

void log(spdlog::level::level_enum level, const char* function, const std::string& message) {
  logTagged(level, kFile, function, message);
}

std::string backupName(std::uint64_t version) {
  return std::string(DBManager::kBackupPrefix) + std::to_string(version) + DBManager::kBackupExtension;
}

// The companions SQLite keeps beside a database file.
const char* const kCompanions[] = {"-wal", "-shm", "-journal"};

fs::path withSuffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

// A consistent copy of the database at `from` to `to`: written under a
// temporary name and renamed into place, so that `to` is never half a file.
std::optional<FileError> copyDatabase(DatabaseFileManaging& fm, const fs::path& from, const fs::path& to,
                                      const fs::path& temporary, bool replace) {
  if (fm.fileExists(temporary)) {
    if (auto e = fm.removeItem(temporary)) return e;
  }
  if (auto e = fm.snapshotDatabase(from, temporary)) return e;
  if (auto e = fm.moveItem(temporary, to, replace)) {
    fm.removeItem(temporary);
    return e;
  }
  return std::nullopt;
}

// Removes the folder's backups other than `keep`: every entry whose name
// begins with "zavoClientDB_".
std::optional<FileError> removeOlderBackups(DatabaseFileManaging& fm, const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  if (auto e = fm.contentsOfDirectory(dir, names)) return e;
  for (const auto& name : names) {
    if (name == keep || name.rfind(DBManager::kBackupPrefix, 0) != 0) continue;
    if (auto e = fm.removeItem(dir / name)) return e;
  }
  return std::nullopt;
}

std::optional<fs::path> ensuredDirectory(const fs::path& dir) {
  try {
    paths::ensureDirectory(dir, fs::perms::owner_all);
    return dir;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// With every connection of this process closed (ExclusiveFileAccess held).
bool removeDatabaseFiles(DatabaseFileManaging& fm, const fs::path& file);

}  // namespace

// ---- Locations ----

std::optional<fs::path> DBManager::sharedContainerURL() { return ensuredDirectory(paths::userDataDir()); }

std::optional<fs::path> DBManager::applicationSupportURL() {
  auto container = sharedContainerURL();
  if (!container) return std::nullopt;
  return ensuredDirectory(*container / kApplicationSupportFolder);
}

std::optional<fs::path> DBManager::defaultDatabaseFileURL() { return defaultConfiguration().fileURL; }

std::optional<fs::path> DBManager::prepareDefaultDatabaseFileURL() {
  auto container = sharedContainerURL();
  if (!container) {
    log(lvl::error, "prepareDefaultDatabaseFileURL()", "[DBManager] Failed to create shared group database URL");
    return std::nullopt;
  }
  DefaultDatabaseFileManager fm;
  return prepareDatabaseFileURL(fm, *container / kDatabaseFileName, applicationSupportURL());
}

fs::path DBManager::prepareDatabaseFileURL(DatabaseFileManaging& fm, const fs::path& shared,
                                           const std::optional<fs::path>& applicationSupport) {
  static constexpr const char* fn = "prepareDatabaseFileURL(fileManager:sharedDatabaseFileURL:applicationSupportDirectory:)";
  if (!applicationSupport) return shared;
  const fs::path legacy = *applicationSupport / kLegacyDatabaseFileName;
  const fs::path previous = *applicationSupport / kDatabaseFileName;
  if (fm.fileExists(legacy) && !fm.fileExists(previous)) {
    log(lvl::info, fn, "[DBManager] Copying legacy database to previous app location");
    if (auto e = copyDatabase(fm, legacy, previous, withSuffix(previous, ".partial"), false))
      log(lvl::warning, fn, "[DBManager] Failed to copy legacy database: " + e->description);
  }
  if (fm.fileExists(previous) && !fm.fileExists(shared)) {
    log(lvl::info, fn, "[DBManager] Copying database to app-group container");
    if (auto e = copyDatabase(fm, previous, shared, withSuffix(shared, ".partial"), false))
      log(lvl::warning, fn, "[DBManager] Failed to copy database to app-group container: " + e->description);
  }
  return shared;
}

// ---- Default configuration ----

void DBManager::configureDefaultDatabase(const std::optional<fs::path>& fileURL, SchemaUpgradeCallback onSchemaUpgrade) {
  DatabaseConfiguration config;
  config.fileURL = fileURL;
  config.schemaVersion = kSchemaVersion;
  config.hasMigrationStep = true;
  config.onSchemaUpgrade = std::move(onSchemaUpgrade);
  setDefaultConfiguration(std::move(config));
}

// ---- Backups ----

bool DBManager::saveDatabaseBackup(std::uint64_t version) {
  auto container = sharedContainerURL();
  auto applicationSupport = applicationSupportURL();
  if (!container || !applicationSupport) {
    log(lvl::error, "saveDatabaseBackup(forSchemaVersion:)", "[DBManager] Failed to resolve database backup locations");
    return false;
  }
  DefaultDatabaseFileManager fm;
  return saveDatabaseBackup(version, fm, *container / kDatabaseFileName, *applicationSupport);
}

bool DBManager::saveDatabaseBackup(std::uint64_t version, DatabaseFileManaging& fm, const fs::path& shared,
                                   const fs::path& applicationSupport) {
  static constexpr const char* fn =
      "saveDatabaseBackup(forSchemaVersion:fileManager:sharedDatabaseFileURL:applicationSupportDirectory:)";
  if (!fm.fileExists(shared)) {
    log(lvl::debug, fn, "[DBManager] Database does not exist; no backup created");
    return false;
  }
  const std::string name = backupName(version);
  const fs::path sharedDir = shared.parent_path();
  const fs::path previous = applicationSupport / kDatabaseFileName;
  // The new backup is complete and in place before any older one goes, so
  // that a failure or a crash on the way always leaves a readable backup.
  // The temporary name counts as a backup: a leftover goes with the next save.
  std::optional<FileError> error;
  for (const fs::path& dir : {sharedDir, applicationSupport}) {
    if ((error = copyDatabase(fm, shared, dir / name, dir / (name + ".partial"), true))) break;
  }
  if (!error) error = removeOlderBackups(fm, sharedDir, name);
  if (!error) error = removeOlderBackups(fm, applicationSupport, name);
  if (!error && !fm.fileExists(previous))
    error = copyDatabase(fm, shared, previous, applicationSupport / (name + ".previous.partial"), false);
  if (error) {
    log(lvl::warning, fn, "[DBManager] Failed to save database backup: " + error->description);
    return false;
  }
  return true;
}

bool DBManager::restoreDatabaseBackup(std::uint64_t version) {
  auto container = sharedContainerURL();
  if (!container) {
    log(lvl::error, "restoreDatabaseBackup(forSchemaVersion:)", "[DBManager] Failed to resolve shared database location");
    return false;
  }
  DefaultDatabaseFileManager fm;
  return restoreDatabaseBackup(version, fm, *container / kDatabaseFileName);
}

bool DBManager::restoreDatabaseBackup(std::uint64_t version, DatabaseFileManaging& fm, const fs::path& shared) {
  static constexpr const char* fn = "restoreDatabaseBackup(forSchemaVersion:fileManager:sharedDatabaseFileURL:)";
  const fs::path backup = shared.parent_path() / backupName(version);
  // Every connection of this process stays closed until the file is in place.
  ExclusiveFileAccess exclusive;
  if (fm.fileExists(backup)) {
    if (!removeDatabaseFiles(fm, shared)) return false;
    if (auto e = fm.moveItem(backup, shared, false)) {
      log(lvl::warning, fn, "[DBManager] Failed to restore database backup: " + e->description);
      return false;
    }
    return true;
  }
  log(lvl::warning, fn, "[DBManager] Compatible database backup does not exist; removing current database");
  return removeDatabaseFiles(fm, shared);
}

bool DBManager::removeDefaultDatabase() {
  auto file = defaultDatabaseFileURL();
  if (!file) {
    log(lvl::error, "removeDefaultDatabase()", "[DBManager] Default database URL is nil");
    return false;
  }
  DefaultDatabaseFileManager fm;
  return removeDatabaseFile(fm, *file);
}

bool DBManager::removeDatabaseFile(DatabaseFileManaging& fm, const fs::path& file) {
  ExclusiveFileAccess exclusive;
  return removeDatabaseFiles(fm, file);
}

namespace {

bool removeDatabaseFiles(DatabaseFileManaging& fm, const fs::path& file) {
  static constexpr const char* fn = "removeDatabaseFile(fileManager:databaseFileURL:)";
  // The main file goes last: a stale log or index left beside a new file
  // of the same name would be read as part of it.
  for (const char* suffix : kCompanions) {
    const fs::path companion = withSuffix(file, suffix);
    if (!fm.fileExists(companion)) continue;
    if (auto e = fm.removeItem(companion)) {
      log(lvl::warning, fn, "[DBManager] Failed to remove database: " + e->description);
      return false;
    }
  }
  if (!fm.fileExists(file)) return true;
  if (auto e = fm.removeItem(file)) {
    log(lvl::warning, fn, "[DBManager] Failed to remove database: " + e->description);
    return false;
  }
  return true;
}

}  // namespace

// ---- The real file manager ----

bool DefaultDatabaseFileManager::fileExists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<FileError> DefaultDatabaseFileManager::contentsOfDirectory(const fs::path& dir,
                                                                         std::vector<std::string>& names) {
  names.clear();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return FileError{"cannot list " + dir.string() + ": " + ec.message()};
  return std::nullopt;
}

std::optional<FileError> DefaultDatabaseFileManager::snapshotDatabase(const fs::path& from, const fs::path& to) {
  if (auto e = snapshotDatabaseFile(from, to)) return FileError{*e};
  return std::nullopt;
}

std::optional<FileError> DefaultDatabaseFileManager::moveItem(const fs::path& from, const fs::path& to, bool replace) {
  int rc = replace ? ::rename(from.c_str(), to.c_str())
                   : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return FileError{"cannot move " + from.string() + " to " + to.string() + ": " + std::strerror(errno)};
  // The rename itself must reach the disk before older backups are removed.
  int dfd = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

std::optional<FileError> DefaultDatabaseFileManager::removeItem(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return FileError{"cannot remove " + path.string() + ": " + ec.message()};
  return std::nullopt;
}

}  // namespace zavo
