// Feeds a byte stream to the frame decoder and every frame it yields to the
// IPC manager's reader; also reads the input as one bare payload under each
// raw frame type. Malformed input must be refused or ignored, never crash.
#include "zavo/platform/ipc_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace zavo;

namespace {

std::size_t touch(const std::optional<platform::ipcframe::Parsed>& p) {
  if (!p || !p->data) return 0;
  std::size_t sum = 0;
  for (auto b : *p->data) sum += b;
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile std::size_t sink = 0;
  try {
    xpc::FrameDecoder decoder;
    decoder.feed(std::span<const std::uint8_t>(data, size));
    while (auto f = decoder.next()) sink = sink + touch(platform::ipcframe::read(f->type, f->payload));
  } catch (const xpc::FrameError&) {
  } catch (const xpc::DecodeError&) {
  }
  try {
    const xpc::Value v = xpc::decodeValue(std::span<const std::uint8_t>(data, size), {});
    for (auto t : {xpc::FrameType::Handshake, xpc::FrameType::Acknowledgement, xpc::FrameType::Message})
      sink = sink + touch(platform::ipcframe::read(t, v));
  } catch (const xpc::DecodeError&) {
  }
  return 0;
}
