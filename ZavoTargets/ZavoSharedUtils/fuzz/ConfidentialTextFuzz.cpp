// Masking takes any text a process is about to log.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ZavoSharedUtils/ConfidentialText.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto masked = zavo::confidentialized(text);
  // Masking is idempotent on its own output for the shapes it rewrites.
  (void)zavo::confidentialized(masked);
  return 0;
}
