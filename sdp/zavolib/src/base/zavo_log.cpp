// Log-module registry, thresholds and the host's log sink.
#include "zavolib/zavo_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#define ZAVO_DEFINE_LOG_DESC(n, l) struct log_desc zavo_log_##n = {#n, l, nullptr, nullptr};
ZAVO_LOG_MODULES(ZAVO_DEFINE_LOG_DESC)
#undef ZAVO_DEFINE_LOG_DESC

namespace {

log_desc g_head = {"", 0, &g_head, &g_head};
std::atomic<int> g_file_log_level{1};
std::atomic<int> g_global_log_level{0};
std::atomic<zavo_log_file_callback_t> g_sink{nullptr};
std::atomic<bool> g_warned_no_sink{false};

log_desc* findByName(const char* name) {
  for (log_desc* d = g_head.next; d != &g_head; d = d->next) {
    if (std::strncmp(d->name, name, sizeof d->name) == 0) return d;
  }
  return nullptr;
}

log_desc* const kInitModules[] = {
    &zavo_log_zavoapi, &zavo_log_tuncmd, &zavo_log_gcfg, &zavo_log_ssl, &zavo_log_ssl_data,
    &zavo_log_zavoos, &zavo_log_dns, &zavo_log_dns_clnt, &zavo_log_connect, &zavo_log_resolver,
    &zavo_log_register, &zavo_log_zavocurl, &zavo_log_zavotdt, &zavo_log_posture,
    &zavo_log_telemetry, &zavo_log_tunnel, &zavo_log_steering, &zavo_log_network,
    &zavo_log_settings, &zavo_log_ua, &zavo_log_tnlss, &zavo_log_tnls_dp, &zavo_log_network_dns,
    &zavo_log_network_ping, &zavo_log_trstnw, &zavo_log_iperf, &zavo_log_tdtserv,
    &zavo_log_zavoloop};

log_desc* const kCleanupModules[] = {
    &zavo_log_zavoapi, &zavo_log_tuncmd, &zavo_log_gcfg, &zavo_log_ssl, &zavo_log_ssl_data,
    &zavo_log_zavoos, &zavo_log_dns, &zavo_log_dns_clnt, &zavo_log_connect, &zavo_log_resolver,
    &zavo_log_register, &zavo_log_zavocurl, &zavo_log_zavotdt, &zavo_log_posture,
    &zavo_log_telemetry, &zavo_log_steering, &zavo_log_tunnel, &zavo_log_network,
    &zavo_log_settings, &zavo_log_ua, &zavo_log_tnlss, &zavo_log_tnls_dp, &zavo_log_network_dns,
    &zavo_log_network_ping, &zavo_log_trstnw, &zavo_log_iperf, &zavo_log_tdtserv,
    &zavo_log_zavoloop};

static_assert(sizeof(kInitModules) / sizeof(kInitModules[0]) == 28);
static_assert(sizeof(kCleanupModules) / sizeof(kCleanupModules[0]) == 28);

}  // namespace

extern "C" {

struct log_desc* const* zavo_init_log_modules(int* count) {
  if (count) *count = 28;
  return kInitModules;
}

struct log_desc* const* zavo_cleanup_log_modules(int* count) {
  if (count) *count = 28;
  return kCleanupModules;
}

void zavo_register_log_file_callback(zavo_log_file_callback_t cb) { g_sink.store(cb); }

void register_log_desc(struct log_desc* desc) {
  ZAVO_ASSERT(desc != nullptr, "register_log_desc without descriptor");
  if (findByName(desc->name) != nullptr) return;
  desc->next = g_head.next;
  desc->prev = &g_head;
  g_head.next->prev = desc;
  g_head.next = desc;
}

void unregister_log_desc(struct log_desc* desc) {
  if (desc == nullptr) return;
  log_desc* d = findByName(desc->name);
  if (d == nullptr) return;
  ZAVO_ASSERT(d->next != nullptr && d->prev != nullptr && d->next->prev == d && d->prev->next == d,
              "log descriptor list is broken");
  d->prev->next = d->next;
  d->next->prev = d->prev;
  d->next = nullptr;
  d->prev = nullptr;
}

int set_ld_level(const char* module, int level) {
  ZAVO_ASSERT(level >= 0 && level <= LOG_LEVEL_NUM, "log level out of range");
  if (module == nullptr) return -1;
  log_desc* d = findByName(module);
  if (d == nullptr) return -1;
  __atomic_store_n(&d->level, level, __ATOMIC_RELAXED);
  return 0;
}

void set_file_log_level(int level) {
  ZAVO_ASSERT(level >= 0 && level <= LOG_LEVEL_NUM, "log level out of range");
  g_file_log_level.store(level);
}

void set_global_log_level(int level) {
  ZAVO_ASSERT(level >= 0 && level <= LOG_LEVEL_NUM, "log level out of range");
  g_global_log_level.store(level);
}

int get_file_log_level(void) { return g_file_log_level.load(); }

void vzavo_log(const struct log_desc*, int, const char*, int) {}

void vzavo_log_to_file(const struct log_desc* desc, int level, const char* func, int line,
                       const char* fmt, va_list ap) {
  zavo_log_file_callback_t cb = g_sink.load();
  if (cb == nullptr) {
    // Said once: repeating it for every dropped line would flood the console.
    if (!g_warned_no_sink.exchange(true)) {
      spdlog::warn("[WARNING] zavo_set_log_block was not called - logging is not initialized");
    }
    return;
  }
  char stack_buf[1024];
  va_list copy;
  va_copy(copy, ap);
  const int n = fmt ? std::vsnprintf(stack_buf, sizeof stack_buf, fmt, copy) : 0;
  va_end(copy);
  if (fmt == nullptr || n < 0) {
    cb(desc, level, func, line, "");
    return;
  }
  if (static_cast<size_t>(n) < sizeof stack_buf) {
    cb(desc, level, func, line, stack_buf);
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  cb(desc, level, func, line, big.data());
}

void zavo_log_emit(struct log_desc* desc, int level, const char* func, int line, const char* fmt, ...) {
  if (level < __atomic_load_n(&desc->level, __ATOMIC_RELAXED)) return;
  if (level >= g_file_log_level.load(std::memory_order_relaxed)) {
    va_list ap;
    va_start(ap, fmt);
    vzavo_log_to_file(desc, level, func, line, fmt, ap);
    va_end(ap);
  }
  if (level >= g_global_log_level.load(std::memory_order_relaxed)) vzavo_log(desc, level, func, line);
}

void zavo_assert_failed(const char* expr, const char* func, int line, const char* msg) {
  zavo_log_emit(&zavo_log_zavoapi, 4, func, line, "ASSERT FAILED: '%s' (%s:%d): %s", expr, func, line,
                msg ? msg : "");
  std::abort();
}

}  // extern "C"
