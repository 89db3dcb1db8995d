// JSON encoding of property-list values. Decoding goes through nlohmann's SAX
// interface so that integers too large for 64 bits, duplicate keys and deep
// nesting are refused instead of being silently changed.
#include "zavo/plist/plist.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zavo::plist {

using json = nlohmann::json;

namespace {

constexpr std::string_view kDateTag = "$date";
constexpr std::string_view kDataTag = "$data";
constexpr std::string_view kRealTag = "$real";

json encodeDictionary(const Dictionary& d, int depth);

json encode(const Value& v, int depth) {
  if (depth > Value::kMaxDepth) throw std::invalid_argument("property list nested too deeply");
  switch (v.kind()) {
    case Kind::dictionary: {
      const Dictionary& d = *v.asDictionary();
      // A lone key starting with '$' would read back as a tag: escape it with
      // one more '$'.
      if (d.size() == 1 && d.begin()->first.starts_with('$'))
        return json{{"$" + d.begin()->first, encode(d.begin()->second, depth + 1)}};
      return encodeDictionary(d, depth);
    }
    case Kind::array: {
      json a = json::array();
      for (const Value& e : *v.asArray()) a.push_back(encode(e, depth + 1));
      return a;
    }
    case Kind::string: return *v.asString();
    case Kind::integer:
      if (auto i = v.asInt64()) return *i;
      return *v.asUInt64();
    case Kind::real: {
      double d = *v.asReal();
      if (std::isnan(d)) return json{{kRealTag, "nan"}};
      if (std::isinf(d)) return json{{kRealTag, d > 0 ? "inf" : "-inf"}};
      return d;
    }
    case Kind::boolean: return *v.asBool();
    case Kind::date:
      if (!v.asDate()->inRange()) throw std::invalid_argument("date outside the years 1 to 9999");
      return json{{kDateTag, v.asDate()->toISO8601()}};
    case Kind::data: return json{{kDataTag, base64Encode(*v.asData())}};
  }
  throw std::logic_error("unknown property-list kind");
}

json encodeDictionary(const Dictionary& d, int depth) {
  json o = json::object();
  for (const auto& [k, e] : d) o[k] = encode(e, depth + 1);
  return o;
}

// Builds a Value from SAX events with an explicit stack.
class Builder final : public nlohmann::json_sax<json> {
 public:
  std::optional<Value> result;
  std::string error;

  bool null() override { return fail("null is not a property-list value"); }
  bool boolean(bool b) override { return add(Value(b)); }
  bool number_integer(number_integer_t i) override { return add(Value(static_cast<std::int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) override { return add(Value(static_cast<std::uint64_t>(u))); }
  bool number_float(number_float_t d, const string_t& raw) override {
    if (raw.find_first_of(".eE") == string_t::npos) return fail("integer out of range: " + raw);
    if (!std::isfinite(d)) return fail("number out of range: " + raw);
    return add(Value(d));
  }
  bool string(string_t& s) override { return add(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    if (stack_.size() >= static_cast<size_t>(Value::kMaxDepth)) return fail("nesting too deep");
    stack_.push_back(Frame{true, Dictionary{}, {}, {}});
    return true;
  }
  bool key(string_t& k) override {
    if (stack_.back().dict.count(k)) return fail("duplicate key \"" + k + "\"");
    stack_.back().pendingKey = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.dict.size() == 1 && f.dict.begin()->first.starts_with('$')) {
      auto tagged = untag(f.dict.begin()->first, std::move(f.dict.begin()->second));
      if (!tagged) return false;
      return add(std::move(*tagged));
    }
    return add(Value(std::move(f.dict)));
  }
  bool start_array(std::size_t) override {
    if (stack_.size() >= static_cast<size_t>(Value::kMaxDepth)) return fail("nesting too deep");
    stack_.push_back(Frame{false, {}, Array{}, {}});
    return true;
  }
  bool end_array() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return add(Value(std::move(f.array)));
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = "invalid JSON at byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

 private:
  struct Frame {
    bool isObject;
    Dictionary dict;
    Array array;
    std::string pendingKey;
  };

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.isObject) top.dict.emplace(std::move(top.pendingKey), std::move(v));
    else top.array.push_back(std::move(v));
    return true;
  }

  std::optional<Value> untag(const std::string& tag, Value payload) {
    if (tag.starts_with("$$")) return Value(Dictionary{{tag.substr(1), std::move(payload)}});
    const std::string* s = payload.asString();
    if (tag == kDateTag) {
      std::optional<Date> d = s ? Date::fromISO8601(*s) : std::nullopt;
      if (!d) return fail("\"$date\" needs an RFC 3339 date string"), std::nullopt;
      return Value(*d);
    }
    if (tag == kDataTag) {
      std::optional<Data> d = s ? base64Decode(*s) : std::nullopt;
      if (!d) return fail("\"$data\" needs a base64 string"), std::nullopt;
      return Value(std::move(*d));
    }
    if (tag == kRealTag) {
      if (s && *s == "nan") return Value(std::nan(""));
      if (s && *s == "inf") return Value(HUGE_VAL);
      if (s && *s == "-inf") return Value(-HUGE_VAL);
      return fail("\"$real\" needs \"nan\", \"inf\" or \"-inf\""), std::nullopt;
    }
    return fail("unknown tag \"" + tag + "\""), std::nullopt;
  }

  std::vector<Frame> stack_;
};

}  // namespace

std::string Value::toJSON(bool pretty) const {
  json j = encode(*this, 0);
  try {
    return j.dump(pretty ? 2 : -1);
  } catch (const json::type_error&) {
    throw std::invalid_argument("property-list string is not valid UTF-8");
  }
}

std::optional<Value> Value::tryFromJSON(std::string_view text, std::string* error) {
  Builder b;
  bool ok = json::sax_parse(text, &b, json::input_format_t::json, /*strict=*/true);
  if (ok && b.result) return std::move(b.result);
  if (error) *error = b.error.empty() ? "invalid JSON" : b.error;
  return std::nullopt;
}

Value Value::fromJSON(std::string_view text) {
  std::string error;
  if (auto v = tryFromJSON(text, &error)) return std::move(*v);
  throw DecodeError(error);
}

}  // namespace zavo::plist
