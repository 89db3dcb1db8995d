// Clocks and text helpers of the native runtime.
#include "base/rt_time.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "zavolib/zavolib.h"

namespace zavo::rt {

std::string formatTimestampMsUtc(uint64_t ms, const char* pattern) {
  const time_t secs = static_cast<time_t>(ms / 1000u);
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[128];
  const size_t n = strftime(buf, sizeof buf, pattern != nullptr ? pattern : "", &parts);
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%03u UTC", static_cast<unsigned>(ms % 1000u));
  return std::string(buf, n) + tail;
}

uint64_t getMillisecondsSinceEpoch64() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

uint32_t getMonotonicSeconds() { return static_cast<uint32_t>(zavo_get_monotonic_sec()); }

uint32_t getSecondsSinceEpoch() { return static_cast<uint32_t>(time(nullptr)); }

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace zavo::rt
