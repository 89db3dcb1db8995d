// Steering's downloaded files: geolocation answers and country-limitation
// rules. The first byte picks the parser; whatever the text, a parse either
// refuses it or yields a record whose fields stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zavolib/country_limitations.hpp"
#include "zavolib/geoinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    zavo::zavolib::GeoInfo g;
    if (zavo::zavolib::GeoInfo::parseJson(text, g)) {
      if (std::strlen(g.country) != 2 || std::strlen(g.external_ip) > 45) __builtin_trap();
      (void)g.toJson(true);
    }
  } else {
    std::vector<zavo::zavolib::CountryLimitation> rules;
    if (zavo::zavolib::country_limitations_load_from_string(text, rules) == 0) {
      zavo::zavolib::LocationRestrictions lr;
      for (const char* cc : {"CN", "US", "IL", "*"})
        if (zavo::zavolib::country_limitations_to_location_restrictions(cc, rules, &lr) == 0) {
          bool allowed = false;
          (void)lr.isLocationAllowed("CN", &allowed);
        }
    }
  }
  return 0;
}
