#pragma once
// Byte helpers of the simulator's own codecs: explicit little- and big-endian
// loads and stores, so that no layout depends on the host's byte order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zavo::servicesim {

using Bytes = std::vector<uint8_t>;

inline void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t getLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t getBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// "a.b.c.d" <-> host-order value (a is the most significant byte).
bool parseIpv4(const std::string& text, uint32_t* out);
std::string formatIpv4(uint32_t hostOrder);

std::string toHex(std::span<const uint8_t> bytes);
bool fromHex(const std::string& hex, Bytes* out);
std::string base64Encode(std::span<const uint8_t> bytes);
bool base64Decode(const std::string& text, Bytes* out);

}  // namespace zavo::servicesim
