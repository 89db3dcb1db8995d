#include "ZavoSharedUtils/ActiveUserStorage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <zavo/paths/paths.hpp>

#include "SourceTaggedLog.hpp"

namespace zavo {

namespace fs = std::filesystem;
namespace lvl = spdlog::level;

namespace {

constexpr const char* kFile = "SharedActiveUserStorage";
constexpr const char* kLockFileName = ".activeUser.lock";  // never a key name: keys do not start with '.'
constexpr auto kLockTimeout = std::chrono::seconds(5);

void log(lvl::level_enum level, const char* function, const std::string& msg) {
  detail::logTagged(level, kFile, function, msg);
}

// Creates a missing directory the way the settings store lays out its own:
// parents 0755, the directory itself `mode` with the group of its parent.
bool makeDirectory(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    struct stat parent {};
    if (::stat(dir.parent_path().c_str(), &parent) == 0) (void)!::chown(dir.c_str(), -1, parent.st_gid);
    return ::chmod(dir.c_str(), mode) == 0;
  }
  if (errno == EEXIST) return true;
  if (errno == ENOENT && dir.has_parent_path() && dir.parent_path() != dir)
    return makeDirectory(dir.parent_path(), 0755) && makeDirectory(dir, mode);
  return false;
}

}  // namespace

SettingsStores SettingsStores::openDefault() {
  SettingsStores s;
  std::error_code ec;
  if (fs::is_directory(paths::groupContainerDir(), ec))
    s.shared = std::make_shared<defaults::Suite>(std::string(paths::kAppGroupIdentifier));
  s.standard = std::make_shared<defaults::Suite>(defaults::Suite::standardDomain(), defaults::Suite::Scope::standard);
  return s;
}

SharedActiveUserStorage::SharedActiveUserStorage() : SharedActiveUserStorage(SettingsStores::openDefault()) {}

SharedActiveUserStorage::SharedActiveUserStorage(SettingsStores stores) : stores_(std::move(stores)) {
  if (!stores_.standard) throw std::invalid_argument("SharedActiveUserStorage needs a standard store");
}

std::optional<std::string> SharedActiveUserStorage::stringMember(std::string_view key) const {
  return stores_.defaultStore().string(key);
}

std::optional<ActiveUserStorage::Bytes> SharedActiveUserStorage::dataMember(std::string_view key) const {
  return stores_.defaultStore().data(key);
}

std::optional<std::vector<ActiveUserStorage::Bytes>> SharedActiveUserStorage::identityRefs() const {
  auto array = stores_.defaultStore().array("identityRefs");
  if (!array) return std::nullopt;
  std::vector<Bytes> out;
  for (const auto& v : *array) {
    const auto* d = v.asData();
    if (!d) return std::nullopt;  // not a list of data values
    out.push_back(*d);
  }
  return out;
}

bool SharedActiveUserStorage::setIdentityRefs(const std::optional<std::vector<Bytes>>& value) {
  if (!value) return writeMember("identityRefs", std::nullopt);
  plist::Array array;
  for (const auto& b : *value) array.emplace_back(plist::Data(b));
  return writeMember("identityRefs", plist::Value(std::move(array)));
}

bool SharedActiveUserStorage::setMember(std::string_view key, const std::optional<std::string>& value) {
  return writeMember(key, value ? std::optional<plist::Value>(plist::Value(*value)) : std::nullopt);
}

bool SharedActiveUserStorage::setMember(std::string_view key, const std::optional<Bytes>& value) {
  return writeMember(key, value ? std::optional<plist::Value>(plist::Value(plist::Data(*value))) : std::nullopt);
}

bool SharedActiveUserStorage::writeMember(std::string_view key, const std::optional<plist::Value>& value) {
  auto& store = stores_.defaultStore();
  if (store.object(key) == value) return true;  // already stored: nothing written, nothing announced
  try {
    if (value) store.set(key, *value);
    else store.remove(key);
    return true;
  } catch (const defaults::DefaultsError& e) {
    log(lvl::err, __func__, "Failed to write " + std::string(key) + ": " + e.what());
    return false;
  }
}

std::optional<std::string> SharedActiveUserStorage::string(std::string_view key) const {
  return stores_.shared ? stores_.shared->string(key) : std::nullopt;
}

std::optional<ActiveUserStorage::Bytes> SharedActiveUserStorage::data(std::string_view key) const {
  return stores_.shared ? stores_.shared->data(key) : std::nullopt;
}

bool SharedActiveUserStorage::boolForKey(std::string_view key) const {
  return stores_.shared ? stores_.shared->boolean(key).value_or(false) : false;
}

bool SharedActiveUserStorage::set(const std::optional<plist::Value>& value, std::string_view key) {
  if (!stores_.shared) return false;
  try {
    if (value) stores_.shared->set(key, *value);
    else stores_.shared->remove(key);
    return true;
  } catch (const defaults::DefaultsError& e) {
    log(lvl::err, __func__, "Failed to write " + std::string(key) + ": " + e.what());
    return false;
  }
}

void SharedActiveUserStorage::withRecordLock(bool exclusive, const std::function<void()>& body) {
  // The lock file sits in the writable part of the store the record lives in.
  const fs::path dir = stores_.defaultStore().directory() / "user";
  makeDirectory(dir, 02775);
  int fd = ::open((dir / kLockFileName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    // A store this user cannot write: this process's own lock still keeps
    // its threads apart.
    if (!lockWarned_.exchange(true))
      log(lvl::warn, __func__, "No record lock in " + dir.string() + ": " + std::strerror(errno));
    std::lock_guard<std::mutex> g(lockFileMutex_);
    body();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  auto pause = std::chrono::microseconds(200);
  bool locked = false;
  while (!(locked = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  if (!locked) log(lvl::err, __func__, "The active user's record stayed locked by another process; going on without");
  try {
    body();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);  // releases the lock
}

}  // namespace zavo
