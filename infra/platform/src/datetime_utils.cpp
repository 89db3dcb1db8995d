#include "zavo/platform/datetime_utils.hpp"

#include <time.h>

#include <filesystem>
#include <iomanip>
#include <locale>
#include <sstream>

namespace zavo::platform::datetimeutils {

using namespace std::chrono;

int64_t get_current_time_in_seconds() {
  return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t get_seconds_since_epoch() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

int64_t get_milliseconds_since_epoch() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

time_point<system_clock, microseconds> get_microseconds_since_epoch() {
  return time_point_cast<microseconds>(system_clock::now());
}

Stopwatch::TimePoint Stopwatch::start_timer(TimePoint& start) {
  start = steady_clock::now();
  return start;
}

int64_t Stopwatch::get_ns_since_start(TimePoint start) {
  return duration_cast<nanoseconds>(steady_clock::now() - start).count();
}

std::string get_current_local_time() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&local, "%FT%T%z");
  return out.str();
}

int64_t get_seconds_since_epoch_of_file_modtime(const std::string& path) {
  const auto written = std::filesystem::last_write_time(path);
  return duration_cast<seconds>(file_clock::to_sys(written).time_since_epoch()).count();
}

uint64_t get_time_since_boot() {
  // CLOCK_BOOTTIME counts time in suspend, so the boot time derived from it
  // stays put across sleeps.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t system_boot_time() {
  const int64_t nowUs = get_microseconds_since_epoch().time_since_epoch().count();
  const int64_t bootUs = nowUs - static_cast<int64_t>(get_time_since_boot()) * 1000;
  return bootUs / 1000000;
}

}  // namespace zavo::platform::datetimeutils
