#pragma once
// Helpers of the IPC tests: child processes with pipes, a log sink that can be
// waited on, and an installation root holding the test peer program.
#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"
#include "zavo/xpc/peer.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace xpctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path builtProgram(const char* name) { return fs::path(ZAVO_BINARY_DIR) / "bin" / name; }

// A child process with its stdin and stdout on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    closeStdin();
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // One line of output, waiting at most `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[512];
      const ssize_t n = ::read(stdout_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  // Exit status (as from waitpid), or nullopt if it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s) {
    if (reaped_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    if (::waitpid(pid_, &status_, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return status_;
  }
  std::optional<int> exitCode(std::chrono::milliseconds timeout = 10s) {
    auto s = wait(timeout);
    if (!s || !WIFEXITED(*s)) return std::nullopt;
    return WEXITSTATUS(*s);
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
  bool reaped_ = false;
  int status_ = 0;
};

// Collects log lines; tests wait for and count them.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The process's default logger, installed once (spdlog does not allow
  // replacing it while other threads log) and emptied for each caller.
  static std::shared_ptr<LogCapture> install() {
    static const std::shared_ptr<LogCapture> sink = [] {
      auto s = std::make_shared<LogCapture>();
      // Behind a distributing sink, as in the programs: code under test may
      // add sinks while the link's threads log.
      auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
      dist->add_sink(s);
      auto logger = std::make_shared<spdlog::logger>("test", dist);
      logger->set_level(spdlog::level::info);
      spdlog::set_default_logger(logger);
      return s;
    }();
    sink->clear();
    return sink;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }
  std::size_t count(const std::string& needle) {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::string all() {
    std::lock_guard lk(mutex_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::condition_variable_any cv_;
};

// A test installation root with the peer program installed in its program
// directory, owned by the test's user and writable by nobody else.
class InstalledPeer {
 public:
  InstalledPeer() {
    fs::permissions(root_.path(), fs::perms(0755), fs::perm_options::replace);
    zavo::paths::ensureDirectory(zavo::paths::programBinDir(), fs::perms(0755));
    for (fs::path p = zavo::paths::programBinDir(); p != root_.path(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
    program_ = zavo::paths::programBinDir() / "xpc_test_peer";
    fs::copy_file(builtProgram("xpc_test_peer"), program_);
    fs::permissions(program_, fs::perms(0755), fs::perm_options::replace);
  }
  const fs::path& root() const { return root_.path(); }
  const fs::path& program() const { return program_; }
  fs::path socket(const std::string& name) const { return root_.path() / (name + ".sock"); }
  // What the installed programs satisfy.
  zavo::xpc::PeerRequirement installed() const {
    zavo::xpc::PeerRequirement r;
    r.programDir = zavo::paths::programBinDir();
    r.programOwner = ::geteuid();
    return r;
  }
  // What this test process (a built, not installed, program) satisfies.
  static zavo::xpc::PeerRequirement testBuild() {
    zavo::xpc::PeerRequirement r;
    r.programDir = fs::canonical(builtProgram("xpc_test_peer")).parent_path();
    r.programOwner = ::geteuid();
    return r;
  }
  static std::string owner() { return std::to_string(::geteuid()); }

 private:
  zavo::paths::ScopedTestRoot root_;
  fs::path program_;
};

}  // namespace xpctest
