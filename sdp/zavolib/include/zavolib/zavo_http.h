/* The in-tunnel HTTP server seen from the host: routes it adds, the user
 * notification record the PoP's notification route hands to
 * on_user_notification, and the completion of a speed test the host ran for
 * on_run_iperf.
 *
 * A route is one path segment at the root ("logs", for example). Register
 * before a context serves requests (when the tunnel starts); registering the
 * same path again rebinds it (the first content type stays). */
#ifndef ZAVOLIB_ZAVO_HTTP_H
#define ZAVOLIB_ZAVO_HTTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct context;

enum zavo_http_content_type {
  ZAVO_HTTP_TEXT_PLAIN = 0,
  ZAVO_HTTP_TEXT_HTML = 1,
  ZAVO_HTTP_TEXT_CSV = 2,
  ZAVO_HTTP_APPLICATION_JSON = 3,
  ZAVO_HTTP_APPLICATION_PROTOBUF = 4,
  ZAVO_HTTP_APPLICATION_BINARY = 5,
};

/* Called on the session's worker thread with the request path; *status is
 * 200 on entry. Returns the body (zero-terminated) or NULL for none. */
typedef char* (*zavo_http_handler_fn)(void* opaque, struct context* ctx, const char* path, int32_t* status);
/* Releases a body the handler returned. */
typedef void (*zavo_http_release_fn)(void* opaque, char* body);

void zavo_http_register_handler(const char* path, int content_type, zavo_http_handler_fn handler,
                                zavo_http_release_fn release, void* opaque);

/* A notification the PoP sent for the user (on_user_notification). Both
 * texts are plain text from the service: hosts show them as plain text,
 * never as markup. They live for the duration of the callback. */
struct zavo_user_notification {
  const char* title;
  const char* body;
};

/* The host finished the test it ran for on_run_iperf: its JSON output. May be
 * called from any thread; the response is completed on the worker thread. */
void zavo_api_on_run_iperf_complete(const char* json);

#ifdef __cplusplus
}
#endif
#endif
