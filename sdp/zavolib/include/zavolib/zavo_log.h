/* Named log modules with their own thresholds, and the host's log sink.
 *
 * Levels: 0 most verbose .. 4 errors; a threshold of 5 (LOG_LEVEL_NUM)
 * silences a module. A line goes to the sink when its level reaches both the
 * module's threshold and the file level. Secrets never go into a line: log a
 * length or a mask instead. */
#ifndef ZAVOLIB_ZAVO_LOG_H
#define ZAVOLIB_ZAVO_LOG_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_LEVEL_NUM 5

struct log_desc {
  char name[16];
  int32_t level;
  struct log_desc* next;
  struct log_desc* prev;
};

/* The host's sink: module descriptor, level, function, line, formatted text. */
typedef void (*zavo_log_file_callback_t)(const struct log_desc* desc, int level, const char* func,
                                         int line, const char* message);

/* Registers the sink that receives every line (the Linux name of the
 * platform's log-file hook). Call once before logging starts; NULL removes it. */
void zavo_register_log_file_callback(zavo_log_file_callback_t cb);

/* Registry. Registering a name twice keeps one entry. */
void register_log_desc(struct log_desc* desc);
void unregister_log_desc(struct log_desc* desc);
/* 0, or -1 when no registered module has that name. */
int set_ld_level(const char* module, int level);
void set_file_log_level(int level);
void set_global_log_level(int level);
int get_file_log_level(void);

/* Emits one line of a module (dropped below the thresholds). */
void zavo_log_emit(struct log_desc* desc, int level, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
void vzavo_log_to_file(const struct log_desc* desc, int level, const char* func, int line,
                       const char* fmt, va_list ap);
/* Per-level platform hook; does nothing on Linux. */
void vzavo_log(const struct log_desc* desc, int level, const char* func, int line);

/* Every module of the library with its initial threshold. */
#define ZAVO_LOG_MODULES(X)                                                                       \
  X(zavoapi, 1) X(tuncmd, 2) X(gcfg, 1) X(ssl, 2) X(ssl_data, 1) X(zavoos, 2) X(dns, 0)          \
  X(dns_clnt, 0) X(connect, 1) X(resolver, 1) X(register, 1) X(zavocurl, 0) X(zavotdt, 2)        \
  X(posture, 1) X(telemetry, 1) X(tunnel, 1) X(steering, 1) X(network, 1) X(settings, 1)          \
  X(ua, 2) X(tnlss, 1) X(tnls_dp, 2) X(network_dns, 1) X(network_ping, 1) X(trstnw, 2)           \
  X(iperf, 2) X(tdtserv, 2) X(zavoloop, 1) X(zavoseq, 1) X(json, 1) X(dtls_query_clnt, 1)         \
  X(zavopcap, 1) X(nat64detection, 1) X(dtls_protocol, 1) X(black_list_mgr, 2) X(telem_mgr, 2)   \
  X(dpCache, 1)

#define ZAVO_DECLARE_LOG_DESC(n, l) extern struct log_desc zavo_log_##n;
ZAVO_LOG_MODULES(ZAVO_DECLARE_LOG_DESC)
#undef ZAVO_DECLARE_LOG_DESC

/* The 28 modules that zavo_init registers, in registration order, and the
 * order in which zavo_cleanup unregisters them. */
struct log_desc* const* zavo_init_log_modules(int* count);
struct log_desc* const* zavo_cleanup_log_modules(int* count);

#define ZLOG(module, level, ...) zavo_log_emit(&zavo_log_##module, (level), __func__, __LINE__, __VA_ARGS__)
#define ZLOGF(module, level, func, ...) zavo_log_emit(&zavo_log_##module, (level), (func), __LINE__, __VA_ARGS__)

/* Contract violation: logs "ASSERT FAILED" in "zavoapi" at level 4 and aborts. */
void zavo_assert_failed(const char* expr, const char* func, int line, const char* msg)
    __attribute__((noreturn));
#define ZAVO_ASSERT(cond, msg)                                                                    \
  do {                                                                                            \
    if (!(cond)) zavo_assert_failed(#cond, __func__, __LINE__, (msg));                            \
  } while (0)

#ifdef __cplusplus
}
#endif
#endif
