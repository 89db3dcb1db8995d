// Runtime address and Base64 helpers.
#include "base/rt.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace zavo::rt {

bool isPrivateIpAddr(uint32_t addr) {
  const uint32_t h = ntohl(addr);
  return (h & 0xFF000000u) == 0x0A000000u || (h & 0xFFFF0000u) == 0xA9FE0000u ||
         (h & 0xFFF00000u) == 0xAC100000u || (h & 0xFFFF0000u) == 0xC0A80000u;
}

std::optional<Subnet> parseSubnet(std::string_view text) {
  std::string addr_part;
  int32_t prefix = 32;
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    addr_part = std::string(text.substr(0, slash));
    const std::string pfx(text.substr(slash + 1));
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(pfx.c_str(), &end, 10);
    if (end == pfx.c_str() || errno == ERANGE) return std::nullopt;
    if (v < 0 || v > 32) return std::nullopt;
    prefix = static_cast<int32_t>(v);
  } else {
    addr_part = std::string(text);
  }
  in_addr a{};
  if (inet_pton(AF_INET, addr_part.c_str(), &a) != 1 || a.s_addr == 0) return std::nullopt;
  return Subnet{a.s_addr, prefix};
}

uint32_t prefixToMask(int32_t prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return htonl(0xFFFFFFFFu << (32 - prefix));
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (length - i == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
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
