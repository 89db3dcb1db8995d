// Received ICMP messages against the reply checks of the pinger. The first
// byte picks the family and the pinger's sequence state, the rest is the packet.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZavoSharedUtils/SimplePing.hpp"

namespace {

zavo::SimplePing::Bytes address(bool v6) {
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::2", &sa.sin6_addr);
    auto* p = reinterpret_cast<std::uint8_t*>(&sa);
    return {p, p + sizeof sa};
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "198.18.0.2", &sa.sin_addr);
  auto* p = reinterpret_cast<std::uint8_t*>(&sa);
  return {p, p + sizeof sa};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto ping = zavo::SimplePing::create("198.18.0.2", [](std::function<void()>) {});
  const bool v6 = data[0] & 1, wrapped = data[0] & 2, raw = data[0] & 4;
  auto target = address(v6);
  ping->setStateForTesting(target, static_cast<std::uint16_t>(data[0] * 257), wrapped, 0x1234, raw);
  zavo::SimplePing::Bytes packet(data + 1, data + size);
  auto seq = ping->validatePingResponsePacket(packet, target);
  if (seq && !ping->validateSequenceNumber(*seq)) __builtin_trap();
  return 0;
}
