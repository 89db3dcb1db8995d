#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zavo::oslog::detail {

std::optional<ReaderChild> ReaderChild::spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                              std::string& error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> argvStore;
  argvStore.push_back(exe.filename().string());
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    error = "cannot start " + exe.string() + ": " + std::strerror(rc);
    return std::nullopt;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return ReaderChild(pid, pidfd, fds[0]);
}

ReaderChild::ReaderChild(ReaderChild&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), out_(o.out_), reaped_(o.reaped_) {
  o.pid_ = -1;
  o.pidfd_ = -1;
  o.out_ = -1;
  o.reaped_ = true;
}

ReaderChild::~ReaderChild() {
  if (!reaped_ && pid_ > 0) kill();
  if (out_ >= 0) close(out_);
  if (pidfd_ >= 0) close(pidfd_);
}

std::optional<int> ReaderChild::waitUntil(std::chrono::steady_clock::time_point deadline) {
  if (reaped_) return std::nullopt;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 && errno != EINTR) {
      reaped_ = true;  // not ours to reap any more
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      // No pidfd (old kernel): look again shortly.
      poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 20)));
    }
  }
}

void ReaderChild::kill() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  reaped_ = true;
}

}  // namespace zavo::oslog::detail
