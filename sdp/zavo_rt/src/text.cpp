#include "zavo_rt/text.hpp"

#include <cstdint>
#include <cstring>

namespace zavo::rt {

std::vector<std::string> split(std::string text, const char* delimiters) {
  std::vector<std::string> parts;
  const std::string_view delims = delimiters != nullptr ? std::string_view(delimiters) : std::string_view();
  size_t start = 0;
  while (start < text.size()) {
    const size_t at = delims.empty() ? std::string::npos : text.find_first_of(delims, start);
    const size_t end = at == std::string::npos ? text.size() : at;
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> splitKeepEmpty(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

namespace {
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(const unsigned char* bytes, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += base64_chars[(v >> 18) & 63];
    out += base64_chars[(v >> 12) & 63];
    out += base64_chars[(v >> 6) & 63];
    out += base64_chars[v & 63];
  }
  if (length - i == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += base64_chars[(v >> 18) & 63];
    out += base64_chars[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += base64_chars[(v >> 18) & 63];
    out += base64_chars[(v >> 12) & 63];
    out += base64_chars[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(const char* text, size_t length) {
  std::string out;
  if (text == nullptr) return out;
  uint32_t acc = 0;
  int n = 0;
  for (size_t i = 0; i < length; ++i) {
    const int s = sextet(text[i]);
    if (s < 0) break;  // "=" or any character outside the alphabet ends the input
    acc = (acc << 6) | static_cast<uint32_t>(s);
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (n == 2) {
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (n == 3) {
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

std::string base64_decode(const std::string& text) { return base64_decode(text.data(), text.size()); }

}  // namespace zavo::rt
