// Feeds arbitrary bytes to the frame decoder in uneven chunks, as a socket
// would deliver them, and re-encodes what decodes.
#include "zavo/xpc/frame.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::xpc;
  FrameDecoder decoder(1 << 20);
  std::size_t pos = 0;
  std::size_t chunk = size > 0 ? (data[0] % 17) + 1 : 1;
  try {
    while (pos < size) {
      const std::size_t n = std::min(chunk, size - pos);
      decoder.feed(std::span<const uint8_t>(data + pos, n));
      pos += n;
      while (auto f = decoder.next()) {
        auto again = encodeFrame(f->type, f->payload);
        if (again.bytes.size() < kFrameHeaderSize) std::abort();
      }
      chunk = chunk * 3 % 29 + 1;
    }
  } catch (const FrameError&) {
  }
  return 0;
}
