#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <zavo/oslog/log_store.hpp>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include "ZavoSharedUtils/SystemLogCollectionPolicy.hpp"
#include "ZavoSharedUtils/SystemLogRenderer.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zavo::SystemLogCollectionPolicy;
using zavo::SystemLogLine;
using zavo::SystemLogRenderer;
using zavo::oslog::TimeZone;
using Mode = SystemLogCollectionPolicy::FilterMode;
using Type = SystemLogLine::EntryType;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// 2026-03-01 17:04:05 UTC
constexpr int64_t kT0 = 1772384645;

zavo::oslog::Date at(int64_t seconds, int64_t nanos = 0) {
  return zavo::oslog::Date(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

SystemLogLine line(Type type = Type::default_) {
  SystemLogLine l;
  l.date = at(kT0, 123'456'000);
  l.threadIdentifier = 0x1a2b;
  l.type = type;
  l.processIdentifier = 812;
  l.process = "PrivilegedHelper";
  l.sender = "PrivilegedHelper";
  l.composedMessage = "collecting logs";
  return l;
}

}  // namespace

TEST(SystemLogCollectionPolicyTest, TimeBudgets) {
  struct Case {
    double window, collection, scan, reply;
  } cases[] = {
      {0, 30, 25, 60},
      {-10, 30, 25, 60},
      {std::numeric_limits<double>::quiet_NaN(), 30, 25, 60},
      {10 * 60, 60, 55, 90},
      {59 * 60, 207, 202, 237},
      {60 * 60, 210, 205, 240},
      {86400, 210, 205, 240},
      {30, 31.5, 26.5, 61.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(SystemLogCollectionPolicy::daemonCollectionTimeoutSeconds(c.window), c.collection) << c.window;
    EXPECT_DOUBLE_EQ(SystemLogCollectionPolicy::daemonScanDeadlineSeconds(c.window), c.scan) << c.window;
    EXPECT_DOUBLE_EQ(SystemLogCollectionPolicy::appReplyTimeoutSeconds(c.window), c.reply) << c.window;
  }
}

TEST(SystemLogCollectionPolicyTest, ModesAndTheirNumbers) {
  EXPECT_EQ(Mode::initRawValue(0), Mode::all);
  EXPECT_EQ(Mode::initRawValue(1), Mode::zavoFocused);
  EXPECT_EQ(Mode::initRawValue(2), Mode::fullAndZavoFocused);
  EXPECT_FALSE(Mode::initRawValue(3));
  EXPECT_FALSE(Mode::initRawValue(-1));
  EXPECT_EQ(Mode::initWireValue(1), Mode::zavoFocused);
  EXPECT_EQ(Mode::initWireValue(2), Mode::fullAndZavoFocused);
  for (int32_t v : {0, 7, -1, std::numeric_limits<int32_t>::min()}) EXPECT_EQ(Mode::initWireValue(v), Mode::all) << v;
  EXPECT_TRUE(Mode::all.writesFullLog());
  EXPECT_FALSE(Mode::all.writesZavoLog());
  EXPECT_FALSE(Mode::zavoFocused.writesFullLog());
  EXPECT_TRUE(Mode::zavoFocused.writesZavoLog());
  EXPECT_TRUE(Mode::fullAndZavoFocused.writesFullLog());
  EXPECT_TRUE(Mode::fullAndZavoFocused.writesZavoLog());
  EXPECT_EQ(SystemLogCollectionPolicy::fullLogFileName, "system_logs.txt");
  EXPECT_EQ(SystemLogCollectionPolicy::zavoLogFileName, "system_logs_zavo.txt");
}

TEST(SystemLogCollectionPolicyTest, CuttingAtLineBoundaries) {
  EXPECT_EQ(SystemLogCollectionPolicy::droppingPartialFirstLine(bytes("no line feed")), bytes("no line feed"));
  EXPECT_EQ(SystemLogCollectionPolicy::droppingPartialFirstLine(bytes("one\ntwo")), bytes("two"));
  EXPECT_EQ(SystemLogCollectionPolicy::droppingPartialFirstLine(bytes("one\n")), bytes(""));
  EXPECT_EQ(SystemLogCollectionPolicy::droppingPartialFirstLine(bytes("")), bytes(""));

  const auto text = bytes("one\ntwo\nthree");  // 13 bytes
  // The tail "two\nthree" starts exactly at a line, and its first line still goes.
  EXPECT_EQ(SystemLogCollectionPolicy::tailKeepingWholeLines(text, 9), bytes("three"));
  EXPECT_EQ(SystemLogCollectionPolicy::tailKeepingWholeLines(text, 4), bytes("hree"));  // no line feed: kept whole
  EXPECT_FALSE(SystemLogCollectionPolicy::tailKeepingWholeLines(text, 13));
  EXPECT_FALSE(SystemLogCollectionPolicy::tailKeepingWholeLines(text, 14));
  EXPECT_FALSE(SystemLogCollectionPolicy::tailKeepingWholeLines(text, 0));
  EXPECT_FALSE(SystemLogCollectionPolicy::tailKeepingWholeLines(text, -5));
  EXPECT_EQ(SystemLogCollectionPolicy::tailKeepingWholeLines(text, 12), bytes("two\nthree"));
}

TEST(SystemLogRendererTest, Headers) {
  const auto& d = SystemLogRenderer::defaultStyleHeader();
  EXPECT_EQ(d.size(), 88u);
  EXPECT_EQ(d, "Timestamp                       Thread     Type        Activity             PID    TTL  ");
  EXPECT_EQ(SystemLogRenderer::compactStyleHeader(), "Timestamp               Ty Process[PID:TID]");
  EXPECT_EQ(SystemLogRenderer::pad("abc", 5), "abc  ");
  EXPECT_EQ(SystemLogRenderer::pad("abcde", 5), "abcde ");
  EXPECT_EQ(SystemLogRenderer::pad("abcdefg", 5), "abcdefg ");
  EXPECT_EQ(SystemLogRenderer::pad("\xc3\xa9", 3), "\xc3\xa9  ");  // counted in characters
}

TEST(SystemLogRendererTest, GoldenLinesInThreeZones) {
  struct Case {
    int32_t offset;
    const char* defaultLine;
    const char* compactLine;
  } cases[] = {
      {2 * 3600,
       "2026-03-01 19:04:05.123456+0200 0x1a2b     Default     0x0                  812    0    "
       "PrivilegedHelper: collecting logs\n",
       "2026-03-01 19:04:05.123 Df PrivilegedHelper[812:1a2b] collecting logs\n"},
      {-(5 * 3600 + 30 * 60),
       "2026-03-01 11:34:05.123456-0530 0x1a2b     Default     0x0                  812    0    "
       "PrivilegedHelper: collecting logs\n",
       "2026-03-01 11:34:05.123 Df PrivilegedHelper[812:1a2b] collecting logs\n"},
      {0,
       "2026-03-01 17:04:05.123456+0000 0x1a2b     Default     0x0                  812    0    "
       "PrivilegedHelper: collecting logs\n",
       "2026-03-01 17:04:05.123 Df PrivilegedHelper[812:1a2b] collecting logs\n"},
  };
  for (const auto& c : cases) {
    SystemLogRenderer r(TimeZone::fixed(c.offset));
    EXPECT_EQ(r.defaultStyle(line()), c.defaultLine);
    EXPECT_EQ(r.compactStyle(line()), c.compactLine);
  }
}

TEST(SystemLogRendererTest, FractionsRoundingAndTheSecondMemo) {
  SystemLogRenderer r(TimeZone::utc());
  auto l = line();
  l.date = at(kT0, 100'000'000);
  EXPECT_EQ(r.defaultStyle(l).substr(0, 32), "2026-03-01 17:04:05.100000+0000 ");
  l.date = at(kT0, 100'200'000);  // 200 µs later, same second
  EXPECT_EQ(r.defaultStyle(l).substr(0, 32), "2026-03-01 17:04:05.100200+0000 ");
  l.date = at(kT0 + 1);  // next second, exactly on it
  EXPECT_EQ(r.defaultStyle(l).substr(0, 32), "2026-03-01 17:04:06.000000+0000 ");
  EXPECT_EQ(r.compactStyle(l).substr(0, 24), "2026-03-01 17:04:06.000 ");
  l.date = at(kT0, 999'999'600);  // 0.9999996 s: rounds into the next second
  EXPECT_EQ(r.defaultStyle(l).substr(0, 32), "2026-03-01 17:04:06.000000+0000 ");
  l.date = at(kT0, 999'999'400);
  EXPECT_EQ(r.defaultStyle(l).substr(0, 32), "2026-03-01 17:04:05.999999+0000 ");
  EXPECT_EQ(r.compactStyle(l).substr(0, 24), "2026-03-01 17:04:05.999 ");
  l.date = at(-1, 250'000'000);  // before 1970: the fraction still counts forward
  EXPECT_EQ(r.defaultStyle(l).substr(0, 32), "1969-12-31 23:59:59.250000+0000 ");
}

TEST(SystemLogRendererTest, ColumnsAndOptionalParts) {
  SystemLogRenderer r(TimeZone::utc());
  const std::string stamp = "2026-03-01 17:04:05.123456+0000 ";
  const std::string cstamp = "2026-03-01 17:04:05.123 ";

  auto err = line(Type::error);
  err.sender = "libzavocore.so";
  EXPECT_EQ(r.defaultStyle(err), stamp +
                                     "0x1a2b     Error       0x0                  812    0    "
                                     "PrivilegedHelper: (libzavocore.so) collecting logs\n");
  EXPECT_EQ(r.compactStyle(err), cstamp + "E  PrivilegedHelper[812:1a2b] collecting logs\n");

  auto act = line(Type::activity);
  act.sender = "libzavocore.so";
  act.activityIdentifier = 0xabcdef0123;
  act.subsystem = "com.zavonetworks.helper";
  act.category = "logs";
  EXPECT_EQ(r.defaultStyle(act), stamp +
                                     "0x1a2b     Activity    0xabcdef0123         812    0    "
                                     "PrivilegedHelper: (libzavocore.so) [com.zavonetworks.helper:logs] collecting logs\n");
  EXPECT_EQ(r.compactStyle(act),
            cstamp + "A  PrivilegedHelper[812:1a2b] (libzavocore.so) [com.zavonetworks.helper:logs] collecting logs\n");

  auto noSubsystem = line(Type::debug);
  noSubsystem.category = "ignored without a subsystem";
  noSubsystem.processIdentifier = 12345678;  // fills its column: one space follows
  EXPECT_EQ(r.defaultStyle(noSubsystem), stamp +
                                             "0x1a2b     Debug       0x0                  12345678 0    "
                                             "PrivilegedHelper: collecting logs\n");
  EXPECT_EQ(r.compactStyle(noSubsystem), cstamp + "Db PrivilegedHelper[12345678:1a2b] collecting logs\n");

  for (auto [type, code, name] : {std::tuple{Type::info, "I ", "Info"}, std::tuple{Type::fault, "F ", "Fault"},
                                  std::tuple{Type::default_, "Df", "Default"}}) {
    EXPECT_EQ(SystemLogLine::compactStyleCode(type), code);
    EXPECT_EQ(SystemLogLine::defaultStyleName(type), name);
  }
  EXPECT_EQ(SystemLogLine::allCases.size(), 6u);
}

TEST(SystemLogRendererTest, WhatGoesIntoTheFocusedFile) {
  auto make = [](std::string process, std::string sender, std::string subsystem, std::string message) {
    SystemLogLine l;
    l.process = std::move(process);
    l.sender = std::move(sender);
    l.subsystem = std::move(subsystem);
    l.composedMessage = std::move(message);
    return l;
  };
  struct Case {
    SystemLogLine l;
    bool relevant, included;
  } cases[] = {
      {make("ZavoClient", "ZavoClient", "", "x"), true, true},
      {make("sshd", "libZAVO", "", "x"), true, true},
      {make("sshd", "sshd", "zavo-helper.service", "x"), true, true},
      {make("sshd", "sshd", "", "talking to ZaVo"), true, true},
      {make("nehelper", "nehelper", "", "x"), false, true},
      {make("nesessiond", "nesessiond", "", "x"), false, true},
      {make("RemoteManagementMCXService", "x", "", "x"), false, true},
      {make("kernel", "Sandbox", "", "deny"), false, true},
      {make("kernel", "EndpointSecurity", "", "x"), false, true},
      {make("kernel", "kernel", "", "UTUN3 up"), false, true},
      {make("kernel", "kernel", "", "tcp drop outgoing 1.2.3.4"), false, true},
      {make("kernel", "kernel", "", "CFIL: flow"), false, true},
      {make("kernel", "kernel", "", "udp_connection_summary"), false, true},
      {make("kernel", "kernel", "", "eth0 link up"), false, false},
      {make("Kernel", "Sandbox", "", "utun"), false, false},
      {make("NEHelper", "x", "", "x"), false, false},
      {make("sshd", "sshd", "", "session opened"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemLogRenderer::isZavoRelevant(c.l), c.relevant) << c.l.process << " " << c.l.composedMessage;
    EXPECT_EQ(SystemLogRenderer::shouldIncludeInZavoSystemLog(c.l), c.included)
        << c.l.process << " " << c.l.composedMessage;
  }
}

// From the store to the bundle's lines: log files and a recorded journal
// written by the test, rendered in three zones.
class SystemLogExport : public ::testing::Test {
 protected:
  zavo::paths::ScopedTestRoot root;

  static void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
  }

  static std::vector<SystemLogLine> read(zavo::oslog::LogStore& store) {
    std::vector<SystemLogLine> lines;
    const zavo::oslog::Query q{at(kT0), at(kT0 + 60), std::chrono::steady_clock::now() + 20s};
    auto r = store.scan(q, [&](const zavo::oslog::LogEntry& e) {
      lines.push_back(SystemLogLine::from(e));
      return true;
    });
    EXPECT_FALSE(r.failed) << r.error;
    return lines;
  }

  static std::string render(const std::vector<SystemLogLine>& lines, int32_t offset, bool focused) {
    SystemLogRenderer r(TimeZone::fixed(offset));
    std::string out = (focused ? SystemLogRenderer::compactStyleHeader() : SystemLogRenderer::defaultStyleHeader()) + "\n";
    for (const auto& l : lines) {
      if (!focused) out += r.defaultStyle(l);
      else if (SystemLogRenderer::shouldIncludeInZavoSystemLog(l)) out += r.compactStyle(l);
    }
    return out;
  }
};

TEST_F(SystemLogExport, ProductLogFilesRenderedInThreeZones) {
  write(zavo::paths::groupContainerDir() / "AppLogs" / "client.log",
        "2026-03-01 17:04:05:123 [Connect:12] [W] [t:6789] [p:345] connected\n");
  write(zavo::paths::logDir() / "CoreDaemon.log",
        "[03/01/26 17:04:06.500] [E] [coredaemon] [77] [78] run:9 - failed\n");
  zavo::oslog::LogFileStore store(zavo::oslog::LogFileStore::defaultDirectories(), TimeZone::utc());
  const auto lines = read(store);
  ASSERT_EQ(lines.size(), 2u);
  const std::string header = SystemLogRenderer::defaultStyleHeader() + "\n";
  EXPECT_EQ(render(lines, 2 * 3600, false),
            header +
                "2026-03-01 19:04:05.123000+0200 0x1a85     Default     0x0                  345    0    "
                "ZavoClient: [com.zavonetworks:Connect] connected\n"
                "2026-03-01 19:04:06.500000+0200 0x4e       Error       0x0                  77     0    "
                "CoreDaemon: [com.zavonetworks:coredaemon] run:9 - failed\n");
  EXPECT_EQ(render(lines, -(5 * 3600 + 1800), false),
            header +
                "2026-03-01 11:34:05.123000-0530 0x1a85     Default     0x0                  345    0    "
                "ZavoClient: [com.zavonetworks:Connect] connected\n"
                "2026-03-01 11:34:06.500000-0530 0x4e       Error       0x0                  77     0    "
                "CoreDaemon: [com.zavonetworks:coredaemon] run:9 - failed\n");
  EXPECT_EQ(render(lines, 0, true), SystemLogRenderer::compactStyleHeader() +
                                        "\n"
                                        "2026-03-01 17:04:05.123 Df ZavoClient[345:1a85] [com.zavonetworks:Connect] connected\n"
                                        "2026-03-01 17:04:06.500 E  CoreDaemon[77:4e] [com.zavonetworks:coredaemon] run:9 - failed\n");
}

TEST_F(SystemLogExport, RecordedJournalRenderedInThreeZones) {
  const fs::path recorded = root.path() / "journal.json";
  write(recorded,
        R"({"__REALTIME_TIMESTAMP":"1772384645123456","_PID":"812","TID":"815","_COMM":"PrivilegedHelpe",)"
        R"("SYSLOG_IDENTIFIER":"PrivilegedHelper","_SYSTEMD_UNIT":"zavo-helper.service","PRIORITY":"6","MESSAGE":"collecting logs"})"
        "\n"
        R"({"__REALTIME_TIMESTAMP":"1772384646000001","_TRANSPORT":"kernel","SYSLOG_IDENTIFIER":"kernel","PRIORITY":"4","MESSAGE":"utun0: link up"})"
        "\n"
        R"({"__REALTIME_TIMESTAMP":"1772384647999999","_PID":"1","_COMM":"cron","SYSLOG_IDENTIFIER":"CRON","PRIORITY":"6","MESSAGE":"job ran"})"
        "\n");
  const fs::path journalctl = root.path() / "journalctl";
  write(journalctl, "#!/bin/sh\nexec cat '" + recorded.string() + "'\n", 0755);
  zavo::oslog::JournalStore store({journalctl, {}});
  const auto lines = read(store);
  ASSERT_EQ(lines.size(), 3u);
  const std::string header = SystemLogRenderer::defaultStyleHeader() + "\n";
  const char* rows[3][3] = {
      {"2026-03-01 19:04:05.123456+0200", "2026-03-01 19:04:06.000001+0200", "2026-03-01 19:04:07.999999+0200"},
      {"2026-03-01 11:34:05.123456-0530", "2026-03-01 11:34:06.000001-0530", "2026-03-01 11:34:07.999999-0530"},
      {"2026-03-01 17:04:05.123456+0000", "2026-03-01 17:04:06.000001+0000", "2026-03-01 17:04:07.999999+0000"}};
  const int32_t offsets[3] = {2 * 3600, -(5 * 3600 + 1800), 0};
  for (int z = 0; z < 3; ++z) {
    EXPECT_EQ(render(lines, offsets[z], false),
              header + rows[z][0] +
                  " 0x32f      Info        0x0                  812    0    PrivilegedHelpe: (PrivilegedHelper) "
                  "[zavo-helper.service:] collecting logs\n" +
                  rows[z][1] +
                  " 0x0        Default     0x0                  0      0    kernel: utun0: link up\n" + rows[z][2] +
                  " 0x0        Info        0x0                  1      0    cron: (CRON) job ran\n")
        << offsets[z];
  }
  EXPECT_EQ(render(lines, 0, true), SystemLogRenderer::compactStyleHeader() +
                                        "\n"
                                        "2026-03-01 17:04:05.123 I  PrivilegedHelpe[812:32f] [zavo-helper.service:] "
                                        "collecting logs\n"
                                        "2026-03-01 17:04:06.000 Df kernel[0:0] utun0: link up\n");
}
