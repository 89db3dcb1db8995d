#include "ZavoPackageUtils/PackageInstallable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <ZavoSharedUtils/Process.hpp>
#include <spdlog/spdlog.h>
#include <zavo/paths/paths.hpp>

namespace zavo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "PackageInstallable";

void logError(const char* operation, const std::string& msg) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{kFile, 0, operation}, spdlog::level::err, msg);
  spdlog::default_logger_raw()->flush();
}

void removeStagingDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);  // a failure to remove is ignored
}

bool isUnsafeName(const std::string& name) {
  return name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
         name.find('\0') != std::string::npos;
}

}  // namespace

fs::path PackageInstallable::stagingParentDirectory() { return paths::root() / "var" / "tmp"; }

std::optional<fs::path> PackageInstallable::createPrivateStagingDirectory() {
  std::string path = (stagingParentDirectory() / "com.zavonetworks.pkg-install.XXXXXX").string();
  if (mkdtemp(path.data()) == nullptr) {
    logError("createPrivateStagingDirectory()",
             std::string("Failed creating private package staging directory: ") + std::strerror(errno));
    return std::nullopt;
  }
  if (chmod(path.c_str(), 0700) != 0) {
    logError("createPrivateStagingDirectory()",
             std::string("Failed setting package staging directory permissions: ") + std::strerror(errno));
    rmdir(path.c_str());
    return std::nullopt;
  }
  return fs::path(path);
}

bool PackageInstallable::copyFileDescriptor(int fd, const fs::path& to) {
  constexpr const char* op = "copyFileDescriptor(_:to:)";
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    logError(op, std::string("Failed creating staged package: ") + std::strerror(errno));
    return false;
  }
  auto buffer = std::make_unique<char[]>(copyBufferSize);
  std::memset(buffer.get(), 0, copyBufferSize);
  for (;;) {
    const ssize_t n = read(fd, buffer.get(), copyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      logError(op, std::string("Failed reading package: ") + std::strerror(errno));
      close(out);
      return false;
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = write(out, buffer.get() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        logError(op, std::string("Failed writing staged package: ") + std::strerror(errno));
        close(out);
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (fsync(out) != 0) {
    logError(op, std::string("Failed syncing staged package: ") + std::strerror(errno));
    close(out);
    return false;
  }
  close(out);
  return true;
}

bool PackageInstallable::securelyCopyFile(const std::string& atPath, const fs::path& to) {
  constexpr const char* op = "securelyCopyFile(atPath:to:)";
  if (atPath.find('\0') != std::string::npos) {
    logError(op, "Source path contains NUL byte");
    return false;
  }
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it is
  // refused below like any other non-regular file.
  const int fd = open(atPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    logError(op, std::string("Failed opening file without following symlinks: ") + std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    logError(op, std::string("Failed stat for source fd: ") + std::strerror(errno));
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    logError(op, "Refusing to stage non-regular file");
    close(fd);
    return false;
  }
  // Reads of the regular file go back to blocking.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const bool ok = copyFileDescriptor(fd, to);
  close(fd);
  return ok;
}

std::optional<fs::path> PackageInstallable::securelyStagePackage(const std::string& atPath,
                                                                 const std::vector<std::string>& sidecars) {
  auto dir = createPrivateStagingDirectory();
  if (!dir) return std::nullopt;
  const fs::path staged = *dir / stagedPackageName;
  if (!securelyCopyFile(atPath, staged)) {
    removeStagingDirectory(*dir);
    return std::nullopt;
  }
  const fs::path sourceFolder = fs::path(atPath).parent_path();

  // The detached signature, when there is one, is staged under the staged
  // package's name so that it is checked on the private copy too.
  const std::string signature = atPath + std::string(signatureSuffix);
  struct stat st {};
  if (stat(signature.c_str(), &st) == 0 &&
      !securelyCopyFile(signature, *dir / (std::string(stagedPackageName) + std::string(signatureSuffix)))) {
    removeStagingDirectory(*dir);
    return std::nullopt;
  }

  for (const auto& name : sidecars) {
    if (isUnsafeName(name)) {
      logError("securelyStagePackage(atPath:sidecars:)", "Refusing to stage sidecar with unsafe name");
      removeStagingDirectory(*dir);
      return std::nullopt;
    }
    const fs::path source = sourceFolder / name;
    if (stat(source.c_str(), &st) != 0) continue;  // nothing there: skipped
    if (!securelyCopyFile(source.string(), *dir / name)) {
      removeStagingDirectory(*dir);
      return std::nullopt;
    }
  }
  return staged;
}

void PackageInstallable::installPackage(const std::string& atPath, const std::string& signedBy,
                                        const std::vector<std::string>& stagingSidecars,
                                        const std::function<void(bool)>& withCompletion) const {
  spdlog::default_logger_raw()->log(spdlog::source_loc{kFile, 0, "installPackage(atPath:signedBy:stagingSidecars:withCompletion:)"},
                                    spdlog::level::debug, "at installPackage");
  auto complete = [&](bool ok) {
    if (withCompletion) withCompletion(ok);
  };
  const auto staged = securelyStagePackage(atPath, stagingSidecars);
  if (!staged) return complete(false);
  const fs::path stagingDir = staged->parent_path();

  if (!validate_package_signed_by_team_id(staged->c_str(), signedBy.c_str())) {
    complete(false);
    removeStagingDirectory(stagingDir);
    return;
  }

  auto command = installerCommand();
  if (command.empty()) {
    complete(false);
    removeStagingDirectory(stagingDir);
    return;
  }
  const std::string program = command.front();
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.push_back(staged->string());

  // The log holds this run's output only: the file is emptied first.
  const int logFd = open(installLogPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const auto outcome = Process::runToExit(program, args, logFd, logFd, installerTimeout());
  if (const auto* t = std::get_if<Process::Termination>(&outcome)) complete(!t->signaled && t->status == 0);
  else complete(false);
  if (logFd >= 0) close(logFd);
  removeStagingDirectory(stagingDir);
}

}  // namespace zavo
