// Clocks and small text helpers of the native runtime used by the library's
// telemetry and connect-time pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zavo::rt {

// The UTC time of `ms` (milliseconds since the epoch) formatted with the
// strftime pattern, then ".", the three-digit milliseconds and " UTC".
std::string formatTimestampMsUtc(uint64_t ms, const char* pattern);
// Wall-clock milliseconds since the epoch.
uint64_t getMillisecondsSinceEpoch64();
// Whole seconds of the monotonic clock (counts through suspend), 32 bits used.
uint32_t getMonotonicSeconds();
// Wall-clock whole seconds since the epoch, 32 bits used.
uint32_t getSecondsSinceEpoch();
// The parts of `text` between separators, in order ("a..b" gives an empty part;
// an empty text gives one empty part).
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace zavo::rt
