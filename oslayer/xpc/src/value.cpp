#include "zavo/xpc/value.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <system_error>

namespace zavo::xpc {

Value Value::adoptFd(UniqueFd fd) {
  return Value(FdHandle{std::make_shared<const UniqueFd>(std::move(fd))});
}

Value Value::dupFd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return adoptFd(UniqueFd(d));
}

std::optional<bool> Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInt() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v_))
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<std::uint64_t> Value::asUint() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v_))
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<double> Value::asDouble() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

int Value::fd() const {
  if (auto* f = std::get_if<FdHandle>(&v_)) return f->get();
  return -1;
}

UniqueFd Value::takeDupFd() const {
  int f = fd();
  if (f < 0) return {};
  return UniqueFd(::fcntl(f, F_DUPFD_CLOEXEC, 0));
}

const Value* Value::find(std::string_view key) const {
  const auto* d = asDictionary();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

std::string Value::getString(std::string_view key, std::string_view fallback) const {
  if (const Value* v = find(key))
    if (const auto* s = v->asString()) return *s;
  return std::string(fallback);
}

std::string Value::describe() const {
  switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return *asBool() ? "true" : "false";
    case Type::Int: return std::to_string(std::get<std::int64_t>(v_));
    case Type::Uint: return std::to_string(std::get<std::uint64_t>(v_));
    case Type::Double: return fmt::format("{}", std::get<double>(v_));
    case Type::String: return fmt::format("\"{}\"", std::get<std::string>(v_));
    case Type::Data: return fmt::format("<{} bytes>", std::get<Bytes>(v_).size());
    case Type::Fd: return fmt::format("fd({})", fd());
    case Type::Array: {
      std::string s = "[";
      for (const auto& e : std::get<Array>(v_)) s += (s.size() > 1 ? ", " : "") + e.describe();
      return s + "]";
    }
    case Type::Dictionary: {
      std::string s = "{";
      for (const auto& [k, e] : std::get<Dictionary>(v_))
        s += (s.size() > 1 ? ", " : "") + fmt::format("\"{}\": {}", k, e.describe());
      return s + "}";
    }
  }
  return "?";
}

// ---------------------------------------------------------------- encoding

namespace {

void putU32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void putU64(Bytes& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void putLength(Bytes& out, std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("value too large to encode");
  putU32(out, static_cast<std::uint32_t>(n));
}

void encode(const Value& v, Bytes& out, std::vector<int>& fds, std::size_t depth) {
  if (depth > kMaxValueDepth) throw std::length_error("value nested too deeply to encode");
  out.push_back(static_cast<std::uint8_t>(v.type()));
  switch (v.type()) {
    case Value::Type::Null: break;
    case Value::Type::Bool: out.push_back(*v.asBool() ? 1 : 0); break;
    case Value::Type::Int: putU64(out, static_cast<std::uint64_t>(*v.asInt())); break;
    case Value::Type::Uint: putU64(out, *v.asUint()); break;
    case Value::Type::Double: putU64(out, std::bit_cast<std::uint64_t>(*v.asDouble())); break;
    case Value::Type::String: {
      const auto& s = *v.asString();
      putLength(out, s.size());
      out.insert(out.end(), s.begin(), s.end());
      break;
    }
    case Value::Type::Data: {
      const auto& d = *v.asData();
      putLength(out, d.size());
      out.insert(out.end(), d.begin(), d.end());
      break;
    }
    case Value::Type::Array: {
      const auto& a = *v.asArray();
      putLength(out, a.size());
      for (const auto& e : a) encode(e, out, fds, depth + 1);
      break;
    }
    case Value::Type::Dictionary: {
      const auto& d = *v.asDictionary();
      putLength(out, d.size());
      for (const auto& [k, e] : d) {
        putLength(out, k.size());
        out.insert(out.end(), k.begin(), k.end());
        encode(e, out, fds, depth + 1);
      }
      break;
    }
    case Value::Type::Fd: {
      if (v.fd() < 0) throw std::invalid_argument("closed descriptor in value");
      putLength(out, fds.size());
      fds.push_back(v.fd());
      break;
    }
  }
}

class Reader {
 public:
  Reader(std::span<const std::uint8_t> in, const std::vector<std::shared_ptr<const UniqueFd>>& fds)
      : in_(in), fds_(fds) {}

  Value value(std::size_t depth) {
    if (depth > kMaxValueDepth) throw DecodeError("value nested too deeply");
    const auto tag = u8();
    switch (static_cast<Value::Type>(tag)) {
      case Value::Type::Null: return Value();
      case Value::Type::Bool: {
        auto b = u8();
        if (b > 1) throw DecodeError("bad boolean");
        return Value(b == 1);
      }
      case Value::Type::Int: return Value(static_cast<std::int64_t>(u64()));
      case Value::Type::Uint: return Value(static_cast<std::uint64_t>(u64()));
      case Value::Type::Double: return Value(std::bit_cast<double>(u64()));
      case Value::Type::String: {
        auto n = count(1);
        std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return Value(std::move(s));
      }
      case Value::Type::Data: {
        auto n = count(1);
        Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return Value(std::move(b));
      }
      case Value::Type::Array: {
        auto n = count(1);  // every element takes at least its tag byte
        Array a;
        a.reserve(n);
        for (std::size_t i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
      case Value::Type::Dictionary: {
        auto n = count(5);  // key length and a tag at least
        Dictionary d;
        for (std::size_t i = 0; i < n; ++i) {
          auto kn = count(1);
          std::string key(reinterpret_cast<const char*>(in_.data() + pos_), kn);
          pos_ += kn;
          Value e = value(depth + 1);
          if (!d.emplace(std::move(key), std::move(e)).second) throw DecodeError("duplicate dictionary key");
        }
        return Value(std::move(d));
      }
      case Value::Type::Fd: {
        auto idx = u32();
        if (idx >= fds_.size()) throw DecodeError("descriptor index out of range");
        return Value(FdHandle{fds_[idx]});
      }
    }
    throw DecodeError("unknown value tag");
  }

  bool atEnd() const { return pos_ == in_.size(); }

 private:
  std::size_t remaining() const { return in_.size() - pos_; }
  void need(std::size_t n) const {
    if (remaining() < n) throw DecodeError("truncated value");
  }
  std::uint8_t u8() {
    need(1);
    return in_[pos_++];
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }
  // A length or element count: checked against what remains (each unit takes
  // at least `unit` bytes) before anything is allocated.
  std::size_t count(std::size_t unit) {
    std::size_t n = u32();
    if (n > remaining() / unit) throw DecodeError("length exceeds the data");
    return n;
  }

  std::span<const std::uint8_t> in_;
  const std::vector<std::shared_ptr<const UniqueFd>>& fds_;
  std::size_t pos_ = 0;
};

}  // namespace

void encodeValue(const Value& v, Bytes& out, std::vector<int>& fds) { encode(v, out, fds, 0); }

Value decodeValue(std::span<const std::uint8_t> in, const std::vector<std::shared_ptr<const UniqueFd>>& fds) {
  Reader r(in, fds);
  Value v = r.value(0);
  if (!r.atEnd()) throw DecodeError("trailing bytes after value");
  return v;
}

}  // namespace zavo::xpc
