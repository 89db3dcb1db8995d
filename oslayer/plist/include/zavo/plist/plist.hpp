#pragma once
// Property-list values: dictionary, array, string, integer, real, bool, date
// and data, with value semantics (a copy is a deep copy) and a JSON encoding
// that keeps every type, so that a value decodes back exactly as it was.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavo::plist {

class Value;

using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;
using Data = std::vector<std::uint8_t>;

// A point in time with microsecond resolution (UTC).
struct Date {
  std::chrono::sys_time<std::chrono::microseconds> time{};

  static Date now();
  // Clamped to the years 1 to 9999 (NaN gives 1970).
  static Date fromSecondsSince1970(double seconds);
  // Within the years 1 to 9999, the dates the JSON encoding can write.
  bool inRange() const;
  double secondsSince1970() const;
  // RFC 3339 in UTC, e.g. "2026-12-17T10:40:07.5Z" (fraction only when non-zero).
  std::string toISO8601() const;
  // Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", years 1 to 9999;
  // digits of the fraction beyond microseconds are truncated.
  static std::optional<Date> fromISO8601(std::string_view text);

  friend bool operator==(const Date&, const Date&) = default;
};

enum class Kind { dictionary, array, string, integer, real, boolean, date, data };

std::string_view kindName(Kind kind);

// Thrown when JSON text is not a valid encoding of a value.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  // An empty dictionary.
  Value();

  template <class T>
    requires std::same_as<T, bool>
  Value(T b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(makeInteger(i)) {}
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Date d) : v_(d) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  Kind kind() const;
  bool is(Kind k) const { return kind() == k; }

  // Typed reads: a value of another kind gives no value (nullptr / nullopt).
  // Integers hold the whole signed and unsigned 64-bit range; asInt64 fails
  // above INT64_MAX and asUInt64 fails below zero.
  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInt64() const;
  std::optional<std::uint64_t> asUInt64() const;
  std::optional<double> asReal() const;
  std::optional<Date> asDate() const;
  const std::string* asString() const;
  const Data* asData() const;
  const Array* asArray() const;
  const Dictionary* asDictionary() const;
  Array* asArray();
  Dictionary* asDictionary();

  // Equality is by kind and content: 1 (integer), 1.0 (real) and true differ.
  // Reals compare as numbers, except that NaN equals NaN.
  friend bool operator==(const Value& a, const Value& b);

  // Deep copy; the same as copying the value, spelled out for readers.
  Value copy() const { return *this; }

  // JSON text. Strings, integers, reals, booleans, arrays and dictionaries map
  // to their JSON forms (a real always carries a fraction or exponent);
  // dates are {"$date": "<RFC 3339>"}, data {"$data": "<base64>"}, a real
  // that JSON cannot hold {"$real": "nan"|"inf"|"-inf"}, and in a dictionary
  // whose only key starts with '$' that key gets one more '$' ("$$date").
  std::string toJSON(bool pretty = false) const;
  // Throws DecodeError with the reason on anything that is not such text
  // (including null, duplicate keys, integers out of range, unknown '$' tags
  // and nesting deeper than kMaxDepth).
  static Value fromJSON(std::string_view text);
  // As fromJSON, returning no value and the reason in *error instead.
  static std::optional<Value> tryFromJSON(std::string_view text, std::string* error = nullptr);

  static constexpr int kMaxDepth = 256;

 private:
  // Holds every integer from INT64_MIN to UINT64_MAX in one canonical form:
  // `bits` is the value as int64 unless `big`, where it is a uint64 above
  // INT64_MAX.
  struct Integer {
    std::int64_t bits = 0;
    bool big = false;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  template <std::integral T>
  static Integer makeInteger(T i) {
    if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(INT64_MAX))
        return Integer{static_cast<std::int64_t>(static_cast<std::uint64_t>(i)), true};
    }
    return Integer{static_cast<std::int64_t>(i), false};
  }

  std::variant<Dictionary, Array, std::string, Integer, double, bool, Date, Data> v_;
};

// Base64 (RFC 4648, with padding). decode returns no value on any character
// outside the alphabet, bad padding or a bad length.
std::string base64Encode(const Data& data);
std::optional<Data> base64Decode(std::string_view text);

}  // namespace zavo::plist
