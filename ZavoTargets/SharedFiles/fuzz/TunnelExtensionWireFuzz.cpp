// Decodes arbitrary bytes as an xpc value and reads it the way the tunnel
// extension's link reads call arguments and replies; what decodes must
// survive a round trip.
#include <SharedFiles/TunnelExtensionIPC.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo;
  xpc::Value value;
  try {
    value = xpc::decodeValue(std::span<const uint8_t>(data, size), {});
  } catch (const xpc::DecodeError&) {
    return 0;
  }
  try {
    auto decoded = fromWire(value);
    if (fromWire(toWire(decoded)) != decoded) std::abort();
  } catch (const IPCWireError&) {
  }
  try {
    auto [v, status] = fromWirePair(value);
    auto again = fromWirePair(wirePair(v, status));
    if (again.first != v || again.second != status) std::abort();
  } catch (const IPCWireError&) {
  }
  return 0;
}
