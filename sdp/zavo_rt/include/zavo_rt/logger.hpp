// The logger interface of all native code: the tunnel library, the platform
// layer and the daemons built on it implement or use it. Kept apart from every
// implementation so each links only this header and one process never sees
// two classes of this name.
#pragma once

#include <cstdarg>
#include <memory>

namespace zavo::rt {

// Rising severity, 0 to 4.
enum class LogLevel : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4 };

class ILogger {
 public:
  virtual ~ILogger() = default;

  // Writes one line made of the printf format and its arguments.
  virtual void vlog(LogLevel level, const char* func, int line, const char* fmt, va_list ap) = 0;

  // Whether a line of this level would be written; callers skip building
  // arguments of lines that would be dropped.
  virtual bool wants(LogLevel /*level*/) const { return true; }

  void log(LogLevel level, const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 5, 6))) {
    if (!wants(level)) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(level, func, line, fmt, ap);
    va_end(ap);
  }
};

// Factory of named loggers; an empty pointer when no logger can be made.
class ILogManager {
 public:
  virtual ~ILogManager() = default;
  virtual std::shared_ptr<ILogger> getLogger(const char* name) = 0;
};

}  // namespace zavo::rt
