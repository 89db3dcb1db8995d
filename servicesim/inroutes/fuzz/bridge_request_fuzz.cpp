// The console bridge's reading of a request head from the browser side: a
// target it accepts must be an origin-form path of visible ASCII, since it is
// written into the request sent through the tunnel.
#include <cstdlib>

#include <zavo/servicesim/console_bridge.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string head(reinterpret_cast<const char*>(data), size);
  const auto r = zavo::servicesim::parseBridgeRequest(head);
  if (r.refusal == 0) {
    if (r.target.empty() || r.target[0] != '/') std::abort();
    for (const char c : r.target)
      if (c <= 0x20 || c >= 0x7f) std::abort();
  } else if (r.refusal != 400 && r.refusal != 405) {
    std::abort();
  }
  return 0;
}
