/* Timer set of a context, driven by the worker thread; sequence tracker of
 * the PoP's message numbers; traffic history.
 *
 * Timer ids start at 1 and are never reused; TIMER_INVALID_ID (0) is the
 * failure value of timer_add and never a valid id. Callbacks may add timers
 * (they run at the next timer_update at the earliest) and may cancel any
 * timer, themselves included (cancelling the running timer does nothing).
 * Wrappers that arm a timer by id (set_timer_by_id) report a failure as a
 * negative result and never confuse it with the id 1. */
#ifndef ZAVOLIB_ZAVO_TIMER_H
#define ZAVOLIB_ZAVO_TIMER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "base/zavo_timeseries.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIMER_INVALID_ID 0u

struct timer_set;
typedef void (*timer_cb_t)(struct timer_set* set, void* arg);

struct timer_set* timer_init(void);
void timer_destroy(struct timer_set* set);
/* Returns the id, or TIMER_INVALID_ID on failure. A flagged argument is
 * released with free() after the callback, on cancel or on destroy. */
uint32_t timer_add(struct timer_set* set, timer_cb_t cb, void* arg, uint64_t sec, uint32_t usec, bool free_arg);
void timer_update(struct timer_set* set, uint64_t elapsed_sec, uint32_t elapsed_usec);
bool timer_is_pending(const struct timer_set* set);
void timer_next_interval(const struct timer_set* set, uint64_t* sec, uint32_t* usec);
bool timer_is_scheduled(const struct timer_set* set, uint32_t id);
/* 0, or -1 when no pending timer has that id (or it is running now). */
int timer_cancel(struct timer_set* set, uint32_t id);
uint32_t timer_get_curr_sec(const struct timer_set* set);

/* ------------------------------------------------------ sequence tracker */

#define ZAVO_SEQ_BLOCKS 3
#define ZAVO_SEQ_BLOCK_BITS 128
#define ZAVO_SEQ_WINDOW (ZAVO_SEQ_BLOCKS * ZAVO_SEQ_BLOCK_BITS)
#define ZAVO_SEQ_SAMPLES 60

struct zavo_seq_counters {
  uint64_t received;
  uint64_t missing;
  uint64_t out_of_order;
};

struct zavo_seq_tracker {
  uint32_t window_start;
  uint32_t highest;
  uint16_t rx_interval;
  uint16_t missing_interval;
  uint16_t ofo_interval;
  uint8_t block_index;
  uint8_t anomalies; /* bits 0-1 far ahead, 2-3 behind, 4-5 duplicate */
  uint64_t blocks[ZAVO_SEQ_BLOCKS][2];
  struct timer_set* timers;
  uint64_t interval_sec;
  uint32_t interval_usec;
  struct zavo_seq_counters totals;
  uint64_t far_ahead_events, far_ahead_resets, behind_events, behind_resets, duplicate_events, duplicate_resets;
  uint32_t last_sample_sec;
  struct zavo_seq_counters last_totals;
  struct zavo_timeseries series;
  uint64_t series_storage[ZAVO_SEQ_SAMPLES * 4];
};

/* Returns the sampling timer's id. */
uint32_t zavo_seq_tracker_init(struct zavo_seq_tracker* t, struct timer_set* set, uint32_t first_seq,
                               uint32_t interval_ms);
void zavo_seq_tracker_update(struct zavo_seq_tracker* t, uint32_t seq);
struct zavo_seq_counters zavo_seq_tracker_get_counters(const struct zavo_seq_tracker* t);

/* ------------------------------------------------------- traffic history */

/* The context's ring: 64 slots of 8 seconds. */
enum { TRAFFIC_HISTORY_SLOTS = 64, TRAFFIC_HISTORY_SLOT_SECONDS = 8 };

struct traffic_history {
  int32_t count;
  int32_t seconds;
  uint32_t* rows[2];
  uint32_t current;
  int64_t last_update;
};

void init_traffic_history(struct traffic_history* h, int32_t count, int32_t seconds);
void init_traffic_history_at(struct traffic_history* h, int32_t count, int32_t seconds, int64_t now);
void reset_traffic_history(struct traffic_history* h);
void update_traffic_history(struct traffic_history* h, int row, uint32_t value);
/* Copies min(count, cap) buckets of rows 1 and 0; position gets the current
 * bucket and the low 32 bits of the last update. */
int read_traffic_history(struct traffic_history* h, uint32_t* row1, uint32_t* row0, int cap, uint32_t position[2]);
int read_traffic_history_at(struct traffic_history* h, uint32_t* row1, uint32_t* row0, int cap, uint32_t position[2],
                            int64_t now);
/* With an explicit wall-clock second (tests and the getters share the logic). */
void update_traffic_history_at(struct traffic_history* h, int row, uint32_t value, int64_t now);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <nlohmann/json.hpp>
/* Adds the array "received" with the three per-second series. */
void zavo_seq_tracker_jsonprint(const struct zavo_seq_tracker* t, nlohmann::json& object);
#endif
#endif
