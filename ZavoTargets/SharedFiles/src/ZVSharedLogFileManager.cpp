#include "SharedFiles/ZVSharedLogFileManager.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <cstring>
#include <string>

#include "zavolib/zavo_log.h"

namespace zavo {

char libraryLevelLetter(int level) {
  static constexpr char kLetters[] = {'V', 'D', 'I', 'W', 'E'};
  return level >= 0 && level <= 4 ? kLetters[level] : '?';
}

LogFlag logFlagForLevelText(std::string_view level) {
  std::string t(level);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "error" || t == "e") return LogFlag::error;
  if (t == "warn" || t == "w" || t == "warning") return LogFlag::warning;
  if (t == "info" || t == "i") return LogFlag::info;
  if (t == "debug" || t == "d") return LogFlag::debug;
  if (t == "verbose" || t == "v" || t == "all" || t == "trace") return LogFlag::verbose;
  return LogFlag::debug;
}

void ZVSharedLogFileManager::printLogToFile(std::string_view tag, std::string_view level, std::string_view file,
                                            std::string_view function, int line, std::string_view msg) {
  auto logger = spdlog::default_logger();
  if (!logger) return;
  // spdlog keeps the position as C strings.
  const std::string fileText(file), functionText(function);
  const auto lvl = spdlogLevel(logFlagForLevelText(level));
  // The tag names the sender; the line format has no place for it.
  (void)tag;
  spdlog::details::log_msg m(spdlog::source_loc{fileText.c_str(), line, functionText.c_str()}, logger->name(), lvl,
                             spdlog::string_view_t(msg.data(), msg.size()));
  for (auto& sink : logger->sinks()) {
    if (!sink->should_log(lvl)) continue;
    try {
      sink->log(m);
    } catch (const std::exception&) {
    }
  }
}

void tunnelLibraryLogBridge(const char* module, int level, const char* function, int line, const char* message) {
  const char letter[2] = {libraryLevelLetter(level), '\0'};
  const char* fn = function ? function : "";
  ZVSharedLogFileManager::printLogToFile(module ? module : "", letter, fn, fn, line, message ? message : "");
}

}  // namespace zavo

namespace zavo {
namespace {

// The library's sink: its module descriptor carries the name in a fixed
// field that need not end in a NUL.
void libraryLogAdapter(const struct log_desc* desc, int level, const char* func, int line, const char* message) {
  char module[sizeof desc->name + 1] = {};
  if (desc) std::memcpy(module, desc->name, strnlen(desc->name, sizeof desc->name));
  tunnelLibraryLogBridge(module, level, func, line, message);
}

}  // namespace

void ZVSharedLogFileManager::registerLibraryLogging() { zavo_register_log_file_callback(&libraryLogAdapter); }

}  // namespace zavo
