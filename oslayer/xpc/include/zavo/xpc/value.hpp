#pragma once
// The payload of every message: a small tagged value (null, bool, signed and
// unsigned 64-bit integers, double, string, bytes, array, dictionary, file
// descriptor), like an XPC object. Values are plain data and cheap to copy;
// a file descriptor inside a value is shared by its copies and closed when the
// last copy goes away. The binary encoding is in docs/xpc-wire-format.md.
#include <zavo/xpc/unique_fd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavo::xpc {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<std::uint8_t>;

// A descriptor carried in a value. Shared by copies of the value.
struct FdHandle {
  std::shared_ptr<const UniqueFd> fd;
  int get() const { return fd ? fd->get() : -1; }
  bool operator==(const FdHandle& o) const { return fd == o.fd; }
};

class Value {
 public:
  enum class Type : std::uint8_t {
    Null = 0,
    Bool = 1,
    Int = 2,
    Uint = 3,
    Double = 4,
    String = 5,
    Data = 6,
    Array = 7,
    Dictionary = 8,
    Fd = 9,
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}
  Value(FdHandle f) : v_(std::move(f)) {}

  // Takes ownership of `fd`.
  static Value adoptFd(UniqueFd fd);
  // Duplicates `fd` (the caller keeps its own). Throws std::system_error.
  static Value dupFd(int fd);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }

  // Typed reads: nullopt / nullptr when the value has another type. Integer
  // reads accept either integer kind when the number fits.
  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInt() const;
  std::optional<std::uint64_t> asUint() const;
  std::optional<double> asDouble() const;
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Bytes* asData() const { return std::get_if<Bytes>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&v_); }
  // The descriptor (still owned by the value) or -1.
  int fd() const;
  // A new descriptor the caller owns, or an invalid one.
  UniqueFd takeDupFd() const;

  // Dictionary member, or nullptr when this is not a dictionary or has no such key.
  const Value* find(std::string_view key) const;
  // String member or `fallback`.
  std::string getString(std::string_view key, std::string_view fallback = {}) const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

  // Human-readable form for logs; descriptors print as fd(<n>), data as its length.
  std::string describe() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Array,
               Dictionary, FdHandle>
      v_;
};

// A malformed or over-limit encoding.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits of the decoder; every count and length read is checked against the
// bytes that remain before anything is allocated.
inline constexpr std::size_t kMaxValueDepth = 64;

// Appends the encoding of `v` to `out`. Descriptors are appended to `fds` in
// the order they are met and encoded as their index there.
void encodeValue(const Value& v, Bytes& out, std::vector<int>& fds);

// Decodes exactly one value that fills `in`. `fds` are the descriptors that
// arrived with the frame; a value takes (shares) the ones it names. Throws
// DecodeError.
Value decodeValue(std::span<const std::uint8_t> in, const std::vector<std::shared_ptr<const UniqueFd>>& fds);

}  // namespace zavo::xpc
