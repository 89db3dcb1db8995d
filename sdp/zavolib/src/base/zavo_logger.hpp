// Logger interface of the library's classes and its adapter onto a log module.
#pragma once

#include <cstdarg>

#include "zavo_rt/logger.hpp"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

// Writes into one log module; when it owns the module's registration it
// registers it on construction and unregisters it when destroyed.
class ZavoLogger final : public zavo::rt::ILogger {
 public:
  explicit ZavoLogger(log_desc* module, bool own_registration = false);
  ~ZavoLogger() override;
  ZavoLogger(const ZavoLogger&) = delete;
  ZavoLogger& operator=(const ZavoLogger&) = delete;

  void vlog(zavo::rt::LogLevel level, const char* func, int line, const char* fmt, va_list ap) override;
  bool wants(zavo::rt::LogLevel level) const override;

 private:
  log_desc* module_;
  bool owned_;
};

}  // namespace zavo::zavolib
