/* Login and telemetry hooks a host calls from its own threads: the login
 * steps it went through (browser or token login, registration errors, DNS PoP
 * discovery) and the telemetry identity it learnt. The login hooks call the
 * matching callback slot and then its telemetry hook; they touch no session
 * state. The telemetry setters go to the telemetry manager when it is
 * enabled, else to the legacy telemetry front.
 *
 * The zavo_on_* login hooks need zavo_init (a call before it stops the
 * process, as every guarded entry point does); a NULL context makes them do
 * nothing (zavo_on_unauth_login_with_token then answers its value). */
#ifndef ZAVOLIB_ZAVO_AUTH_HOOKS_H
#define ZAVOLIB_ZAVO_AUTH_HOOKS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zavolib/telemetry_api.h"
#include "zavolib/zavolib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The user is sent to the browser: the connect-time measure then includes
 * user interaction. Calls on_login_via_browser. */
void zavo_on_unauth_login_via_browser(struct context* ctx);
/* Passes value through on_login_with_token when the host set it (its answer
 * is the result), else returns value. */
int zavo_on_unauth_login_with_token(struct context* ctx, int value);
/* Calls on_dns_pop_discovery(a, b as one byte, data). */
void zavo_on_dns_pop_discovery(struct context* ctx, int a, int b, const void* data);
/* Calls on_register_error(err, value, 0). */
void zavo_on_register_error(struct context* ctx, int err, int value);

/* An experience-telemetry payload (packed DemEndpointTelemetry). */
void zavo_on_dem_telemetry(struct context* ctx, const uint8_t* payload, size_t len);
void zavo_telemetry_set_account_user_id(uint32_t account_id, uint32_t user_id);
void zavo_telemetry_set_is_in_zavo_env(bool in_env);
/* info NULL: only the ids (the user information is cleared). */
void zavo_telemetry_set_sdp_user_info(const struct zavo_sdp_user_id* id,
                                      const struct zavo_telemetry_sdp_user_info* info);
void zavo_telemetry_set_telemetry_url(const char* url);

#ifdef __cplusplus
}
#endif
#endif
