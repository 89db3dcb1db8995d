#include "ZavoSharedUtils/FileManagerExtension.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <zavo/defaults/defaults.hpp>
#include <zavo/paths/paths.hpp>

#include "SourceTaggedLog.hpp"
#include "ZavoSharedUtils/PrivateReportDirectory.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "ZavoSharedUtils/FileManager+Extension";
constexpr const char* kSharedFn = "createFileInSharedContainer(named:grantingPermissionTo:groupIdentifier:)";
constexpr const char* kTempFn = "createFileInTempFolder(named:grantingPermissionTo:)";
constexpr const char* kCopyFn = "createCopy(of:dest:grantingPermissionTo:)";
constexpr const char* kTempCopyFn = "createTempCopy(of:groupIdentifier:grantingPermissionTo:)";

void log(spdlog::level::level_enum level, const char* fn, const std::string& msg) {
  detail::logTagged(level, kFile, fn, msg);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code errnoCode(int e) { return {e, std::generic_category()}; }

// The owner step's account, resolved before anything is made: no owner given
// gives an empty optional; an unknown account gives an error.
bool resolveOwner(const std::optional<std::string>& account, std::optional<uid_t>& uid) {
  uid.reset();
  if (!account) return true;
  uid = PrivateReportDirectory::uid(*account);
  return uid.has_value();
}

std::error_code copyContents(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoCode(errno);
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errnoCode(errno);
      }
      off += w;
    }
  }
}

// Replaces whatever file is at `name` in `dir` with a new one (never through
// a link), filled from `sourceFd` when given and owned by `owner` when given.
// `removalFailed` tells a failure to remove the old item apart.
std::error_code placeFile(const fs::path& dir, const std::string& name, int sourceFd, std::optional<uid_t> owner,
                          bool* removalFailed = nullptr) {
  if (!PrivateReportDirectory::isValidFileName(name)) return errnoCode(EINVAL);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd < 0) return errnoCode(errno);
  if (::unlinkat(dfd.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    if (removalFailed) *removalFailed = true;
    return errnoCode(errno);
  }
  Fd fd(::openat(dfd.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.fd < 0) return errnoCode(errno);
  if (sourceFd >= 0) {
    if (auto ec = copyContents(sourceFd, fd.fd)) {
      ::unlinkat(dfd.fd, name.c_str(), 0);
      return ec;
    }
  }
  if (owner && ::fchown(fd.fd, *owner, static_cast<gid_t>(-1)) != 0) return errnoCode(errno);
  return {};
}

fs::path normalized(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

}  // namespace

bool DateRange::contains(Date d) const {
  if (lower && (lowerInclusive ? d < *lower : d <= *lower)) return false;
  if (upper && (upperInclusive ? d > *upper : d >= *upper)) return false;
  return true;
}

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

std::optional<fs::path> FileManager::containerURLForSecurityApplicationGroupIdentifier(
    std::string_view groupIdentifier) const {
  if (groupIdentifier != paths::kAppGroupIdentifier) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(paths::groupContainerDir(), ec)) return std::nullopt;
  return paths::groupContainerDir();
}

fs::path FileManager::temporaryDirectory() const {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return t;
  return "/tmp";
}

fs::path FileManager::handOverFolder() const {
  return PrivateReportDirectory::defaultParentDirectory();
}

std::optional<fs::path> FileManager::createFileInSharedContainer(const std::string& named,
                                                                 const std::optional<std::string>& grantingPermissionTo,
                                                                 std::string_view groupIdentifier) {
  // The container and the temporary directory are always the default manager's.
  auto container = defaultManager().containerURLForSecurityApplicationGroupIdentifier(groupIdentifier);
  if (!container) {
    log(spdlog::level::warn, kSharedFn, "failed to get container URL");
    return std::nullopt;
  }
  std::optional<uid_t> owner;
  if (!resolveOwner(grantingPermissionTo, owner)) {
    log(spdlog::level::warn, kSharedFn, "failed to set attributes");
    return std::nullopt;
  }
  if (auto ec = placeFile(*container, named, -1, owner)) {
    log(spdlog::level::warn, kSharedFn, ec.value() == EPERM ? "failed to set attributes" : "failed to create file");
    return std::nullopt;
  }
  return *container / named;
}

std::optional<fs::path> FileManager::createFileInTempFolder(const std::string& named,
                                                            const std::optional<std::string>& grantingPermissionTo) {
  std::optional<uid_t> owner;
  if (grantingPermissionTo)
    log(spdlog::level::debug, kTempFn, "try to grant ownership of temp file to " + *grantingPermissionTo);
  if (!resolveOwner(grantingPermissionTo, owner)) {
    log(spdlog::level::warn, kTempFn, "failed to set attributes");
    return std::nullopt;
  }
  const std::string prefix(handOverPrefix);
  try {
    return PrivateReportDirectory::publish({}, named, prefix, handOverFolder(), owner);
  } catch (const PrivateReportDirectoryError& e) {
    if (e.step == PrivateReportDirectoryError::Step::changeFileOwner ||
        e.step == PrivateReportDirectoryError::Step::changeDirectoryOwner) {
      log(spdlog::level::warn, kTempFn, "failed to set attributes");
      return std::nullopt;
    }
    log(spdlog::level::warn, kTempFn, "failed to create file at " + handOverFolder().string() + ", try fallback");
  }
  try {
    return PrivateReportDirectory::publish({}, named, prefix, defaultManager().temporaryDirectory(), owner);
  } catch (const PrivateReportDirectoryError& e) {
    const bool ownerStep = e.step == PrivateReportDirectoryError::Step::changeFileOwner ||
                           e.step == PrivateReportDirectoryError::Step::changeDirectoryOwner;
    log(spdlog::level::warn, kTempFn,
        ownerStep ? "failed to set attributes" : "failed to create file at the temporaryDirectory fallback folder");
    return std::nullopt;
  }
}

std::optional<fs::path> FileManager::createCopy(const fs::path& of, const fs::path& dest,
                                                const std::optional<std::string>& grantingPermissionTo) {
  const fs::path target = dest / of.filename();
  std::optional<uid_t> owner;
  const bool ownerKnown = resolveOwner(grantingPermissionTo, owner);
  auto ownerFailure = [&](const std::string& why) {
    log(spdlog::level::warn, kCopyFn, "failed to set user attributes. Error:" + why);
  };

  if (normalized(target) == normalized(of)) {
    log(spdlog::level::debug, kCopyFn, "same url");
    if (grantingPermissionTo) {
      log(spdlog::level::debug, kCopyFn, "set user attributes");
      if (!ownerKnown) {
        ownerFailure("no such account");
      } else {
        Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.fd < 0 || ::fchown(fd.fd, *owner, static_cast<gid_t>(-1)) != 0) ownerFailure(std::strerror(errno));
      }
    }
    return target;
  }

  Fd src(::open(of.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (src.fd < 0 || ::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log(spdlog::level::warn, kCopyFn,
        std::string("failed to copy item. Error:") + (src.fd < 0 ? std::strerror(errno) : "not a regular file"));
    return std::nullopt;
  }
  // Placed without an owner first: the owner step's failure keeps the copy.
  if (auto ec = placeFile(dest, of.filename().string(), src.fd, std::nullopt)) {
    log(spdlog::level::warn, kCopyFn, "failed to copy item. Error:" + ec.message());
    return std::nullopt;
  }
  if (grantingPermissionTo) {
    if (!ownerKnown) {
      ownerFailure("no such account");
    } else {
      Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.fd < 0 || ::fchown(fd.fd, *owner, static_cast<gid_t>(-1)) != 0) ownerFailure(std::strerror(errno));
    }
  }
  return target;
}

std::optional<fs::path> FileManager::copyIntoPrivateDirectory(const fs::path& of, const fs::path& parent,
                                                              std::optional<uid_t> owner, std::error_code& error) {
  Fd src(::open(of.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (src.fd < 0 || ::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = errnoCode(src.fd < 0 ? errno : EINVAL);
    return std::nullopt;
  }
  fs::path file;
  try {
    // Made empty and ours; filled while the directory is still private to us.
    file = PrivateReportDirectory::publish({}, of.filename().string(), std::string(handOverPrefix), parent,
                                           std::nullopt);
  } catch (const PrivateReportDirectoryError& e) {
    error = errnoCode(e.code);
    return std::nullopt;
  }
  const fs::path dir = file.parent_path();
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Fd fd(dfd.fd >= 0 ? ::openat(dfd.fd, file.filename().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
  auto undo = [&](int e) {
    error = errnoCode(e);
    if (dfd.fd >= 0) ::unlinkat(dfd.fd, file.filename().c_str(), 0);
    ::rmdir(dir.c_str());
    return std::nullopt;
  };
  if (fd.fd < 0) return undo(errno);
  if (auto ec = copyContents(src.fd, fd.fd)) return undo(ec.value());
  if (owner && (::fchown(fd.fd, *owner, static_cast<gid_t>(-1)) != 0 ||
                ::fchown(dfd.fd, *owner, static_cast<gid_t>(-1)) != 0))
    return undo(errno);
  return file;
}

std::optional<fs::path> FileManager::createTempCopy(const fs::path& of, std::string_view groupIdentifier,
                                                    const std::optional<std::string>& grantingPermissionTo) {
  std::optional<uid_t> owner;
  std::error_code error;
  const bool ownerKnown = resolveOwner(grantingPermissionTo, owner);
  if (!ownerKnown) error = errnoCode(ENOENT);
  if (ownerKnown) {
    if (auto file = copyIntoPrivateDirectory(of, handOverFolder(), owner, error)) return file;
  }
  log(spdlog::level::warn, kTempCopyFn, "failed to copy item, try fallback. Error:" + error.message());

  if (ownerKnown) {
    if (auto container = defaultManager().containerURLForSecurityApplicationGroupIdentifier(groupIdentifier)) {
      Fd src(::open(of.c_str(), O_RDONLY | O_CLOEXEC));
      error = src.fd < 0 ? errnoCode(errno) : placeFile(*container, of.filename().string(), src.fd, owner);
      if (!error) return *container / of.filename();
    } else if (auto file = copyIntoPrivateDirectory(of, defaultManager().temporaryDirectory(), owner, error)) {
      return file;
    }
  }
  log(spdlog::level::warn, kTempCopyFn, "failed to copy item: " + error.message());
  return std::nullopt;
}

std::vector<fs::path> FileManager::contentsOfDirectory(const fs::path& at,
                                                       const std::vector<std::string>& fileNamePrefixes,
                                                       const std::vector<std::string>& extensions,
                                                       const DateRange& within, std::size_t limitPerPrefix) {
  struct Candidate {
    fs::path path;
    std::string name;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : fs::directory_iterator(at)) {  // throws the listing error
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = name.substr(dot + 1);
    if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (!within.contains(modified)) continue;
    candidates.push_back({entry.path(), name, modified});
  }
  std::vector<fs::path> answer;
  for (const auto& prefix : fileNamePrefixes) {
    std::vector<const Candidate*> matching;
    for (const auto& c : candidates)
      if (c.name.compare(0, prefix.size(), prefix) == 0) matching.push_back(&c);
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Candidate* a, const Candidate* b) { return a->modified > b->modified; });
    for (std::size_t i = 0; i < matching.size() && i < limitPerPrefix; ++i) answer.push_back(matching[i]->path);
  }
  return answer;
}

std::string_view EnvironmentUtils::rawValue(DeviceType type) { return type == DeviceType::mac ? "mac" : "ios"; }

std::optional<EnvironmentUtils::DeviceType> EnvironmentUtils::deviceTypeFromRawValue(std::string_view raw) {
  if (raw == "mac") return DeviceType::mac;
  if (raw == "ios") return DeviceType::ios;
  return std::nullopt;
}

bool EnvironmentUtils::showDeveloperScreen() {
  return defaults::Suite::standard().boolean("developer.showScreen").value_or(false);
}

}  // namespace zavo
