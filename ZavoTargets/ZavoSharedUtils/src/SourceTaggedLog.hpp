#pragma once
// Log lines of these utilities carry their source file and operation name as
// the logging framework's source position, so that the file logger's
// formatter shows them like any other line.
#include <spdlog/spdlog.h>

#include <string_view>

namespace zavo::detail {

inline void logTagged(spdlog::level::level_enum level, const char* file, const char* function, std::string_view msg) {
  spdlog::default_logger_raw()->log(spdlog::source_loc{file, 0, function}, level, msg);
  if (level >= spdlog::level::err) spdlog::default_logger_raw()->flush();
}

}  // namespace zavo::detail
