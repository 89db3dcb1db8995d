#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <zavo/paths/test_root.hpp>

#include <zavo/testing/log_capture.hpp>
#include "ZavoSharedUtils/Process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zavo::Process;
using zavo::ProcessError;

namespace {

Process shell(const std::string& script) {
  Process p;
  p.executableURL = "/bin/sh";
  p.arguments = {"-c", script};
  return p;
}

// Runs the asynchronous operation and waits (bounded) for its completion.
Process::Result runAsync(const Process& p) {
  auto done = std::make_shared<std::promise<Process::Result>>();
  auto f = done->get_future();
  p.runWithCompletionHandler([done](Process::Result r) { done->set_value(std::move(r)); });
  if (f.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "completion did not run";
  return f.get();
}

Process::Result runSync(const Process& p) {
  try {
    return p.runAndWaitUntilExitAndReturnOutput();
  } catch (const ProcessError& e) {
    return e;
  }
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Both text operations must agree on every outcome.
class TextOperations : public ::testing::TestWithParam<bool> {
 protected:
  Process::Result run(const Process& p) { return GetParam() ? runAsync(p) : runSync(p); }
};

TEST_P(TextOperations, AMegabyteOnStandardErrorDoesNotBlockTheTool) {
  // Far more than a pipe holds, written before anything on standard output.
  auto r = run(shell("head -c 1048576 /dev/zero | tr '\\0' x >&2; echo done"));
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "done");

  auto failing = run(shell("head -c 1048576 /dev/zero | tr '\\0' y >&2; exit 2"));
  ASSERT_TRUE(std::holds_alternative<ProcessError>(failing));
  EXPECT_EQ(std::get<ProcessError>(failing).code, 2);
  EXPECT_EQ(std::get<ProcessError>(failing).localizedDescription, std::string(1048576, 'y'));
}

TEST_P(TextOperations, OutcomesOfAFinishedTool) {
  struct Case {
    const char* script;
    std::variant<std::string, ProcessError> want;
  } cases[] = {
      {"printf '  \\n out put \\t\\n\\n'", std::string("out put")},
      {"printf ' \\n\\t '", std::string("")},
      {"printf '\\342\\200\\250 x \\302\\240'", std::string("x")},  // Unicode line separator, no-break space
      {"printf 'ok\\377'", std::string("")},                        // not UTF-8
      {"echo out; echo '  bad thing happened ' >&2; exit 1",
       ProcessError(zavo::kCocoaErrorDomain, 1, "bad thing happened")},
      {"echo out; exit 1", ProcessError(zavo::kCocoaErrorDomain, 1, "Termination status is not 0.")},
      {"kill -TERM $$", ProcessError(zavo::kCocoaErrorDomain, SIGTERM, "Termination status is not 0.")},
  };
  for (const auto& c : cases) {
    auto r = run(shell(c.script));
    EXPECT_EQ(r, c.want) << c.script;
  }
}

TEST_P(TextOperations, ArgumentsReachTheToolUnchangedWithoutAShell) {
  Process p;
  p.executableURL = "/bin/echo";
  p.arguments = {"a;b", "$(id)", "'c d'", "-"};
  EXPECT_EQ(run(p), Process::Result(std::string("a;b $(id) 'c d' -")));
}

TEST_P(TextOperations, AToolThatRunsTooLongIsKilled) {
  Process p = shell("sleep 30 & sleep 30; wait");
  p.timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  auto r = run(p);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r, Process::Result(ProcessError(zavo::kCocoaErrorDomain, SIGKILL, "Termination status is not 0.")));
}

TEST_P(TextOperations, OutputBeyondTheLimitIsDroppedWithAWarning) {
  zavo::testing::LogCapture logs;
  Process p = shell("printf 'abc\\303\\251def'; head -c 100000 /dev/zero");
  p.outputLimitBytes = 4;  // cuts "é" in two: the partial character goes too
  EXPECT_EQ(run(p), Process::Result(std::string("abc")));
  ASSERT_EQ(logs.at(spdlog::level::warn).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, TextOperations, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "runWithCompletionHandler" : "runAndWait"; });

TEST(ProcessStart, ExtremeTimeOutsAreHonoured) {
  Process p = shell("echo fine");
  p.timeout = std::chrono::milliseconds::max();
  EXPECT_EQ(p.runAndWaitUntilExitAndReturnOutput(), "fine");
  Process q = shell("sleep 30");
  q.timeout = std::chrono::milliseconds(-5);
  EXPECT_THROW(q.runAndWaitUntilExitAndReturnOutput(), ProcessError);
}

TEST(ProcessStart, AMissingExecutableFailsAtOnce) {
  Process p;
  p.executableURL = "/nonexistent/tool";
  try {
    p.runAndWaitUntilExitAndReturnOutput();
    FAIL() << "no error";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.domain, zavo::kPOSIXErrorDomain);
    EXPECT_EQ(e.code, ENOENT);
  }
  // The completion runs on the caller's thread, before the call returns.
  std::optional<Process::Result> got;
  p.runWithCompletionHandler([&](Process::Result r) { got = std::move(r); });
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<ProcessError>(*got));
  EXPECT_EQ(std::get<ProcessError>(*got).code, ENOENT);
}

class ExecuteProcess : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;
  fs::path out = root.path() / "out.txt";

  // Returns the completion's value, checking that it ran exactly once.
  bool execute(const std::vector<std::string>& args, bool append, const fs::path& file,
               const std::string& exe = "/bin/sh") {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<bool>>();
    auto f = done->get_future();
    Process::executeProcess(exe, args, file, append, [calls, done](bool ok) {
      if (calls->fetch_add(1) == 0) done->set_value(ok);
    });
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "completion did not run";
      return false;
    }
    const bool ok = f.get();
    EXPECT_EQ(calls->load(), 1);
    return ok;
  }
};

TEST_F(ExecuteProcess, AppendsOrReplacesTheFileContent) {
  std::ofstream(out) << "old content that is long\n";
  EXPECT_TRUE(execute({"-c", "echo new"}, true, out));
  EXPECT_EQ(readAll(out), "old content that is long\nnew\n");
  EXPECT_TRUE(execute({"-c", "echo newer"}, false, out));
  EXPECT_EQ(readAll(out), "newer\n");
}

TEST_F(ExecuteProcess, FailuresGiveFalseAndOneErrorLine) {
  zavo::testing::LogCapture logs;
  // No output file: nothing runs, and the completion has already run when the call returns.
  bool called = false, value = true;
  Process::executeProcess("/bin/sh", {"-c", "touch " + (root.path() / "ran").string()}, root.path() / "missing.txt",
                          false, [&](bool ok) {
                            called = true;
                            value = ok;
                          });
  EXPECT_TRUE(called);
  EXPECT_FALSE(value);
  EXPECT_FALSE(fs::exists(root.path() / "ran"));
  auto errors = logs.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "ERROR executeProcess(writingOutputTo:): Failed to execute /bin/sh: " +
                                   std::string(std::strerror(ENOENT)) + ".");

  std::ofstream(out) << "";
  EXPECT_FALSE(execute({}, false, out, "/nonexistent/tool"));
  EXPECT_FALSE(execute({"-c", "echo partial; exit 3"}, false, out));
  EXPECT_EQ(readAll(out), "partial\n");
  errors = logs.at(spdlog::level::err);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[2].message,
            "ERROR executeProcess(writingOutputTo:): Process /bin/sh terminated with 3 code, failing request.");
  EXPECT_EQ(errors[2].file, "Process+Execution");
}

TEST(RunToExit, ReportsStatusAndWritesToTheGivenDescriptors) {
  zavo::paths::ScopedTestRoot root;
  const fs::path log = root.path() / "log";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto r = Process::runToExit("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, fd, fd);
  close(fd);
  ASSERT_TRUE(std::holds_alternative<Process::Termination>(r));
  EXPECT_EQ(std::get<Process::Termination>(r).status, 4);
  EXPECT_FALSE(std::get<Process::Termination>(r).signaled);
  EXPECT_EQ(readAll(log), "out\nerr\n");

  auto slow = Process::runToExit("/bin/sh", {"-c", "sleep 30"}, -1, -1, 100ms);
  ASSERT_TRUE(std::holds_alternative<Process::Termination>(slow));
  EXPECT_TRUE(std::get<Process::Termination>(slow).timedOut);
  EXPECT_EQ(std::get<Process::Termination>(slow).status, SIGKILL);
}
