#include "zavo/launchd/one_shot.hpp"

#include "zavo/launchd/spawn.hpp"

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
  for (const auto& [child, parent] : spec.inheritedDescriptors)
    if (child < 3 || parent < 0) throw std::invalid_argument("one-shot child: bad inherited descriptor");
  SpawnRequest request;
  request.arguments = spec.programArguments;
  request.standardOutPath = spec.standardOutPath;
  request.standardErrorPath = spec.standardErrorPath;
  request.workingDirectory = spec.workingDirectory;
  request.inheritedDescriptors = spec.inheritedDescriptors;
  for (const auto& [k, v] : spec.environment) request.environment.push_back(k + "=" + v);
  pid_t pid = 0;
  const int rc = spawnProgram(request, &pid);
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
