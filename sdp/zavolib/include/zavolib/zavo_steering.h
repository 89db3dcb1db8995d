/* Steered connections driven by the host: the host runs its own connection
 * loop and calls, step by step, the network preflight checks,
 * zavo_tunnel_create (steering chooses and connects a PoP and the tunnel is
 * registered), zavo_tunnel_loop (the tunnel until it ends) and
 * zavo_lib_disconnect. All run on the host's connection thread. */
#ifndef ZAVOLIB_ZAVO_STEERING_H
#define ZAVOLIB_ZAVO_STEERING_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "zavolib/zavolib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A tunnel: in, a previous tunnel to reconnect to or the office gateway; out,
 * the tunnel that was created. */
struct zavo_tunnel_info {
  uint8_t valid;
  uint8_t is_office_mode;
  uint8_t is_private_pop;
  char country_code[3];
  int32_t transport_layer; /* 0 DTLS over UDP, 1 TLS over TCP */
  int32_t worker_id;       /* -1: any */
  uint32_t formation;
  struct sockaddr_storage ip_sa; /* PoP address and port */
  /* Written by the network preflight's office check. */
  uint8_t api_ip_private;
  uint8_t tunnelless_office_mode_enabled;
  uint8_t office_mode_detect_failure;
};

/* Arguments and result of NAT64 detection (zavo_detect_nat64). */
struct nat64_args {
  struct sockaddr_storage prefix;
  int32_t state;
  int32_t option; /* dual stack: 1 keeps IPv4, 2 moves to IPv6 */
  /* Resolvers of zavo_detect_nat64 ("a,b[:port]"); NULL or "": the system's.
   * Not owned. */
  const char* dns_servers;
};

/* 0, or a negative library code. */
int zavo_tunnel_create(struct context* ctx, struct connect_arg* arg, struct zavo_tunnel_info* info);
/* Runs the tunnel until it ends; *again tells whether a fast reconnection
 * is advised. The (negative) code that ended it. */
int zavo_tunnel_loop(struct context* ctx, uint8_t* again);
void zavo_lib_disconnect(struct context* ctx);
/* The next zavo_tunnel_create (only that one) evaluates steering afresh. */
void zavo_context_request_steering_reevaluation(struct context* ctx);

/* Before re-creating the previous tunnel of `info` (updated in place): true
 * when a fast reconnection is worth it (recent tunnel activity, the network's
 * IPv6-only state unchanged since the last connection); then info->worker_id
 * is the library's worker, or -1 with the transport reset when the
 * multi-tunnel form is not possible. */
bool zavo_should_fast_reconnect(struct context* ctx, struct zavo_tunnel_info* info);
/* Whether `dest` names a static address or a PoP (an address, a host name or
 * "#name"); false for none or an empty text. */
bool zavo_dest_ip_is_static(const char* dest);

/* The network preflight checks (NAT64, captive portal, office mode): a
 * positive library code, 0 to go on. They write the office members and the
 * formation of `info` (may be NULL). The library's own checks run unless a
 * host or test registers others; registering NULL restores them. */
typedef int (*zavo_preflight_checks_fn)(struct context* ctx, struct connect_arg* arg, struct zavo_tunnel_info* info,
                                        void* user);
void zavo_set_network_preflight_checks(zavo_preflight_checks_fn fn, void* user);
int zavo_network_preflight_checks(struct context* ctx, struct connect_arg* arg, struct zavo_tunnel_info* info);

/* After a failed tunnel connect: 1 the network works, 2 captive portal, 3 no
 * connectivity, 4 interrupted, 0 anything else (missing arguments, other
 * results, a failure of the check itself). */
int zavo_captive_portal_check_after_connect_failure(struct context* ctx, const struct connect_arg* arg);
/* Raises the process-wide stop of captive-portal probes and waits; 1. */
uint8_t zavo_stop_captive_portal_request(void);
/* Lowers it again, unless the context is suspended (then it stays raised). */
void zavo_reset_stop_captive_portal_request(struct context* ctx);

/* Stores the location the host learnt (when it differs from the stored one)
 * and tells whether the connected PoP, whose country is `pop_location`, may
 * still be used by a client of the new country. 0 or a positive code;
 * *allowed and *reconnect (may be NULL) are the answers. */
int zavo_geoinfo_update_and_check_if_allowed(struct context* ctx, const char* country_code, const char* pop_location,
                                             bool* allowed, bool* reconnect, double latitude, double longitude);

/* NAT64 detection outside a connection attempt, through the arguments'
 * dns_servers (none: the system's resolvers). */
struct nat64_args* zavoCreateNat64(void);
void zavo_delete_nat64(struct nat64_args* args);
/* The NAT64 state (0 none, 1 IPv6-only, 2 dual stack); a found prefix is
 * stored in the arguments. */
int zavo_detect_nat64(struct nat64_args* args);

#ifdef __cplusplus
}
#endif
#endif
