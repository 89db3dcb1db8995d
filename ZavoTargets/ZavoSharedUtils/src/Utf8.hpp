#pragma once
// Minimal UTF-8 walking for the text helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zavo::detail {

// Decodes one code point at `pos`; no value (and `len` 1) for a byte that
// does not start a valid sequence.
inline std::optional<char32_t> decodeUtf8(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + n > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  len = n;
  return cp;
}

inline bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (!decodeUtf8(s, i, len)) return false;
    i += len;
  }
  return true;
}

inline bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

inline bool isWhitespaceOrNewline(char32_t c) {
  return c == 0x09 || c == 0x20 || isNewline(c) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Copies `s` without the code points for which `drop` is true; with
// `replaceRuns`, each run of such code points becomes `replacement` instead.
template <class Pred>
std::string filterCodePoints(std::string_view s, Pred drop, bool replaceRuns = false, char replacement = ' ') {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    auto cp = decodeUtf8(s, i, len);
    if (cp && drop(*cp)) {
      if (replaceRuns && !inRun) out.push_back(replacement);
      inRun = true;
    } else {
      out.append(s.substr(i, len));
      inRun = false;
    }
    i += len;
  }
  return out;
}

}  // namespace zavo::detail
