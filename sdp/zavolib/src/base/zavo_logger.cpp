// ZavoLogger: the logger interface onto a log module.
#include "base/zavo_logger.hpp"

namespace zavo::zavolib {

ZavoLogger::ZavoLogger(log_desc* module, bool own_registration) : module_(module), owned_(own_registration) {
  if (owned_) register_log_desc(module_);
}

ZavoLogger::~ZavoLogger() {
  if (owned_) unregister_log_desc(module_);
}

bool ZavoLogger::wants(zavo::rt::LogLevel level) const {
  return static_cast<int>(level) >= __atomic_load_n(&module_->level, __ATOMIC_RELAXED);
}

void ZavoLogger::vlog(zavo::rt::LogLevel lvl, const char* func, int line, const char* fmt, va_list ap) {
  const int level = static_cast<int>(lvl);
  ZAVO_ASSERT(level < LOG_LEVEL_NUM, "(static_cast<int> (level)) < LOG_LEVEL_NUM");
  if (level < __atomic_load_n(&module_->level, __ATOMIC_RELAXED)) return;
  if (level >= get_file_log_level()) {
    va_list copy;
    va_copy(copy, ap);
    vzavo_log_to_file(module_, level, func, line, fmt, copy);
    va_end(copy);
  }
  vzavo_log(module_, level, func, line);
}

}  // namespace zavo::zavolib
