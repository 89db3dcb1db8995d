// Logger interface of the library's classes and its adapter onto a log module.
#pragma once

#include <cstdarg>

#include "zavolib/zavo_log.h"

namespace zavo::rt {

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void log(int level, const char* func, int line, const char* fmt, va_list ap) = 0;
};

}  // namespace zavo::rt

namespace zavo::zavolib {

// Writes into one log module; when it owns the module's registration it
// registers it on construction and unregisters it when destroyed.
class ZavoLogger final : public zavo::rt::ILogger {
 public:
  explicit ZavoLogger(log_desc* module, bool own_registration = false);
  ~ZavoLogger() override;
  ZavoLogger(const ZavoLogger&) = delete;
  ZavoLogger& operator=(const ZavoLogger&) = delete;

  void log(int level, const char* func, int line, const char* fmt, va_list ap) override;
  void logf(int level, const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 5, 6)));

 private:
  log_desc* module_;
  bool owned_;
};

}  // namespace zavo::zavolib
