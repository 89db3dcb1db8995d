#include <gtest/gtest.h>
#include <zavo/crash/crash_reporter.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include <zavo/paths/test_root.hpp>

extern char** environ;
namespace fs = std::filesystem;

namespace {

int runToSignal(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

std::vector<fs::path> reports(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".crash") out.push_back(e.path());
  return out;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(CrashReporter, ACrashLeavesAReportWithTheKeysAndStillEndsBySignal) {
  zavo::paths::ScopedTestRoot root;
  const fs::path dir = root.path() / "log" / "crash";
  const std::string program = std::string(ZAVO_BINARY_DIR) + "/bin/crash_test_program";
  ASSERT_EQ(runToSignal({program, dir.string(), "account_id=acc-1", "user_id=site\n-9", "gone=x", "gone=",
                         "user=site-9"}),
            SIGSEGV);
  const auto found = reports(dir);
  ASSERT_EQ(found.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(found[0].filename().string().rfind("crash_test_program-", 0), 0u);
  const std::string text = readText(found[0]);
  EXPECT_NE(text.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fault address: 0x0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("process: crash_test_program\n"), std::string::npos);
  EXPECT_NE(text.find("version: 1.2.3 (45)\n"), std::string::npos);
  EXPECT_NE(text.find("custom key account_id: acc-1\n"), std::string::npos) << text;
  // A line break in a value cannot forge another line of the report.
  EXPECT_NE(text.find("custom key user_id: site -9\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("custom key gone"), std::string::npos);
  EXPECT_NE(text.find("user: site-9\n"), std::string::npos);
  const auto bt = text.find("backtrace:\n");
  ASSERT_NE(bt, std::string::npos);
  EXPECT_GT(text.size(), bt + 20) << "no frames";
}

TEST(CrashReporter, ReadsBackWhatFutureReportsCarry) {
  using zavo::crash::CrashReporter;
  CrashReporter::setCustomValue("acct-1", "account_id");
  CrashReporter::setCustomValue("line\nbreak", "note");
  CrashReporter::setUserID("site-9");
  EXPECT_EQ(CrashReporter::customValue("account_id"), "acct-1");
  EXPECT_EQ(CrashReporter::customValue("note"), "line break");
  EXPECT_EQ(CrashReporter::userID(), "site-9");
  CrashReporter::setCustomValue("", "account_id");
  EXPECT_EQ(CrashReporter::customValue("account_id"), std::nullopt);
  EXPECT_EQ(CrashReporter::customValue("never-set"), std::nullopt);
}

namespace {
// Runs the test program and returns its first output line and how it ended.
std::pair<std::string, int> runMarker(const std::string& program, const fs::path& dir, const char* mode) {
  const fs::path out = dir.parent_path() / "marker.out";
  std::string cmd = program + " " + dir.string() + " --marker " + mode + " > " + out.string() + " 2>/dev/null";
  const int status = std::system(cmd.c_str());
  std::string line = readText(out);
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return {line, status};
}
}  // namespace

TEST(CrashReporter, TheRunMarkerTellsTheNextRunThatThePreviousOneCrashed) {
  zavo::paths::ScopedTestRoot root;
  const fs::path dir = root.path() / "log" / "crash";
  fs::create_directories(dir);
  const std::string program = std::string(ZAVO_BINARY_DIR) + "/bin/crash_test_program";
  EXPECT_EQ(runMarker(program, dir, "orderly").first, "previous run crashed: 0");
  EXPECT_EQ(runMarker(program, dir, "orderly").first, "previous run crashed: 0");
  auto crashed = runMarker(program, dir, "crash");
  EXPECT_EQ(crashed.first, "previous run crashed: 0");
  EXPECT_NE(crashed.second, 0);
  EXPECT_EQ(runMarker(program, dir, "orderly").first, "previous run crashed: 1");
  EXPECT_EQ(runMarker(program, dir, "orderly").first, "previous run crashed: 0");
}
