#pragma once
// Log lines of the client core carry their source file and operation as the
// logging framework's source position, like the other client modules.
#include <spdlog/spdlog.h>

#include <string_view>

namespace zavo::clientcore {

inline void logTagged(spdlog::level::level_enum level, const char* file, const char* function, std::string_view msg) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{file, 0, function}, level, msg);
  if (level >= spdlog::level::err) spdlog::default_logger_raw()->flush();
}

inline const char* flag(bool value) { return value ? "1" : "0"; }

}  // namespace zavo::clientcore
