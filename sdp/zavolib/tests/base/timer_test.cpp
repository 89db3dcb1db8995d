// Timer set, sequence tracker, traffic history and time series.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "base/zavo_timer.h"
#include "zavolib/zavolib.h"

namespace {

struct Recorder {
  std::vector<int> order;
};

struct Arg {
  Recorder* rec;
  int tag;
  uint32_t other = TIMER_INVALID_ID;
};

void record(timer_set*, void* a) {
  auto* arg = static_cast<Arg*>(a);
  arg->rec->order.push_back(arg->tag);
}

TEST(Timers, IdsStartAtOneAndFailureIsDistinct) {
  timer_set* s = timer_init();
  Recorder rec;
  Arg a{&rec, 1};
  const uint32_t first = timer_add(s, record, &a, 1, 0, false);
  EXPECT_EQ(first, 1u);
  EXPECT_NE(first, TIMER_INVALID_ID);
  EXPECT_EQ(timer_add(nullptr, record, &a, 1, 0, false), TIMER_INVALID_ID);
  EXPECT_EQ(timer_cancel(s, TIMER_INVALID_ID), -1);
  EXPECT_EQ(timer_cancel(s, first), 0);
  EXPECT_EQ(timer_cancel(s, first), -1);
  EXPECT_EQ(timer_add(s, record, &a, 1, 0, false), 2u);  // ids are not reused
  timer_destroy(s);
}

TEST(Timers, SameExpiryRunsNewestFirst) {
  timer_set* s = timer_init();
  Recorder rec;
  Arg a{&rec, 1}, b{&rec, 2}, c{&rec, 3};
  timer_add(s, record, &a, 1, 0, false);
  timer_add(s, record, &b, 1, 0, false);
  timer_add(s, record, &c, 0, 500000, false);
  timer_update(s, 1, 0);
  EXPECT_EQ(rec.order, (std::vector<int>{3, 2, 1}));
  EXPECT_FALSE(timer_is_pending(s));
  timer_destroy(s);
}

void add_zero_timer(timer_set* s, void* a) {
  auto* arg = static_cast<Arg*>(a);
  arg->rec->order.push_back(arg->tag);
  static Arg child{nullptr, 99};
  child.rec = arg->rec;
  timer_add(s, record, &child, 0, 0, false);
}

TEST(Timers, TimerAddedByCallbackWaitsForNextUpdate) {
  timer_set* s = timer_init();
  Recorder rec;
  Arg a{&rec, 1};
  timer_add(s, add_zero_timer, &a, 0, 0, false);
  timer_update(s, 0, 0);
  EXPECT_EQ(rec.order, (std::vector<int>{1}));
  EXPECT_TRUE(timer_is_pending(s));
  timer_update(s, 0, 0);
  EXPECT_EQ(rec.order, (std::vector<int>{1, 99}));
  timer_destroy(s);
}

void cancel_other(timer_set* s, void* a) {
  auto* arg = static_cast<Arg*>(a);
  arg->rec->order.push_back(arg->tag);
  EXPECT_EQ(timer_cancel(s, arg->other), 0);
}

void cancel_self(timer_set* s, void* a) {
  auto* arg = static_cast<Arg*>(a);
  arg->rec->order.push_back(arg->tag);
  EXPECT_EQ(timer_cancel(s, arg->other), -1);  // itself: nothing to cancel
}

TEST(Timers, CallbackCancelsAnotherDueTimerOrItself) {
  timer_set* s = timer_init();
  Recorder rec;
  // The victim is due in the same update and carries a freed argument: it
  // must neither run nor be touched after the cancel (ASan checks the rest).
  auto* victim = static_cast<Arg*>(std::malloc(sizeof(Arg)));
  *victim = Arg{&rec, 2};
  Arg killer{&rec, 1};
  const uint32_t victim_id = timer_add(s, record, victim, 1, 0, true);
  killer.other = victim_id;
  timer_add(s, cancel_other, &killer, 0, 900000, false);
  Arg self{&rec, 3};
  self.other = timer_add(s, cancel_self, &self, 0, 950000, false);
  timer_update(s, 2, 0);
  EXPECT_EQ(rec.order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(timer_is_scheduled(s, victim_id));
  timer_destroy(s);
}

TEST(Timers, ClockAndNextInterval) {
  timer_set* s = timer_init();
  Recorder rec;
  Arg a{&rec, 1};
  timer_update(s, 5, 0);  // empty set: the clock stands still
  EXPECT_EQ(timer_get_curr_sec(s), 0u);
  timer_add(s, record, &a, 10, 100000, false);
  timer_update(s, 9, 900000);
  uint64_t sec = 9;
  uint32_t usec = 9;
  timer_next_interval(s, &sec, &usec);
  EXPECT_EQ(sec, 0u);
  EXPECT_EQ(usec, 200000u);
  EXPECT_EQ(timer_get_curr_sec(s), 9u);
  timer_update(s, 0, 200000);
  EXPECT_EQ(rec.order.size(), 1u);
  timer_destroy(s);
}

// Drives the tracker and fires its sampling timer (which closes blocks).
struct Tracker {
  timer_set* set = timer_init();
  zavo_seq_tracker t{};
  explicit Tracker(uint32_t first) { zavo_seq_tracker_init(&t, set, first, 1000); }
  ~Tracker() { timer_destroy(set); }
  void feed(std::initializer_list<uint32_t> seqs) {
    for (uint32_t s : seqs) zavo_seq_tracker_update(&t, s);
  }
  zavo_seq_counters sample() {
    timer_update(set, 1, 0);
    return zavo_seq_tracker_get_counters(&t);
  }
};

struct SeqCase {
  const char* name;
  uint32_t first;
  std::vector<uint32_t> seqs;
  uint64_t received, missing, ofo;
};

TEST(SeqTracker, WindowTable) {
  const SeqCase cases[] = {
      {"gap", 1, {2, 4}, 3, 1, 0},
      {"late arrival", 1, {2, 4, 3}, 4, 0, 1},
      {"wrap in order", 65534, {65535, 0, 1}, 4, 0, 0},
      {"wrap with gap", 65533, {65535, 1}, 3, 2, 0},
      {"duplicate ignored", 10, {11, 11, 12}, 3, 0, 0},
      {"behind ignored", 100, {101, 50, 102}, 3, 0, 0},
  };
  for (const auto& c : cases) {
    Tracker tr(c.first);
    for (uint32_t s : c.seqs) zavo_seq_tracker_update(&tr.t, s);
    const auto got = tr.sample();
    EXPECT_EQ(got.received, c.received) << c.name;
    EXPECT_EQ(got.missing, c.missing) << c.name;
    EXPECT_EQ(got.out_of_order, c.ofo) << c.name;
  }
}

TEST(SeqTracker, FullWindowAcrossWrapClosesBlocks) {
  Tracker tr(65400);
  for (uint32_t i = 0; i < 1000; ++i) zavo_seq_tracker_update(&tr.t, (65400 + i) % 65536);
  const auto got = tr.sample();
  EXPECT_EQ(got.received, 1000u);
  EXPECT_EQ(got.missing, 0u);
  EXPECT_EQ(tr.t.far_ahead_events, 0u);
}

TEST(SeqTracker, ThreeFarAheadResetTheWindow) {
  Tracker tr(1);
  tr.feed({1000, 2000});
  EXPECT_EQ(tr.t.far_ahead_events, 2u);
  tr.feed({2});  // an in-window message restarts the count
  tr.feed({1000, 2000});
  EXPECT_EQ(tr.t.far_ahead_resets, 0u);
  tr.feed({3000});
  EXPECT_EQ(tr.t.far_ahead_resets, 1u);
  EXPECT_EQ(tr.t.window_start, 3000u);
  EXPECT_EQ(tr.t.highest, 3000u);
}

TEST(TrafficHistory, SilenceClearsBuckets) {
  traffic_history h{};
  init_traffic_history_at(&h, 64, 8, 800);
  update_traffic_history_at(&h, 1, 100, 801);
  EXPECT_EQ(h.rows[1][0], 100u);
  h.rows[1][1] = 55;  // stale data from a previous turn of the ring
  h.rows[1][2] = 66;
  update_traffic_history_at(&h, 1, 7, 817);  // 16 s later: two buckets on
  EXPECT_EQ(h.current, 2u);
  EXPECT_EQ(h.rows[1][1], 0u);
  EXPECT_EQ(h.rows[1][2], 7u);
  uint32_t r1[64], r0[64], pos[2];
  EXPECT_EQ(read_traffic_history_at(&h, r1, r0, 64, pos, 817), 64);
  EXPECT_EQ(pos[0], 2u);
  EXPECT_EQ(r1[0], 100u);
  update_traffic_history_at(&h, 1, 1, 817 + 8 * 200);  // more than a whole turn
  uint32_t sum = 0;
  for (int i = 0; i < 64; ++i) sum += h.rows[1][i];
  EXPECT_EQ(sum, 1u);
  reset_traffic_history(&h);
  EXPECT_EQ(read_traffic_history_at(&h, r1, r0, 4, pos, 900), 0);
  EXPECT_EQ(r1[0], 0u);
}

TEST(TimeSeries, RowsAndRates) {
  uint64_t storage[4 * 2] = {};
  zavo_timeseries ts{};
  zavo_timeseries_init(&ts, storage, 1, 4, 5, false);
  const uint64_t one = 1, ten = 10;
  zavo_timeseries_update(&ts, &one, 100);
  zavo_timeseries_update(&ts, &one, 103);
  zavo_timeseries_update(&ts, &ten, 104);
  EXPECT_EQ(storage[0], 100u);
  EXPECT_EQ(storage[1], 12u);
  zavo_timeseries_update(&ts, &one, 105);
  zavo_timeseries_update(&ts, &one, 99);  // earlier than the row: ignored
  EXPECT_EQ(ts.current, 1u);
  EXPECT_EQ(storage[3], 13u - 12u);
  storage[3] = 13;
  nlohmann::json arr = nlohmann::json::array();
  const char* labels[] = {"x"};
  zavo_timeseries_jsonprint(arr, &ts, labels, false);
  EXPECT_EQ(arr[0]["label"], "x");
  EXPECT_EQ(arr[0]["data"][1][1], 3);  // (13 + 2) / 5
  EXPECT_EQ(arr[0]["data"].size(), 2u);
}

TEST(Clock, MonotonicNeverDecreases) {
  uint64_t prev = zavo_get_monotonic_msec();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = zavo_get_monotonic_msec();
    EXPECT_GE(now, prev);
    prev = now;
  }
}

}  // namespace
