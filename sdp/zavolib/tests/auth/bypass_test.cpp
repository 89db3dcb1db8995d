// Always-on bypass: PIN codes and windows, the wrong-PIN limit, the pending
// report file and the reporter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zavo/paths/test_root.hpp>

#include "auth/zavo_bypass_pin.hpp"
#include "auth/zavo_bypass_report.hpp"
#include "zavolib/zavo_log.h"

using namespace zavo::zavolib;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> g_lines;
void sink(const log_desc*, int level, const char*, int, const char* msg) {
  g_lines.push_back(std::to_string(level) + " " + msg);
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    set_file_log_level(0);
  }
  void TearDown() override {
    zavo_register_log_file_callback(nullptr);
    set_file_log_level(1);
  }
  static bool logged(const std::string& part) {
    return std::any_of(g_lines.begin(), g_lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

// "12345678901234567890" (the RFC 6238 SHA-1 key) in Base32.
const std::string kRfcSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(BypassPin, Rfc6238Vectors) {
  const struct {
    int64_t time;
    uint32_t code;  // last six digits of the RFC's eight-digit values
  } cases[] = {{59, 287082},         {1111111109, 81804}, {1111111111, 50471},
               {1234567890, 5924},   {2000000000, 279037}, {20000000000, 353130}};
  for (const auto& c : cases) {
    EXPECT_EQ(totpCode(kRfcSeed, static_cast<uint64_t>(c.time / 30)), c.code) << c.time;
    EXPECT_TRUE(bypassPinIsValidAt(kRfcSeed, c.code, c.time)) << c.time;
  }
}

TEST(BypassPin, Base32Rules) {
  EXPECT_EQ(totpCode("gezd gnbv-gy3t\tqojq\ngezdgnbvgy3tqojq", 1), totpCode(kRfcSeed, 1));
  std::string withZero = kRfcSeed;
  std::replace(withZero.begin(), withZero.end(), 'O', '0');
  EXPECT_EQ(totpCode(withZero, 1), totpCode(kRfcSeed, 1));
  EXPECT_EQ(decodeBypassSeed("1818"), decodeBypassSeed("LBLB"));
  const auto foobar = decodeBypassSeed("MZXW6YTBOI");
  ASSERT_TRUE(foobar);
  EXPECT_EQ(std::string(foobar->begin(), foobar->end()), "foobar");
  EXPECT_FALSE(decodeBypassSeed("GEZDGNB9"));  // 9 is no Base32 digit
  EXPECT_FALSE(decodeBypassSeed("GEZD=="));
  EXPECT_FALSE(decodeBypassSeed(""));
  EXPECT_TRUE(decodeBypassSeed(std::string(160, 'A')));
  EXPECT_FALSE(decodeBypassSeed(std::string(161, 'A')));
  // A seed with an invalid character validates no PIN at all.
  for (uint32_t pin : {0u, 123456u, 999999u}) EXPECT_FALSE(bypassPinIsValidAt("GEZDGNB9GY3TQOJQ", pin, 1234567890));
}

TEST(BypassPin, Windows) {
  const int64_t t = 1700000015;  // inside a 30 s step
  const uint64_t step = static_cast<uint64_t>(t / 30);
  EXPECT_TRUE(bypassPinIsValidAt(kRfcSeed, *totpCode(kRfcSeed, step - 4), t));
  EXPECT_TRUE(bypassPinIsValidAt(kRfcSeed, *totpCode(kRfcSeed, step + 4), t));
  EXPECT_FALSE(bypassPinIsValidAt(kRfcSeed, *totpCode(kRfcSeed, step - 5), t));
  EXPECT_FALSE(bypassPinIsValidAt(kRfcSeed, *totpCode(kRfcSeed, step + 5), t));
  // The 24-hour step is accepted for the whole day, and not the next.
  const int64_t day = t / 86400;
  const uint32_t dayPin = *totpCode(kRfcSeed, static_cast<uint64_t>(day));
  EXPECT_TRUE(bypassPinIsValidAt(kRfcSeed, dayPin, day * 86400));
  EXPECT_TRUE(bypassPinIsValidAt(kRfcSeed, dayPin, day * 86400 + 86399));
  EXPECT_FALSE(bypassPinIsValidAt(kRfcSeed, dayPin, day * 86400 + 86400));
  // The 15-minute step.
  const uint32_t quarter = *totpCode(kRfcSeed, static_cast<uint64_t>(t / 900));
  EXPECT_TRUE(bypassPinIsValidAt(kRfcSeed, quarter, t));
}

class PinGuardTest : public LogCapture {
 protected:
  std::chrono::steady_clock::time_point now{};
  int64_t wall = 1234567890;
  BypassPinGuard guard{[this] { return now; }, [this] { return wall; }};
  const int good = 5924;  // the code at 1234567890
  const int bad = 111111;
};

TEST_F(PinGuardTest, WrongPinsLockOutEvenTheRightOne) {
  for (int i = 0; i < BypassPinGuard::kMaxWrongPins - 1; ++i) EXPECT_FALSE(guard.check(kRfcSeed.c_str(), bad));
  EXPECT_TRUE(guard.check(kRfcSeed.c_str(), good));  // resets the count
  for (int i = 0; i < BypassPinGuard::kMaxWrongPins; ++i) EXPECT_FALSE(guard.check(kRfcSeed.c_str(), bad));
  EXPECT_TRUE(guard.lockedOut());
  EXPECT_FALSE(guard.check(kRfcSeed.c_str(), good));
  EXPECT_TRUE(logged("wrong bypass PINs in a row"));
  now += BypassPinGuard::kLockout - 1s;
  EXPECT_FALSE(guard.check(kRfcSeed.c_str(), good));
  now += 1s;
  EXPECT_TRUE(guard.check(kRfcSeed.c_str(), good));
  EXPECT_FALSE(guard.check(nullptr, good));
  EXPECT_TRUE(logged("3 received NULL seed"));
  for (const auto& l : g_lines) {
    EXPECT_EQ(l.find(kRfcSeed), std::string::npos) << l;
    EXPECT_EQ(l.find(std::to_string(good)), std::string::npos) << l;
  }
}

// ----------------------------------------------------------- report store

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

BypassReport rep(int64_t ts, const std::string& reason = "meeting") {
  BypassReport r;
  r.timestamp = ts;
  r.method = 0;
  r.duration_sec = 900;
  r.reason = reason;
  return r;
}

class StoreTest : public LogCapture {
 protected:
  zavo::paths::ScopedTestRoot root;
  std::string dir = root.path().string();
  BypassReportStore store{dir, 7, 4294967295u};

  struct Sent {
    BypassReport report;
    BypassSendCompletion done;
  };
  std::vector<Sent> sent;
  BypassSender capture() {
    return [this](const BypassReport& r, BypassSendCompletion d) {
      sent.push_back({r, std::move(d)});
      return true;
    };
  }
  std::vector<int64_t> storedTimestamps() const {
    std::vector<int64_t> out;
    for (const auto& r : store.stored()) out.push_back(r.timestamp);
    return out;
  }
};

TEST_F(StoreTest, PathAndFileForm) {
  EXPECT_EQ(store.path(), dir + "/bypass-7-4294967295.json");
  EXPECT_EQ(BypassReportStore::pathFor("/w/", 1, 2), "/w/bypass-1-2.json");
  EXPECT_EQ(BypassReportStore::pathFor("", 1, 2), std::nullopt);
  EXPECT_EQ(BypassReportStore::pathFor(std::string(4090, 'a'), 1, 2), std::nullopt);

  ASSERT_TRUE(store.store(rep(1, std::string(300, 'r'))));
  ASSERT_TRUE(store.store(rep(2)));
  const std::string text = readFile(store.path());
  EXPECT_EQ(text.front(), '[');
  EXPECT_NE(text.find("\"bypass_timestamp\":\t2"), std::string::npos);
  ASSERT_EQ(store.stored().size(), 2u);
  EXPECT_EQ(store.stored()[0].reason.size(), kBypassReasonMax);
  EXPECT_FALSE(logged(std::string(20, 'r')));  // the reason is not logged

  BypassReportStore noFolder("", 1, 1);
  EXPECT_FALSE(noFolder.store(rep(1)));
  EXPECT_TRUE(logged("3 work_folder_path is NULL!!!"));
}

TEST_F(StoreTest, ObjectInsteadOfArrayIsLeftAlone) {
  std::ofstream(store.path()) << "{}";
  EXPECT_FALSE(store.store(rep(1)));
  EXPECT_EQ(readFile(store.path()), "{}");
  EXPECT_TRUE(logged("3 json object is not an array!"));
}

TEST_F(StoreTest, FileStaysWithinItsSizeAndKeepsTheNewest) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(store.store(rep(i, std::string(150, 'x'))));
  const std::string text = readFile(store.path());
  EXPECT_LE(text.size(), kBypassFileTextMax);
  const auto ts = storedTimestamps();
  ASSERT_FALSE(ts.empty());
  EXPECT_EQ(ts.back(), 29);
  EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
  EXPECT_TRUE(logged("bypass report file full"));
}

// Reports leave the file only when acknowledged; a malformed element is
// dropped without losing the others; a timed-out one stays.
TEST_F(StoreTest, ReloadSendsGoodReportsAndKeepsUnacknowledgedOnes) {
  std::ofstream(store.path()) << R"([
    {"bypass_duration_sec": 60, "bypass_method": 1, "bypass_reason": "a", "bypass_timestamp": 100},
    {"bypass_duration_sec": 60, "bypass_reason": "no method", "bypass_timestamp": 101},
    {"bypass_duration_sec": 60, "bypass_method": 2, "bypass_reason": "c", "bypass_timestamp": 102}])";
  EXPECT_TRUE(store.sendPending(capture()));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].report.timestamp, 100);
  EXPECT_EQ(sent[0].report.method, 1u);
  EXPECT_EQ(sent[1].report.timestamp, 102);
  EXPECT_EQ(storedTimestamps(), (std::vector<int64_t>{100, 102}));
  EXPECT_TRUE(logged("dropped 1 malformed reports"));

  // In flight: a second reload sends nothing again.
  EXPECT_FALSE(store.sendPending(capture()));
  EXPECT_EQ(sent.size(), 2u);

  // A report stored meanwhile survives the acknowledgement's rewrite.
  ASSERT_TRUE(store.store(rep(200)));
  sent[0].done(BypassSendOutcome::Acknowledged);
  sent[1].done(BypassSendOutcome::TimedOut);
  EXPECT_EQ(storedTimestamps(), (std::vector<int64_t>{102, 200}));

  sent.clear();
  EXPECT_TRUE(store.sendPending(capture()));
  ASSERT_EQ(sent.size(), 2u);
  for (auto& s : sent) s.done(BypassSendOutcome::Acknowledged);
  EXPECT_FALSE(std::filesystem::exists(store.path()));
}

TEST_F(StoreTest, ReloadOfUnusableContent) {
  EXPECT_FALSE(store.sendPending(capture()));  // no file

  std::ofstream(store.path()) << "[1, 2]";
  EXPECT_FALSE(store.sendPending(capture()));
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(std::filesystem::exists(store.path()));

  std::ofstream(store.path()) << "not json";
  EXPECT_FALSE(store.sendPending(capture()));
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_TRUE(store.store(rep(5)));  // the way is clear for new reports

  // A sender that cannot take the report: it stays.
  EXPECT_FALSE(store.sendPending([](const BypassReport&, BypassSendCompletion) { return false; }));
  EXPECT_EQ(storedTimestamps(), std::vector<int64_t>{5});
}

TEST_F(StoreTest, DuplicateReportsAreEachSentAndRemovedOnce) {
  ASSERT_TRUE(store.store(rep(9)));
  ASSERT_TRUE(store.store(rep(9)));
  EXPECT_TRUE(store.sendPending(capture()));
  ASSERT_EQ(sent.size(), 2u);
  sent[0].done(BypassSendOutcome::Acknowledged);
  EXPECT_EQ(storedTimestamps(), std::vector<int64_t>{9});
  EXPECT_FALSE(store.sendPending(capture()));  // the other copy is still in flight
  sent[1].done(BypassSendOutcome::Acknowledged);
  EXPECT_TRUE(storedTimestamps().empty());
}

// ----------------------------------------------------------------- reporter

TEST_F(StoreTest, ReportBeforeAuthenticationIsSentAfterIt) {
  bool authenticated = false;
  BypassReporter reporter(store, [&] { return authenticated; }, capture());
  EXPECT_FALSE(reporter.report(rep(300, "secret reason"), false));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(storedTimestamps(), std::vector<int64_t>{300});
  EXPECT_TRUE(logged("2 write bypass report to file SUCCEEDED!!!"));

  authenticated = true;
  EXPECT_TRUE(reporter.sendPending());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].report.reason, "secret reason");
  sent[0].done(BypassSendOutcome::Acknowledged);
  EXPECT_FALSE(std::filesystem::exists(store.path()));
  EXPECT_FALSE(logged("secret reason"));
}

TEST_F(StoreTest, ReportThatTimesOutOrCannotBeHandedOverIsStored) {
  BypassReporter refusing(store, [] { return true; }, [](const BypassReport&, BypassSendCompletion) { return false; });
  EXPECT_FALSE(refusing.report(rep(1), false));
  EXPECT_TRUE(logged("dispatch_tun_cmd_v2_msg_to_worker_thread failed: -1"));

  BypassReporter timingOut(store, [] { return true; }, [](const BypassReport&, BypassSendCompletion d) {
    d(BypassSendOutcome::TimedOut);
    return true;
  });
  EXPECT_TRUE(timingOut.report(rep(2), false));
  EXPECT_EQ(storedTimestamps(), (std::vector<int64_t>{1, 2}));

  BypassReporter acking(store, [] { return true; }, [](const BypassReport&, BypassSendCompletion d) {
    d(BypassSendOutcome::Acknowledged);
    return true;
  });
  EXPECT_TRUE(acking.report(rep(3), false));
  EXPECT_EQ(storedTimestamps(), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(logged("2 broadcast bypass report is sent!"));
}

TEST_F(StoreTest, WaitingReporterReturnsWhenTheWorkerCompletes) {
  std::thread worker;
  BypassReporter reporter(store, [] { return true; }, [&](const BypassReport&, BypassSendCompletion d) {
    worker = std::thread([d] { d(BypassSendOutcome::Acknowledged); });
    return true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reporter.report(rep(4), true, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);  // woken, not timed out
  worker.join();
  EXPECT_TRUE(logged("waited for bypass_report send"));

  // Without a completion the wait is bounded.
  BypassReporter silent(store, [] { return true; }, [](const BypassReport&, BypassSendCompletion) { return true; });
  EXPECT_TRUE(silent.report(rep(5), true, 10ms));
}

TEST(BypassResponse, TimeoutAndAnswerMapOntoTheCompletion) {
  std::vector<BypassSendOutcome> got;
  auto cb = bypassResponseCallback([&](BypassSendOutcome o) { got.push_back(o); });
  cb(1, true, nullptr);
  cb(2, false, nullptr);
  EXPECT_EQ(got, (std::vector<BypassSendOutcome>{BypassSendOutcome::TimedOut, BypassSendOutcome::Acknowledged}));
}

}  // namespace
