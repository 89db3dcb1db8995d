// Clock readings in the units the daemons' records and messages carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zavo::platform::datetimeutils {

// Steady clock, whole seconds.
int64_t get_current_time_in_seconds();
// Wall clock since 1970-01-01 UTC, truncated.
int64_t get_seconds_since_epoch();
int64_t get_milliseconds_since_epoch();
std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> get_microseconds_since_epoch();

class Stopwatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Stores the current steady time in `start` and returns it.
  static TimePoint start_timer(TimePoint& start);
  static int64_t get_ns_since_start(TimePoint start);
};

// Local time now as "%FT%T%z" in the classic locale, e.g.
// "2026-12-17T21:03:04+0900".
std::string get_current_local_time();
// Last modification of `path`, whole seconds since 1970-01-01 UTC. Raises
// std::filesystem::filesystem_error when the file cannot be read.
int64_t get_seconds_since_epoch_of_file_modtime(const std::string& path);
// Milliseconds since the system started, time in suspend included.
uint64_t get_time_since_boot();
// When the system started, whole seconds since 1970-01-01 UTC.
int64_t system_boot_time();

}  // namespace zavo::platform::datetimeutils
