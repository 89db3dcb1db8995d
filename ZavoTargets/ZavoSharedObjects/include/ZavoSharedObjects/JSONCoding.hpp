#pragma once
// Strict keyed decoding of JSON documents: a required key that is missing
// fails with keyNotFound, a present key of the wrong type fails with
// typeMismatch, a value that does not fit its type fails with dataCorrupted.
// Optional members treat a missing key and null alike.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZavoSharedObjects/Date.hpp"

namespace zavo {

class DecodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, typeMismatch, dataCorrupted };
  DecodingError(Kind kind, const std::string& key, const std::string& what)
      : std::runtime_error(what), kind_(kind), key_(key) {}
  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }

 private:
  Kind kind_;
  std::string key_;
};

namespace json_coding {

using json = nlohmann::json;

// Parses bytes into a JSON value; malformed text is dataCorrupted.
json parse(std::string_view bytes);
// The top-level value must be an object.
const json& requireObject(const json& doc);

// Base64 (standard alphabet, padded), as JSON carries bytes.
std::string base64Encode(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

template <typename T>
struct Decode;  // T decode(const json& value, const std::string& key)

template <>
struct Decode<std::string> {
  static std::string from(const json& v, const std::string& key);
};
template <>
struct Decode<bool> {
  static bool from(const json& v, const std::string& key);
};
template <>
struct Decode<double> {
  static double from(const json& v, const std::string& key);
};
template <>
struct Decode<int64_t> {
  static int64_t from(const json& v, const std::string& key);
};
template <>
struct Decode<Date> {
  static Date from(const json& v, const std::string& key);
};
template <>
struct Decode<std::vector<uint8_t>> {
  static std::vector<uint8_t> from(const json& v, const std::string& key);
};
template <typename E>
struct Decode<std::vector<E>> {
  static std::vector<E> from(const json& v, const std::string& key) {
    if (!v.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an array for \"" + key + "\"");
    std::vector<E> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Decode<E>::from(e, key));
    return out;
  }
};

// An integer of type I: an integral JSON number within I's range.
template <typename I>
I decodeInteger(const json& v, const std::string& key) {
  if (!v.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number for \"" + key + "\"");
  auto corrupted = [&] {
    return DecodingError(DecodingError::Kind::dataCorrupted, key, "number for \"" + key + "\" does not fit");
  };
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) throw corrupted();
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<I>::max()) throw corrupted();
    } else {
      if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) throw corrupted();
    }
    return static_cast<I>(s);
  }
  double d = v.get<double>();
  if (d != d || d < static_cast<double>(std::numeric_limits<I>::min()) ||
      d > static_cast<double>(std::numeric_limits<I>::max()) || static_cast<double>(static_cast<I>(d)) != d)
    throw corrupted();
  return static_cast<I>(d);
}

template <typename T>
T require(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw DecodingError(DecodingError::Kind::keyNotFound, key, "missing key \"" + key + "\"");
  if (it->is_null()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "null for \"" + key + "\"");
  return Decode<T>::from(*it, key);
}

template <typename T>
std::optional<T> optional(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return Decode<T>::from(*it, key);
}

json encode(const Date& d);
json encode(const std::vector<uint8_t>& bytes);

// Writes `key` only when `value` holds something.
template <typename T>
void putIfPresent(json& obj, const std::string& key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, std::vector<uint8_t>>)
    obj[key] = encode(*value);
  else
    obj[key] = *value;
}

}  // namespace json_coding
}  // namespace zavo
