// Timer set, sequence tracker and traffic history.
#include "base/zavo_timer.h"

#include <cstdlib>
#include <ctime>
#include <list>
#include <new>
#include <vector>

#include "zavolib/zavo_log.h"

namespace {

struct Time {
  uint64_t sec = 0;
  uint32_t usec = 0;
};

bool operator<=(const Time& a, const Time& b) { return a.sec < b.sec || (a.sec == b.sec && a.usec <= b.usec); }
bool operator<(const Time& a, const Time& b) { return a.sec < b.sec || (a.sec == b.sec && a.usec < b.usec); }

Time add(Time t, uint64_t sec, uint64_t usec) {
  const uint64_t total_usec = t.usec + usec;
  t.sec += sec + total_usec / 1000000u;
  t.usec = static_cast<uint32_t>(total_usec % 1000000u);
  return t;
}

struct Timer {
  uint32_t id;
  Time expiry;
  timer_cb_t cb;
  void* arg;
  bool free_arg;
};

}  // namespace

struct timer_set {
  uint32_t next_id = 1;
  Time next_interval;
  std::list<Timer> timers;  // earliest expiry first
  Time clock;
};

namespace {

void recompute_next(timer_set* set) {
  if (set->timers.empty()) {
    set->next_interval = {};
    return;
  }
  const Time& e = set->timers.front().expiry;
  if (e <= set->clock) {
    set->next_interval = {};
    return;
  }
  uint64_t sec = e.sec - set->clock.sec;
  int64_t usec = static_cast<int64_t>(e.usec) - static_cast<int64_t>(set->clock.usec);
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  set->next_interval = {sec, static_cast<uint32_t>(usec)};
}

void release(Timer& t) {
  if (t.free_arg) std::free(t.arg);
  t.arg = nullptr;
}

}  // namespace

extern "C" {

struct timer_set* timer_init(void) {
  auto* set = new (std::nothrow) timer_set();
  if (set == nullptr) ZLOG(zavoapi, 4, "*** timer allocation failed!!! ***");
  return set;
}

void timer_destroy(struct timer_set* set) {
  if (set == nullptr) return;
  for (Timer& t : set->timers) release(t);
  delete set;
}

uint32_t timer_add(struct timer_set* set, timer_cb_t cb, void* arg, uint64_t sec, uint32_t usec, bool free_arg) {
  if (set == nullptr) {
    ZLOG(zavoapi, 4, "timer param is not allocated");
    return TIMER_INVALID_ID;
  }
  if (set->next_id == TIMER_INVALID_ID) set->next_id = 1;  // after 2^32 ids; never hand out 0
  Timer t{set->next_id++, add(set->clock, sec, usec), cb, arg, free_arg};
  auto it = set->timers.begin();
  while (it != set->timers.end() && it->expiry < t.expiry) ++it;
  try {
    set->timers.insert(it, t);
  } catch (const std::bad_alloc&) {
    ZLOG(zavoapi, 4, "*** task allocation failed!!! ***");
    return TIMER_INVALID_ID;
  }
  recompute_next(set);
  return t.id;
}

void timer_update(struct timer_set* set, uint64_t elapsed_sec, uint32_t elapsed_usec) {
  if (set == nullptr || set->timers.empty()) return;
  set->clock = add(set->clock, elapsed_sec, elapsed_usec);
  // Snapshot the due timers first: timers added by callbacks wait for the next
  // update, and a callback may cancel any timer (looked up again by id).
  const uint32_t first_new_id = set->next_id;
  std::vector<uint32_t> due;
  for (const Timer& t : set->timers) {
    if (!(t.expiry <= set->clock)) break;
    if (t.id < first_new_id) due.push_back(t.id);
  }
  for (uint32_t id : due) {
    auto it = set->timers.begin();
    while (it != set->timers.end() && it->id != id) ++it;
    if (it == set->timers.end()) continue;  // cancelled by an earlier callback
    Timer t = *it;
    set->timers.erase(it);
    if (t.cb) t.cb(set, t.arg);
    release(t);
  }
  recompute_next(set);
}

bool timer_is_pending(const struct timer_set* set) { return set != nullptr && !set->timers.empty(); }

void timer_next_interval(const struct timer_set* set, uint64_t* sec, uint32_t* usec) {
  if (sec) *sec = set ? set->next_interval.sec : 0;
  if (usec) *usec = set ? set->next_interval.usec : 0;
}

bool timer_is_scheduled(const struct timer_set* set, uint32_t id) {
  if (set == nullptr || id == TIMER_INVALID_ID) return false;
  for (const Timer& t : set->timers)
    if (t.id == id) return true;
  return false;
}

int timer_cancel(struct timer_set* set, uint32_t id) {
  if (set == nullptr || id == TIMER_INVALID_ID) return -1;
  for (auto it = set->timers.begin(); it != set->timers.end(); ++it) {
    if (it->id == id) {
      release(*it);
      set->timers.erase(it);
      recompute_next(set);
      return 0;
    }
  }
  return -1;
}

uint32_t timer_get_curr_sec(const struct timer_set* set) {
  return set ? static_cast<uint32_t>(set->clock.sec) : 0;
}

/* ------------------------------------------------------ sequence tracker */

namespace {

constexpr uint32_t kMod = 65536;
constexpr const char* kSeriesLabels[] = {"seq_packet_rx", "seq_packet_lost_rx", "seq_packet_ofo_rx"};

uint32_t diff16(uint32_t a, uint32_t b) { return (a - b) & (kMod - 1); }
// s is after w when their 16-bit signed difference is positive.
bool after(uint32_t s, uint32_t w) {
  const uint32_t d = diff16(s, w);
  return d >= 1 && d <= 32767;
}

uint8_t counter(uint8_t anomalies, int shift) { return static_cast<uint8_t>((anomalies >> shift) & 3u); }
void bump(uint8_t& anomalies, int shift) {
  const uint8_t c = static_cast<uint8_t>(counter(anomalies, shift) + 1);
  anomalies = static_cast<uint8_t>((anomalies & ~(3u << shift)) | ((c & 3u) << shift));
}

constexpr int kFarAhead = 0, kBehind = 2, kDuplicate = 4;

void close_block(zavo_seq_tracker* t) {
  uint64_t* b = t->blocks[t->block_index];
  const uint32_t received =
      static_cast<uint32_t>(__builtin_popcountll(b[0]) + __builtin_popcountll(b[1]));
  b[0] = b[1] = 0;
  t->rx_interval = static_cast<uint16_t>(t->rx_interval + received);
  const uint32_t g = diff16(t->highest, t->window_start);
  if (g <= 127) {
    t->missing_interval = static_cast<uint16_t>(t->missing_interval + g + 1 - received);
    t->window_start = (t->highest + 1) & (kMod - 1);
  } else {
    t->missing_interval = static_cast<uint16_t>(t->missing_interval + 128 - received);
    t->block_index = static_cast<uint8_t>((t->block_index + 1) % ZAVO_SEQ_BLOCKS);
    t->window_start = (t->window_start + 128) & (kMod - 1);
  }
}

// Returns true when the number was accepted into the window.
bool account(zavo_seq_tracker* t, uint32_t s) {
  if (!after(s, t->window_start) && s != t->window_start) {
    bump(t->anomalies, kBehind);
    ++t->behind_events;
    return false;
  }
  uint32_t d = diff16(s, t->window_start);
  if (d > ZAVO_SEQ_WINDOW) {
    bump(t->anomalies, kFarAhead);
    ++t->far_ahead_events;
    return false;
  }
  if (d == ZAVO_SEQ_WINDOW) {
    close_block(t);
    d = diff16(s, t->window_start);
  }
  const uint32_t block = (d / ZAVO_SEQ_BLOCK_BITS + t->block_index) % ZAVO_SEQ_BLOCKS;
  const uint32_t bit = d % ZAVO_SEQ_BLOCK_BITS;
  uint64_t& word = t->blocks[block][bit / 64];
  const uint64_t mask = 1ull << (bit % 64);
  if (word & mask) {
    bump(t->anomalies, kDuplicate);
    ++t->duplicate_events;
    return false;
  }
  word |= mask;
  if (after(s, t->highest)) {
    t->highest = s;
  } else {
    ++t->ofo_interval;
  }
  t->anomalies = 0;
  return true;
}

void reset_window(zavo_seq_tracker* t, uint32_t s) {
  ZAVO_ASSERT(s <= UINT16_MAX, "start_seq <= UINT16_MAX");
  t->window_start = s;
  t->highest = (s + kMod - 1) & (kMod - 1);
  t->block_index = 0;
  t->anomalies = 0;
  for (auto& b : t->blocks) b[0] = b[1] = 0;
  account(t, s);
}

void sample(timer_set* set, void* arg) {
  auto* t = static_cast<zavo_seq_tracker*>(arg);
  size_t cnt = 0;
  constexpr size_t kMax = 5;
  while (diff16(t->highest, t->window_start) < 32768 && cnt < kMax) {
    close_block(t);
    ++cnt;
  }
  if (cnt >= kMax && diff16(t->highest, t->window_start) < 32768) {
    ZLOGF(zavoseq, 3, "__interval_timeout", "cnt %zu > max_seq %zu", cnt, kMax);
  }
  t->totals.received += t->rx_interval;
  t->totals.missing += t->missing_interval;
  t->totals.out_of_order += t->ofo_interval;
  t->rx_interval = t->missing_interval = t->ofo_interval = 0;
  const uint32_t now_sec = timer_get_curr_sec(set);
  if (now_sec > t->last_sample_sec) {
    const uint64_t values[3] = {t->totals.received - t->last_totals.received,
                                t->totals.missing - t->last_totals.missing,
                                t->totals.out_of_order - t->last_totals.out_of_order};
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    zavo_timeseries_update(&t->series, values, static_cast<uint64_t>(wall.tv_sec));
    t->last_totals = t->totals;
    t->last_sample_sec = now_sec;
  }
  timer_add(set, sample, t, t->interval_sec, t->interval_usec, false);
}

}  // namespace

uint32_t zavo_seq_tracker_init(struct zavo_seq_tracker* t, struct timer_set* set, uint32_t first_seq,
                               uint32_t interval_ms) {
  *t = zavo_seq_tracker{};
  reset_window(t, first_seq);
  t->timers = set;
  t->interval_sec = interval_ms / 1000u;
  t->interval_usec = (interval_ms % 1000u) * 1000u;
  zavo_timeseries_init(&t->series, t->series_storage, 3, ZAVO_SEQ_SAMPLES, 1, false);
  return timer_add(set, sample, t, t->interval_sec, t->interval_usec, false);
}

void zavo_seq_tracker_update(struct zavo_seq_tracker* t, uint32_t seq) {
  seq &= kMod - 1;
  if (account(t, seq)) return;
  if (counter(t->anomalies, kBehind) >= 3) {
    ++t->behind_resets;
    reset_window(t, seq);
  } else if (counter(t->anomalies, kFarAhead) >= 3) {
    ++t->far_ahead_resets;
    reset_window(t, seq);
  } else if (counter(t->anomalies, kDuplicate) >= 3) {
    ++t->duplicate_resets;
    reset_window(t, seq);
  }
}

struct zavo_seq_counters zavo_seq_tracker_get_counters(const struct zavo_seq_tracker* t) { return t->totals; }

/* ------------------------------------------------------- traffic history */

void reset_traffic_history(struct traffic_history* h) {
  std::free(h->rows[0]);
  std::free(h->rows[1]);
  *h = traffic_history{};
}

void init_traffic_history_at(struct traffic_history* h, int32_t count, int32_t seconds, int64_t now) {
  reset_traffic_history(h);
  if (count <= 0 || seconds <= 0) return;
  auto* r0 = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(count), sizeof(uint32_t)));
  auto* r1 = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(count), sizeof(uint32_t)));
  if (r0 == nullptr || r1 == nullptr) {
    std::free(r0);
    std::free(r1);
    return;
  }
  h->rows[0] = r0;
  h->rows[1] = r1;
  h->count = count;
  h->seconds = seconds;
  h->current = 0;
  h->last_update = now;
}

void init_traffic_history(struct traffic_history* h, int32_t count, int32_t seconds) {
  init_traffic_history_at(h, count, seconds, static_cast<int64_t>(std::time(nullptr)));
}

void update_traffic_history_at(struct traffic_history* h, int row, uint32_t value, int64_t now) {
  if (h->rows[0] == nullptr || h->count <= 0 || row < 0 || row > 1) return;
  const int64_t target = static_cast<int64_t>(h->current) + now / h->seconds - h->last_update / h->seconds;
  // More than one full turn of silence clears every bucket once.
  int64_t steps = target - static_cast<int64_t>(h->current);
  if (steps > h->count) {
    for (int i = 0; i < h->count; ++i) h->rows[0][i] = h->rows[1][i] = 0;
    h->current = static_cast<uint32_t>((h->current + static_cast<uint64_t>(steps)) % static_cast<uint64_t>(h->count));
  } else {
    for (; steps > 0; --steps) {
      const uint32_t next = (h->current + 1) % static_cast<uint32_t>(h->count);
      h->rows[0][next] = h->rows[1][next] = 0;
      h->current = next;
    }
  }
  h->current %= static_cast<uint32_t>(h->count);
  h->rows[row][h->current] += value;
  h->last_update = now;
}

void update_traffic_history(struct traffic_history* h, int row, uint32_t value) {
  update_traffic_history_at(h, row, value, static_cast<int64_t>(std::time(nullptr)));
}

int read_traffic_history_at(struct traffic_history* h, uint32_t* row1, uint32_t* row0, int cap, uint32_t position[2],
                            int64_t now) {
  if (h == nullptr || row1 == nullptr || row0 == nullptr || position == nullptr) return 0;
  update_traffic_history_at(h, 0, 0, now);
  if (cap > 0 && h->rows[0] != nullptr && h->count > 0) {
    const int n = cap < h->count ? cap : h->count;
    for (int i = 0; i < n; ++i) {
      row1[i] = h->rows[1][i];
      row0[i] = h->rows[0][i];
    }
    position[0] = h->current;
    position[1] = static_cast<uint32_t>(h->last_update);
    return n;
  }
  if (cap > 0) {
    for (int i = 0; i < cap; ++i) row1[i] = row0[i] = 0;
  }
  position[0] = position[1] = 0;
  return 0;
}

int read_traffic_history(struct traffic_history* h, uint32_t* row1, uint32_t* row0, int cap, uint32_t position[2]) {
  return read_traffic_history_at(h, row1, row0, cap, position, static_cast<int64_t>(std::time(nullptr)));
}

}  // extern "C"

void zavo_seq_tracker_jsonprint(const struct zavo_seq_tracker* t, nlohmann::json& object) {
  nlohmann::json received = nlohmann::json::array();
  zavo_timeseries_jsonprint(received, &t->series, kSeriesLabels, false);
  object["received"] = std::move(received);
}
