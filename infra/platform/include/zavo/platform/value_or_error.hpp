// A value or the text of the error that kept it from being made, for
// functions that report failures without raising.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace zavo::platform {

template <typename T>
class ValueOrError {
 public:
  static ValueOrError ok(T value) { return ValueOrError(std::move(value), {}); }
  static ValueOrError fail(std::string error) { return ValueOrError(std::nullopt, std::move(error)); }

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // Throws std::logic_error when there is no value.
  const T& value() const {
    if (!value_) throw std::logic_error("no value: " + error_);
    return *value_;
  }
  // Empty when there is a value.
  const std::string& error() const { return error_; }

 private:
  ValueOrError(std::optional<T> v, std::string e) : value_(std::move(v)), error_(std::move(e)) {}
  std::optional<T> value_;
  std::string error_;
};

}  // namespace zavo::platform
