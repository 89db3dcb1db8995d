#pragma once
// Engine log lines: one finished message passed as "%s", built only when the
// logger wants the level, so that lines below the threshold cost one check.
#include <cstdarg>

#include <fmt/format.h>

#include "zavo_rt/logger.hpp"

namespace dns_relay::detail {

inline void emit(zavo::rt::ILogger& logger, zavo::rt::LogLevel level, const char* func, int line, const char* fmt,
                 ...) __attribute__((format(printf, 5, 6)));
inline void emit(zavo::rt::ILogger& logger, zavo::rt::LogLevel level, const char* func, int line, const char* fmt,
                 ...) {
  va_list ap;
  va_start(ap, fmt);
  logger.vlog(level, func, line, fmt, ap);
  va_end(ap);
}

}  // namespace dns_relay::detail

#define DNS_RELAY_LOG(logger, level, ...)                                                            \
  do {                                                                                               \
    ::zavo::rt::ILogger& dr_lg_ = (logger);                                                          \
    const ::zavo::rt::LogLevel dr_lv_ = (level);                                                     \
    if (dr_lg_.wants(dr_lv_))                                                                        \
      ::dns_relay::detail::emit(dr_lg_, dr_lv_, __func__, __LINE__, "%s",                            \
                                ::fmt::format(__VA_ARGS__).c_str());                                 \
  } while (0)

// A line about one query: "[ReqID:<dns id>_<internal id>] <message>".
#define DNS_RELAY_LOG_REQ(logger, level, ctx, format, ...)                                           \
  DNS_RELAY_LOG(logger, level, "[ReqID:{}_{}] " format, (ctx).request_id, (ctx).internal_id, ##__VA_ARGS__)
