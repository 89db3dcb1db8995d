#include "zavo/plist/plist.hpp"

#include <cmath>
#include <cstdio>

namespace zavo::plist {

namespace chr = std::chrono;

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::dictionary: return "dictionary";
    case Kind::array: return "array";
    case Kind::string: return "string";
    case Kind::integer: return "integer";
    case Kind::real: return "real";
    case Kind::boolean: return "bool";
    case Kind::date: return "date";
    case Kind::data: return "data";
  }
  return "?";
}

Value::Value() : v_(Dictionary{}) {}

Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

std::optional<bool> Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInt64() const {
  if (auto* i = std::get_if<Integer>(&v_); i && !i->big) return i->bits;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::asUInt64() const {
  if (auto* i = std::get_if<Integer>(&v_); i && (i->big || i->bits >= 0))
    return static_cast<std::uint64_t>(i->bits);
  return std::nullopt;
}

std::optional<double> Value::asReal() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<Date> Value::asDate() const {
  if (auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}

const std::string* Value::asString() const { return std::get_if<std::string>(&v_); }
const Data* Value::asData() const { return std::get_if<Data>(&v_); }
const Array* Value::asArray() const { return std::get_if<Array>(&v_); }
const Dictionary* Value::asDictionary() const { return std::get_if<Dictionary>(&v_); }
Array* Value::asArray() { return std::get_if<Array>(&v_); }
Dictionary* Value::asDictionary() { return std::get_if<Dictionary>(&v_); }

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  // NaN equals NaN here, so that storing a NaN is not seen as a change forever.
  if (auto* x = std::get_if<double>(&a.v_)) {
    double y = std::get<double>(b.v_);
    return *x == y || (std::isnan(*x) && std::isnan(y));
  }
  return a.v_ == b.v_;
}

// ---- Date ----

Date Date::now() {
  return Date{chr::time_point_cast<chr::microseconds>(chr::system_clock::now())};
}

namespace {
// Dates are kept within the years RFC 3339 can write: 0001 to 9999.
const chr::sys_time<chr::microseconds> kEarliest{chr::sys_days(chr::year(1) / 1 / 1)};
const chr::sys_time<chr::microseconds> kLatest{chr::sys_days(chr::year(10000) / 1 / 1) - chr::microseconds(1)};
}  // namespace

bool Date::inRange() const { return time >= kEarliest && time <= kLatest; }

Date Date::fromSecondsSince1970(double seconds) {
  const double lo = static_cast<double>(kEarliest.time_since_epoch().count());
  const double hi = static_cast<double>(kLatest.time_since_epoch().count());
  const double us = std::isnan(seconds) ? 0.0 : seconds * 1e6;
  // The bounds are not exact as doubles: return them as they are.
  if (us <= lo) return Date{kEarliest};
  if (us >= hi) return Date{kLatest};
  return Date{chr::sys_time<chr::microseconds>(chr::microseconds(static_cast<std::int64_t>(std::llround(us))))};
}

double Date::secondsSince1970() const {
  return static_cast<double>(time.time_since_epoch().count()) / 1e6;
}

std::string Date::toISO8601() const {
  const auto day = chr::floor<chr::days>(time);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss<chr::microseconds> tod{time - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  if (auto us = tod.subseconds().count(); us != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Date> Date::fromISO8601(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  if (Y < 1 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  const chr::year_month_day ymd{chr::year(Y), chr::month(static_cast<unsigned>(M)),
                                chr::day(static_cast<unsigned>(D))};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 6) micros = micros * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < 6; ++i) micros *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offsetMinutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto t = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(m) + chr::seconds(sec) +
           chr::microseconds(micros) - chr::minutes(offsetMinutes);
  Date d{chr::time_point_cast<chr::microseconds>(t)};
  if (!d.inRange()) return std::nullopt;  // an offset pushed it past year 1 or 9999
  return d;
}

// ---- base64 ----

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(const Data& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = data[i] << 16;
    if (rest == 2) n |= data[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Data> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Data out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int a = sextet(text[i]), b = sextet(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      if (b & 15) return std::nullopt;  // non-canonical trailing bits
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      break;
    }
    int c = sextet(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      if (c & 3) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
      out.push_back(static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2)));
      break;
    }
    int d = sextet(c4);
    if (d < 0) return std::nullopt;
    std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace zavo::plist
