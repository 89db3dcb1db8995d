// Connect-time measure: names of the event ids, the text writer, sleep
// accounting and the flat functions.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zavolib/time_measure.h"
#include "telemetry/time_measure.hpp"
#include "zavolib/zavo_log.h"

using namespace std::chrono_literals;
using zavo::rt::TimeMeasure;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The milliseconds after `key` in `line`, or -1.
long long msAfter(const std::string& line, const std::string& key) {
  const auto p = line.find(key);
  if (p == std::string::npos) return -1;
  return std::stoll(line.substr(p + key.size()));
}

TEST(ConnectTimeNames, KnownIdsHaveTheirNamesOthersNone) {
  const struct {
    uint32_t id;
    const char* name;
  } cases[] = {
      {0, "CONNECT_TIME_ID_UNDEFINED"},
      {1, "CONNECT_TIME_ID_START"},
      {8, "CONNECT_TIME_ID_TUNNEL_HANDSHAKE"},
      {18, "CONNECT_TIME_ID_SLEEP"},
      {30, "CONNECT_TIME_ID_ZAVO_THREAD_START_REQUESTED"},
      {31, nullptr},
      {0x80000000u, nullptr},
      {0xFFFFFFFFu, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.name == nullptr) {
      EXPECT_EQ(connect_time_event_name_fn(c.id), nullptr);
    } else {
      ASSERT_NE(connect_time_event_name_fn(c.id), nullptr);
      EXPECT_STREQ(connect_time_event_name_fn(c.id), c.name);
    }
  }
}

TimeMeasure named() {
  TimeMeasure m;
  m.setNameFunction(connect_time_event_name_fn);
  return m;
}

TEST(TimeMeasureText, TimepointsGapsAndDurations) {
  TimeMeasure m = named();
  const auto t0 = TimeMeasure::now() - 1s;
  m.addTimepointAt(1, t0);
  m.addTimepointAt(3, t0 + 120ms + 999us);  // truncated to 120
  m.addTimepointWithDuration(8, 300ms);     // taken now: about 1 s after the first
  const auto out = lines(m.toString());
  ASSERT_EQ(out.size(), 4u) << m.toString();
  EXPECT_EQ(out[0], "1.  CONNECT_TIME_ID_START - start time measure");
  EXPECT_EQ(out[1], "3.  CONNECT_TIME_ID_CONNECTING_START reached after 120ms from timepoint 1. CONNECT_TIME_ID_START");
  EXPECT_EQ(out[2], "8.  CONNECT_TIME_ID_TUNNEL_HANDSHAKE with duration: 300ms");
  ASSERT_EQ(out[3].rfind("Total duration: ", 0), 0u) << out[3];
  EXPECT_GE(msAfter(out[3], "Total duration: "), 1000);
  EXPECT_EQ(out[3].find("sleep"), std::string::npos);
}

TEST(TimeMeasureText, ShortAndNamelessMeasures) {
  EXPECT_EQ(named().toString(), "(empty)\n");

  TimeMeasure one = named();
  one.addTimepoint(1);
  EXPECT_EQ(one.toString(), "1.  CONNECT_TIME_ID_START - start time measure\n");  // no total

  TimeMeasure direct = named();
  direct.addTimepointWithDuration(9, 42ms);
  EXPECT_EQ(direct.toString(), "9.  CONNECT_TIME_ID_UT_REGISTER with duration: 42ms\n");

  TimeMeasure unknown = named();
  unknown.addTimepoint(31);
  EXPECT_EQ(unknown.toString(), "31.  - start time measure\n");

  TimeMeasure plain;  // no name function: ids only, previous name left out too
  plain.addTimepointAt(1, 0ms);
  plain.addTimepointAt(3, 5ms);
  EXPECT_EQ(lines(plain.toString()).at(1), "3.  reached after 5ms from timepoint 1.");
}

TEST(TimeMeasureText, NestedMeasureIsIndentedAndPrefixed) {
  auto sub = std::make_shared<TimeMeasure>();
  sub->addTimepointAt(8, 0ms);
  sub->addTimepointAt(9, 3ms);
  TimeMeasure m = named();
  m.addTimepointAt(1, 0ms);
  m.addTimepointAt(5, 10ms);
  m.attachNested(sub);
  const auto out = lines(m.toString());
  ASSERT_EQ(out.size(), 6u) << m.toString();
  EXPECT_EQ(out[2], "    5.8.  - start time measure for submodule");
  EXPECT_EQ(out[3], "    5.9.  reached after 3ms from timepoint 8.");
  EXPECT_EQ(out[4], "    5.Total duration: 3ms");
  EXPECT_EQ(out[5], "Total duration: 10ms");
}

TEST(TimeMeasureSleep, WakeWithoutSleepCountsTheWholeMeasure) {
  TimeMeasure m = named();
  m.sleepEnd();  // nothing recorded yet: nothing to count
  EXPECT_EQ(m.totalSleepDuration(), TimeMeasure::Duration::zero());
  m.addTimepointAt(1, TimeMeasure::now() - 5s);
  m.sleepEnd();
  EXPECT_GE(m.totalSleepDuration(), 5s);
  EXPECT_LT(m.totalSleepDuration(), 65s);
  m.addTimepoint(3);
  const auto out = lines(m.toString());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_GE(msAfter(out[2], "(sleep: "), 5000) << out[2];
}

TEST(TimeMeasureSleep, SleepRunsUntilEndThenStays) {
  TimeMeasure m;
  m.addTimepoint(1);
  m.sleepStart();
  const auto asleep = m.totalSleepDuration();
  EXPECT_GT(asleep, 0ns);                     // counted while still asleep
  EXPECT_GE(m.totalSleepDuration(), asleep);  // and growing
  m.sleepEnd();
  const auto ended = m.totalSleepDuration();
  EXPECT_GE(ended, asleep);
  EXPECT_EQ(m.totalSleepDuration(), ended);  // no longer growing
  m.sleepStart();  // a second period adds to the first
  m.sleepStart();  // restarting it does not count twice
  m.sleepEnd();
  EXPECT_GT(m.totalSleepDuration(), ended);
  EXPECT_LT(m.totalSleepDuration(), ended + 1s);
}

struct Line {
  std::string module;
  int level;
  std::string text;
};
std::vector<Line> g_lines;
void sink(const log_desc* d, int level, const char*, int, const char* msg) { g_lines.push_back({d->name, level, msg}); }

class TimeMeasureFlat : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zavo_register_log_file_callback(sink);
    set_file_log_level(0);
  }
  void TearDown() override {
    set_file_log_level(1);
    zavo_register_log_file_callback(nullptr);
  }
};

TEST_F(TimeMeasureFlat, PrintLogsEveryTextLine) {
  void* tm = time_measure_create_context();
  ASSERT_NE(tm, nullptr);
  time_measure_add_timepoint(tm, 1);
  time_measure_print(tm);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, " *** CONNECT TIMES ***: 1.  - start time measure");  // not named yet

  g_lines.clear();
  time_measure_init_context(tm);
  time_measure_add_timepoint(tm, 3);
  time_measure_print(tm);
  ASSERT_EQ(g_lines.size(), 3u);
  for (const auto& l : g_lines) {
    EXPECT_EQ(l.module, "zavoapi");
    EXPECT_EQ(l.level, 2);
  }
  EXPECT_EQ(g_lines[0].text, " *** CONNECT TIMES ***: 1.  CONNECT_TIME_ID_START - start time measure");
  EXPECT_EQ(g_lines[1].text.rfind(" *** CONNECT TIMES ***: 3.  CONNECT_TIME_ID_CONNECTING_START reached after ", 0),
            0u);
  EXPECT_EQ(g_lines[2].text.rfind(" *** CONNECT TIMES ***: Total duration: ", 0), 0u);
  EXPECT_EQ(static_cast<TimeMeasure*>(tm)->size(), 2u);
  time_measure_destroy_context(tm);
}

TEST_F(TimeMeasureFlat, NullMeasureIsHarmless) {
  time_measure_init_context(nullptr);
  time_measure_add_timepoint(nullptr, 1);
  time_measure_destroy_context(nullptr);
  EXPECT_TRUE(g_lines.empty());
  time_measure_print(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "time measure context in null");
  EXPECT_EQ(g_lines[0].level, 4);
}

TEST(TimeMeasureThreads, WrittenWhileAnotherThreadRecords) {
  TimeMeasure m = named();
  std::thread recorder([&] {
    for (uint32_t i = 0; i < 2000; ++i) {
      m.addTimepoint(i % 31);
      if (i % 100 == 0) m.sleepStart();
      if (i % 100 == 50) m.sleepEnd();
    }
  });
  size_t lastLines = 0;
  for (int i = 0; i < 50; ++i) {
    const auto n = lines(m.toString()).size();
    EXPECT_GE(n, lastLines == 0 ? 1 : lastLines);  // only ever grows
    lastLines = n;
  }
  recorder.join();
  EXPECT_EQ(m.size(), 2000u);
  EXPECT_EQ(lines(m.toString()).size(), 2001u);
}

}  // namespace
