#pragma once
// One entry of the system log, whatever store it came from.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zavo::oslog {

using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Severity in the terms of the log store. The journal's eight priorities and
// the product files' level letters are folded into these five (see README).
enum class Level { debug, info, notice, error, fault };

std::string_view levelName(Level level);

struct LogEntry {
  Date date{};
  uint64_t threadIdentifier = 0;
  Level level = Level::notice;
  uint64_t activityIdentifier = 0;  // no store here has activities: always 0
  int32_t processIdentifier = 0;
  std::string process;    // executable name
  std::string sender;     // what logged: syslog identifier or logger name
  std::string subsystem;  // systemd unit, or empty
  std::string category;   // empty unless the store has one
  std::string message;

  bool operator==(const LogEntry&) const = default;
};

}  // namespace zavo::oslog
