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
};

/* 0, or a negative library code. */
int zavo_tunnel_create(struct context* ctx, struct connect_arg* arg, struct zavo_tunnel_info* info);
/* Runs the tunnel until it ends; *again tells whether a fast reconnection
 * is advised. The (negative) code that ended it. */
int zavo_tunnel_loop(struct context* ctx, uint8_t* again);
void zavo_lib_disconnect(struct context* ctx);
/* The next zavo_tunnel_create (only that one) evaluates steering afresh. */
void zavo_context_request_steering_reevaluation(struct context* ctx);

/* The network preflight checks are provided by another module, which
 * registers them here; options are its own. */
typedef int (*zavo_preflight_checks_fn)(struct context* ctx, struct connect_arg* arg, uint32_t options, void* user);
void zavo_set_network_preflight_checks(zavo_preflight_checks_fn fn, void* user);
/* The registered checks' result; 0 when none are registered. */
int zavo_network_preflight_checks(struct context* ctx, struct connect_arg* arg, uint32_t options);

#ifdef __cplusplus
}
#endif
#endif
