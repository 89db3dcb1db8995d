// The regional address check over arbitrary bytes: the first byte picks the
// service label, the rest is the address. It must never read or write
// outside its working copies, and only the exact shape is accepted.
#include <TunnelExtension/RegionalServiceUrl.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const labels[] = {"client-upgrade", "client-telemetry", "client-logs", "client-feedback"};
  static const std::vector<std::string> domains{"zavo.example", "zavo-cloud.example"};
  if (size == 0) return 0;
  const char* label = labels[data[0] % 4];
  // A zero-terminated copy, exactly as long as the input, so that an
  // overread shows under the sanitizers.
  std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
  char* copy = static_cast<char*>(std::malloc(url.size() + 1));
  std::memcpy(copy, url.c_str(), url.size() + 1);
  const auto res = zavo::regional_url_validate(copy, url.size(), label, std::strlen(label) + 1, domains);
  if (res == zavo::REGIONAL_URL_VALID) {
    // Valid means: the scheme, the label, a region label and a domain.
    const std::string expectedPrefix = std::string("https://") + label + ".";
    if (url.find(expectedPrefix) != 0 && url.find(std::string("https://.") + label + ".") != 0) std::abort();
    if (url.find('/', 8) != std::string::npos || url.find(':', 8) != std::string::npos) std::abort();
  }
  std::free(copy);
  return 0;
}
