#pragma once
// Small helpers on collections, optional values, text-valued enumerations,
// integers and the operating-system version.
//
// Ordering of optional values needs no helper: std::optional already orders
// an absent value before every present one, and two absent values as equal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zavo {

template <class C>
bool isNotEmpty(const C& collection) {
  return !collection.empty();
}
template <class C>
bool isNotEmpty(const std::optional<C>& collection) {
  return collection.has_value() && !collection->empty();
}
template <class C>
bool isNilOrEmpty(const std::optional<C>& collection) {
  return !collection.has_value() || collection->empty();
}

// An enumeration made from an optional raw value: none when the raw value is
// absent (`make` is not called), else whatever `make` gives for it.
template <class Make, class Raw>
auto enumFromRawValue(const std::optional<Raw>& raw, Make make) -> decltype(make(*raw)) {
  if (!raw) return std::nullopt;
  return make(*raw);
}

// The operating-system version record.
struct OperatingSystemVersion {
  int64_t majorVersion = 0;
  int64_t minorVersion = 0;
  int64_t patchVersion = 0;

  // The running system's version: VERSION_ID of os-release (Debian 12 gives
  // 12.0.0, Ubuntu 24.04 gives 24.4.0); 0.0.0 when unreadable.
  static OperatingSystemVersion current();
  // Up to three dotted decimal numbers, missing ones 0.
  static OperatingSystemVersion fromVersionId(std::string_view text);

  // "14.5.0" with separator "."; a patch number of 0 is written.
  std::string getFullVersion(std::string_view separator) const;

  bool operator==(const OperatingSystemVersion&) const = default;
};

struct TimeComponents {
  int64_t days = 0;
  int64_t hours = 0;
  int64_t minutes = 0;
  int64_t seconds = 0;
  bool operator==(const TimeComponents&) const = default;
};

// Days, hours, minutes and seconds of a number of seconds, each with the
// sign of the input (truncating division).
TimeComponents timeComponents(int64_t seconds);

// The integer in decimal, without any grouping separator.
std::string noSeparators(int64_t value);

}  // namespace zavo
