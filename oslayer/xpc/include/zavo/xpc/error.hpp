#pragma once
// Errors of remote calls.
#include <zavo/xpc/value.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace zavo::xpc {

enum class ErrorCode : int {
  ConnectionInvalid = 4097,      // invalidated, refused, or the service cannot be reached
  ConnectionInterrupted = 4099,  // the service went away; the connection can be used again
  ReplyTimedOut = 4100,          // no reply within the call's time-out
  PeerNotAllowed = 4101,         // the peer failed the requirement
  NoSuchMethod = 4102,           // the peer exports no such method
  MalformedMessage = 4103,       // a message could not be encoded or decoded
  NoReply = 4104,                // the peer's method finished without replying
  Remote = 4200,                 // the peer's method answered with an error of its own
};

const char* toString(ErrorCode code);

struct Error {
  Error() = default;
  Error(ErrorCode c, std::string m = {}, std::string d = {}, std::int64_t dc = 0)
      : code(c), message(std::move(m)), domain(std::move(d)), domainCode(dc) {}

  ErrorCode code = ErrorCode::ConnectionInvalid;
  std::string message;
  // For Remote: the method's own error domain and code.
  std::string domain;
  std::int64_t domainCode = 0;

  static Error remote(std::string domain, std::int64_t code, std::string message) {
    return Error{ErrorCode::Remote, std::move(message), std::move(domain), code};
  }
  std::string describe() const;
  bool operator==(const Error&) const = default;
};

// A reply: a value or an error.
class Result {
 public:
  Result(Value v) : ok_(true), value_(std::move(v)) {}
  Result(Error e) : ok_(false), error_(std::move(e)) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Value& value() const { return value_; }
  const Error& error() const { return error_; }

 private:
  bool ok_;
  Value value_;
  Error error_;
};

// Thrown by the blocking helpers.
class XpcError : public std::runtime_error {
 public:
  explicit XpcError(Error e) : std::runtime_error(e.describe()), error_(std::move(e)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

}  // namespace zavo::xpc
