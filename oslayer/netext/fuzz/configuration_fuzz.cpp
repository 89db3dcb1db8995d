// Configurations arrive from clients as plist JSON: decode them every way
// the daemon does.
#include "zavo/netext/types.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zavo::plist::Value::tryFromJSON(text);
  if (!v) return 0;
  try {
    auto c = zavo::netext::TunnelConfiguration::fromPlist(*v);
    // Whatever decodes encodes back to the same configuration.
    if (zavo::netext::TunnelConfiguration::fromPlist(c.toPlist()) != c) __builtin_trap();
  } catch (const zavo::netext::ConfigurationError&) {
  }
  try {
    (void)zavo::netext::DNSProxyConfiguration::fromPlist(*v);
  } catch (const zavo::netext::ConfigurationError&) {
  }
  (void)zavo::netext::NEError::fromPlist(*v);
  return 0;
}
