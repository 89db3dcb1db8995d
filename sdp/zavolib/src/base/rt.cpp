// Runtime address helpers.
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

}  // namespace zavo::rt
