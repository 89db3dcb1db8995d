#include "zavo/launchd/service_manager.hpp"
#include "zavo/launchd/supervisor.hpp"

#include <csignal>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace zavo::launchd;
using namespace std::chrono_literals;

namespace {

const fs::path kChild = fs::path(ZAVO_BINARY_DIR) / "bin" / "launchd_test_child";

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zavo-launchd-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits (bounded) until the file has at least `n` lines.
bool waitForLines(const fs::path& p, std::size_t n, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines(p).size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

JobSpec childJob(const fs::path& log, std::string mode = "") {
  JobSpec j;
  j.label = "com.zavonetworks.test.child";
  j.programArguments = {kChild.string(), log.string()};
  if (!mode.empty()) j.programArguments.push_back(mode);
  j.minRestartDelay = 20ms;
  j.maxRestartDelay = 80ms;
  j.stableAfter = 10s;
  j.stopTimeout = 5s;
  return j;
}

bool running(const Supervisor::Status& s) { return s.running && s.pid > 0; }

TEST(Supervisor, RestartsAKilledProgramAndStopsItCleanly) {
  TempDir dir;
  const fs::path log = dir.path / "child.log";
  Supervisor sup;
  sup.start(childJob(log));
  ASSERT_TRUE(sup.waitFor("com.zavonetworks.test.child", running, 10s));
  const pid_t first = sup.status("com.zavonetworks.test.child")->pid;
  ASSERT_TRUE(waitForLines(log, 1));

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(sup.waitFor("com.zavonetworks.test.child",
                          [&](const Supervisor::Status& s) { return running(s) && s.pid != first && s.restarts == 1; }, 10s));
  auto st = *sup.status("com.zavonetworks.test.child");
  ASSERT_TRUE(st.lastExitStatus);
  EXPECT_TRUE(WIFSIGNALED(*st.lastExitStatus));
  EXPECT_EQ(WTERMSIG(*st.lastExitStatus), SIGKILL);
  const pid_t second = st.pid;

  // The child notes its start once it runs; wait for that before stopping it.
  ASSERT_TRUE(waitForLines(log, 2));
  EXPECT_TRUE(sup.stop("com.zavonetworks.test.child"));
  EXPECT_FALSE(sup.status("com.zavonetworks.test.child"));
  EXPECT_EQ(::kill(second, 0), -1);  // gone and reaped
  const std::vector<std::string> want = {"started " + std::to_string(first), "started " + std::to_string(second),
                                         "stopped " + std::to_string(second)};
  EXPECT_EQ(lines(log), want);
  EXPECT_FALSE(sup.stop("com.zavonetworks.test.child"));
}

TEST(Supervisor, BackOffDoublesUpToItsBound) {
  TempDir dir;
  Supervisor sup;
  sup.start(childJob(dir.path / "child.log", "exit-now"));
  // Each restart n waited min(20 ms * 2^(n-1), 80 ms): runs are all short.
  std::map<int, long long> seen;
  ASSERT_TRUE(sup.waitFor("com.zavonetworks.test.child",
                          [&](const Supervisor::Status& s) {
                            if (s.restarts > 0) seen[s.restarts] = s.restartDelay.count();
                            return s.restarts >= 6;
                          },
                          10s));
  ASSERT_FALSE(seen.empty());
  for (const auto& [n, delay] : seen) EXPECT_EQ(delay, std::min(20LL << (n - 1), 80LL)) << "restart " << n;
  EXPECT_EQ(WEXITSTATUS(*sup.status("com.zavonetworks.test.child")->lastExitStatus), 3);
  EXPECT_TRUE(sup.stop("com.zavonetworks.test.child"));
}

TEST(Supervisor, ProgramIgnoringTermIsKilledAfterItsStopTimeOut) {
  TempDir dir;
  const fs::path log = dir.path / "child.log";
  Supervisor sup;
  auto job = childJob(log, "ignore-term");
  job.stopTimeout = 200ms;
  sup.start(job);
  ASSERT_TRUE(sup.waitFor(job.label, running, 10s));
  ASSERT_TRUE(waitForLines(log, 1));
  const pid_t pid = sup.status(job.label)->pid;
  EXPECT_TRUE(sup.stop(job.label));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(lines(log).size(), 1u);  // never saw a SIGTERM it acted on
}

TEST(Supervisor, RefusesJobsItCannotRun) {
  Supervisor sup;
  JobSpec ok = childJob("/dev/null");
  JobSpec relative = ok;
  relative.programArguments[0] = "launchd_test_child";
  JobSpec badLabel = ok;
  badLabel.label = "../etc/passwd";
  JobSpec badEnv = ok;
  badEnv.environment["A=B"] = "c";
  JobSpec badDelays = ok;
  badDelays.maxRestartDelay = 1ms;
  for (const auto* j : {&relative, &badLabel, &badEnv, &badDelays}) EXPECT_THROW(sup.start(*j), std::invalid_argument);

  // A missing program is retried with back-off, not given up.
  JobSpec missing = ok;
  missing.programArguments[0] = "/nonexistent/program";
  sup.start(missing);
  EXPECT_TRUE(sup.waitFor(missing.label, [](const Supervisor::Status& s) { return s.restarts >= 2 && !s.lastError.empty(); }, 10s));
  EXPECT_THROW(sup.start(missing), std::invalid_argument);  // label in use
  EXPECT_TRUE(sup.stop(missing.label));
}

TEST(JobSpec, JsonRoundTripAndErrors) {
  JobSpec j = childJob("/tmp/x.log");
  j.environment = {{"ZAVO_ROOT", "/tmp/root"}};
  j.standardErrorPath = "/var/log/zavo/x.err";
  j.keepAlive = false;
  const JobSpec back = JobSpec::fromJson(nlohmann::json::parse(j.toJson().dump()));
  EXPECT_EQ(back.toJson(), j.toJson());
  for (const char* bad : {R"([])", R"({"Label": "a"})", R"({"Label": 1, "ProgramArguments": ["/bin/true"]})",
                          R"({"Label": "a b", "ProgramArguments": ["/bin/true"]})", R"({"Label": "a", "ProgramArguments": []})"})
    EXPECT_THROW(JobSpec::fromJson(nlohmann::json::parse(bad)), std::invalid_argument) << bad;
}

TEST(SystemdUnit, QuotesArgumentsAndKeepsTheJobAlive) {
  JobSpec j;
  j.label = "com.zavonetworks.mac.CoreDaemon";
  j.programArguments = {"/opt/zavo/bin/CoreDaemon", "--log-file", "/var/log/zavo/a b.log", "100%", "$HOME", "say \"hi\""};
  j.environment = {{"ZAVO_ROOT", "/"}};
  j.minRestartDelay = 1500ms;
  const std::string u = systemdUnit(j, Domain::System);
  EXPECT_NE(u.find("ExecStart=\"/opt/zavo/bin/CoreDaemon\" \"--log-file\" \"/var/log/zavo/a b.log\" \"100%%\" \"$$HOME\" "
                   "\"say \\\"hi\\\"\"\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("Environment=\"ZAVO_ROOT=/\"\n"), std::string::npos);
  EXPECT_NE(u.find("Restart=always\nRestartSec=1500ms\n"), std::string::npos);
  EXPECT_NE(u.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_NE(systemdUnit(j, Domain::User).find("WantedBy=default.target"), std::string::npos);
  j.keepAlive = false;
  EXPECT_NE(systemdUnit(j, Domain::System).find("Restart=no\n"), std::string::npos);
}

TEST(ServiceManager, WithoutSystemdTheSupervisorRunsTheJob) {
  if (systemdRunning()) GTEST_SKIP() << "systemd runs here; this covers machines without it";
  TempDir dir;
  Supervisor sup;
  auto mgr = ServiceManager::create(Domain::System, sup);
  const JobSpec j = childJob(dir.path / "child.log");
  mgr->bootstrap(j);
  EXPECT_TRUE(sup.waitFor(j.label, running, 10s));
  EXPECT_TRUE(mgr->isRunning(j.label));
  mgr->bootstrap(j);  // again: replaced, still one job
  EXPECT_EQ(sup.labels().size(), 1u);
  mgr->bootout(j.label);
  EXPECT_FALSE(mgr->isRunning(j.label));
}

TEST(SupervisorProgram, RunsJobFilesAndStopsThemOnTerm) {
  TempDir dir;
  const fs::path log = dir.path / "child.log";
  std::ofstream(dir.path / "child.json") << childJob(log).toJson().dump();
  std::ofstream(dir.path / "broken.json") << "{not json";
  const std::string prog = (fs::path(ZAVO_BINARY_DIR) / "bin" / "zavo-supervisor").string();
  std::vector<std::string> args = {prog, dir.path.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  ASSERT_TRUE(waitForLines(log, 1));
  ASSERT_EQ(lines(log).size(), 1u);
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(pidfd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto l = lines(log);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].substr(0, 8), "stopped ");
}

}  // namespace
