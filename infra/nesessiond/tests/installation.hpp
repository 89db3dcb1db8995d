#pragma once
// A test installation of the network-extension programs: a ZAVO_ROOT with
// nesessiond, zavo-tunnelctl and zavo-fake-provider installed root-owned,
// deployment settings that point both extension identifiers at the fake
// provider with short time-outs, and helpers to run the tool and read logs.
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/xpc/testing/test_support.hpp>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nstest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kTunnelId = "com.zavonetworks.mac.ZavoClient.TunnelExtension";
inline constexpr const char* kDnsId = "com.zavonetworks.mac.ZavoClient.DnsRelayExtension";

struct ToolResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Polls a condition, bounded; the waits of these tests are on other processes.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

class Installation {
 public:
  explicit Installation(nlohmann::json settings = {}) {
    fs::permissions(root_.path(), fs::perms(0755), fs::perm_options::replace);
    for (const auto& d : {zavo::paths::programBinDir(), zavo::paths::configDir(), zavo::paths::runDir(), zavo::paths::logDir(),
                          zavo::paths::stateDir(), zavo::paths::programDir() / "share" / "extensions", root_.path() / "tmp"})
      zavo::paths::ensureDirectory(d, fs::perms(0755));
    for (fs::path p = zavo::paths::programBinDir(); p != root_.path(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
    for (fs::path p = zavo::paths::runDir(); p != root_.path(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755), fs::perm_options::replace);
    fs::permissions(root_.path() / "tmp", fs::perms(01777), fs::perm_options::replace);
    for (const char* prog : {"nesessiond", "zavo-tunnelctl", "zavo-fake-provider"}) {
      fs::copy_file(xpctest::builtProgram(prog), bin(prog));
      fs::permissions(bin(prog), fs::perms(0755), fs::perm_options::replace);
    }
    nlohmann::json s = {{"extensions", {{kTunnelId, "zavo-fake-provider"}, {kDnsId, "zavo-fake-provider"}}},
                        {"stopReplyTimeoutMs", 2000},
                        {"exitTimeoutMs", 4000},  // a provider built with ThreadSanitizer is slow to end
                        {"killTimeoutMs", 1000},
                        {"onDemandMinDelayMs", 200},
                        {"onDemandMaxDelayMs", 1600},
                        {"onDemandStableAfterMs", 10000}};
    if (settings.is_object()) s.update(settings);
    writeFile(zavo::paths::configDir() / "nesessiond.json", s.dump(), 0600);
    setExtensionVersion("1.0");
  }

  const fs::path& root() const { return root_.path(); }
  fs::path bin(const std::string& name) const { return zavo::paths::programBinDir() / name; }
  fs::path daemonLogPath() const { return zavo::paths::logDir() / "nesessiond.log"; }
  fs::path providerLogPath() const { return zavo::paths::logDir() / "zavo-fake-provider.log"; }
  std::string daemonLog() const { return readText(daemonLogPath()); }
  std::string providerLog() const { return readText(providerLogPath()); }

  void setExtensionVersion(const std::string& v) const {
    writeFile(zavo::paths::programDir() / "share" / "extensions" / "zavo-fake-provider.json",
              nlohmann::json{{"CFBundleVersion", v}, {"NetworkExtension", {{"NEMachServiceName", "fake"}}}}.dump(), 0644);
  }

  static void writeFile(const fs::path& p, const std::string& text, int mode) {
    std::ofstream(p, std::ios::trunc) << text;
    fs::permissions(p, fs::perms(mode), fs::perm_options::replace);
  }

  // A plist JSON file in the root's tmp folder.
  fs::path plistFile(const std::string& name, const std::string& json) const {
    const auto p = root_.path() / "tmp" / name;
    writeFile(p, json, 0644);
    return p;
  }

  // Runs a program (default: the installed tool) with its outputs apart.
  static ToolResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = 60s) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    ToolResult r;
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      r.err = std::strerror(rc);
      return r;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  ToolResult tool(std::vector<std::string> args) const {
    args.insert(args.begin(), bin("zavo-tunnelctl").string());
    return run(std::move(args));
  }
  // The tool's output, the test failing when it does not exit 0.
  std::string ok(std::vector<std::string> args) const {
    auto r = tool(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.out << r.err;
    return r.out;
  }

  // Starts the installed daemon and waits until it answers.
  std::unique_ptr<xpctest::Child> startDaemon() const {
    auto d = std::make_unique<xpctest::Child>(std::vector<std::string>{bin("nesessiond").string()});
    waitUntilAnswering();
    return d;
  }
  void waitUntilAnswering() const {
    EXPECT_TRUE(eventually([&] { return tool({"status"}).code == 0; })) << daemonLog();
  }

  // The pids of the fake provider's "startTunnel" lines, in order.
  std::vector<pid_t> providerStarts() const {
    std::vector<pid_t> out;
    const std::regex re(R"(fake-provider pid (\d+): startTunnel)");
    const auto text = providerLog();
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
    return out;
  }

 private:
  zavo::paths::ScopedTestRoot root_;
};

// `zavo-tunnelctl watch` in the background, read line by line.
class Watch {
 public:
  Watch(const Installation& inst, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{inst.bin("zavo-tunnelctl").string(), "watch", "--timeout", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<xpctest::Child>(argv);
  }
  std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) { return child_->readLine(timeout); }
  // Lines until `last` (included), at most `max`.
  std::vector<std::string> until(const std::string& last, std::size_t max = 20) {
    std::vector<std::string> out;
    while (out.size() < max) {
      auto l = line();
      if (!l) break;
      out.push_back(*l);
      if (*l == last) break;
    }
    return out;
  }

 private:
  std::unique_ptr<xpctest::Child> child_;
};

}  // namespace nstest
