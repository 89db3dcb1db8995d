#include <zavo/testbed/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zavo::testbed {
namespace {

std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for pid at most `limit`; returns true with *status when it ended.
bool waitPid(pid_t pid, int* status, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 5'000'000};
    nanosleep(&ts, nullptr);
  }
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult res;
  if (argv.empty()) return res;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  auto args = cArgs(argv);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    res.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return res;
  }
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    res.output.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (!waitPid(pid, &status, res.timedOut ? std::chrono::milliseconds(2000) : limit)) {
    kill(pid, SIGKILL);
    waitPid(pid, &status, std::chrono::milliseconds(2000));
    res.timedOut = true;
  }
  res.exitCode = decode(status);
  return res;
}

std::string runChecked(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult r = run(argv, limit);
  if (r.exitCode != 0 || r.timedOut)
    throw std::runtime_error("command failed (" + std::to_string(r.exitCode) +
                             (r.timedOut ? ", timed out" : "") + "): " + joined(argv) + "\n" + r.output);
  return r.output;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile)
    : log_(logFile) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto args = cArgs(argv);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
}

BackgroundProcess::~BackgroundProcess() { stop(); }

BackgroundProcess::BackgroundProcess(BackgroundProcess&& o) noexcept
    : pid_(o.pid_), status_(o.status_), log_(std::move(o.log_)) {
  o.pid_ = -1;
}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    status_ = o.status_;
    log_ = std::move(o.log_);
    o.pid_ = -1;
  }
  return *this;
}

bool BackgroundProcess::running() {
  if (pid_ < 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode(st);
    pid_ = -1;
    return false;
  }
  return true;
}

int BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return status_;
  kill(pid_, SIGTERM);
  int st = 0;
  if (!waitPid(pid_, &st, grace)) {
    kill(pid_, SIGKILL);
    waitPid(pid_, &st, std::chrono::milliseconds(3000));
  }
  status_ = decode(st);
  pid_ = -1;
  return status_;
}

std::string BackgroundProcess::log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zavo::testbed
