#pragma once
// A test installation of the extension's IPC peers (TunnelExtension, the
// scripted client installed as ZavoClient and ZavoUserAgent, the scripted
// helper installed as PrivilegedHelper) and a child process driven by lines.
#include <nlohmann/json.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/xpc/testing/test_support.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ipctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kServiceName = "test.extension.ipc";

// The directory of this build's programs (the test itself runs from there).
inline fs::path buildBinDir() { return fs::canonical(xpctest::builtProgram("TunnelExtension")).parent_path(); }

class Installation {
 public:
  explicit Installation(bool describe = true) {
    fs::permissions(root_.path(), fs::perms(0755), fs::perm_options::replace);
    for (const auto& d : {zavo::paths::programBinDir(), zavo::paths::programDir() / "share" / "extensions",
                          zavo::paths::runDir(), root_.path() / "elsewhere"})
      zavo::paths::ensureDirectory(d, fs::perms(0755));
    for (fs::path p = zavo::paths::programBinDir(); p != root_.path(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
    install("TunnelExtension", bin("TunnelExtension"));
    install("zavo-stub-app", bin("ZavoClient"));
    install("zavo-stub-app", bin("ZavoUserAgent"));
    install("zavo-stub-helper", bin("PrivilegedHelper"));
    install("zavo-stub-app", elsewhere("ZavoClient"));
    if (describe) setServiceName(kServiceName);
  }

  fs::path bin(const std::string& name) const { return zavo::paths::programBinDir() / name; }
  fs::path elsewhere(const std::string& name) const { return root_.path() / "elsewhere" / name; }
  fs::path descriptionFile() const { return zavo::paths::programDir() / "share" / "extensions" / "TunnelExtension.json"; }
  void setServiceName(const std::string& name) const {
    std::ofstream(descriptionFile(), std::ios::trunc)
        << nlohmann::json{{"CFBundleVersion", "1"}, {"NetworkExtension", {{"NEMachServiceName", name}}}}.dump();
  }
  static fs::path socket(const std::string& name) { return zavo::paths::systemServiceSocket(name); }

 private:
  static void install(const char* built, const fs::path& to) {
    fs::copy_file(xpctest::builtProgram(built), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755), fs::perm_options::replace);
  }
  zavo::paths::ScopedTestRoot root_;
};

// A child with its stdin and stdout (and stderr, merged) on pipes; every
// line read is kept, so a test can wait for one and then look at all.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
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
  ~Process() {
    closeStdin();
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
    ::close(stdout_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "write";
  }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void kill9() {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    if (::waitpid(pid_, &status_, 0) != pid_) return std::nullopt;
    reaped_ = true;
    return status_;
  }

  // The first line from index `from` on that contains `needle`, reading more
  // output for at most `timeout`; its index is stored in *at.
  std::optional<std::string> waitFor(const std::string& needle, std::chrono::milliseconds timeout = 15s,
                                     std::size_t from = 0, std::size_t* at = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        if (!readMore(deadline)) return std::nullopt;
      }
      if (lines_[i].find(needle) != std::string::npos) {
        if (at) *at = i;
        return lines_[i];
      }
    }
  }
  // The first line from index `from` on that starts with `prefix`.
  std::optional<std::string> waitForStart(const std::string& prefix, std::chrono::milliseconds timeout = 15s,
                                          std::size_t from = 0) {
    for (std::size_t at = from;; ++at) {
      auto line = waitFor(prefix, timeout, at, &at);
      if (!line || line->rfind(prefix, 0) == 0) return line;
    }
  }
  // Lines that contain `needle`, among those read so far.
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string transcript() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        lines_.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char tmp[4096];
      const ssize_t n = ::read(stdout_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  bool reaped_ = false;
  int status_ = 0;
};

// Answers that arrive on other threads.
class Outcomes {
 public:
  void add(std::string value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  // Waits until at least `n` answers came.
  bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
  }
  std::vector<std::string> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> values_;
};

// Waits for a condition of this process that another thread makes true.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

}  // namespace ipctest
