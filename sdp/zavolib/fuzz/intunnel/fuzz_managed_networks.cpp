// Managed-network check lists from the service: both formats, with and
// without a current revision, and the update rules over a live manager. Any
// text must parse or be refused without a crash or an out-of-range read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "intunnel/managed_networks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  zavo::zavolib::DetectNetworksConfig cfg;
  zavo::zavolib::DetectNetworksConfig::parse(text, std::nullopt, cfg);
  zavo::zavolib::DetectNetworksConfig::parse(text, uint64_t{7}, cfg);
  zavo::zavolib::DetectNetworksCheck check;
  zavo::zavolib::DetectNetworksCheck::parse(text, check);
  static zavo::zavolib::DetectedNetworksManager manager;
  bool changed = false;
  manager.updateConfiguration(text, changed);
  return 0;
}
