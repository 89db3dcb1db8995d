// Office-information documents: the parse must never read or write past a
// fixed-size field, whatever the body holds. The first byte selects whether
// the split-tunnel section is read and which state the collector is in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "office/tunnelless_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (body.size() > 8191) body = body.substr(0, 8191);
  tunnelless_config_t cfg;
  zavo::zavolib::tunnellessConfigDefaults(cfg);
  tunnelless_split_tunnel_config_t split{};
  bool lastInternal = (mode & 2) != 0, woke = (mode & 4) != 0;
  zavo::zavolib::TunnellessParseState st;
  st.config = &cfg;
  st.split = &split;
  st.parseVdiSplitConfig = (mode & 1) != 0;
  st.lastIsInternal = &lastInternal;
  st.wokeFromSleep = &woke;
  st.onEdgeletChanged = [](bool) {};
  st.onRejectedReportIds = [] {};
  zavo::zavolib::parseTunnellessConfiguration(body, st);
  zavo::zavolib::parseTunnellessConfiguration(body, st);  // over a filled record
  zavo_free_subnet_array(split.excluded_ranges, split.excluded_ranges_count);
  return 0;
}
