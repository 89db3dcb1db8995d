// The native logger over spdlog. One manager per process owns one rotating
// log file and standard output; every logger it hands out writes each line to
// both. File lines: "[%x %X.%e] [%L] [name padded to ten] [pid] [tid]
// func:line - text", in UTC; standard output gets the message alone.
#pragma once

#include "zavo_rt/logger.hpp"

#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace zavo::platform {

inline constexpr std::size_t kLogFileMaxSize = 1048576;  // one file
inline constexpr std::size_t kLogFileMaxFiles = 8;       // rotated ones kept beside it
inline constexpr std::size_t kLogTextMax = 4095;         // printf text, cut beyond
inline constexpr const char* kLogFilePattern = "[%x %X.%e] [%^%L%$] [%-10!n] [%P] [%t] %v";

class SpdLogger : public rt::ILogger {
 public:
  // Registers a spdlog logger of this name with these sinks. A name the
  // registry already holds throws spdlog's exception.
  SpdLogger(const std::string& name, std::vector<spdlog::sink_ptr> sinks);
  ~SpdLogger() override;
  SpdLogger(const SpdLogger&) = delete;
  SpdLogger& operator=(const SpdLogger&) = delete;

  void vlog(rt::LogLevel level, const char* func, int line, const char* fmt, va_list ap) override
      __attribute__((format(printf, 5, 0)));
  bool wants(rt::LogLevel level) const override;

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
};

class SpdLogManager : public rt::ILogManager {
 public:
  // An empty path means zavo::paths::logDir() / (defaultName + ".log").
  // `debug` is kept and changes nothing. A file that cannot be opened throws
  // spdlog's exception.
  SpdLogManager(std::string logFilePath, bool debug, const std::string& defaultName);
  ~SpdLogManager() override;

  // One logger per name, the same object each time; empty for a null name.
  // A name registered elsewhere in the process throws spdlog's exception.
  std::shared_ptr<rt::ILogger> getLogger(const char* name) override;

  const std::string& logFilePath() const { return path_; }
  bool debug() const { return debug_; }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SpdLogger>> loggers_;
  spdlog::sink_ptr fileSink_;
  spdlog::sink_ptr consoleSink_;
  bool debug_;
  bool consoleOn_ = true;
  std::string path_;
};

}  // namespace zavo::platform
