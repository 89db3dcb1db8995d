#include "SecureStoreFile.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include "SourceTaggedLog.hpp"

namespace zavo::securestore {

namespace {

constexpr const char* kFile = "ZavoSharedUtils/SecureStore";
// A store is a handful of small values; anything bigger is not ours.
constexpr std::size_t kMaxFileSize = 16u << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void throwErrno(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

int openDir(const fs::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The file's text; none when missing, not a regular file, too big or unreadable.
std::optional<std::string> readTextAt(int dfd, const std::string& fileName, const fs::path& dir) {
  Fd fd(::openat(dfd, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) {
    if (errno != ENOENT)
      detail::logTagged(spdlog::level::warn, kFile, "read",
                        "SecureStore: cannot open " + (dir / fileName).string() + ": " + std::strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
    detail::logTagged(spdlog::level::warn, kFile, "read",
                      "SecureStore: " + (dir / fileName).string() + " is not a regular file of a sane size");
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileSize) return std::nullopt;
  }
  return text;
}

std::optional<plist::Dictionary> parse(const std::string& text, const fs::path& where) {
  std::string error;
  auto value = plist::Value::tryFromJSON(text, &error);
  if (!value || !value->asDictionary()) {
    detail::logTagged(spdlog::level::warn, kFile, "read",
                      "SecureStore: " + where.string() + " is damaged: " + (value ? std::string("not a dictionary") : error));
    return std::nullopt;
  }
  return std::move(*value->asDictionary());
}

Snapshot snapshotAt(int dfd, const std::string& fileName, const fs::path& dir, const Snapshot* known) {
  Snapshot snap;
  auto text = readTextAt(dfd, fileName, dir);
  if (!text || text->empty()) return snap;
  snap.text = std::move(*text);
  if (known && known->text == snap.text) {
    snap.dict = known->dict;
  } else if (auto dict = parse(snap.text, dir / fileName)) {
    snap.dict = std::move(*dict);
  }
  return snap;
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(12, 'x');
  for (auto& c : s) c = kChars[rng() % (sizeof kChars - 1)];
  return s;
}

void applyPolicy(int fd, const FilePolicy& policy, const std::string& what) {
  if (policy.group && ::fchown(fd, static_cast<uid_t>(-1), *policy.group) != 0)
    detail::logTagged(spdlog::level::warn, kFile, "write",
                      "SecureStore: cannot give " + what + " to the shared group: " + std::strerror(errno));
  // The mode is set on the descriptor so that the umask does not decide it.
  if (::fchmod(fd, policy.mode) != 0) throwErrno(errno, "SecureStore: set mode of " + what);
}

void writeAll(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "SecureStore: write");
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool isStorable(const plist::Value& value) {
  try {
    (void)value.toJSON();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<gid_t> sharedGroup() {
  struct group gr {};
  struct group* result = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r("zavo", &gr, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
  return gr.gr_gid;
}

std::optional<plist::Dictionary> readDictionary(const fs::path& dir, const std::string& fileName) {
  Fd dfd(openDir(dir));
  if (dfd.fd < 0) return std::nullopt;
  auto text = readTextAt(dfd.fd, fileName, dir);
  if (!text) return std::nullopt;
  return parse(*text, dir / fileName);
}

Snapshot readSnapshot(const fs::path& dir, const std::string& fileName, const Snapshot* known) {
  Fd dfd(openDir(dir));
  if (dfd.fd < 0) return {};
  return snapshotAt(dfd.fd, fileName, dir, known);
}

plist::Dictionary updateKey(const fs::path& dir, const std::string& fileName, const std::string& key,
                            const std::optional<plist::Value>& value, const FilePolicy& policy, bool* changed,
                            Snapshot* known) {
  if (changed) *changed = false;
  Fd dfd(openDir(dir));
  if (dfd.fd < 0) throwErrno(errno, "SecureStore: open folder " + dir.string());

  // The lock lives in a file of its own: the data file is replaced on every
  // write, so a lock on it would not exclude the next writer.
  const std::string lockName = "." + fileName + ".lock";
  Fd lock(::openat(dfd.fd, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, policy.mode));
  if (lock.fd < 0) throwErrno(errno, "SecureStore: open lock of " + fileName);
  struct stat lst {};
  if (::fstat(lock.fd, &lst) != 0 || !S_ISREG(lst.st_mode)) throwErrno(EINVAL, "SecureStore: lock of " + fileName);
  if (lst.st_uid == ::geteuid() && (lst.st_mode & 07777) != policy.mode) applyPolicy(lock.fd, policy, lockName);
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) throwErrno(errno, "SecureStore: lock " + fileName);

  Snapshot current = snapshotAt(dfd.fd, fileName, dir, known);
  auto unchanged = [&]() {
    if (known) *known = current;
    return current.dict;
  };
  plist::Dictionary dict = current.dict;
  auto it = dict.find(key);
  if (value) {
    if (it != dict.end() && it->second == *value) return unchanged();
    dict.insert_or_assign(key, *value);
  } else {
    if (it == dict.end()) return unchanged();
    dict.erase(it);
  }

  const std::string text = plist::Value(dict).toJSON();
  const std::string tmpName = "." + fileName + "." + randomSuffix() + ".tmp";
  Fd tmp(::openat(dfd.fd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, policy.mode));
  if (tmp.fd < 0) throwErrno(errno, "SecureStore: create temporary file for " + fileName);
  try {
    applyPolicy(tmp.fd, policy, fileName);
    writeAll(tmp.fd, text);
    if (::fsync(tmp.fd) != 0) throwErrno(errno, "SecureStore: fsync " + fileName);
    if (::renameat(dfd.fd, tmpName.c_str(), dfd.fd, fileName.c_str()) != 0)
      throwErrno(errno, "SecureStore: replace " + fileName);
  } catch (...) {
    ::unlinkat(dfd.fd, tmpName.c_str(), 0);
    throw;
  }
  // The file's own fsync keeps a crash from leaving it torn; the folder is not
  // synced, so a crash may at worst lose the latest rename.
  if (changed) *changed = true;
  if (known) *known = Snapshot{text, dict};
  return dict;
}

}  // namespace zavo::securestore
