// Netlink buffers come from the kernel, but the parser must hold for any bytes.
#include "zavo/sysconfig/netlink.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = zavo::sysconfig::parseNetlinkBuffer(data, size);
  for (const auto& m : r.messages) (void)m.route.interfaces();
  return 0;
}
