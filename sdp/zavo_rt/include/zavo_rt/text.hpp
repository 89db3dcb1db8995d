// Text helpers of the native runtime: splitting and Base64 (standard
// alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::rt {

// The pieces of `text` between any of the characters of `delimiters`; empty
// pieces are left out (a run of delimiters counts as one). A null or empty
// delimiter text gives the whole text as one piece (none when it is empty).
std::vector<std::string> split(std::string text, const char* delimiters);
// Every piece between single `separator` characters, empty ones kept ("a..b"
// gives "a", "", "b"; an empty text gives one empty piece).
std::vector<std::string> splitKeepEmpty(const std::string& text, char separator);

// The Base64 alphabet of RFC 4648 that the encoder and decoder index.
inline constexpr std::string_view base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const unsigned char* bytes, size_t length);
// Decodes up to the first "=" or character outside the alphabet; never fails.
std::string base64_decode(const char* text, size_t length);
std::string base64_decode(const std::string& text);

}  // namespace zavo::rt
