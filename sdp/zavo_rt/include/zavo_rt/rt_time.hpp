// Clock readings and UTC time texts of the native runtime, shared by the
// tunnel library and the platform layer.
#pragma once

#include <cstdint>
#include <string>

namespace zavo::rt {

// The UTC calendar time of `seconds` written with strftime's conversions.
std::string formatTimestampUtc(int64_t seconds, const std::string& format);
// formatTimestampUtc of the whole seconds, then ".", the milliseconds as three
// digits and " UTC".
std::string formatTimestampMsUtc(uint64_t ms, const std::string& format);
// `text` read with strptime's `format` as UTC (fields the format does not set
// stay zero); -1 when the text does not match the format.
int64_t getTimeFromStrUtc(const std::string& text, const std::string& format);

// Whole seconds of the steady clock since the first call in this process (the
// first call gives 0). Only differences of readings mean anything.
uint32_t getMonotonicSeconds();
// Wall-clock whole seconds since 1970 in 32 bits (wraps in 2106).
uint32_t getSecondsSinceEpoch();
uint64_t getSecondsSinceEpoch64();
uint64_t getMillisecondsSinceEpoch64();

}  // namespace zavo::rt
