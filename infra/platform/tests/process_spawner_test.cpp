#include "zavo/platform/process_spawner.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using zavo::platform::ProcessSpawner;
using zavo::platform::SpawnResult;
using zavo::platform::SpawnStatus;
using zavo::rt::LogLevel;
namespace fs = std::filesystem;

namespace {

// Keeps every line; tests wait on lines instead of sleeping.
class CaptureLogger final : public zavo::rt::ILogger {
 public:
  void vlog(LogLevel level, const char*, int, const char* fmt, va_list ap) override {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back({level, buf});
    cv_.notify_all();
  }
  size_t count(LogLevel level, const std::string& part) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& [l, text] : lines_)
      if (l == level && text.find(part) != std::string::npos) ++n;
    return n;
  }
  // The pid of the first "Process launched" line, 0 when there is none.
  int launchedPid() {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [l, text] : lines_)
      if (text.rfind("Process launched, pid=", 0) == 0) return std::atoi(text.c_str() + 22);
    return 0;
  }
  bool waitFor(LogLevel level, const std::string& part, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      size_t c = 0;
      for (const auto& [l, text] : lines_)
        if (l == level && text.find(part) != std::string::npos) ++c;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "spawner-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path script(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) const {
    const fs::path p = path_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, perms);
    return p;
  }

 private:
  fs::path path_;
};

// Restores PATH when it leaves.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace

TEST(ProcessSpawner, HowRunsEnd) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    uint64_t timeoutMs;
    SpawnStatus want;
    std::optional<int> code;
  } cases[] = {
      {"true", {}, 30000, SpawnStatus::Success, std::nullopt},
      {"false", {}, 30000, SpawnStatus::Failed, 1},
      {"sh", {"-c", "exit 7"}, 30000, SpawnStatus::Failed, 7},
      {"sh", {"-c", "kill -9 $$"}, 30000, SpawnStatus::Failed, 9},
      {"sleep", {"5"}, 100, SpawnStatus::TimedOut, std::nullopt},
      {"true", {}, 0, SpawnStatus::TimedOut, std::nullopt},
      {"/bin/echo", {"x"}, 0, SpawnStatus::TimedOut, std::nullopt},
      // Closes standard output (and error) and keeps running: still timed out.
      {"sh", {"-c", "exec >&- 2>&-; sleep 100"}, 200, SpawnStatus::TimedOut, std::nullopt},
  };
  for (const auto& c : cases) {
    CaptureLogger log;
    ProcessSpawner spawner(c.program, &log);
    const SpawnResult r = spawner.spawn(c.args, c.timeoutMs);
    EXPECT_EQ(r.status, c.want) << c.program << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(r.exitCode, c.code) << c.program;
    EXPECT_EQ(log.count(LogLevel::debug, "Spawning process: /"), 1u);
    if (c.want == SpawnStatus::TimedOut) {
      EXPECT_EQ(log.count(LogLevel::error, "timed out after"), 1u);
    }
    if (c.want == SpawnStatus::Failed) {
      EXPECT_EQ(log.count(LogLevel::error, "exited with code"), 1u);
    }
  }
}

TEST(ProcessSpawner, CapturesBothStreams) {
  CaptureLogger log;
  ProcessSpawner sh("sh", &log);
  const auto r = sh.spawn({"-c", "echo out; printf 'one\\ntwo' >&2; echo \"$0 $1\"", "a b", "c"}, 30000);
  EXPECT_EQ(r.status, SpawnStatus::Success);
  EXPECT_EQ(r.stdoutText, "out\na b c\n");
  EXPECT_EQ(r.stderrText, "one\ntwo\n");  // the last line gets its "\n"
  EXPECT_EQ(log.count(LogLevel::debug, "exited successfully in"), 1u);
}

TEST(ProcessSpawner, GrandchildHoldingThePipesIsKilledWithTheGroup) {
  CaptureLogger log;
  ProcessSpawner sh("sh", &log);
  const auto start = std::chrono::steady_clock::now();
  // 1 s leaves a loaded machine time to start the grandchild and echo.
  const auto r = sh.spawn({"-c", "sleep 100 & echo x"}, 1000);
  // A generous bound: without the group kill this takes the full 100 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.status, SpawnStatus::TimedOut);
  EXPECT_EQ(r.stdoutText, "x\n");
}

TEST(ProcessSpawner, ReadingEndsWhenADescendantLeftTheGroupWithThePipes) {
  CaptureLogger log;
  ProcessSpawner sh("sh", &log);
  const auto start = std::chrono::steady_clock::now();
  // The inner program leaves the group (setsid) keeping the pipes and prints
  // its pid so that the test can end it.
  const auto r = sh.spawn({"-c", "setsid sh -c 'echo $$; exec sleep 100' & wait"}, 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.status, SpawnStatus::TimedOut);
  const int stray = std::atoi(r.stdoutText.c_str());
  ASSERT_GT(stray, 1) << r.stdoutText;
  ::kill(stray, SIGKILL);
}

TEST(ProcessSpawner, OutputIsCapped) {
  CaptureLogger log;
  ProcessSpawner sh("sh", &log);
  const auto r = sh.spawn({"-c", "head -c 20971520 /dev/zero; head -c 20971520 /dev/zero >&2"}, 60000);
  EXPECT_EQ(r.status, SpawnStatus::Success);  // the rest was read, so the program could finish
  EXPECT_EQ(r.stdoutText.size(), ProcessSpawner::kDefaultMaxCapturedBytes);
  EXPECT_EQ(r.stderrText.size(), ProcessSpawner::kDefaultMaxCapturedBytes + 1);  // plus the closing "\n"

  ProcessSpawner small("sh", &log, 4);
  EXPECT_EQ(small.spawn({"-c", "echo 123456789"}, 30000).stdoutText, "1234");
}

TEST(ProcessSpawner, LaunchProblems) {
  CaptureLogger log;
  {
    ProcessSpawner missing("no-such-tool-for-spawner-test", &log);
    const auto r = missing.spawn({}, 1000);
    EXPECT_EQ(r.status, SpawnStatus::CommandNotFound);
    EXPECT_EQ(log.count(LogLevel::error, "Command not found in PATH: no-such-tool-for-spawner-test"), 1u);
  }
  TempDir dir;
  const fs::path notExec = dir.script("plain", "echo hi", fs::perms::owner_read | fs::perms::owner_write);
  ProcessSpawner plain(notExec.string(), &log);
  const auto r = plain.spawn({}, 1000);
  EXPECT_EQ(r.status, SpawnStatus::Failed);
  EXPECT_FALSE(r.exitCode.has_value());
  EXPECT_NE(r.stderrText.find("Permission denied"), std::string::npos) << r.stderrText;
  EXPECT_EQ(log.count(LogLevel::error, "Failed to launch process '" + notExec.string() + "'"), 1u);
  // An absolute path is used unchanged, even when nothing is there.
  ProcessSpawner absent((dir.path() / "absent").string(), &log);
  EXPECT_EQ(absent.spawn({}, 1000).status, SpawnStatus::Failed);
}

TEST(ProcessSpawner, NamesAreLookedUpInPathOnlyNeverInTheWorkingDirectory) {
  TempDir cwd, first, second;
  cwd.script("tool", "echo cwd");
  first.script("tool", "echo first", fs::perms::owner_read);  // not executable: skipped
  second.script("tool", "echo second");
  fs::create_directories(first.path() / "sub");
  const fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  CaptureLogger log;
  {
    ScopedPath path(".:" + first.path().string() + "::" + second.path().string());
    EXPECT_EQ(ProcessSpawner("./tool", &log).spawn({}, 30000).stdoutText, "second\n");
    EXPECT_EQ(ProcessSpawner("tool", &log).spawn({}, 30000).stdoutText, "second\n");
    EXPECT_EQ(ProcessSpawner("sub", &log).spawn({}, 30000).status, SpawnStatus::CommandNotFound);
  }
  {
    ScopedPath path(".");
    EXPECT_EQ(ProcessSpawner("tool", &log).spawn({}, 30000).status, SpawnStatus::CommandNotFound);
  }
  fs::current_path(old);
}

TEST(ProcessSpawner, StopAllAbortsRunsInProgressAndLaterOnes) {
  CaptureLogger log;
  ProcessSpawner sleeper("sleep", &log);
  SpawnResult a, b;
  std::thread ta([&] { a = sleeper.spawn({"100"}, 60000); });
  std::thread tb([&] { b = sleeper.spawn({"100"}, 60000); });
  ASSERT_TRUE(log.waitFor(LogLevel::debug, "Process launched", 2));
  sleeper.stopAll();
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, SpawnStatus::Aborted);
  EXPECT_EQ(b.status, SpawnStatus::Aborted);
  EXPECT_FALSE(a.exitCode.has_value());

  const size_t warnings = log.count(LogLevel::warning, "was aborted by stopAll()");
  EXPECT_EQ(sleeper.spawn({"0"}, 1000).status, SpawnStatus::Aborted);
  // Aborted right after the launch: no further line about the run.
  EXPECT_EQ(log.count(LogLevel::warning, "was aborted by stopAll()"), warnings);
  EXPECT_EQ(log.count(LogLevel::debug, "Process launched"), 3u);
}

TEST(ProcessSpawner, StopAllWithNothingRunningLogsNothing) {
  CaptureLogger log;
  ProcessSpawner spawner("true", &log);
  spawner.stopAll();
  EXPECT_EQ(log.count(LogLevel::warning, "stopAll()"), 0u);
}

TEST(ProcessSpawner, DestructorWaitsForRunsToReport) {
  CaptureLogger log;
  auto spawner = std::make_unique<ProcessSpawner>("sleep", &log);
  std::thread t([&] { spawner->spawn({"100"}, 60000); });
  ASSERT_TRUE(log.waitFor(LogLevel::debug, "Process launched", 1));
  const int pid = log.launchedPid();
  ASSERT_GT(pid, 0);
  spawner.reset();
  // The run has ended before the destructor returned: its program is not
  // only killed but reaped (a zombie would still answer signal 0).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  t.join();
}

TEST(ProcessSpawner, ConcurrentSpawnsAndStopAll) {
  CaptureLogger log;
  ProcessSpawner echo("echo", &log);
  std::vector<std::thread> threads;
  std::vector<std::vector<SpawnResult>> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) results[i].push_back(echo.spawn({std::to_string(i), std::to_string(j)}, 30000));
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i)
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(results[i][static_cast<size_t>(j)].status, SpawnStatus::Success);
      EXPECT_EQ(results[i][static_cast<size_t>(j)].stdoutText, std::to_string(i) + " " + std::to_string(j) + "\n");
    }

  // stopAll racing with runs that start and end: every run reports, none hangs.
  ProcessSpawner sh("sh", &log);
  std::vector<std::thread> racers;
  std::vector<SpawnResult> raced(6);
  for (size_t i = 0; i < raced.size(); ++i)
    racers.emplace_back([&, i] { raced[i] = sh.spawn({"-c", i % 2 ? "true" : "sleep 100"}, 60000); });
  ASSERT_TRUE(log.waitFor(LogLevel::debug, "Process launched", 40 + 3));
  sh.stopAll();
  for (auto& t : racers) t.join();
  for (size_t i = 0; i < raced.size(); i += 2) EXPECT_EQ(raced[i].status, SpawnStatus::Aborted);
}
