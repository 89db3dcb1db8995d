/* The context's per-network connection cache, as the host's connection loop
 * drives it: reset before an attempt, load the entry of the current network
 * ("<gateway address>:<gateway MAC>"), and ask afterwards whether the failed
 * attempt used cached data. All do nothing (false) without a context or while
 * the cache is disabled. */
#ifndef ZAVOLIB_ZAVO_CONNECTION_CACHE_H
#define ZAVOLIB_ZAVO_CONNECTION_CACHE_H

#include <stdbool.h>

#include "zavolib/zavolib.h"

#ifdef __cplusplus
extern "C" {
#endif

void zavo_context_load_connection_cache(struct context* ctx, const char* network);
void zavo_context_reset_cache(struct context* ctx);
bool zavo_context_used_cache_for_connection(struct context* ctx);

#ifdef __cplusplus
}
#endif
#endif
