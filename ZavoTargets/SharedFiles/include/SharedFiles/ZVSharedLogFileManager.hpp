#pragma once
// Lines from outside the process's own logging (the tunnel library, callers
// that name their level as text) into the process's loggers.
#include <string_view>

#include "SharedFiles/ZVLogFormatter.hpp"

namespace zavo {

// The tunnel library's log sink, as a plain function: module name, level
// 0 (most verbose) to 4 (errors), function, line, finished text. Any text
// may be null.
using TunnelLibraryLogCallback = void (*)(const char* module, int level, const char* function, int line,
                                          const char* message);

// The bridge to hand to the tunnel library: logs synchronously through the
// default logger with the function name in the file position of the line.
void tunnelLibraryLogBridge(const char* module, int level, const char* function, int line, const char* message);

// 0 "V", 1 "D", 2 "I", 3 "W", 4 "E", anything else "?".
char libraryLevelLetter(int level);

// The level text, compared without case: "error"/"e", "warn"/"w"/"warning",
// "info"/"i", "debug"/"d", "verbose"/"v"/"all"/"trace"; anything else debug.
LogFlag logFlagForLevelText(std::string_view level);

class ZVSharedLogFileManager {
 public:
  // Hands the bridge to the tunnel library (zavo_register_log_file_callback),
  // passing each line's module name. Each process that links the library
  // calls it once at start-up, next to zavo_init.
  static void registerLibraryLogging();

  // Logs `msg` at the level named by `level`, with the given position, to
  // every sink of the default logger whatever the logger's own level.
  static void printLogToFile(std::string_view tag, std::string_view level, std::string_view file,
                             std::string_view function, int line, std::string_view msg);
};

}  // namespace zavo
