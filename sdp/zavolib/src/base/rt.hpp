// Small stateless runtime helpers shared by the library: IPv4 classification,
// subnets, masks. Base64 comes from the shared runtime module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zavo_rt/text.hpp"

namespace zavo::rt {

// Addresses are 32-bit values in network byte order.
bool isPrivateIpAddr(uint32_t addr);

struct Subnet {
  uint32_t address = 0;  // network byte order, not masked
  int32_t prefix = 32;
  bool operator==(const Subnet&) const = default;
};
// An optional subnet (callers that want one packed 64-bit value build it
// from the fields: address in the low 32 bits, prefix in the high 32 bits).
std::optional<Subnet> parseSubnet(std::string_view text);
uint32_t prefixToMask(int32_t prefix);

}  // namespace zavo::rt
