// Client launcher: a fake console user, a dummy installed program, recording
// stand-ins for the session tools, a fake process table, and one run through
// the real setpriv/setsid/env to an unprivileged user.
#include <ZavoSharedUtils/ZavoClientApplication.hpp>
#include <gtest/gtest.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <zavo/testing/log_capture.hpp>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zavo::ClientLaunchEnvironment;
using zavo::ClientLauncher;
using zavo::ConsoleUserClientState;
using zavo::OpenConfiguration;
using zavo::ZavoClientApplication;

extern char** environ;

namespace {

constexpr uid_t kNobody = 65534;

void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool contains(const std::vector<zavo::testing::LogRecord>& records, const std::string& text) {
  for (const auto& r : records)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

class LauncherTest : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;
  fs::path tools = root.path() / "tools";
  fs::path calls = tools / "calls";

  void SetUp() override {
    fs::permissions(root.path(), fs::perms(0755));
    writeFile(ZavoClientApplication::installedApplicationURL(), "#!/bin/sh\nexit 0\n", fs::perms(0755));
    // Stand-ins for the session tools: each call appends its name and
    // arguments, one per line, then "--"; with a "hang" file a background
    // open hangs; a "status" file sets the exit status.
    const std::string script = "#!/bin/sh\n"
                               "d='" + tools.string() + "'\n"
                               "for a; do last=$a; done\n"
                               "if [ -e \"$d/hang\" ] && [ \"$last\" = --background ]; then exec /bin/sleep 30; fi\n"
                               "{ basename \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> \"$d/calls\"\n"
                               "if [ -e \"$d/status\" ]; then exit $(cat \"$d/status\"); fi\n"
                               "exit 0\n";
    for (const char* name : {"systemd-run", "setpriv", "setsid"}) writeFile(tools / name, script, fs::perms(0755));
    // The fake console user: nobody, logged in last.
    fs::create_directories(root.path() / "run/user/65534");
    chown((root.path() / "run/user/65534").c_str(), kNobody, kNobody);
  }

  ClientLaunchEnvironment environment(bool systemd, uid_t euid = 0) {
    ClientLaunchEnvironment env;
    env.procRoot = root.path() / "proc";
    fs::create_directories(env.procRoot);
    env.effectiveUID = [euid] { return euid; };
    env.systemdRunning = [systemd] { return systemd; };
    env.systemdRun = tools / "systemd-run";
    env.setpriv = tools / "setpriv";
    env.setsid = tools / "setsid";
    env.launchTimeout = 5s;
    return env;
  }

  // A process in the fake process table.
  void fakeProcess(pid_t pid, uid_t uid, const fs::path& exe, const std::string& environ = {}) {
    const fs::path dir = root.path() / "proc" / std::to_string(pid);
    writeFile(dir / "status", "Name:\tx\nUmask:\t0022\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) +
                                  "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\n");
    fs::create_symlink(exe, dir / "exe");
    if (!environ.empty()) writeFile(dir / "environ", environ);
  }

  // Recorded calls: tool name followed by its arguments.
  std::vector<std::vector<std::string>> recorded() {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readFile(calls));
    std::vector<std::string> cur;
    for (std::string line; std::getline(in, line);) {
      if (line == "--" && !cur.empty() && endsCall(cur)) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }
  // A "--" line closes a call unless it is an argument: the tools' own "--"
  // argument comes before the program path, which always follows it.
  static bool endsCall(const std::vector<std::string>& cur) {
    return cur.back() == ZavoClientApplication::installedApplicationURL().string() ||
           cur.back() == ZavoClientApplication::kBackgroundArgument;
  }

  std::string program() { return ZavoClientApplication::installedApplicationURL().string(); }

  void openAndWait(ClientLauncher& launcher, bool activates) {
    OpenConfiguration c;
    c.activates = activates;
    launcher.open(c, "Test", "openAndWait");
    ASSERT_TRUE(launcher.waitUntilIdle(20s));
  }
};

TEST_F(LauncherTest, RootCommandLines) {
  const std::string runtime = (root.path() / "run/user/65534").string();
  // A process of the console user gives the display; values that are not
  // plain display names are dropped.
  fakeProcess(4000, kNobody, "/usr/bin/someshell",
              std::string("HOME=/x") + '\0' + "DISPLAY=:1" + '\0' + "WAYLAND_DISPLAY=../../etc/evil" + '\0');
  struct Case {
    bool systemd, activates;
    std::vector<std::string> expected;
  } cases[] = {
      {true, false, {"systemd-run", "--user", "--machine=nobody@", "--collect", "--quiet", "--", program(), "--background"}},
      {true, true, {"systemd-run", "--user", "--machine=nobody@", "--collect", "--quiet", "--", program()}},
      {false, false, {"setpriv", "--reuid=65534", "--regid=65534", "--init-groups", "--reset-env", "--",
                      (tools / "setsid").string(), "--fork", "/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=:1",
                      program(), "--background"}},
      {false, true, {"setpriv", "--reuid=65534", "--regid=65534", "--init-groups", "--reset-env", "--",
                     (tools / "setsid").string(), "--fork", "/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime, "DISPLAY=:1",
                     program()}},
  };
  for (const auto& c : cases) {
    fs::remove(calls);
    zavo::testing::LogCapture logs;
    ClientLauncher launcher(environment(c.systemd));
    openAndWait(launcher, c.activates);
    const auto r = recorded();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], c.expected);
    EXPECT_TRUE(contains(logs.at(spdlog::level::info), ", launch requested via console session uid 65534, launcherPID="));
  }
}

TEST_F(LauncherTest, NoConsoleUserRunsNothing) {
  fs::remove_all(root.path() / "run/user");
  zavo::testing::LogCapture logs;
  ClientLauncher launcher(environment(true));
  openAndWait(launcher, false);
  EXPECT_FALSE(fs::exists(calls));
  const auto info = logs.at(spdlog::level::info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].message.find(", no active console user session, skipping root launch request"), std::string::npos);

  // root at the console is no console user either
  auto env = environment(true);
  env.consoleUser = [] { return zavo::sysconfig::ConsoleUser{"root", 0, 0}; };
  ClientLauncher asRoot(env);
  openAndWait(asRoot, true);
  EXPECT_FALSE(fs::exists(calls));
}

TEST_F(LauncherTest, RunningClientOfTheConsoleUser) {
  // A client in a build folder counts; a program of another name or another
  // user's client does not.
  fakeProcess(100, kNobody, "/usr/bin/bash");
  fakeProcess(200, 1234, program());
  fakeProcess(300, kNobody, "/home/dev/build/bin/ZavoClient (deleted)");
  ClientLauncher launcher(environment(true));
  EXPECT_EQ(launcher.consoleUserClientState(kNobody), ConsoleUserClientState::running(300));
  EXPECT_EQ(launcher.consoleUserClientState(4321), ConsoleUserClientState::notRunning());
  {
    zavo::testing::LogCapture logs;
    openAndWait(launcher, false);
    EXPECT_FALSE(fs::exists(calls));
    EXPECT_TRUE(contains(logs.at(spdlog::level::debug),
                         ", app already running for console UID 65534, skipping background open. pid: 300"));
  }
  openAndWait(launcher, true);
  const auto r = recorded();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].back(), program());  // brought forward: no --background
}

TEST_F(LauncherTest, UnreadableProcessTableStillLaunches) {
  auto env = environment(true);
  env.procRoot = root.path() / "no-proc";
  ClientLauncher launcher(env);
  EXPECT_EQ(launcher.consoleUserClientState(kNobody), ConsoleUserClientState::unavailable());
  zavo::testing::LogCapture logs;
  openAndWait(launcher, false);
  EXPECT_TRUE(contains(logs.at(spdlog::level::warn),
                       ", unable to check running apps for console UID 65534, attempting open defensively"));
  EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(LauncherTest, HungLaunchIsKilledAndTheNextOneProceeds) {
  auto env = environment(true);
  env.launchTimeout = 300ms;
  ClientLauncher launcher(env);
  writeFile(tools / "hang", "");
  zavo::testing::LogCapture logs;
  OpenConfiguration background;
  background.activates = false;
  launcher.open(background, "Test", "first");  // hangs
  launcher.open(OpenConfiguration{}, "Test", "second");
  ASSERT_TRUE(launcher.waitUntilIdle(20s));

  const auto errors = logs.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  const std::string killed = "did not finish within 300 ms and was killed, launcherPID=";
  const auto at = errors[0].message.find(killed);
  ASSERT_NE(at, std::string::npos);
  const pid_t hung = std::stoi(errors[0].message.substr(at + killed.size()));
  EXPECT_EQ(kill(hung, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
  const auto r = recorded();  // the second launch ran
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].back(), program());
}

TEST_F(LauncherTest, FailedLaunchIsLoggedAndNotRetried) {
  writeFile(tools / "status", "1");
  ClientLauncher launcher(environment(true));
  zavo::testing::LogCapture logs;
  openAndWait(launcher, true);
  EXPECT_EQ(recorded().size(), 1u);
  EXPECT_TRUE(contains(logs.at(spdlog::level::warn), ", console launch command failed with status 1 for uid 65534"));

  auto env = environment(true);
  env.systemdRun = tools / "missing-tool";
  ClientLauncher missing(env);
  openAndWait(missing, true);
  EXPECT_TRUE(contains(logs.at(spdlog::level::warn),
                       ", console launch failed for uid 65534, errorDomain=NSPOSIXErrorDomain, errorCode=2"));
}

TEST_F(LauncherTest, UserRouteStartsOrLeavesItsOwnClient) {
  const uid_t me = 1000;
  ClientLauncher launcher(environment(false, me));
  openAndWait(launcher, false);
  auto r = recorded();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (std::vector<std::string>{"setsid", "--fork", program(), "--background"}));

  fakeProcess(500, me, program());
  fakeProcess(400, me, "/opt/other/ZavoClient");
  {
    zavo::testing::LogCapture logs;
    openAndWait(launcher, false);
    EXPECT_EQ(recorded().size(), 1u);  // nothing started
    EXPECT_TRUE(contains(logs.at(spdlog::level::debug), ", visibleInstanceCount=2, selectedPID=400"));
    EXPECT_TRUE(contains(logs.at(spdlog::level::info), ", app is already running, skipping background reopen. pid: 400"));
  }
  openAndWait(launcher, true);
  r = recorded();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], (std::vector<std::string>{"setsid", "--fork", program()}));
}

TEST(LauncherRealProcTest, FindsARunningClientInProc) {
  // A copy of sleep named ZavoClient, running as this process's user; it
  // still counts once its file is deleted (an upgrade under a running client).
  char dirTemplate[] = "/tmp/zavo-client-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path exe = fs::path(dirTemplate) / "ZavoClient";
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms(0755));
  pid_t pid = 0;
  char arg0[] = "ZavoClient", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  ClientLauncher launcher;
  EXPECT_EQ(launcher.consoleUserClientState(getuid()), ConsoleUserClientState::running(pid));
  fs::remove(exe);
  EXPECT_EQ(launcher.consoleUserClientState(getuid()), ConsoleUserClientState::running(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(launcher.consoleUserClientState(getuid()), ConsoleUserClientState::notRunning());
  fs::remove_all(dirTemplate);
}

TEST_F(LauncherTest, RealToolsStartTheProgramAsTheConsoleUserNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to the console user";
  // The dummy program reports its uid and arguments through a FIFO that the
  // test holds open for reading and writing, so the wait is a bounded poll.
  const fs::path fifo = root.path() / "report";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  chmod(fifo.c_str(), 0666);
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::permissions(root.path() / "opt", fs::perms(0755));
  fs::permissions(root.path() / "opt/zavo", fs::perms(0755));
  fs::permissions(root.path() / "opt/zavo/bin", fs::perms(0755));
  writeFile(ZavoClientApplication::installedApplicationURL(),
            "#!/bin/sh\necho \"$(id -u) $XDG_RUNTIME_DIR $*\" > '" + fifo.string() + "'\n", fs::perms(0755));
  auto env = environment(false);
  env.setpriv = "/usr/bin/setpriv";
  env.setsid = "/usr/bin/setsid";
  ClientLauncher launcher(env);
  openAndWait(launcher, false);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20'000), 1);
  char buf[512] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "65534 " + (root.path() / "run/user/65534").string() + " --background\n");
}

TEST(ZavoClientApplicationTest, LocationDescription) {
  zavo::paths::ScopedTestRoot root;
  EXPECT_EQ(ZavoClientApplication::locationDescription(std::nullopt), "unknown");
  EXPECT_EQ(ZavoClientApplication::locationDescription(ZavoClientApplication::installedApplicationURL()), "installed");
  EXPECT_EQ(ZavoClientApplication::locationDescription(fs::path("/home/a/DerivedData/b/ZavoClient")), "derived-data");
  EXPECT_EQ(ZavoClientApplication::locationDescription(fs::path("/home/a/DerivedDataX/ZavoClient")), "other");
}

}  // namespace
