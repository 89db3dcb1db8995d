#pragma once
// Log lines of the user store carry their source ("ZavoUserStore/<file>")
// and the operation's full name as spdlog's source position.
#include <spdlog/spdlog.h>

#include <string_view>

namespace zavo::userstore {

inline void logTagged(spdlog::level::level_enum level, const char* file, const char* function, std::string_view msg) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{file, 0, function}, level, msg);
  if (level >= spdlog::level::err) spdlog::default_logger_raw()->flush();
}

namespace lvl {
inline constexpr auto error = spdlog::level::err;
inline constexpr auto warning = spdlog::level::warn;
inline constexpr auto info = spdlog::level::info;
inline constexpr auto debug = spdlog::level::debug;
inline constexpr auto verbose = spdlog::level::trace;
}  // namespace lvl

}  // namespace zavo::userstore
