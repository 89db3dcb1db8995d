#include "ZavoSharedObjects/JSONCoding.hpp"

namespace zavo::json_coding {
namespace {

DecodingError mismatch(const std::string& key, const char* expected) {
  return DecodingError(DecodingError::Kind::typeMismatch, key,
                       std::string("expected ") + expected + " for \"" + key + "\"");
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

json parse(std::string_view bytes) {
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::parse_error& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", std::string("invalid JSON: ") + e.what());
  }
}

const json& requireObject(const json& doc) {
  if (!doc.is_object()) throw mismatch("", "an object");
  return doc;
}

std::string base64Encode(const std::vector<uint8_t>& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = in[i] << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;  // data after padding
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

std::string Decode<std::string>::from(const json& v, const std::string& key) {
  if (!v.is_string()) throw mismatch(key, "a string");
  return v.get<std::string>();
}

bool Decode<bool>::from(const json& v, const std::string& key) {
  if (!v.is_boolean()) throw mismatch(key, "a boolean");
  return v.get<bool>();
}

double Decode<double>::from(const json& v, const std::string& key) {
  if (!v.is_number()) throw mismatch(key, "a number");
  return v.get<double>();
}

int64_t Decode<int64_t>::from(const json& v, const std::string& key) { return decodeInteger<int64_t>(v, key); }

Date Decode<Date>::from(const json& v, const std::string& key) {
  if (!v.is_string()) throw mismatch(key, "an ISO 8601 date string");
  auto d = dateFromISO8601(v.get_ref<const std::string&>());
  if (!d) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "invalid date for \"" + key + "\"");
  return *d;
}

std::vector<uint8_t> Decode<std::vector<uint8_t>>::from(const json& v, const std::string& key) {
  if (!v.is_string()) throw mismatch(key, "base64 data");
  auto bytes = base64Decode(v.get_ref<const std::string&>());
  if (!bytes) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "invalid base64 for \"" + key + "\"");
  return *bytes;
}

json encode(const Date& d) { return iso8601String(d); }
json encode(const std::vector<uint8_t>& bytes) { return base64Encode(bytes); }

}  // namespace zavo::json_coding
