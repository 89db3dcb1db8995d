/* Routes a host adds to the library's in-tunnel HTTP server. A route is one
 * path segment at the root ("logs", for example). Register before a context
 * serves requests (when the tunnel starts); registering the same path again
 * rebinds it (the first content type stays). */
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

#ifdef __cplusplus
}
#endif
#endif
