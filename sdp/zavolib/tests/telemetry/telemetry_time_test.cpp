// Connect-time measures: the telemetry time writer, the connect-time history
// and its page, and the runtime time helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client_time.pb.h"
#include "telemetry/connect_time_history.hpp"
#include "intunnel/http_pages.hpp"
#include "zavo_rt/rt_time.hpp"
#include "zavo_rt/text.hpp"
#include "telemetry/telemetry_time_writer.hpp"

using namespace std::chrono_literals;
using zavo::ConnectTimeHistory;
using zavo::rt::TimeMeasure;
using zavo::zavolib::TelemetryClientTimeWriter;

namespace {

proto::client_time::ClientTimeInformation write(const TimeMeasure& m, bool names) {
  TelemetryClientTimeWriter w(names);
  m.writeTo(w);
  EXPECT_TRUE(w.root());
  const auto* msg = static_cast<const zavo::zavolib::pbs::PbTimeInformation*>(w.root().get());
  std::string bytes(protobuf_c_message_get_packed_size(&msg->base), '\0');
  protobuf_c_message_pack(&msg->base, reinterpret_cast<uint8_t*>(bytes.data()));
  proto::client_time::ClientTimeInformation out;
  EXPECT_TRUE(out.ParseFromString(bytes));
  return out;
}

TimeMeasure pqr() {
  TimeMeasure m;
  m.addTimepointAt(1, 100ms, "P");
  m.addTimepointAt(3, 105ms, "Q");
  m.addTimepointAt(5, 112ms, "R");
  return m;
}

TEST(TelemetryTimeWriter, GapsBetweenTimepointsBecomeElements) {
  const auto info = write(pqr(), true);
  ASSERT_EQ(info.list_size(), 2);
  EXPECT_EQ(info.list(0).event_id(), 3u);
  EXPECT_EQ(info.list(0).duration_ms(), 5u);
  EXPECT_EQ(info.list(0).event_name(), "Q");
  EXPECT_EQ(info.list(1).event_id(), 5u);
  EXPECT_EQ(info.list(1).duration_ms(), 7u);
  EXPECT_EQ(info.total_duration_ms(), 12u);
  EXPECT_EQ(info.type(), proto::client_time::CATEG_UNDEFINED);  // the manager sets it
  EXPECT_EQ(info.list(0).start_time_epoch_ms(), 0u);
}

TEST(TelemetryTimeWriter, NamesOnlyWhenAsked) {
  const auto info = write(pqr(), false);
  ASSERT_EQ(info.list_size(), 2);
  for (const auto& e : info.list()) EXPECT_TRUE(e.event_name().empty());
}

TEST(TelemetryTimeWriter, NestedMeasures) {
  auto sub = std::make_shared<TimeMeasure>();
  sub->addTimepointAt(8, 0ms);
  sub->addTimepointAt(9, 3ms);
  TimeMeasure m;
  m.addTimepointAt(1, 0ms);
  m.attachNested(sub);  // on the first timepoint: dropped with it
  m.addTimepointAt(5, 10ms);
  m.attachNested(sub);
  const auto info = write(m, true);
  ASSERT_EQ(info.list_size(), 1);
  ASSERT_TRUE(info.list(0).has_submodule());
  ASSERT_EQ(info.list(0).submodule().list_size(), 1);
  EXPECT_EQ(info.list(0).submodule().list(0).event_id(), 9u);
  EXPECT_EQ(info.list(0).submodule().total_duration_ms(), 3u);
}

TEST(TelemetryTimeWriter, ShortAndDegenerateMeasures) {
  TimeMeasure one;
  one.addTimepointAt(1, 5ms);
  const auto single = write(one, true);
  EXPECT_EQ(single.list_size(), 0);
  EXPECT_EQ(single.total_duration_ms(), 0u);

  TimeMeasure fast;
  fast.addTimepointAt(1, 0ns);
  fast.addTimepointAt(2, 999999ns);
  fast.addTimepointWithDuration(4, 2500000ns);  // measured directly
  const auto info = write(fast, true);
  ASSERT_EQ(info.list_size(), 2);
  EXPECT_EQ(info.list(0).duration_ms(), 0u);
  EXPECT_EQ(info.list(1).event_id(), 4u);
  EXPECT_EQ(info.list(1).duration_ms(), 2u);

  TimeMeasure empty;
  EXPECT_EQ(write(empty, true).list_size(), 0);
}

TEST(ConnectTimeHistory, KeepsTheLastTwentyConnects) {
  ConnectTimeHistory h;
  for (int i = 0; i < 25; ++i) h.record(pqr());
  nlohmann::ordered_json doc;
  h.jsonPrint(doc);
  EXPECT_EQ(doc["total_connects"], 25);
  EXPECT_EQ(doc["returned"], 20);
  EXPECT_EQ(doc["capacity"], 20);
  ASSERT_EQ(doc["records"].size(), 20u);
  EXPECT_EQ(doc["records"][0]["connect"], 6);
  EXPECT_EQ(doc["records"][19]["connect"], 25);
  const auto& p = doc["records"][0]["phases"];
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["from_event_id"], 1);
  EXPECT_EQ(p[0]["from_name"], "P");
  EXPECT_EQ(doc["records"][0]["total_duration_ms"], 12);
}

TEST(ConnectTimeHistory, WhatIsRecorded) {
  ConnectTimeHistory h;
  nlohmann::ordered_json doc;
  h.jsonPrint(doc);
  EXPECT_EQ(doc.dump(), R"({"total_connects":0,"returned":0,"capacity":20,"records":[]})");

  TimeMeasure one;
  one.addTimepointAt(1, 0ms);
  h.record(one);  // no phase: not recorded, not counted
  TimeMeasure slept = pqr();
  slept.addSleep(4s);
  slept.setIncludesUserInteraction(true);
  h.record(slept);
  TimeMeasure direct;
  direct.addTimepointWithDuration(7, 30ms, "probe");
  h.record(direct);
  h.jsonPrint(doc);
  EXPECT_EQ(doc["total_connects"], 2);
  EXPECT_EQ(doc["records"][0]["sleep_duration_ms"], 4000);
  EXPECT_EQ(doc["records"][0]["user_interaction"], true);
  const auto& d = doc["records"][1]["phases"][0];
  EXPECT_EQ(d["direct"], true);
  EXPECT_FALSE(d.contains("from_event_id"));
  EXPECT_FALSE(d.contains("from_name"));
  EXPECT_FALSE(d.contains("phases"));
  EXPECT_EQ(doc["records"][1]["connect"], 2);
}

TEST(ConnectTimeHistory, PageGolden) {
  ConnectTimeHistory h;
  ConnectTimeHistory::Record r;
  r.timestampMs = 1700000000123ull;
  r.totalDurationMs = 1500;
  ConnectTimeHistory::Phase gap{3, "CONNECTING_START", 200, false, 1, "START", {}};
  ConnectTimeHistory::Phase nested{9, "reg", 50, false, 8, "hs", {}};
  ConnectTimeHistory::Phase direct{8, "", 1300, true, 0, "", {nested}};
  r.phases = {gap, direct};
  h.push(r);
  nlohmann::ordered_json doc;
  h.jsonPrint(doc);
  EXPECT_EQ(doc.dump(),
            R"({"total_connects":1,"returned":1,"capacity":20,"records":[{"connect":1,)"
            R"("time":"2023-11-14 22:13:20.123 UTC","timestamp_ms":1700000000123,"total_duration_ms":1500,)"
            R"("sleep_duration_ms":0,"user_interaction":false,"phases":[{"event_id":3,"name":"CONNECTING_START",)"
            R"("duration_ms":200,"direct":false,"from_event_id":1,"from_name":"START"},{"event_id":8,"name":"",)"
            R"("duration_ms":1300,"direct":true,"phases":[{"event_id":9,"name":"reg","duration_ms":50,)"
            R"("direct":false,"from_event_id":8,"from_name":"hs"}]}]}]})");
}

TEST(ConnectTimeHistory, ServedAsALibraryPage) {
  zavo::http::ContentKind kind = zavo::http::ContentKind::Text;
  const auto before = zavo::http::servePage("zavolib/connect-time/history.json", nullptr, &kind);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(kind, zavo::http::ContentKind::Json);
  const auto total = nlohmann::json::parse(*before)["total_connects"].get<uint64_t>();
  zavo::connectTimeHistory().record(pqr());
  const auto after = nlohmann::json::parse(*zavo::http::servePage("zavolib/connect-time/history.json", nullptr));
  EXPECT_EQ(after["total_connects"].get<uint64_t>(), total + 1);
  EXPECT_FALSE(zavo::http::servePage("zavolib/connect-time/none.json", nullptr).has_value());
}

TEST(RuntimeTime, FormatsAndSplits) {
  EXPECT_EQ(zavo::rt::formatTimestampMsUtc(1700000000007ull, "%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20.007 UTC");
  EXPECT_EQ(zavo::rt::splitKeepEmpty("1.2.3.4", '.'), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(zavo::rt::splitKeepEmpty("a..b", '.'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(zavo::rt::splitKeepEmpty("", '.'), (std::vector<std::string>{""}));
  const uint64_t ms = zavo::rt::getMillisecondsSinceEpoch64();
  const int64_t gap = static_cast<int64_t>(zavo::rt::getSecondsSinceEpoch()) - static_cast<int64_t>(ms / 1000);
  // time() reads the coarse clock, which may still show the previous second
  // just after a boundary: the two agree to within a second either way.
  EXPECT_GE(gap, -1);
  EXPECT_LE(gap, 1);
}

}  // namespace
