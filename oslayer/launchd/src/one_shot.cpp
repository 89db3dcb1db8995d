#include "zavo/launchd/one_shot.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zavo::launchd {

struct OneShotChild::State {
  pid_t pid = 0;
  int pidfd = -1;
  std::atomic<bool> ended{false};
  mutable std::mutex mu;  // guards the pidfd against close while signalling
  std::thread watcher;
};

OneShotChild::OneShotChild(std::shared_ptr<State> s) : state_(std::move(s)) {}

std::shared_ptr<OneShotChild> OneShotChild::spawn(const OneShotSpec& spec, EndHandler onEnd) {
  if (spec.programArguments.empty() || spec.programArguments[0].empty() || spec.programArguments[0][0] != '/')
    throw std::invalid_argument("one-shot child: the program must be an absolute path");
  int highest = 2;
  for (const auto& [child, parent] : spec.inheritedDescriptors) {
    if (child < 3 || parent < 0) throw std::invalid_argument("one-shot child: bad inherited descriptor");
    highest = std::max(highest, child);
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = spec.standardOutPath.empty() ? "/dev/null" : spec.standardOutPath.string();
  const std::string err = spec.standardErrorPath.empty() ? "/dev/null" : spec.standardErrorPath.string();
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
  // dup2 onto the same number clears close-on-exec, which is what we want.
  for (const auto& [child, parent] : spec.inheritedDescriptors) posix_spawn_file_actions_adddup2(&fa, parent, child);
  posix_spawn_file_actions_addclosefrom_np(&fa, highest + 1);
  const std::string cwd = spec.workingDirectory.empty() ? "/" : spec.workingDirectory.string();
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : spec.environment) envStrings.push_back(k + "=" + v);
  std::vector<char*> env, argv;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args = spec.programArguments;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + spec.programArguments[0]);

  auto s = std::make_shared<State>();
  s->pid = pid;
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (s->pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(e, std::generic_category(), "pidfd_open");
  }
  s->watcher = std::thread([s, onEnd = std::move(onEnd)] {
    pollfd p{s->pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int status = 0;
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->ended = true;
    if (onEnd) onEnd(status);
  });
  return std::shared_ptr<OneShotChild>(new OneShotChild(std::move(s)));
}

OneShotChild::~OneShotChild() {
  if (!state_->ended) signal(SIGKILL);
  if (state_->watcher.joinable()) {
    if (state_->watcher.get_id() == std::this_thread::get_id()) state_->watcher.detach();
    else state_->watcher.join();
  }
  std::lock_guard lk(state_->mu);
  if (state_->pidfd >= 0) ::close(state_->pidfd);
  state_->pidfd = -1;
}

pid_t OneShotChild::pid() const { return state_->pid; }
bool OneShotChild::running() const { return !state_->ended; }

bool OneShotChild::signal(int sig) const {
  std::lock_guard lk(state_->mu);
  if (state_->ended || state_->pidfd < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, state_->pidfd, sig, nullptr, 0) == 0;
}

}  // namespace zavo::launchd
