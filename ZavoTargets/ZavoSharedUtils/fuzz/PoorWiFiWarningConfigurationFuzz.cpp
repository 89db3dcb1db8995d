// The poor Wi-Fi record is read from data that any writer of the shared
// suite can leave there, and built from policy texts the service sends:
// decode both, and check that whatever decodes encodes back to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ZavoSharedUtils/PoorWiFiWarningConfiguration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zavo::plist::Data bytes(data, data + size);
  try {
    auto config = zavo::PoorWiFiWarningConfiguration::fromPropertyListData(bytes);
    auto again = zavo::PoorWiFiWarningConfiguration::fromPropertyListData(config.propertyListData());
    // NaN thresholds never compare equal; everything else must survive.
    if (config.wifiThresholdDbm == config.wifiThresholdDbm && config.wifiHysteresis == config.wifiHysteresis &&
        !(again == config))
      std::abort();
  } catch (const zavo::PoorWiFiWarningConfiguration::CodingError&) {
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zavo::PoorWiFiWarningConfiguration::fromRawValues(false, std::string(text), std::string(text), std::nullopt,
                                                          std::nullopt, true, false);
  return 0;
}
