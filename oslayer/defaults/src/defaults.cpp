#include "zavo/defaults/defaults.hpp"

#include "watcher.hpp"
#include "zavo/paths/paths.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <random>
#include <set>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zavo::defaults {

namespace {

constexpr mode_t kUserDirMode = 02775;  // setgid: files keep the suite's group
constexpr mode_t kRootDirMode = 0755;
constexpr mode_t kUserFileMode = 0664;
constexpr mode_t kRootFileMode = 0644;
constexpr size_t kMaxNameLength = 200;
constexpr auto kStaleTemporaryAge = std::chrono::minutes(1);

std::string errnoText(int e) { return std::system_category().message(e); }

bool keptInFileName(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
    return true;
  return c == '.' && !first;
}

void validateName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= kMaxNameLength && name[0] != '.';
  for (char c : name) ok = ok && (keptInFileName(c, false));
  if (!ok)
    throw DefaultsError(DefaultsError::Code::invalidName,
                        "invalid defaults domain name \"" + name + "\" (letters, digits, '.', '_', '-')");
}

std::mutex gStandardMutex;
std::string gStandardDomain;

std::string programName() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::string name = ec ? std::string("zavo") : exe.filename().string();
  for (char& c : name)
    if (!keptInFileName(c, false)) c = '_';
  if (name.empty() || name[0] == '.') name = "zavo" + name;
  return name.substr(0, kMaxNameLength);
}

// Creates `dir` (and missing parents with mode 0755). Only a directory this
// call created gets `mode`, and the group of its parent, so that the group an
// installation gives the container reaches the suites' user parts.
void makeDirectory(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    struct stat parent {};
    if (::stat(dir.parent_path().c_str(), &parent) == 0) (void)!::chown(dir.c_str(), -1, parent.st_gid);
    if (::chmod(dir.c_str(), mode) != 0) throw std::system_error(errno, std::system_category(), dir.string());
    return;
  }
  int e = errno;
  if (e == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw std::system_error(ENOTDIR, std::system_category(), dir.string());
  }
  if (e == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    makeDirectory(dir.parent_path(), 0755);
    makeDirectory(dir, mode);
    return;
  }
  throw std::system_error(e, std::system_category(), dir.string());
}

void fsyncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "open " + dir.string());
  int r = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (r != 0) throw std::system_error(e, std::system_category(), "fsync " + dir.string());
}

std::string temporaryName() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::to_string(rng() & 0xffffffff);
}

// Writes `bytes` to dir/name so that a reader sees the old or the new file,
// whole, even if this process dies at any point.
void replaceFile(const fs::path& dir, const std::string& name, const std::string& bytes, mode_t mode) {
  const fs::path tmp = dir / temporaryName();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "create " + tmp.string());
  auto fail = [&](const char* what) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::system_category(), std::string(what) + " " + tmp.string());
  };
  if (::fchmod(fd, mode) != 0) fail("chmod");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    fd = -1;
    fail("close");
  }
  fd = -1;
  if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) fail("rename");
  fsyncDirectory(dir);
}

// Removes dir/name; true when something was removed.
bool removeFile(const fs::path& dir, const std::string& name) {
  if (::unlink((dir / name).c_str()) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::system_error(errno, std::system_category(), "remove " + (dir / name).string());
}

void removeStaleTemporaries(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".tmp.")) continue;
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (!e2 && now - t > kStaleTemporaryAge) fs::remove(it->path(), e2);
  }
}

bool fileExists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

[[noreturn]] void throwIo(const std::system_error& e) {
  throw DefaultsError(DefaultsError::Code::io, e.what());
}

}  // namespace

// ---- Key file names ----

std::optional<std::string> Suite::fileNameForKey(std::string_view key) {
  if (key.empty()) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (keptInFileName(c, i == 0)) {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
    if (out.size() > NAME_MAX) return std::nullopt;
  }
  return out;
}

std::optional<std::string> Suite::keyForFileName(std::string_view name) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string key;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size()) return std::nullopt;
      int hi = hexValue(name[i + 1]), lo = hexValue(name[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      key += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      key += name[i];
    }
  }
  // Only the canonical spelling is a key, so that one key has one file.
  auto again = fileNameForKey(key);
  if (!again || *again != name) return std::nullopt;
  return key;
}

// ---- Implementation ----

ValueFile readValueFile(const fs::path& path) {
  ValueFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      out.exists = true;
      spdlog::warn("defaults: cannot read {}: {}", path.string(), errnoText(errno));
    }
    return out;
  }
  out.exists = true;
  struct stat st {};
  std::string bytes;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxValueBytes) {
    problem = "larger than " + std::to_string(kMaxValueBytes) + " bytes";
  } else {
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = errnoText(errno);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got > kMaxValueBytes) {
        problem = "larger than " + std::to_string(kMaxValueBytes) + " bytes";
        break;
      }
      if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (problem.empty()) {
    out.value = plist::Value::tryFromJSON(bytes, &problem);
  }
  if (!out.value) spdlog::warn("defaults: ignoring {}: {}", path.string(), problem);
  return out;
}

struct Suite::Impl : SuiteReader {
  std::string name;
  Scope scope;
  fs::path dir, userDir, rootDir, managedFile;

  mutable std::mutex mu;  // guards everything below
  std::set<std::string, std::less<>> rootMarked;
  struct Managed {
    bool loaded = false;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    mode_t mode = 0;
    uid_t uid = 0;
    plist::Dictionary dict;
  };
  mutable Managed managed;
  std::shared_ptr<detail::Watcher> watcher;
  mutable std::atomic<bool> warnedUntrusted{false};

  // The directories whose owners can change what the root part holds: from
  // the container down to the suite (and its root part).
  std::vector<fs::path> chain(bool withRootPart) const {
    const fs::path container = paths::groupContainerDir();
    std::vector<fs::path> v{container, container / "defaults", dir.parent_path(), dir};
    if (withRootPart) v.push_back(rootDir);
    return v;
  }

  // Why the chain cannot be trusted to hold what only root wrote (every
  // directory a real directory owned by root, writable by nobody else), or
  // none when it can. Missing directories count as trusted when allowMissing
  // (root is about to make them).
  std::optional<std::string> untrusted(bool withRootPart, bool allowMissing) const {
    for (const fs::path& p : chain(withRootPart)) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        if (allowMissing && errno == ENOENT) continue;
        return p.string() + ": " + errnoText(errno);
      }
      if (!S_ISDIR(st.st_mode)) return p.string() + " is not a directory";
      if (st.st_uid != 0) return p.string() + " is owned by uid " + std::to_string(st.st_uid) + ", not root";
      if (st.st_mode & (S_IWGRP | S_IWOTH)) return p.string() + " is writable by group or others";
    }
    return std::nullopt;
  }

  // True when the root part exists and can be trusted; an existing one that
  // cannot is logged (once) and then treated as absent.
  bool rootPartUsable() const {
    struct stat st {};
    if (::lstat(rootDir.c_str(), &st) != 0) return false;
    if (auto why = untrusted(true, false)) {
      if (!warnedUntrusted.exchange(true))
        spdlog::warn("defaults: ignoring the root part of {}: {}", name, *why);
      return false;
    }
    return true;
  }

  ~Impl() override {
    if (watcher) watcher->stop();
  }

  bool marked(std::string_view key) const {
    std::lock_guard l(mu);
    return rootMarked.count(key) > 0;
  }

  // The managed overlay, re-read when the file changed since the last read.
  plist::Dictionary managedDictionary() const {
    std::lock_guard l(mu);
    refreshManagedLocked();
    return managed.dict;
  }

  std::optional<plist::Value> managedValue(std::string_view key) const {
    std::lock_guard l(mu);
    refreshManagedLocked();
    auto it = managed.dict.find(key);
    if (it == managed.dict.end()) return std::nullopt;
    return it->second;
  }

  void refreshManagedLocked() const {
    struct stat st {};
    if (::lstat(managedFile.c_str(), &st) != 0) {
      managed = Managed{};
      managed.loaded = true;
      return;
    }
    if (managed.loaded && managed.present && managed.dev == st.st_dev && managed.ino == st.st_ino &&
        managed.size == st.st_size && managed.mtime.tv_sec == st.st_mtim.tv_sec &&
        managed.mtime.tv_nsec == st.st_mtim.tv_nsec && managed.ctime.tv_sec == st.st_ctim.tv_sec &&
        managed.ctime.tv_nsec == st.st_ctim.tv_nsec && managed.mode == st.st_mode && managed.uid == st.st_uid)
      return;
    managed = Managed{};
    managed.loaded = managed.present = true;
    managed.dev = st.st_dev;
    managed.ino = st.st_ino;
    managed.size = st.st_size;
    managed.mtime = st.st_mtim;
    managed.ctime = st.st_ctim;
    managed.mode = st.st_mode;
    managed.uid = st.st_uid;
    // Managed values override even root-written keys: only a file that root
    // owns and nobody else can write is an administrator's.
    if (S_ISREG(st.st_mode) && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))) {
      spdlog::warn("defaults: ignoring {}: not owned by root or writable by others", managedFile.string());
      return;
    }
    ValueFile f = readValueFile(managedFile);
    if (!f.value) return;
    if (auto* d = f.value->asDictionary()) managed.dict = std::move(*d);
    else spdlog::warn("defaults: ignoring {}: not a dictionary", managedFile.string());
  }

  std::optional<plist::Value> read(std::string_view key) const override {
    auto file = Suite::fileNameForKey(key);
    if (!file) return std::nullopt;
    if (auto m = managedValue(key)) return m;
    ValueFile root = rootPartUsable() ? readValueFile(rootDir / *file) : ValueFile{};
    if (root.exists || marked(key)) return std::move(root.value);
    return readValueFile(userDir / *file).value;
  }

  bool rootWritten(std::string_view key, const std::string& file) const {
    return marked(key) || (rootPartUsable() && fileExists(rootDir / file));
  }
};

Suite::Suite(std::string name, Scope scope) : impl_(std::make_shared<Impl>()) {
  validateName(name);
  impl_->name = std::move(name);
  impl_->scope = scope;
  impl_->dir = paths::groupContainerDir() / "defaults" / (scope == Scope::suite ? "suites" : "standard") /
               impl_->name;
  impl_->userDir = impl_->dir / "user";
  impl_->rootDir = impl_->dir / "root";
  impl_->managedFile = paths::managedPrefsDir() / (impl_->name + ".json");
  removeStaleTemporaries(impl_->userDir);
  if (::geteuid() == 0) removeStaleTemporaries(impl_->rootDir);
}

Suite::~Suite() = default;

Suite& Suite::standard() {
  static Suite* suite = new Suite(standardDomain(), Scope::standard);  // lives for the process
  return *suite;
}

void Suite::setStandardDomain(std::string domain) {
  validateName(domain);
  std::lock_guard l(gStandardMutex);
  gStandardDomain = std::move(domain);
}

std::string Suite::standardDomain() {
  std::lock_guard l(gStandardMutex);
  if (gStandardDomain.empty()) gStandardDomain = programName();
  return gStandardDomain;
}

const std::string& Suite::name() const { return impl_->name; }
Suite::Scope Suite::scope() const { return impl_->scope; }
const fs::path& Suite::directory() const { return impl_->dir; }

std::optional<plist::Value> Suite::object(std::string_view key) const { return impl_->read(key); }

std::optional<bool> Suite::boolean(std::string_view key) const {
  auto v = object(key);
  return v ? v->asBool() : std::nullopt;
}
std::optional<std::int64_t> Suite::integer(std::string_view key) const {
  auto v = object(key);
  return v ? v->asInt64() : std::nullopt;
}
std::optional<std::uint64_t> Suite::unsignedInteger(std::string_view key) const {
  auto v = object(key);
  return v ? v->asUInt64() : std::nullopt;
}
std::optional<double> Suite::real(std::string_view key) const {
  auto v = object(key);
  return v ? v->asReal() : std::nullopt;
}
std::optional<std::string> Suite::string(std::string_view key) const {
  auto v = object(key);
  if (auto* s = v ? v->asString() : nullptr) return *s;
  return std::nullopt;
}
std::optional<plist::Data> Suite::data(std::string_view key) const {
  auto v = object(key);
  if (auto* d = v ? v->asData() : nullptr) return *d;
  return std::nullopt;
}
std::optional<plist::Date> Suite::date(std::string_view key) const {
  auto v = object(key);
  return v ? v->asDate() : std::nullopt;
}
std::optional<plist::Array> Suite::array(std::string_view key) const {
  auto v = object(key);
  if (auto* a = v ? v->asArray() : nullptr) return *a;
  return std::nullopt;
}
std::optional<plist::Dictionary> Suite::dictionary(std::string_view key) const {
  auto v = object(key);
  if (auto* d = v ? v->asDictionary() : nullptr) return *d;
  return std::nullopt;
}

plist::Dictionary Suite::dictionaryRepresentation() const {
  plist::Dictionary out;
  auto each = [](const fs::path& dir, auto&& fn) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (auto key = keyForFileName(file)) fn(*key, it->path());
    }
  };
  each(impl_->userDir, [&](const std::string& key, const fs::path& p) {
    if (impl_->marked(key)) return;
    if (auto v = readValueFile(p).value) out[key] = std::move(*v);
  });
  if (impl_->rootPartUsable()) each(impl_->rootDir, [&](const std::string& key, const fs::path& p) {
    if (auto v = readValueFile(p).value) out[key] = std::move(*v);
    else out.erase(key);
  });
  for (auto& [key, v] : impl_->managedDictionary()) out[key] = v;
  return out;
}

void Suite::set(std::string_view key, const plist::Value& value) {
  auto file = fileNameForKey(key);
  if (!file) throw DefaultsError(DefaultsError::Code::invalidKey, "invalid defaults key (empty or too long)");
  if (impl_->managedValue(key))
    throw DefaultsError(DefaultsError::Code::managed,
                        "key \"" + std::string(key) + "\" of " + impl_->name + " is managed and cannot be written");
  std::string bytes;
  try {
    bytes = value.toJSON();
  } catch (const std::invalid_argument& e) {
    throw DefaultsError(DefaultsError::Code::encoding, e.what());
  }
  if (bytes.size() > kMaxValueBytes)
    throw DefaultsError(DefaultsError::Code::encoding,
                        "value larger than " + std::to_string(kMaxValueBytes) + " bytes");
  const bool root = impl_->rootWritten(key, *file);
  if (root && ::geteuid() != 0)
    throw DefaultsError(DefaultsError::Code::rootWritten,
                        "key \"" + std::string(key) + "\" of " + impl_->name + " can only be written by root");
  checkRootMayWrite(root);
  try {
    if (::geteuid() == 0) makeRootLayout();
    if (root) {
      replaceFile(impl_->rootDir, *file, bytes, kRootFileMode);
      // A copy left in the user part from before the key became root-written
      // must not come back if the root part is ever cleared.
      if (removeFile(impl_->userDir, *file)) fsyncDirectory(impl_->userDir);
    } else {
      makeDirectory(impl_->userDir, kUserDirMode);
      replaceFile(impl_->userDir, *file, bytes, kUserFileMode);
    }
  } catch (const std::system_error& e) {
    throwIo(e);
  }
}

void Suite::remove(std::string_view key) {
  auto file = fileNameForKey(key);
  if (!file) throw DefaultsError(DefaultsError::Code::invalidKey, "invalid defaults key (empty or too long)");
  if (impl_->managedValue(key))
    throw DefaultsError(DefaultsError::Code::managed,
                        "key \"" + std::string(key) + "\" of " + impl_->name + " is managed and cannot be removed");
  const bool root = impl_->rootWritten(key, *file);
  if (root && ::geteuid() != 0)
    throw DefaultsError(DefaultsError::Code::rootWritten,
                        "key \"" + std::string(key) + "\" of " + impl_->name + " can only be removed by root");
  checkRootMayWrite(root);
  try {
    if (root && removeFile(impl_->rootDir, *file)) fsyncDirectory(impl_->rootDir);
    if (removeFile(impl_->userDir, *file)) fsyncDirectory(impl_->userDir);
  } catch (const std::system_error& e) {
    throwIo(e);
  }
}

// Root does not write through directories that another user controls: that
// user could point them anywhere, or fake the root part.
void Suite::checkRootMayWrite(bool rootPart) const {
  if (::geteuid() != 0) return;
  if (auto why = impl_->untrusted(rootPart, true))
    throw DefaultsError(DefaultsError::Code::io, "refusing to write suite " + impl_->name + ": " + *why);
}

// Root lays out both parts, so that the product's users can write theirs
// afterwards.
void Suite::makeRootLayout() const {
  makeDirectory(impl_->rootDir, kRootDirMode);
  makeDirectory(impl_->userDir, kUserDirMode);
}

void Suite::markRootWritten(std::string key) {
  std::lock_guard l(impl_->mu);
  impl_->rootMarked.insert(std::move(key));
}

bool Suite::isRootWritten(std::string_view key) const {
  auto file = fileNameForKey(key);
  return file && impl_->rootWritten(key, *file);
}

bool Suite::isManaged(std::string_view key) const { return impl_->managedValue(key).has_value(); }

Observation Suite::observe(std::string key, std::function<void(const Change&)> callback, Executor executor) {
  if (!fileNameForKey(key))
    throw DefaultsError(DefaultsError::Code::invalidKey, "invalid defaults key (empty or too long)");
  std::shared_ptr<detail::Watcher> watcher;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->watcher) {
      try {
        impl_->watcher = std::make_shared<detail::Watcher>(
            *impl_, std::vector<fs::path>{impl_->userDir, impl_->rootDir}, impl_->managedFile);
      } catch (const std::system_error& e) {
        throwIo(e);
      }
    }
    watcher = impl_->watcher;
  }
  auto state = std::make_shared<detail::ObserverState>();
  state->key = std::move(key);
  state->callback = std::move(callback);
  state->executor = std::move(executor);
  watcher->add(state);
  return Observation(state, watcher);
}

// ---- Observation ----

Observation& Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    watcher_ = std::move(other.watcher_);
  }
  return *this;
}

Observation::~Observation() { cancel(); }

void Observation::cancel() {
  if (!state_) return;
  state_->cancel();
  if (auto w = watcher_.lock()) w->remove(state_.get());
  state_.reset();
  watcher_.reset();
}

bool Observation::active() const { return state_ && state_->isActive(); }

}  // namespace zavo::defaults
