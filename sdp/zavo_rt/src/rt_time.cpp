#include "zavo_rt/rt_time.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace zavo::rt {

std::string formatTimestampUtc(int64_t seconds, const std::string& format) {
  if (format.empty()) return {};
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return {};
  // strftime gives 0 both for "too small" and for an empty result: grow the
  // buffer a few times, then take the empty result as meant.
  std::vector<char> buf(128);
  for (int i = 0; i < 6; ++i) {
    const size_t n = strftime(buf.data(), buf.size(), format.c_str(), &parts);
    if (n > 0) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return {};
}

std::string formatTimestampMsUtc(uint64_t ms, const std::string& format) {
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%03u UTC", static_cast<unsigned>(ms % 1000u));
  return formatTimestampUtc(static_cast<int64_t>(ms / 1000u), format) + tail;
}

int64_t getTimeFromStrUtc(const std::string& text, const std::string& format) {
  tm parts{};
  if (strptime(text.c_str(), format.c_str(), &parts) == nullptr) return -1;
  return static_cast<int64_t>(timegm(&parts));
}

uint32_t getMonotonicSeconds() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

uint32_t getSecondsSinceEpoch() { return static_cast<uint32_t>(getSecondsSinceEpoch64()); }

uint64_t getSecondsSinceEpoch64() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

uint64_t getMillisecondsSinceEpoch64() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace zavo::rt
