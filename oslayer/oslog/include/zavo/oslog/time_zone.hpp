#pragma once
// A time zone as the log tools need it: the offset from GMT at a given second,
// the civil (wall-clock) fields of a second, and the way back from civil
// fields to a second. Either the machine's current zone (TZ or /etc/localtime)
// or a fixed offset.
#include <cstdint>
#include <ctime>
#include <optional>

namespace zavo::oslog {

struct CivilTime {
  int year = 1970;  // full year
  int month = 1;    // 1...12
  int day = 1;      // 1...31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class TimeZone {
 public:
  // The machine's zone at the time of each call (localtime_r / mktime).
  static TimeZone current();
  // A zone with a constant offset, in seconds east of GMT.
  static TimeZone fixed(int32_t secondsFromGMT);
  static TimeZone utc() { return fixed(0); }

  bool isCurrent() const { return current_; }

  // Offset from GMT in seconds at the given second since 1970.
  int32_t secondsFromGMT(int64_t secondsSince1970) const;
  // Civil fields of the given second in this zone.
  CivilTime civil(int64_t secondsSince1970) const;
  // Seconds since 1970 of civil fields in this zone; absent when the fields
  // are out of range. For the current zone an ambiguous or skipped local
  // time is resolved as mktime does.
  std::optional<int64_t> secondsFromCivil(const CivilTime& c) const;

  bool operator==(const TimeZone&) const = default;

 private:
  TimeZone(bool current, int32_t offset) : current_(current), offset_(offset) {}
  bool current_;
  int32_t offset_;
};

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);

}  // namespace zavo::oslog
