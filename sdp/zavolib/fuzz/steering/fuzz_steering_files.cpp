// Steering's downloaded files: geolocation answers, country-limitation rules
// and segments. The first byte picks the parser; whatever the text, a parse either
// refuses it or yields a record whose fields stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "steering/country_limitations.hpp"
#include "steering/geoinfo.hpp"
#include "steering/segment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 2) {
    zavo::zavolib::SteeringSegment seg;
    if (zavo::zavolib::SteeringSegment::fromJsonString(text, seg) == 0)
      for (const auto& l : seg.locations) {
        if (l.targets.empty() || l.targets.size() > zavo::zavolib::kMaxTargetsPerLocation) __builtin_trap();
        for (const auto& t : l.targets)
          if (t.ips.empty() || t.ips.size() > zavo::zavolib::kMaxAddressesPerTarget) __builtin_trap();
      }
  } else if (data[0] & 1) {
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
