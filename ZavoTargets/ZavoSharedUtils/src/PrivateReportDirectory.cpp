#include "ZavoSharedUtils/PrivateReportDirectory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <zavo/paths/paths.hpp>

#include "SourceTaggedLog.hpp"

namespace zavo {

namespace fs = std::filesystem;
using Step = PrivateReportDirectoryError::Step;

namespace {

constexpr const char* kFile = "PrivateReportDirectory";

struct StepName {
  Step step;
  std::string_view name;
};
constexpr StepName kSteps[] = {{Step::invalidArgument, "invalidArgument"},
                               {Step::createDirectory, "createDirectory"},
                               {Step::openDirectory, "openDirectory"},
                               {Step::createFile, "createFile"},
                               {Step::writeFile, "writeFile"},
                               {Step::changeFileOwner, "changeFileOwner"},
                               {Step::changeDirectoryOwner, "changeDirectoryOwner"}};

std::string errnoText(int e) { return "errno=" + std::to_string(e) + " (" + std::strerror(e) + ")"; }

void warn(const char* function, const std::string& msg) {
  detail::logTagged(spdlog::level::warn, kFile, function, msg);
}

}  // namespace

std::string_view PrivateReportDirectoryError::rawValue(Step step) {
  for (const auto& s : kSteps)
    if (s.step == step) return s.name;
  return {};
}

std::optional<Step> PrivateReportDirectoryError::stepFromRawValue(std::string_view raw) {
  for (const auto& s : kSteps)
    if (s.name == raw) return s.step;
  return std::nullopt;
}

PrivateReportDirectoryError::PrivateReportDirectoryError(Step s, int32_t c)
    : step(s), code(c), description_("step=" + std::string(rawValue(s)) + " " + errnoText(c)) {}

bool PrivateReportDirectory::isValidFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool PrivateReportDirectory::isValidPrefix(std::string_view prefix) {
  return !prefix.empty() && prefix.find('/') == std::string_view::npos && prefix.find('\0') == std::string_view::npos;
}

fs::path PrivateReportDirectory::defaultParentDirectory() { return paths::runDir() / "reports"; }

fs::path PrivateReportDirectory::publish(const std::vector<uint8_t>& data, const std::string& fileName,
                                         const std::string& directoryPrefix, const fs::path& parent,
                                         std::optional<uid_t> owner) {
  if (!isValidFileName(fileName) || !isValidPrefix(directoryPrefix))
    throw PrivateReportDirectoryError(Step::invalidArgument, EINVAL);

  std::string path = (parent / (directoryPrefix + "XXXXXX")).string();
  if (mkdtemp(path.data()) == nullptr) throw PrivateReportDirectoryError(Step::createDirectory, errno);

  const int dfd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    const int e = errno;
    rmdir(path.c_str());
    throw PrivateReportDirectoryError(Step::openDirectory, e);
  }
  const int fd = openat(dfd, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    close(dfd);
    rmdir(path.c_str());
    throw PrivateReportDirectoryError(Step::createFile, e);
  }
  auto undoFile = [&](bool fileOpen) {
    if (fileOpen) close(fd);
    unlinkat(dfd, fileName.c_str(), 0);
    close(dfd);
    rmdir(path.c_str());
  };

  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int e = n == 0 ? EIO : errno;
    undoFile(true);
    throw PrivateReportDirectoryError(Step::writeFile, e);
  }

  if (owner) {
    if (fchown(fd, *owner, static_cast<gid_t>(-1)) != 0) {
      const int e = errno;
      undoFile(true);
      throw PrivateReportDirectoryError(Step::changeFileOwner, e);
    }
    close(fd);
    if (fchown(dfd, *owner, static_cast<gid_t>(-1)) != 0) {
      const int e = errno;
      undoFile(false);
      throw PrivateReportDirectoryError(Step::changeDirectoryOwner, e);
    }
    close(dfd);
  } else {
    close(fd);
    close(dfd);
  }
  return fs::path(path) / fileName;
}

std::optional<uid_t> PrivateReportDirectory::uid(const std::string& forUserName) {
  if (forUserName.empty()) return std::nullopt;
  long start = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = start > 0 ? static_cast<std::size_t>(start) : 1024;
  if (size > 1'048'576) return std::nullopt;
  for (;;) {
    std::vector<char> buf(size, 0);
    struct passwd pw {};
    struct passwd* result = nullptr;
    const int rc = getpwnam_r(forUserName.c_str(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      if (size > 524'288) return std::nullopt;
      size *= 2;
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return pw.pw_uid;
  }
}

std::optional<fs::path> PrivateReportDirectory::owningDirectory(const std::string& ofReportAt,
                                                                const std::string& directoryPrefix) {
  if (ofReportAt.empty() || directoryPrefix.empty()) return std::nullopt;
  const fs::path dir = fs::path(ofReportAt).parent_path();
  const std::string name = dir.filename().string();
  if (name.size() > directoryPrefix.size() && name.compare(0, directoryPrefix.size(), directoryPrefix) == 0)
    return dir;
  return std::nullopt;
}

PrivateReportDirectory::SweepResult PrivateReportDirectory::sweepLeftovers(const std::string& directoryPrefix,
                                                                           const std::string& fileName,
                                                                           const fs::path& in, double minimumAge) {
  constexpr const char* fn = "sweepLeftovers(directoryPrefix:fileName:in:minimumAge:)";
  SweepResult result;
  if (!isValidPrefix(directoryPrefix) || !isValidFileName(fileName)) {
    warn(fn, "PrivateReportDirectory sweep: invalid prefix or file name; nothing swept");
    return result;
  }
  const int pfd = open(in.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno != ENOENT) warn(fn, "PrivateReportDirectory sweep: failed opening " + in.string() + ": " + errnoText(errno));
    return result;
  }
  // List the directory that was opened, not whatever the path names by now.
  std::vector<std::string> names;
  const int lfd = dup(pfd);
  DIR* d = lfd >= 0 ? fdopendir(lfd) : nullptr;
  if (d == nullptr) {
    const int e = errno;
    if (lfd >= 0) close(lfd);
    warn(fn, "PrivateReportDirectory sweep: failed listing " + in.string() + ": " + std::strerror(e));
    close(pfd);
    return result;
  }
  while (const dirent* de = readdir(d)) {
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);

  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double cutoff = now - minimumAge;

  for (const auto& name : names) {
    if (name.compare(0, directoryPrefix.size(), directoryPrefix) != 0) continue;
    const std::string entryPath = (in / name).string();
    auto removalFailure = [&](int e) {
      warn(fn, "PrivateReportDirectory sweep: failed removing " + entryPath + ": " + errnoText(e));
      ++result.failed;
    };
    auto skipping = [&] {
      detail::logTagged(spdlog::level::debug, kFile, fn,
                        "PrivateReportDirectory sweep: skipping non-directory " + entryPath);
    };
    struct stat st {};
    if (fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) removalFailure(errno);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      skipping();
      continue;
    }
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (!(cutoff > mtime)) {
      ++result.kept;
      continue;
    }
    const int efd = openat(pfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (efd < 0) {
      if (errno == ENOENT) continue;
      if (errno == ENOTDIR || errno == ELOOP) {
        skipping();
        continue;
      }
      removalFailure(errno);
      continue;
    }
    const int ur = unlinkat(efd, fileName.c_str(), 0);
    const int ue = errno;
    close(efd);
    if (ur != 0 && ue != ENOENT) {
      removalFailure(ue);
      continue;
    }
    if (unlinkat(pfd, name.c_str(), AT_REMOVEDIR) == 0) {
      ++result.removed;
    } else if (errno != ENOENT) {
      removalFailure(errno);
    }
  }
  close(pfd);
  return result;
}

}  // namespace zavo
