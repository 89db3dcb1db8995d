#pragma once
// Small text, query, JSON and date helpers shared by the client-side programs.
// None of them throws: a failed conversion answers no value, the empty text
// or a fixed text, as each one says.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZavoSharedObjects/Date.hpp"

namespace zavo {

// An error that carries one message text.
struct StringError : std::runtime_error {
  explicit StringError(std::string s) : std::runtime_error(s), str(std::move(s)) {}
  std::string str;
  const std::string& errorDescription() const { return str; }
  bool operator==(const StringError& o) const { return str == o.str; }
};

// `text` as an error value.
inline StringError error(std::string text) { return StringError(std::move(text)); }

// Named time units, in seconds.
namespace TimeUnit {
inline constexpr double second = 1.0;
inline constexpr double minute = 60.0;
inline constexpr double hour = 3600.0;
inline constexpr double day = 86400.0;
}  // namespace TimeUnit

// The text without `suffix` when it ends with it; otherwise unchanged.
std::string dropSuffix(std::string_view text, std::string_view suffix);

// Letters, digits and "@-._~" stay; every other byte of the UTF-8 text is
// percent-encoded. No value for text that is not valid UTF-8.
std::optional<std::string> stringByAddingPercentEncodingForURLQueryValue(std::string_view text);

// Removes every white-space and line-break character (Unicode classes).
std::string removeWhitespacesAndNewLines(std::string_view text);
// Removes every line-break character: CR, LF, FF, VT, U+0085, U+2028, U+2029.
std::string removeNewLines(std::string_view text);
// Replaces each run of white space (line breaks included) by one space.
std::string removeSuccessiveWhitespaces(std::string_view text);
// Non-empty and only the digits 0 to 9.
bool isInteger(std::string_view text);
std::vector<uint8_t> asUtf8Data(std::string_view text);
// Dotted text of an IPv4 address whose bytes in memory are in network order,
// or "Illegal Address".
std::string stringFromIPAddress(uint32_t ipAddress);

// The query text of an object's members, "key=value" joined by "&", keys
// and values percent-encoded as above. Numbers and Booleans are written as
// their text, null as the empty value, arrays and objects as compact JSON;
// a member whose key or text cannot be encoded is left out. Anything other
// than an object gives the empty text.
std::string stringFromHttpParameters(const nlohmann::json& parameters);

// JSON coding shortcuts. A value is encodable when it has `nlohmann::json
// encode() const` or converts to JSON; a type is decodable when it has
// `static T decode(const nlohmann::json&)` or converts from JSON.
struct JSONEncoder {
  int indent = -1;  // -1: compact
};
struct JSONDecoder {};

namespace detail {
template <class T>
concept HasEncode = requires(const T& t) {
  { t.encode() } -> std::convertible_to<nlohmann::json>;
};
template <class T>
concept HasDecode = requires(const nlohmann::json& j) {
  { T::decode(j) } -> std::convertible_to<T>;
};
}  // namespace detail

template <class T>
std::optional<std::string> encoded(const T& value, const JSONEncoder& encoder = {}) {
  try {
    nlohmann::json j;
    if constexpr (detail::HasEncode<T>)
      j = value.encode();
    else
      j = value;
    return j.dump(encoder.indent);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The encoded JSON text, or the empty text when encoding fails.
template <class T>
std::string toJSONString(const T& value, const JSONEncoder& encoder = {}) {
  return encoded(value, encoder).value_or(std::string());
}

// The decoded value, or none when the data is absent or does not decode.
template <class T>
std::optional<T> decoded(const std::optional<std::vector<uint8_t>>& data, const JSONDecoder& = {}) {
  if (!data) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(data->begin(), data->end());
    if constexpr (detail::HasDecode<T>)
      return T::decode(j);
    else
      return j.get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class T>
std::optional<T> decoded(std::string_view text, const JSONDecoder& decoder = {}) {
  return decoded<T>(std::optional<std::vector<uint8_t>>(asUtf8Data(text)), decoder);
}

// Dates for display: short date and short time in the locale and time zone
// current when the first date is formatted in the process.
std::string localizedString(Date date);
// Seconds from `date` to now (positive for a date in the past).
double elapsedTimeSinceNow(Date date);

// Enumerations with text raw values compared with optional text: an absent
// text never matches. A type takes part by having `rawValue(E)` that gives
// text.
template <class E>
concept StringComparable = std::is_enum_v<E> && requires(E e) {
  { rawValue(e) } -> std::convertible_to<std::string_view>;
};

template <StringComparable E>
bool operator==(E value, const std::optional<std::string>& text) {
  return text.has_value() && std::string_view(rawValue(value)) == *text;
}

}  // namespace zavo
