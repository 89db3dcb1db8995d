// Telemetry input from other processes: the experience service's DEM
// telemetry bytes and the host's version text, recorded and packed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "telemetry/telemetry_mgr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::mutex mutex;
  zavo::zavolib::TelemetryMgrCallbacks mgr(&zavo_log_telem_mgr, mutex);
  std::lock_guard<std::mutex> l(mutex);
  mgr.onDemTelemetry(data, size);
  device_info info{};
  info.conn_type = 1;
  if (size > 0)
    std::memcpy(info.client_version_name, data,
                size < sizeof info.client_version_name ? size : sizeof info.client_version_name);
  mgr.setDeviceInfo(info);
  (void)mgr.storage().packData();
  return 0;
}
