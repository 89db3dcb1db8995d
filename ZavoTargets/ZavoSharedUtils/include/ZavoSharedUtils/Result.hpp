#pragma once
// Result<T, E>: the outcome of an operation, a value or an error. The
// general error type is std::exception_ptr.
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace zavo {

// The empty value (a tick, a reply without content).
using Void = std::monostate;

template <class T, class E = std::exception_ptr>
class Result {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool isSuccess() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

  // The value, or the error thrown (an exception_ptr is rethrown).
  T get() const {
    if (isSuccess()) return value();
    if constexpr (std::is_same_v<E, std::exception_ptr>)
      std::rethrow_exception(error());
    else
      throw error();
  }

  // The error as `Ex` when it is one (general error type only).
  template <class Ex>
  std::optional<Ex> errorAs() const {
    static_assert(std::is_same_v<E, std::exception_ptr>);
    if (isSuccess() || !error()) return std::nullopt;
    try {
      std::rethrow_exception(error());
    } catch (const Ex& e) {
      return e;
    } catch (...) {
    }
    return std::nullopt;
  }

 private:
  template <std::size_t I, class A>
  Result(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, E> v_;
};

// The error of a task that was cancelled.
struct CancellationError : std::runtime_error {
  CancellationError() : std::runtime_error("task cancelled") {}
};

}  // namespace zavo
