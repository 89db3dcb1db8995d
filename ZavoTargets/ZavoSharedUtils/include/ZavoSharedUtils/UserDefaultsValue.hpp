#pragma once
// How each value type of a setting is stored: the property-list value of the
// same kind, and the strict conversion back. A stored value of another kind
// does not convert (the accessor then reads its default).
#include <zavo/plist/plist.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zavo {

using UserDefaultsStringMap = std::map<std::string, std::string>;
using UserDefaultsStringList = std::vector<std::string>;
using UserDefaultsDataList = std::vector<plist::Data>;

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

// An optional-typed setting (one that can be given "no value").
template <class T>
concept AnyOptional = IsStdOptional<T>::value;

template <class T>
bool isNil(const T& value) {
  if constexpr (AnyOptional<T>)
    return !value.has_value();
  else
    return false;
}

template <class T>
struct UserDefaultsCoder;

namespace userdefaults_detail {
template <class Int>
std::optional<Int> integerIn(const plist::Value& v) {
  if constexpr (std::is_signed_v<Int>) {
    auto i = v.asInt64();
    if (!i || *i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(*i);
  } else {
    auto u = v.asUInt64();
    if (!u || *u > std::numeric_limits<Int>::max()) return std::nullopt;
    return static_cast<Int>(*u);
  }
}
}  // namespace userdefaults_detail

template <>
struct UserDefaultsCoder<bool> {
  static constexpr const char* typeName = "bool";
  static std::optional<bool> decode(const plist::Value& v) { return v.asBool(); }
  static plist::Value encode(bool b) { return plist::Value(b); }
  static std::string describe(bool b) { return b ? "true" : "false"; }
};

#define ZV_USERDEFAULTS_INTEGER_CODER(Int, name)                                                              \
  template <>                                                                                                 \
  struct UserDefaultsCoder<Int> {                                                                             \
    static constexpr const char* typeName = name;                                                             \
    static std::optional<Int> decode(const plist::Value& v) { return userdefaults_detail::integerIn<Int>(v); } \
    static plist::Value encode(Int i) { return plist::Value(i); }                                             \
    static std::string describe(Int i) { return std::to_string(i); }                                          \
  };
ZV_USERDEFAULTS_INTEGER_CODER(std::int64_t, "int")
ZV_USERDEFAULTS_INTEGER_CODER(std::int32_t, "int32")
ZV_USERDEFAULTS_INTEGER_CODER(std::uint32_t, "uint32")
ZV_USERDEFAULTS_INTEGER_CODER(std::uint64_t, "uint64")
#undef ZV_USERDEFAULTS_INTEGER_CODER

// A double also reads a stored integer (a number written without a fraction,
// e.g. by `zavo-defaults write -int`), when it converts exactly.
template <>
struct UserDefaultsCoder<double> {
  static constexpr const char* typeName = "double";
  static std::optional<double> decode(const plist::Value& v) {
    if (auto d = v.asReal()) return d;
    if (auto i = v.asInt64()) {
      const double d = static_cast<double>(*i);
      constexpr std::int64_t exact = std::int64_t{1} << 53;
      if (*i > -exact && *i < exact) return d;
    }
    return std::nullopt;
  }
  static plist::Value encode(double d) { return plist::Value(d); }
  static std::string describe(double d) {
    std::string s = std::to_string(d);  // "900.000000"
    while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    return s;
  }
};

template <>
struct UserDefaultsCoder<std::string> {
  static constexpr const char* typeName = "string";
  static std::optional<std::string> decode(const plist::Value& v) {
    if (auto* s = v.asString()) return *s;
    return std::nullopt;
  }
  static plist::Value encode(const std::string& s) { return plist::Value(s); }
  static std::string describe(const std::string& s) { return s.empty() ? "empty string" : "\"" + s + "\""; }
};

template <>
struct UserDefaultsCoder<plist::Data> {
  static constexpr const char* typeName = "data";
  static std::optional<plist::Data> decode(const plist::Value& v) {
    if (auto* d = v.asData()) return *d;
    return std::nullopt;
  }
  static plist::Value encode(const plist::Data& d) { return plist::Value(d); }
  static std::string describe(const plist::Data& d) { return std::to_string(d.size()) + " bytes"; }
};

template <>
struct UserDefaultsCoder<plist::Date> {
  static constexpr const char* typeName = "date";
  static std::optional<plist::Date> decode(const plist::Value& v) { return v.asDate(); }
  static plist::Value encode(const plist::Date& d) { return plist::Value(d); }
  static std::string describe(const plist::Date& d) { return d.toISO8601(); }
};

template <>
struct UserDefaultsCoder<UserDefaultsStringMap> {
  static constexpr const char* typeName = "string map";
  static std::optional<UserDefaultsStringMap> decode(const plist::Value& v) {
    auto* d = v.asDictionary();
    if (!d) return std::nullopt;
    UserDefaultsStringMap out;
    for (const auto& [k, e] : *d) {
      auto* s = e.asString();
      if (!s) return std::nullopt;
      out.emplace(k, *s);
    }
    return out;
  }
  static plist::Value encode(const UserDefaultsStringMap& m) {
    plist::Dictionary d;
    for (const auto& [k, s] : m) d.emplace(k, plist::Value(s));
    return plist::Value(std::move(d));
  }
  static std::string describe(const UserDefaultsStringMap& m) {
    return m.empty() ? "empty map" : std::to_string(m.size()) + " entries";
  }
};

template <class Element>
struct UserDefaultsListCoder {
  static std::optional<std::vector<Element>> decode(const plist::Value& v) {
    auto* a = v.asArray();
    if (!a) return std::nullopt;
    std::vector<Element> out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto x = UserDefaultsCoder<Element>::decode(e);
      if (!x) return std::nullopt;
      out.push_back(std::move(*x));
    }
    return out;
  }
  static plist::Value encode(const std::vector<Element>& list) {
    plist::Array a;
    a.reserve(list.size());
    for (const auto& e : list) a.push_back(UserDefaultsCoder<Element>::encode(e));
    return plist::Value(std::move(a));
  }
  static std::string describe(const std::vector<Element>& list) {
    return list.empty() ? "empty list" : std::to_string(list.size()) + " elements";
  }
};

template <>
struct UserDefaultsCoder<UserDefaultsStringList> : UserDefaultsListCoder<std::string> {
  static constexpr const char* typeName = "string list";
};
template <>
struct UserDefaultsCoder<UserDefaultsDataList> : UserDefaultsListCoder<plist::Data> {
  static constexpr const char* typeName = "data list";
};

// The value type's name as the catalogue writes it ("bool", "int32", "date?").
template <class T>
std::string userDefaultsTypeName() {
  if constexpr (AnyOptional<T>)
    return std::string(UserDefaultsCoder<typename T::value_type>::typeName) + "?";
  else
    return UserDefaultsCoder<T>::typeName;
}

// A value as the catalogue writes defaults: none, true, 15, 900.0, empty map...
template <class T>
std::string describeUserDefaultsValue(const T& value) {
  if constexpr (AnyOptional<T>)
    return value ? UserDefaultsCoder<typename T::value_type>::describe(*value) : "none";
  else
    return UserDefaultsCoder<T>::describe(value);
}

// The stored object (or its absence) as a `T`, or no value when it does not
// convert. For an optional `T` an absent object converts to "no value".
template <class T>
std::optional<T> convertUserDefaultsObject(const std::optional<plist::Value>& stored) {
  if constexpr (AnyOptional<T>) {
    std::optional<T> out;
    if (!stored) {
      out.emplace();
      return out;
    }
    auto inner = UserDefaultsCoder<typename T::value_type>::decode(*stored);
    if (inner) out.emplace(std::move(*inner));
    return out;
  } else {
    if (!stored) return std::nullopt;
    return UserDefaultsCoder<T>::decode(*stored);
  }
}

// The property-list value of a `T` that holds a value.
template <class T>
plist::Value encodeUserDefaultsValue(const T& value) {
  if constexpr (AnyOptional<T>)
    return UserDefaultsCoder<typename T::value_type>::encode(*value);
  else
    return UserDefaultsCoder<T>::encode(value);
}

}  // namespace zavo
