/* Status of the running session that other threads poll: keepalive round
 * trips, the PoP's service addresses inside the tunnel, session times and
 * the transport byte counters. Reads are lock-free and may see values of a
 * session that is changing. */
#ifndef ZAVOLIB_SESSION_STATUS_H
#define ZAVOLIB_SESSION_STATUS_H

#include <stdint.h>

#include "zavolib/zavolib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Count, minimum, maximum, average and last keepalive round trip (ms) of the
 * current session, in that order; all 0 before the first sample. */
void zavo_get_rtt(struct context* ctx, uint32_t* count, uint32_t* min, uint32_t* max, uint32_t* avg,
                  uint32_t* last);
/* The PoP's web server inside the tunnel (network byte order). */
uint32_t zavo_get_web_server(struct context* ctx);
/* The PoP service address of that type (0..10, network byte order); 0 for a
 * type out of range. */
uint32_t zavo_get_pop_service_addr(struct context* ctx, int service_type);
/* "a.b.c.d-e.f.g.h" sets the range of the PoP service addresses; NULL or ""
 * restores the default. 1 when the range changed, 0 when it was already in
 * force, -1 for a text that is not such a range (the old range stays). */
int zavo_update_pop_services_addresses(const char* range);
uint64_t zavo_get_session_start_time(struct context* ctx); /* wall-clock seconds, 0 before a session */
uint64_t zavo_get_bio_rx_bytes(struct context* ctx);       /* bytes on the secure transport */
uint64_t zavo_get_bio_tx_bytes(struct context* ctx);
uint64_t zavo_get_last_read_sec(struct context* ctx);
/* The context's traffic ring (64 slots of 8 s): brought up to now, then the
 * first min(count, 64) slots of the sent and of the received byte series, in
 * ring order, and in ref[0] the current slot, in ref[1] the time of the last
 * update (wall-clock seconds, low 32 bits). Without a ring both series get
 * count zeros and the pair is zeroed. Returns the number of slots copied. */
int32_t zavo_get_traffic_history(struct context* ctx, int32_t* sent, int32_t* received, int32_t count,
                                 int32_t ref[2]);
/* The session's sequence tracker (worker thread only); NULL without a context. */
struct zavo_seq_tracker* zavo_get_seq_tracker(struct context* ctx);

#ifdef __cplusplus
}
#endif
#endif
