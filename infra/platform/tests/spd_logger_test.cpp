#include "zavo/platform/spd_logger.hpp"

#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"

#include <atomic>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace zavo;
using namespace zavo::platform;
namespace fs = std::filesystem;

namespace {

std::string unique(const std::string& base) {
  static std::atomic<int> n{0};
  return base + std::to_string(++n);
}

std::vector<std::string> linesOf(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void flush(const std::string& name) {
  if (auto l = spdlog::get(name)) l->flush();
}

#define LOG_AT(logger, level, ...) (logger)->log(static_cast<rt::LogLevel>(level), __func__, __LINE__, __VA_ARGS__)

class SpdLoggerTest : public ::testing::Test {
 protected:
  paths::ScopedTestRoot root;
  fs::path file = root.path() / "logs" / "test.log";
};

}  // namespace

TEST_F(SpdLoggerTest, LinesHaveTheFileFormatInUtcWhateverTheTimeZone) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  SpdLogManager mgr(file.string(), false, "unused");
  const std::string shortName = "dem-app";  // padded to ten
  const std::string longName = unique("thirteen_char");  // cut to its first ten
  auto a = mgr.getLogger(shortName.c_str());
  auto b = mgr.getLogger(longName.c_str());
  const std::time_t before = std::time(nullptr);
  LOG_AT(a, 2, "info %d", 1);
  LOG_AT(a, 3, "%s", "warning");
  LOG_AT(a, 4, "%s", "error");
  LOG_AT(b, 7, "%s", "level seven");
  LOG_AT(b, -1, "%s", "level minus one");
  LOG_AT(a, 0, "%s", "trace is dropped");
  LOG_AT(a, 1, "%s", "debug is dropped");
  const std::time_t after = std::time(nullptr);
  flush(shortName);
  flush(longName);
  if (oldTz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  const std::regex format(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[TDIWE]\] \[.{10}\] \[\d+\] \[\d+\] \S+:\d+ - )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, format)) << l;
  const std::string pid = "[" + std::to_string(::getpid()) + "]";
  EXPECT_NE(lines[0].find("] [I] [" + shortName + std::string(10 - shortName.size(), ' ') + "] " + pid),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("TestBody:"), std::string::npos);
  EXPECT_NE(lines[0].find(" - info 1"), std::string::npos);
  EXPECT_NE(lines[1].find("] [W] ["), std::string::npos);
  EXPECT_NE(lines[2].find("] [E] ["), std::string::npos);
  EXPECT_NE(lines[3].find("] [I] [" + longName.substr(0, 10) + "] "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(" - level seven"), std::string::npos);
  EXPECT_NE(lines[4].find("] [I] ["), std::string::npos);

  // The stamp is UTC: it matches gmtime, not Tokyo's local time (UTC+9).
  auto stamp = [](std::time_t t) {
    char buf[32];
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "[%m/%d/%y %H:%M", &tm);
    return std::string(buf);
  };
  const std::string got = lines[0].substr(0, 15);
  EXPECT_TRUE(got == stamp(before) || got == stamp(after)) << got << " vs " << stamp(before);
}

TEST_F(SpdLoggerTest, TextIsCutTo4095CharactersAfterTheCallPrefix) {
  SpdLogManager mgr(file.string(), false, "unused");
  const std::string name = unique("cut");
  auto l = mgr.getLogger(name.c_str());
  const std::string text(5000, 'x');
  LOG_AT(l, 2, "%s", text.c_str());
  LOG_AT(l, 2, "%s%s", "short ", "text %d not formatted twice");
  flush(name);
  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 2u);
  const auto dash = lines[0].find(" - ");
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(lines[0].substr(dash + 3), std::string(4095, 'x'));
  EXPECT_NE(lines[1].find(" - short text %d not formatted twice"), std::string::npos);
}

TEST_F(SpdLoggerTest, DebugLinesAreSkippedBeforeFormattingWhateverTheOption) {
  SpdLogManager mgr(file.string(), true, "unused");
  const std::string name = unique("dbg");
  auto l = mgr.getLogger(name.c_str());
  EXPECT_FALSE(l->wants(rt::LogLevel::trace));
  EXPECT_FALSE(l->wants(rt::LogLevel::debug));
  EXPECT_TRUE(l->wants(rt::LogLevel::info));
  EXPECT_TRUE(l->wants(static_cast<rt::LogLevel>(9)));  // written as info
  LOG_AT(l, 1, "%s", "debug");
  flush(name);
  EXPECT_TRUE(linesOf(file).empty());
}

TEST_F(SpdLoggerTest, OneNameOneLoggerAndAnotherManagerCannotTakeIt) {
  SpdLogManager mgr(file.string(), false, "unused");
  SpdLogManager other((root.path() / "other.log").string(), false, "unused");
  const std::string name = unique("one");
  auto first = mgr.getLogger(name.c_str());
  EXPECT_EQ(mgr.getLogger(name.c_str()), first);
  EXPECT_THROW(other.getLogger(name.c_str()), spdlog::spdlog_ex);
  auto second = mgr.getLogger(unique("two").c_str());
  LOG_AT(first, 2, "%s", "from one");
  LOG_AT(second, 2, "%s", "from two");
  flush(name);
  EXPECT_EQ(linesOf(file).size(), 2u);  // both names share the one file
  EXPECT_EQ(mgr.getLogger(nullptr), nullptr);
}

TEST_F(SpdLoggerTest, DefaultPathIsNamedAfterTheProcessInTheLogFolderAndCreated0640) {
  SpdLogManager mgr("", false, "zavo_core_daemon_daemon");
  const fs::path expected = paths::logDir() / "zavo_core_daemon_daemon.log";
  EXPECT_EQ(mgr.logFilePath(), expected.string());
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string name = unique("main");
  LOG_AT(mgr.getLogger(name.c_str()), 3, "%s", "warning flushed at once");
  EXPECT_EQ(linesOf(expected).size(), 1u);  // no explicit flush: warnings go out at once
}

TEST_F(SpdLoggerTest, PastNineMebibytesTheCurrentFileAndEightRotatedOnesRemain) {
  SpdLogManager mgr(file.string(), false, "unused");
  const std::string name = unique("rot");
  auto l = mgr.getLogger(name.c_str());
  const std::string text(4000, 'r');
  for (int i = 0; i < 2600; ++i) LOG_AT(l, 2, "%s", text.c_str());  // about 10.5 MB
  flush(name);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"test.1.log", "test.2.log", "test.3.log", "test.4.log", "test.5.log",
                                             "test.6.log", "test.7.log", "test.8.log", "test.log"}));
  for (const auto& n : names) {
    EXPECT_LE(fs::file_size(file.parent_path() / n), kLogFileMaxSize) << n;
    struct stat st {};
    ASSERT_EQ(::stat((file.parent_path() / n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << n;
  }
}

TEST_F(SpdLoggerTest, InfoLinesReachTheFileWithinAboutASecondWithoutAnExplicitFlush) {
  SpdLogManager mgr(file.string(), false, "unused");
  auto l = mgr.getLogger(unique("periodic").c_str());
  LOG_AT(l, 2, "%s", "info waits for the periodic flush");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (linesOf(file).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(linesOf(file).size(), 1u);
}
