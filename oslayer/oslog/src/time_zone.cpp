#include "zavo/oslog/time_zone.hpp"

#include <climits>
#include <ctime>

namespace zavo::oslog {
namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Civil date of a day count since 1970 (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

CivilTime civilUtc(int64_t s) {
  const int64_t days = floorDiv(s, 86400);
  const int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  CivilTime c;
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

bool fieldsValid(const CivilTime& c) {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour >= 0 && c.hour <= 23 &&
         c.minute >= 0 && c.minute <= 59 && c.second >= 0 && c.second <= 60 && c.year > -1000000 &&
         c.year < 1000000;
}

}  // namespace

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

TimeZone TimeZone::current() {
  static const bool once = (tzset(), true);
  (void)once;
  return TimeZone(true, 0);
}

TimeZone TimeZone::fixed(int32_t secondsFromGMT) { return TimeZone(false, secondsFromGMT); }

int32_t TimeZone::secondsFromGMT(int64_t s) const {
  if (!current_) return offset_;
  const time_t t = static_cast<time_t>(s);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

CivilTime TimeZone::civil(int64_t s) const {
  if (!current_) return civilUtc(s + offset_);
  const time_t t = static_cast<time_t>(s);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return civilUtc(s);
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  return c;
}

std::optional<int64_t> TimeZone::secondsFromCivil(const CivilTime& c) const {
  if (!fieldsValid(c)) return std::nullopt;
  const int64_t utc = daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 +
                      c.hour * 3600 + c.minute * 60 + c.second;
  if (!current_) return utc - offset_;
  struct tm tm {};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) {
    // -1 is also a valid answer (1969-12-31 23:59:59 UTC); check by going back.
    if (civil(-1).year != c.year || civil(-1).second != c.second) return std::nullopt;
  }
  return static_cast<int64_t>(t);
}

}  // namespace zavo::oslog
