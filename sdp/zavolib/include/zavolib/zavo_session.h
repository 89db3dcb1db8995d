/* Running a session: the driver (zavo_run and the control entry points that
 * other threads call), the data path into the tunnel and the status getters.
 *
 * zavo_run occupies the calling thread, which becomes the session's worker.
 * zavo_stop, zavo_reconnect, zavo_suspend, zavo_resume, zavo_send_data and
 * the capture switches may be called from any thread: they only set flags,
 * write whole local messages to the worker pipe or queue a packet. */
#ifndef ZAVOLIB_ZAVO_SESSION_H
#define ZAVOLIB_ZAVO_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "zavolib/zavolib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connects to the PoP of arg->dest_ip (a numeric IPv4 or IPv6 address) on
 * arg->dest_port (0: 443), DTLS first and TLS over TCP when DTLS fails,
 * registers, runs the tunnel and reconnects; returns the last (negative)
 * code, or 0. retry_session_sec 0: no slow reconnection. */
int zavo_run(struct context* ctx, struct connect_arg* arg, int retry_session_sec);
int zavo_stop(struct context* ctx);      /* 0, -1 pipe write failed, -99 no context or bad state */
int zavo_reconnect(struct context* ctx); /* 0 or -1 */
int zavo_suspend(struct context* ctx);
int zavo_resume(struct context* ctx);
/* 1 when interrupted (stop or resume), 0 when the time passed. */
int zavo_sleep(struct context* ctx, uint32_t seconds);

/* Queues one outbound IPv4 packet: 0 (queued; also for packets dropped on
 * purpose), -17 when the ring is full, -14 for a packet that cannot be one
 * tunnel message. A queued packet is never reported failed. */
int zavo_send_data(struct context* ctx, const uint8_t* packet, size_t len);
size_t get_tunnel_overhead(void);
/* Tells the PoP how long to keep the session without traffic (sent by the
 * worker, no answer awaited). 0, or -1 when the pipe write failed. */
int zavo_send_inactivity_timeout(struct context* ctx, uint32_t seconds);

struct zavo_counters {
  uint64_t err_ssl_write, err_ssl_read, keepalives, wrn_keepalive_timeout, err_unknown_tun_cmd_v2,
      err_unsupported_tun_cmd_v2;
};
void zavo_get_counters(struct context* ctx, struct zavo_counters* out);
void zavo_get_internal_ip(struct context* ctx, uint32_t* ip); /* as stored in s_addr */
void zavo_get_dns_server1(struct context* ctx, uint32_t* ip);
void zavo_get_dns_server2(struct context* ctx, uint32_t* ip);
uint32_t zavo_get_pop_id(struct context* ctx);
int zavo_get_server_name(struct context* ctx, char* buf, size_t size); /* 1 when cut */
uint32_t zavo_get_rx_pkts(struct context* ctx);
uint32_t zavo_get_tx_pkts(struct context* ctx);
uint32_t zavo_get_sessions_num(struct context* ctx);
const char* zavo_get_state_str(struct context* ctx);
/* Session states (the session driver owns the transitions). */
enum zavo_state {
  STATE_DISCONNECTED = 0,
  STATE_CONNECTING = 1,
  STATE_CONNECTED_UNAUTH = 2,
  STATE_AUTHENTICATED = 3,
  STATE_WAITING_FOR_RECONNECT = 4,
};
int zavo_get_state(struct context* ctx); /* a zavo_state */

/* The host's connect-time measure (time_measure_create_context); the context
 * records its connect phases into it and does not own it. */
void zavo_set_time_measure(struct context* ctx, void* measure);
uint64_t context_time_measure_get_timepoint(struct context* ctx);
void context_time_measure_add_timepoint_duration_to_now(struct context* ctx, uint32_t id, uint64_t tp_ms);

void zavo_tunnel_start_pcap_recording(struct context* ctx, int capture_id, uint32_t max_packet_size);
void zavo_tunnel_stop_pcap_recording(struct context* ctx);
/* Folder of the capture files (made private, mode 0700, at the first
 * capture); NULL or "" restores the default, <state dir>/captures. */
void zavo_set_capture_directory(const char* dir);

/* Discovery's last resorts, process-wide, before zavo_run: the service's DNS
 * resolvers and the fallback PoPs, each a comma-separated list of numeric
 * IPv4 addresses ("" for none, NULL keeps that list). 0, or -ERR_ARG when an
 * entry is not such an address (then neither list changes). */
int zavo_set_discovery_fallbacks(const char* service_resolvers, const char* fallback_pops);

#ifdef __cplusplus
}
#endif
#endif
