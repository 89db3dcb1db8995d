/* PoP black list: flat interface. The last three PoPs on which a login failed
 * for good are avoided for 20 minutes each. Off until enabled and
 * initialised; every function may be called from any thread. Log module
 * "black_list_mgr". */
#ifndef ZAVOLIB_POP_BLACK_LIST_H
#define ZAVOLIB_POP_BLACK_LIST_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct context;

void enable_pop_black_list_mgr(bool flag);
bool is_pop_black_list_mgr_enabled(void);
/* When enabled: a fresh, empty manager (an existing one is dropped). */
void init_pop_black_list_mgr(void);
/* Whether to retry the login on the same PoP; false without a manager. When
 * not retrying, the context's PoP is black-listed. */
bool should_retry_on_login_attempt_failed(int32_t error, uint64_t retry_num, struct context* ctx);
/* Removes the context's PoP from the list. */
void on_login_attempt_succeeded(struct context* ctx);
/* Milliseconds to wait before a login retry (3000). */
int64_t ms_wait_on_login_retry(void);

#ifdef __cplusplus
}
#endif
#endif
