#pragma once
// Parsers of the two kinds of log text the stores read. Both take one line
// (without its line feed) of outside input and answer absent for anything
// they do not recognise; neither throws.
#include <cstddef>
#include <optional>
#include <string_view>

#include "zavo/oslog/log_entry.hpp"
#include "zavo/oslog/time_zone.hpp"

namespace zavo::oslog {

// Longest line either parser accepts; longer lines are refused whole.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
// Longest message kept in an entry; longer ones are cut at a UTF-8 boundary.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// One record of `journalctl -o json` output. Needs __REALTIME_TIMESTAMP;
// MESSAGE may be a string, an array of byte values or null.
std::optional<LogEntry> parseJournalJsonLine(std::string_view line);

// Subsystem of every entry read from the product's own log files; the
// category is the line's source file (client processes) or logger name
// (native daemons).
inline constexpr std::string_view kProductSubsystem = "com.zavonetworks";

// One line of the product's own log files, in either of its two layouts:
//   client processes:  2026-03-01 17:04:05:123 [File:12] [W] [t:6789] [p:345] text   (UTC)
//   native daemons:    [03/01/26 17:04:05.123] [W] [coredaemon] [345] [6789] text      (nativeZone)
// `process` names the process whose file this is (the lines do not carry it).
std::optional<LogEntry> parseProductLogLine(std::string_view line, std::string_view process,
                                            const TimeZone& nativeZone);

}  // namespace zavo::oslog
