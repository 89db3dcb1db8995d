#pragma once
// One system-log entry as it goes into a log bundle.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <zavo/oslog/log_entry.hpp>

namespace zavo {

struct SystemLogLine {
  // `default` is a C++ keyword: that case is spelled `default_`.
  enum class EntryType { debug, info, default_, error, fault, activity };
  static constexpr std::array<EntryType, 6> allCases = {EntryType::debug, EntryType::info,  EntryType::default_,
                                                        EntryType::error, EntryType::fault, EntryType::activity};
  static std::string_view compactStyleCode(EntryType type);  // two characters
  static std::string_view defaultStyleName(EntryType type);

  oslog::Date date{};
  uint64_t threadIdentifier = 0;
  EntryType type = EntryType::default_;
  uint64_t activityIdentifier = 0;
  int32_t processIdentifier = 0;
  std::string process;
  std::string sender;
  std::string subsystem;
  std::string category;
  std::string composedMessage;

  bool operator==(const SystemLogLine&) const = default;

  // The line of an entry of the system log store (levels: notice -> default).
  static SystemLogLine from(const oslog::LogEntry& entry);
};

}  // namespace zavo
