/* Always-on bypass report: one bypass that the user or an administrator
 * started, as the host hands it to the library for the management
 * application. */
#ifndef ZAVOLIB_ALWAYS_ON_BYPASS_H
#define ZAVOLIB_ALWAYS_ON_BYPASS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Values of AlwaysOnBypassMethod (dtls_cmd_v2). */
#define ZAVO_BYPASS_METHOD_BYPASS_CODE 0
#define ZAVO_BYPASS_METHOD_USER_CONTROLLED 1
#define ZAVO_BYPASS_METHOD_RECOVERY_MODE 2
#define ZAVO_BYPASS_METHOD_REMOTE_ACTION 3

#define ZAVO_BYPASS_REASON_TEXT 201
/* At most this many bytes of reason, terminator included, are written, so
 * the last byte of bypass_reason is always zero. */
#define ZAVO_BYPASS_REASON_MAX 200

typedef struct varnel_event_always_on_bypass_data {
  int64_t bypass_timestamp;     /* start, whole seconds since 1970-01-01 UTC */
  int32_t bypass_method;        /* ZAVO_BYPASS_METHOD_* */
  uint32_t bypass_duration_sec; /* length of the bypass */
  char bypass_reason[ZAVO_BYPASS_REASON_TEXT];
} varnel_event_always_on_bypass_data_t;

#ifdef __cplusplus
}
#endif
#endif
