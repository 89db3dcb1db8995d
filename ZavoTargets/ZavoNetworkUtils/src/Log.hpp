#pragma once
// Log lines of this module carry the source file and the function name.
#include <spdlog/spdlog.h>

#define ZV_LOG(level, ...) \
  spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, __LINE__, __func__}, level, __VA_ARGS__)
#define ZV_ERROR(...) ZV_LOG(spdlog::level::err, __VA_ARGS__)
#define ZV_WARN(...) ZV_LOG(spdlog::level::warn, __VA_ARGS__)
#define ZV_INFO(...) ZV_LOG(spdlog::level::info, __VA_ARGS__)
#define ZV_DEBUG(...) ZV_LOG(spdlog::level::debug, __VA_ARGS__)
#define ZV_VERBOSE(...) ZV_LOG(spdlog::level::trace, __VA_ARGS__)
