#pragma once
// A point in time as every process exchanges it: seconds since 1970-01-01 UTC
// in a double, so that the far sentinels (year 1 and year 4001) are
// representable, which std::chrono::system_clock is not.
//
// Cross-process documents write a date as ISO 8601 text in UTC with
// millisecond fractions ("2026-12-17T10:35:45.123Z"); decoding also accepts
// whole seconds and numeric offsets ("+02:00").
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

struct Date {
  double timeIntervalSince1970 = 0;

  static Date now();
  // The earliest and latest representable points in time: 0001-01-01 and
  // 4001-01-01, 00:00:00 UTC.
  static Date distantPast();
  static Date distantFuture();

  auto operator<=>(const Date&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string iso8601String(Date date, bool fractionalSeconds = true);
// Parses the forms above; no value for anything else (out-of-range fields,
// trailing text, years outside 1..9999).
std::optional<Date> dateFromISO8601(std::string_view text);

}  // namespace zavo
