#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "SharedFiles/FileLogInitializer.hpp"
#include "SharedFiles/ZVLogFormatter.hpp"
#include "SharedFiles/ZVSharedLogFileManager.hpp"
#include "zavo/paths/paths.hpp"
#include "zavolib/zavo_log.h"
#include "zavo/paths/test_root.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

system_clock::time_point march1() {
  // 2026-03-01 17:04:05.123 UTC
  return system_clock::time_point(seconds(1772384645)) + milliseconds(123);
}

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> allLines(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    for (auto& l : readLines(f)) out.push_back(l);
  return out;
}

TEST(ZVLogFormatter, GoldenLine) {
  ZVLogFormatter f(345);
  ZVLogFormatter::Message m{march1(), "Sources/Shared/Connect.swift", 12, LogFlag::warning, 6789, "hello"};
  EXPECT_EQ(f.formatLogMessage(m), "2026-03-01 17:04:05:123 [Connect:12] [W] [t:6789] [p:345] hello");
  m.text = "a\nb\r\u2028c";
  m.flag = LogFlag::verbose;
  m.file = "";
  EXPECT_EQ(f.formatLogMessage(m), "2026-03-01 17:04:05:123 [:12] [V] [t:6789] [p:345] abc");
  // A secret never reaches the line.
  m.text = R"({"password":"hunter2"})";
  EXPECT_EQ(f.formatLogMessage(m), R"(2026-03-01 17:04:05:123 [:12] [V] [t:6789] [p:345] {"password":"..."})");
}

TEST(ZVLogFormatter, ThroughSpdlogEndsWithOneLineBreak) {
  ZVLogFormatter f(1);
  spdlog::details::log_msg msg(spdlog::source_loc{"dir/File.cpp", 7, "fn"}, "x", spdlog::level::err, "two\nlines");
  msg.time = march1();
  msg.thread_id = 5;
  spdlog::memory_buf_t out;
  f.format(msg, out);
  EXPECT_EQ(std::string(out.data(), out.size()), "2026-03-01 17:04:05:123 [File:7] [E] [t:5] [p:1] twolines\n");
}

TEST(LogLevels, LibraryNumbersAndLevelTexts) {
  const std::pair<int, char> letters[] = {{0, 'V'}, {1, 'D'}, {2, 'I'}, {3, 'W'}, {4, 'E'}, {7, '?'}, {-1, '?'}};
  for (auto [n, c] : letters) EXPECT_EQ(libraryLevelLetter(n), c) << n;
  const std::pair<const char*, LogFlag> texts[] = {
      {"warning", LogFlag::warning}, {"Warn", LogFlag::warning}, {"WARN", LogFlag::warning}, {"W", LogFlag::warning},
      {"e", LogFlag::error},         {"Error", LogFlag::error},  {"i", LogFlag::info},       {"d", LogFlag::debug},
      {"TRACE", LogFlag::verbose},   {"all", LogFlag::verbose},  {"V", LogFlag::verbose},    {"?", LogFlag::debug},
      {"", LogFlag::debug},          {"fatal", LogFlag::debug}};
  for (auto [t, flag] : texts) EXPECT_EQ(logFlagForLevelText(t), flag) << t;
  EXPECT_EQ(levelLetter(logFlagForLevelText(std::string(1, libraryLevelLetter(7)))), 'D');
}

class FileLogTest : public ::testing::Test {
 protected:
  paths::ScopedTestRoot root;
  system_clock::time_point clock = march1();
  std::mutex clockMutex;

  FileLogInitializer::Parameters params(std::string folder = "AppLogs") {
    FileLogInitializer::Parameters p;
    p.location = FileLogInitializer::LogLocation::sharedContainer(std::string(paths::kAppGroupIdentifier), folder);
    p.processName = "ZavoClient";
    p.formatter = std::make_shared<ZVLogFormatter>(42);
    p.now = [this] {
      std::lock_guard l(clockMutex);
      return clock;
    };
    return p;
  }
  void advance(system_clock::duration d) {
    std::lock_guard l(clockMutex);
    clock += d;
  }
  void log(const std::shared_ptr<RollingLogFileSink>& sink, const std::string& text,
           spdlog::level::level_enum level = spdlog::level::info) {
    spdlog::details::log_msg m(spdlog::source_loc{"Test.cpp", 1, "f"}, "t", level, text);
    {
      std::lock_guard l(clockMutex);
      m.time = clock;
    }
    sink->log(m);
  }
};

TEST_F(FileLogTest, FilesGoToTheContainerFolderNeverWorldReadable) {
  ::umask(0);
  auto sink = FileLogInitializer::makeFileLogger(params());
  ::umask(022);
  log(sink, "first line");
  const fs::path file = sink->currentFile();
  EXPECT_EQ(file.parent_path(), paths::groupContainerDir() / "AppLogs");
  EXPECT_EQ(file.filename(), "ZavoClient.2026-03-01--17-04-05-123.log");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 37), "2026-03-01 17:04:05:123 [Test:1] [I] ");
  EXPECT_NE(lines[0].find("[p:42] first line"), std::string::npos);
}

TEST_F(FileLogTest, RollsBySizeAndKeepsTheNewestFiles) {
  auto p = params("AppExtensionLogs");
  p.maximumFileSize = 300;
  p.maximumNumberOfLogFiles = 3;
  auto sink = FileLogInitializer::makeFileLogger(p);
  for (int i = 0; i < 40; ++i) {
    log(sink, "line " + std::to_string(i) + std::string(40, 'x'));
    advance(milliseconds(1));
  }
  auto files = sink->logFiles();
  ASSERT_EQ(files.size(), 3u);
  for (const auto& f : files) EXPECT_LE(fs::file_size(f), 300u + 120u);
  // The newest lines survive, the oldest files went first.
  auto lines = allLines(files);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("line 39"), std::string::npos);
  EXPECT_EQ(lines.front().find("line 0x"), std::string::npos);
}

TEST_F(FileLogTest, DiskQuotaBoundsTheTotal) {
  auto p = params();
  p.maximumFileSize = 250;
  p.maximumNumberOfLogFiles = 100;
  p.logFilesDiskQuota = 1000;
  auto sink = FileLogInitializer::makeFileLogger(p);
  for (int i = 0; i < 100; ++i) {
    log(sink, std::string(60, 'q'));
    advance(milliseconds(1));
  }
  uint64_t total = 0;
  for (const auto& f : sink->logFiles()) total += fs::file_size(f);
  // Enforced when a file is started: at most the quota plus the file being written.
  EXPECT_LE(total, 1000u + 250u + 120u);
  EXPECT_GE(sink->logFiles().size(), 3u);
}

TEST_F(FileLogTest, RollsByAgeAndContinuesAYoungFileAfterRestart) {
  auto p = params();
  {
    auto sink = FileLogInitializer::makeFileLogger(p);
    log(sink, "a");
    advance(hours(1));
    log(sink, "b");
    EXPECT_EQ(sink->logFiles().size(), 1u);
  }
  {
    // A new process start carries on with the young file, and narrows its mode.
    fs::permissions(paths::groupContainerDir() / "AppLogs" / "ZavoClient.2026-03-01--17-04-05-123.log",
                    fs::perms(0644));
    auto sink = FileLogInitializer::makeFileLogger(p);
    log(sink, "c");
    EXPECT_EQ(sink->logFiles().size(), 1u);
    EXPECT_EQ(readLines(sink->currentFile()).size(), 3u);
    EXPECT_EQ(fs::status(sink->currentFile()).permissions(), fs::perms(0640));
    advance(hours(24));
    log(sink, "d");
    EXPECT_EQ(sink->logFiles().size(), 2u);
    EXPECT_EQ(readLines(sink->currentFile()).size(), 1u);
  }
}

TEST_F(FileLogTest, UnknownGroupFallsBackToTheDefaultFolder) {
  auto p = params();
  p.location = FileLogInitializer::LogLocation::sharedContainer("OTHER.group", "AppLogs");
  auto sink = FileLogInitializer::makeFileLogger(p);
  log(sink, "still logged");
  EXPECT_EQ(sink->currentFile().parent_path(), FileLogInitializer::defaultLogDirectory());
  EXPECT_EQ(readLines(sink->currentFile()).size(), 1u);
  if (::geteuid() == 0) {
    EXPECT_EQ(FileLogInitializer::defaultLogDirectory(), paths::logDir());
  }
}

TEST_F(FileLogTest, LibraryLinesReachTheFileThroughTheBridge) {
  auto sink = FileLogInitializer::makeFileLogger(params());
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("client", sink);
  logger->set_level(spdlog::level::err);  // the bridge admits every level
  spdlog::set_default_logger(logger);
  TunnelLibraryLogCallback cb = tunnelLibraryLogBridge;
  cb("connect", 4, "zavo_connect", 42, "connect failed");
  cb("connect", 7, "odd_level", 3, "x");
  cb(nullptr, 0, nullptr, 0, nullptr);
  ZVSharedLogFileManager::printLogToFile("tag", "Warn", "Dir/Caller.m", "fn", 9, "from text level");
  // Through the library's own registration and log layer.
  ZVSharedLogFileManager::registerLibraryLogging();
  zavo_log_emit(&zavo_log_connect, 4, "zavo_open_tunnel", 77, "pop %s refused", "fra1");
  zavo_register_log_file_callback(nullptr);
  spdlog::set_default_logger(previous);
  auto lines = readLines(sink->currentFile());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find("[zavo_open_tunnel:77] [E] "), std::string::npos);
  EXPECT_NE(lines[4].find("] pop fra1 refused"), std::string::npos);
  EXPECT_NE(lines[0].find("[zavo_connect:42] [E] "), std::string::npos);
  EXPECT_NE(lines[0].find("] connect failed"), std::string::npos);
  EXPECT_NE(lines[1].find("[odd_level:3] [D] "), std::string::npos);
  EXPECT_NE(lines[2].find("[:0] [V] "), std::string::npos);
  EXPECT_NE(lines[3].find("[Caller:9] [W] "), std::string::npos);
}

// The extension adds its log files while its IPC threads already log through
// the default logger: the files join it, the logger is never swapped under them.
TEST_F(FileLogTest, AFileJoinsTheDefaultLoggerWhileAnotherThreadLogs) {
  auto previous = spdlog::default_logger();
  auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("process", dist);
  logger->set_level(spdlog::level::info);
  spdlog::set_default_logger(logger);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) spdlog::info("from another thread");
  });
  auto first = FileLogInitializer::makeFileLogger(params());
  FileLogInitializer::addToDefaultLogger(first);
  EXPECT_EQ(spdlog::default_logger().get(), logger.get());
  EXPECT_EQ(logger->level(), spdlog::level::trace);
  spdlog::info("after the file joined");
  stop = true;
  other.join();
  spdlog::set_default_logger(previous);
  const auto lines = readLines(first->currentFile());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("after the file joined") != std::string::npos; }));
}

// A logger without a distributing sink is replaced once, keeping its sinks;
// a second file then joins without a second replacement.
TEST_F(FileLogTest, ALoggerWithoutADistributingSinkIsReplacedOnceKeepingItsSinks) {
  auto previous = spdlog::default_logger();
  auto stream = std::make_shared<std::ostringstream>();
  auto kept = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("plain", kept));
  FileLogInitializer::addToDefaultLogger(FileLogInitializer::makeFileLogger(params()));
  auto replaced = spdlog::default_logger();
  EXPECT_EQ(replaced->name(), "plain");
  FileLogInitializer::addToDefaultLogger(FileLogInitializer::makeFileLogger(params("SecondLogs")));
  EXPECT_EQ(spdlog::default_logger().get(), replaced.get());
  spdlog::info("to every sink");
  spdlog::set_default_logger(previous);
  EXPECT_NE(stream->str().find("to every sink"), std::string::npos);
}

TEST_F(FileLogTest, ConcurrentWritersLoseAndTearNoLine) {
  auto p = params();
  p.maximumFileSize = 4096;
  p.maximumNumberOfLogFiles = 1000;
  p.logFilesDiskQuota = 0;
  auto sink = FileLogInitializer::makeFileLogger(p);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        log(sink, "t" + std::to_string(t) + " n" + std::to_string(i) + " end");
        if (i % 50 == 0) advance(milliseconds(1));
      }
    });
  for (auto& t : threads) t.join();
  auto lines = allLines(sink->logFiles());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) EXPECT_EQ(l.substr(l.size() - 4), " end") << l;
}

}  // namespace
}  // namespace zavo
