#include "SharedFiles/ZVLogFormatter.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "ZavoSharedUtils/ConfidentialText.hpp"
#include "ZavoSharedUtils/StringUtils.hpp"

namespace zavo {

char levelLetter(LogFlag flag) {
  switch (flag) {
    case LogFlag::error: return 'E';
    case LogFlag::warning: return 'W';
    case LogFlag::info: return 'I';
    case LogFlag::verbose: return 'V';
    default: return 'D';
  }
}

LogFlag logFlag(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogFlag::verbose;
    case spdlog::level::debug: return LogFlag::debug;
    case spdlog::level::info: return LogFlag::info;
    case spdlog::level::warn: return LogFlag::warning;
    case spdlog::level::err:
    case spdlog::level::critical: return LogFlag::error;
    default: return LogFlag::debug;
  }
}

spdlog::level::level_enum spdlogLevel(LogFlag flag) {
  switch (flag) {
    case LogFlag::error: return spdlog::level::err;
    case LogFlag::warning: return spdlog::level::warn;
    case LogFlag::info: return spdlog::level::info;
    case LogFlag::verbose: return spdlog::level::trace;
    default: return spdlog::level::debug;
  }
}

ZVLogFormatter::ZVLogFormatter() : pid_(static_cast<int32_t>(::getpid())) {}
ZVLogFormatter::ZVLogFormatter(int32_t processIdentifier) : pid_(processIdentifier) {}

std::string ZVLogFormatter::formatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%03d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return buf;
}

std::string_view ZVLogFormatter::fileName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const auto dot = path.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
  return path;
}

std::string ZVLogFormatter::formatLogMessage(const Message& m) const {
  std::string line = formatTimestamp(m.timestamp);
  line += " [";
  line.append(fileName(m.file));
  line += ':';
  line += std::to_string(m.line);
  line += "] [";
  line += levelLetter(m.flag);
  line += "] [t:";
  line += std::to_string(m.thread);
  line += "] [p:";
  line += std::to_string(pid_);
  line += "] ";
  line += removeNewLines(confidentialized(m.text));
  return line;
}

void ZVLogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  Message m;
  m.timestamp = msg.time;
  m.file = msg.source.filename ? std::string_view(msg.source.filename) : std::string_view();
  m.line = msg.source.line;
  m.flag = logFlag(msg.level);
  m.thread = msg.thread_id;
  m.text = std::string_view(msg.payload.data(), msg.payload.size());
  const std::string line = formatLogMessage(m);
  dest.append(line.data(), line.data() + line.size());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> ZVLogFormatter::clone() const { return std::make_unique<ZVLogFormatter>(pid_); }

}  // namespace zavo
