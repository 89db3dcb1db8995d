#pragma once
// Runs a program as a child process for cross-process tests: its stdout and
// stderr are pipes, every wait has a deadline, and the child is killed and
// reaped when the object goes away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zavo::testing {

// Outside Child so that its member initializers are usable in Child's default
// arguments.
struct ChildOptions {
  std::optional<uid_t> uid{};      // run as this user (and its group = uid), needs root
  std::vector<std::string> env{};  // "NAME=value" entries set on top of this process's environment
};

class Child {
 public:
  using Options = ChildOptions;

  explicit Child(std::vector<std::string> argv, Options options = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The environment is built before fork: nothing after it may allocate.
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      if (name.empty()) continue;
      for (const auto& o : options.env) replaced = replaced || o.compare(0, name.size(), name) == 0;
      if (!replaced) envStore.push_back(entry);
    }
    envStore.insert(envStore.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (options.uid) {
        gid_t g = *options.uid;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(g, g, g) != 0 ||
            ::setresuid(*options.uid, *options.uid, *options.uid) != 0)
          ::_exit(126);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }

  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
    ::close(out_);
    ::close(err_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void kill(int sig) { ::kill(pid_, sig); }

  // The next line of stdout (without the newline), or none at EOF or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      if (outEof_ || !readSome(out_, outBuf_, outEof_, deadline)) return std::nullopt;
    }
  }

  // Waits for exit; the exit status, or 128 + signal, or none on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // Reads stdout and stderr to EOF and waits for exit, all within `timeout`.
  struct Result {
    std::optional<int> status;
    std::string out, err;
  };
  Result finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outEof_ || !errEof_) {
      pollfd p[2] = {{outEof_ ? -1 : out_, POLLIN, 0}, {errEof_ ? -1 : err_, POLLIN, 0}};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) break;
      if (p[0].revents) readSome(out_, outBuf_, outEof_, deadline);
      if (p[1].revents) readSome(err_, errBuf_, errEof_, deadline);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Result r;
    r.status = wait(std::max(left, std::chrono::milliseconds(0)));
    r.out = std::move(outBuf_);
    r.err = std::move(errBuf_);
    return r;
  }

 private:
  static bool readSome(int fd, std::string& buf, bool& eof, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) {
      eof = true;
      return n == 0;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  bool outEof_ = false, errEof_ = false;
  std::optional<int> status_;
};

// Runs a program to completion (bounded) and returns its status and output.
inline Child::Result run(std::vector<std::string> argv, Child::Options options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Child c(std::move(argv), options);
  return c.finish(timeout);
}

}  // namespace zavo::testing
