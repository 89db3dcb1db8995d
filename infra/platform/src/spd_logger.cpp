#include "zavo/platform/spd_logger.hpp"

#include "zavo/paths/paths.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zavo::platform {

namespace {

spdlog::level::level_enum toSpd(rt::LogLevel level) {
  switch (static_cast<int>(level)) {
    case 0: return spdlog::level::trace;
    case 1: return spdlog::level::debug;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::err;
    default: return spdlog::level::info;
  }
}

// Log files are created 0640, like the client's, whatever the umask.
void createLogFile(const spdlog::filename_t& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;  // exists already, or spdlog's open reports the failure
  ::fchmod(fd, 0640);
  ::close(fd);
}

}  // namespace

SpdLogger::SpdLogger(const std::string& name, std::vector<spdlog::sink_ptr> sinks) : name_(name) {
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  // Warnings and errors reach the file at once; the rest within a second.
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);  // throws for a name already registered
  logger_ = spdlog::get(name);
}

SpdLogger::~SpdLogger() {
  if (logger_ && spdlog::get(name_) == logger_) spdlog::drop(name_);
}

bool SpdLogger::wants(rt::LogLevel level) const { return logger_ && logger_->should_log(toSpd(level)); }

void SpdLogger::vlog(rt::LogLevel level, const char* func, int line, const char* fmt, va_list ap) {
  if (!logger_) return;
  const auto lvl = toSpd(level);
  if (!logger_->should_log(lvl)) return;
  char text[kLogTextMax + 1];
  text[0] = '\0';
  if (fmt && std::vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
  fmt::memory_buffer msg;
  fmt::format_to(std::back_inserter(msg), "{}:{} - {}", func ? func : "", line, text);
  logger_->log(lvl, spdlog::string_view_t(msg.data(), msg.size()));
}

SpdLogManager::SpdLogManager(std::string logFilePath, bool debug, const std::string& defaultName)
    : debug_(debug), path_(std::move(logFilePath)) {
  spdlog::flush_every(std::chrono::seconds(1));
  spdlog::set_level(spdlog::level::info);
  if (path_.empty()) {
    paths::ensureDirectory(paths::logDir(), std::filesystem::perms(0755));
    path_ = (paths::logDir() / (defaultName + ".log")).string();
  }
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& path) { createLogFile(path); };
  fileSink_ = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path_, kLogFileMaxSize, kLogFileMaxFiles,
                                                                      false, handlers);
  consoleSink_ = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  fileSink_->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kLogFilePattern, spdlog::pattern_time_type::utc, "\n"));
  consoleSink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, "\n"));
}

SpdLogManager::~SpdLogManager() = default;

std::shared_ptr<rt::ILogger> SpdLogManager::getLogger(const char* name) {
  if (!fileSink_ || !consoleSink_ || !name) return nullptr;
  std::lock_guard lk(mu_);
  if (auto it = loggers_.find(name); it != loggers_.end()) return it->second;
  std::vector<spdlog::sink_ptr> sinks{fileSink_};
  if (consoleOn_) sinks.push_back(consoleSink_);
  auto logger = std::make_shared<SpdLogger>(name, std::move(sinks));
  loggers_.emplace(name, logger);
  return logger;
}

}  // namespace zavo::platform
