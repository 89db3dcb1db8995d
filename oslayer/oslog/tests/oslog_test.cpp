#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "zavo/oslog/log_store.hpp"
#include "zavo/oslog/parsers.hpp"
#include "zavo/paths/paths.hpp"
#include "zavo/paths/test_root.hpp"

namespace fs = std::filesystem;
using namespace zavo::oslog;
using namespace std::chrono_literals;

namespace {

Date at(int64_t micros) { return Date(std::chrono::microseconds(micros)); }

void writeFile(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
}

Query window(Date start, Date end, std::chrono::milliseconds budget = 20s) {
  return {start, end, std::chrono::steady_clock::now() + budget};
}

std::vector<LogEntry> collect(LogStore& store, const Query& q, ScanResult* out = nullptr) {
  std::vector<LogEntry> got;
  auto r = store.scan(q, [&](const LogEntry& e) {
    got.push_back(e);
    return true;
  });
  if (out) *out = r;
  return got;
}

// 2026-03-01 17:04:05 UTC
constexpr int64_t kT0 = 1772384645;

}  // namespace

TEST(TimeZoneTest, CivilFieldsAndBackForFixedOffsets) {
  struct Case {
    int32_t offset;
    int64_t s;
    CivilTime want;
  } cases[] = {
      {0, kT0, {2026, 3, 1, 17, 4, 5}},
      {7200, kT0, {2026, 3, 1, 19, 4, 5}},
      {-(5 * 3600 + 1800), kT0, {2026, 3, 1, 11, 34, 5}},
      {0, -1, {1969, 12, 31, 23, 59, 59}},
      {3600, 951782400, {2000, 2, 29, 1, 0, 0}},  // leap day
  };
  for (const auto& c : cases) {
    const auto z = TimeZone::fixed(c.offset);
    const auto got = z.civil(c.s);
    EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second))
        << c.s << " " << c.offset;
    EXPECT_EQ(z.secondsFromCivil(got), c.s);
    EXPECT_EQ(z.secondsFromGMT(c.s), c.offset);
  }
  EXPECT_FALSE(TimeZone::utc().secondsFromCivil({2026, 13, 1, 0, 0, 0}));
  EXPECT_FALSE(TimeZone::utc().secondsFromCivil({2026, 1, 1, 24, 0, 0}));
}

TEST(TimeZoneTest, CurrentZoneFollowsTZ) {
  setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of GMT
  tzset();
  const auto z = TimeZone::current();
  EXPECT_EQ(z.secondsFromGMT(kT0), 7200);
  EXPECT_EQ(z.civil(kT0).hour, 19);
  EXPECT_EQ(z.secondsFromCivil(z.civil(kT0)), kT0);
  unsetenv("TZ");
  tzset();
}

TEST(JournalParser, ReadsTheFieldsOfARecord) {
  auto e = parseJournalJsonLine(
      R"({"__REALTIME_TIMESTAMP":"1772384645123456","__MONOTONIC_TIMESTAMP":"5","_PID":"812","TID":"815",)"
      R"("_COMM":"PrivilegedHelpe","_EXE":"/opt/zavo/bin/PrivilegedHelper","SYSLOG_IDENTIFIER":"PrivilegedHelper",)"
      R"("_SYSTEMD_UNIT":"zavo-helper.service","PRIORITY":"3","MESSAGE":"collecting logs"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->date, at(kT0 * 1000000 + 123456));
  EXPECT_EQ(e->processIdentifier, 812);
  EXPECT_EQ(e->threadIdentifier, 815u);
  EXPECT_EQ(e->process, "PrivilegedHelpe");
  EXPECT_EQ(e->sender, "PrivilegedHelper");
  EXPECT_EQ(e->subsystem, "zavo-helper.service");
  EXPECT_EQ(e->category, "");
  EXPECT_EQ(e->level, Level::error);
  EXPECT_EQ(e->message, "collecting logs");
}

TEST(JournalParser, KernelRecordsByteMessagesAndRepeatedFields) {
  auto k = parseJournalJsonLine(
      R"({"__REALTIME_TIMESTAMP":"1","_TRANSPORT":"kernel","SYSLOG_IDENTIFIER":"kernel","PRIORITY":"4",)"
      R"("MESSAGE":[85,84,85,78,255]})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->process, "kernel");
  EXPECT_EQ(k->sender, "kernel");
  EXPECT_EQ(k->level, Level::notice);
  EXPECT_EQ(k->message, std::string("UTUN\xff"));

  auto r = parseJournalJsonLine(R"({"__REALTIME_TIMESTAMP":"2","MESSAGE":["first","second"],"_EXE":"/usr/bin/tool"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "first");
  EXPECT_EQ(r->process, "tool");  // no _COMM: the executable's name
  EXPECT_EQ(r->sender, "tool");

  auto n = parseJournalJsonLine(R"({"__REALTIME_TIMESTAMP":"3","MESSAGE":null,"SYSLOG_IDENTIFIER":"cron"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->message, "");
  EXPECT_EQ(n->process, "cron");
}

TEST(JournalParser, PrioritiesFoldIntoLevels) {
  const std::pair<const char*, Level> cases[] = {{"0", Level::fault},  {"2", Level::fault}, {"3", Level::error},
                                                 {"4", Level::notice}, {"5", Level::notice}, {"6", Level::info},
                                                 {"7", Level::debug},  {"x", Level::notice}};
  for (const auto& [p, want] : cases) {
    auto e = parseJournalJsonLine(std::string(R"({"__REALTIME_TIMESTAMP":"1","PRIORITY":")") + p + "\"}");
    ASSERT_TRUE(e) << p;
    EXPECT_EQ(e->level, want) << p;
  }
}

TEST(JournalParser, RefusesWhatIsNotARecord) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string huge =
      R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":")" + std::string(kMaxLineBytes, 'a') + "\"}";
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"MESSAGE":"no time stamp"})",
      R"({"__REALTIME_TIMESTAMP":"-5"})",
      R"({"__REALTIME_TIMESTAMP":"99999999999999999999"})",
      R"({"__REALTIME_TIMESTAMP":"12x"})",
      R"({"__REALTIME_TIMESTAMP":"1")",
      deep,
      huge,
  };
  for (const auto& c : cases) EXPECT_FALSE(parseJournalJsonLine(c)) << c.substr(0, 60);
}

TEST(JournalParser, LongMessagesAreCutAtACharacterBoundary) {
  std::string msg(kMaxMessageBytes - 1, 'a');
  msg += "\xc3\xa9\xc3\xa9";  // é straddles the limit
  auto e = parseJournalJsonLine(R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":")" + msg + "\"}");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, std::string(kMaxMessageBytes - 1, 'a'));
}

TEST(ProductLineParser, ClientAndNativeLayouts) {
  const auto zone = TimeZone::fixed(-(5 * 3600 + 1800));
  auto c = parseProductLogLine("2026-03-01 17:04:05:123 [Connect:12] [W] [t:6789] [p:345] connected: a] [b",
                               "ZavoClient", zone);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->date, at(kT0 * 1000000 + 123000));  // client lines are UTC
  EXPECT_EQ(c->level, Level::notice);
  EXPECT_EQ(c->threadIdentifier, 6789u);
  EXPECT_EQ(c->processIdentifier, 345);
  EXPECT_EQ(c->process, "ZavoClient");
  EXPECT_EQ(c->sender, "ZavoClient");
  EXPECT_EQ(c->subsystem, "com.zavonetworks");
  EXPECT_EQ(c->category, "Connect");
  EXPECT_EQ(c->message, "connected: a] [b");

  auto n = parseProductLogLine("[03/01/26 11:34:05.007] [C] [coredaemon] [345] [0x1a2b] main:12 - started",
                               "CoreDaemon", zone);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->date, at(kT0 * 1000000 + 7000));  // native lines are in the given zone
  EXPECT_EQ(n->level, Level::fault);
  EXPECT_EQ(n->threadIdentifier, 0x1a2bu);
  EXPECT_EQ(n->sender, "CoreDaemon");
  EXPECT_EQ(n->subsystem, "com.zavonetworks");
  EXPECT_EQ(n->category, "coredaemon");
  EXPECT_EQ(n->process, "CoreDaemon");
  EXPECT_EQ(n->message, "main:12 - started");

  auto padded = parseProductLogLine("[03/01/26 11:34:05.007] [D] [dem       ] [1] [2] x", "dem", zone);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->category, "dem");
  EXPECT_EQ(padded->level, Level::debug);

  const char* bad[] = {
      "",
      "continuation text",
      "2026-03-01 17:04:05.123 [F:1] [W] [t:1] [p:1] full stop before millis",
      "2026-03-01 17:04:05:123 [F:1] [X] [t:1] [p:1] unknown level",
      "2026-03-01 17:04:05:123 [F:1] [W] [t:1] [p:x] bad pid",
      "2026-13-01 17:04:05:123 [F:1] [W] [t:1] [p:1] month 13",
      "[03/01/26 11:34:05.007] [Q] [x] [1] [2] unknown level",
      "[03/01/26 11:34:05.007] [I] [x] [1]",
  };
  for (const char* b : bad) EXPECT_FALSE(parseProductLogLine(b, "p", zone)) << b;
}

class LogFileStoreTest : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;
};

TEST_F(LogFileStoreTest, ReadsTheWindowFromEveryFolderInTimeOrder) {
  const fs::path app = zavo::paths::groupContainerDir() / "AppLogs";
  const fs::path native = zavo::paths::logDir();
  writeFile(app / "client 2026-03-01.log",
            "2026-03-01 17:04:04:999 [A:1] [I] [t:1] [p:10] before the window\n"
            "2026-03-01 17:04:05:100 [A:2] [I] [t:1] [p:10] first\n"
            "second line of first\n"
            "2026-03-01 17:04:07:000 [A:3] [E] [t:1] [p:10] third\n"
            "2026-03-01 17:04:09:000 [A:4] [E] [t:1] [p:10] after the window\n"
            "continues an entry outside the window\n");
  writeFile(native / "CoreDaemon.log", "[03/01/26 17:04:06.000] [I] [coredaemon] [20] [21] second\n");
  writeFile(native / "CoreDaemon.1.log", "[03/01/26 17:04:08.000] [W] [coredaemon] [20] [21] fourth");
  writeFile(native / "notes.txt", "2026-03-01 17:04:06:000 [A:1] [I] [t:1] [p:1] not a log file\n");
  // A link and a pipe dressed as log files are not read.
  fs::create_symlink(native / "CoreDaemon.log", native / "link.log");
  ASSERT_EQ(mkfifo((native / "pipe.log").c_str(), 0600), 0);

  LogFileStore store(LogFileStore::defaultDirectories(), TimeZone::utc());
  ScanResult r;
  auto got = collect(store, window(at(kT0 * 1000000), at((kT0 + 3) * 1000000)), &r);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].message, "first\nsecond line of first");
  EXPECT_EQ(got[0].process, "ZavoClient");
  EXPECT_EQ(got[1].message, "second");
  EXPECT_EQ(got[1].process, "CoreDaemon");
  EXPECT_EQ(got[2].message, "third");
  EXPECT_EQ(got[3].message, "fourth");
  EXPECT_EQ(r.delivered, 4u);
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.deadlineReached);
}

TEST_F(LogFileStoreTest, SinkStopsAndDeadlineEndTheScan) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "2026-03-01 17:04:05:" + std::to_string(100 + i) + " [A:1] [I] [t:1] [p:1] m\n";
  writeFile(zavo::paths::logDir() / "Helper.log", text);
  LogFileStore store(LogFileStore::defaultDirectories(), TimeZone::utc());
  int seen = 0;
  auto r = store.scan(window(at(0), at((kT0 + 10) * 1000000)), [&](const LogEntry&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(r.stoppedBySink);

  Query expired{at(0), at((kT0 + 10) * 1000000), std::chrono::steady_clock::now() - 1ms};
  ScanResult r2;
  auto got = collect(store, expired, &r2);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(r2.deadlineReached);
}

TEST_F(LogFileStoreTest, MissingFoldersGiveNothingAndNoFailure) {
  LogFileStore store(LogFileStore::defaultDirectories(), TimeZone::utc());
  ScanResult r;
  EXPECT_TRUE(collect(store, window(at(0), at(kT0 * 1000000)), &r).empty());
  EXPECT_FALSE(r.failed);
}

TEST(JournalAvailability, LooksForJournalFiles) {
  zavo::paths::ScopedTestRoot root;
  const fs::path a = root.path() / "a", b = root.path() / "b";
  fs::create_directories(a / "0123456789abcdef");
  fs::create_directories(b);
  EXPECT_FALSE(journalAvailable({a, b, root.path() / "missing"}));
  writeFile(a / "0123456789abcdef" / "system.journal", "x");
  EXPECT_TRUE(journalAvailable({a}));
  writeFile(b / "system@0001.journal~", "x");
  EXPECT_TRUE(journalAvailable({b}));
}

TEST(OpenSystemLogStore, UsesTheLogFilesWhereThereIsNoJournal) {
  if (journalAvailable()) GTEST_SKIP() << "this machine has a journal";
  EXPECT_EQ(openSystemLogStore()->kind(), "files");
}

class JournalStoreTest : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;
  // A stand-in journalctl: records its arguments, prints the recorded
  // output, then runs `tail` (e.g. "exit 3" or "exec sleep 60").
  fs::path fakeJournalctl(const std::string& output, const std::string& tail = "exit 0") {
    writeFile(root.path() / "recorded.json", output);
    const fs::path script = root.path() / "journalctl";
    writeFile(script,
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                  (root.path() / "args").string() +
                  "'\n"
                  "cat '" +
                  (root.path() / "recorded.json").string() + "'\n" + tail + "\n",
              0755);
    return script;
  }
  std::string args() {
    std::ifstream in(root.path() / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(JournalStoreTest, RunsJournalctlForTheWindowAndParsesItsOutput) {
  const std::string rec =
      R"({"__REALTIME_TIMESTAMP":"1772384644999999","_COMM":"early","MESSAGE":"before"})"
      "\n"
      R"({"__REALTIME_TIMESTAMP":"1772384645000000","_COMM":"a","MESSAGE":"one"})"
      "\n"
      "garbage line\n"
      R"({"__REALTIME_TIMESTAMP":"1772384646500000","_COMM":"b","MESSAGE":"two"})";  // no final line feed
  JournalStore store({fakeJournalctl(rec), {"--directory=/x"}});
  ScanResult r;
  auto got = collect(store, window(at(kT0 * 1000000), at((kT0 + 1) * 1000000 + 500000)), &r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "one");
  EXPECT_EQ(got[1].message, "two");
  EXPECT_EQ(r.unreadable, 1u);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(args(), "--directory=/x\n-o\njson\n--all\n--no-pager\n-q\n--since=@1772384645\n--until=@1772384647\n");
}

TEST_F(JournalStoreTest, DeadlineKillsAHangingJournalctlAndKeepsWhatWasRead) {
  JournalStore store({fakeJournalctl(R"({"__REALTIME_TIMESTAMP":"1772384645000000","MESSAGE":"kept"})"
                                     "\n",
                                     "exec sleep 60"),
                      {}});
  ScanResult r;
  const auto started = std::chrono::steady_clock::now();
  auto got = collect(store, window(at(0), at((kT0 + 1) * 1000000), 300ms), &r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "kept");
  EXPECT_TRUE(r.deadlineReached);
}

TEST_F(JournalStoreTest, FailuresAreReported) {
  JournalStore missing({root.path() / "no-such-journalctl", {}});
  auto r = missing.scan(window(at(0), at(1)), [](const LogEntry&) { return true; });
  EXPECT_TRUE(r.failed);
  EXPECT_NE(r.error.find("no-such-journalctl"), std::string::npos);

  JournalStore failing({fakeJournalctl("", "exit 3"), {}});
  auto r2 = failing.scan(window(at(0), at(1)), [](const LogEntry&) { return true; });
  EXPECT_TRUE(r2.failed);
  EXPECT_EQ(r2.error, "journalctl exited with status 3");
}
