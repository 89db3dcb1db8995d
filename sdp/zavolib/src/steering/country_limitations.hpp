// Country limitations: the service's rules of which PoP countries clients of
// each country may use, kept as "country-limitations.json" (and
// "-backup.json") in the work folder, refreshed when older than the interval,
// with the last good file and then a built-in rule set as fallbacks; and the
// fixed rule that keeps clients in China and outside it apart. Log module
// "steering".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zavolib/formation.h"
#include "steering/steering_interfaces.hpp"
#include "channel/zavo_ssl.hpp"  // ICancellation

namespace zavo::zavolib {

using CountryCode = std::array<char, 3>;  // two letters, or "*", zero-terminated

enum CountryLimitationAction : uint32_t { CL_ACTION_ALLOW = 1, CL_ACTION_BLOCK = 2 };

struct CountryLimitation {
  uint32_t action = 0;
  std::vector<CountryCode> from;
  std::vector<CountryCode> to;
};

// Parses a rules text and validates the whole list; 0, ERR_BAD_STEERING_FILE or ERR_MEM.
int country_limitations_load_from_string(const std::string& text, std::vector<CountryLimitation>& out);
// The built-in rule set, as text in the file format.
const char* country_limitations_hardcoded_text();
// The service's country-limitations URL for a formation (empty when none).
std::string countryLimitationsUrlForFormation(formation_t formation);

class LocationRestrictions {
 public:
  char country[3] = {0};
  uint32_t action = 0;
  uint32_t to_count = 0;
  std::vector<CountryCode> to;

  static int get(const char* workFolder, formation_t formation, const char* url, const char* clientCountry,
                 uint32_t updateIntervalMinutes, const ICancellation* stop, const char* caPath, bool sendReport,
                 std::unique_ptr<LocationRestrictions>& out, ISteeringTelemetry* telemetry = nullptr);
  int isLocationAllowed(const char* popCountry, bool* allowed) const;
};

// Builds the result for one client country from the rules.
int country_limitations_to_location_restrictions(const char* clientCountry,
                                                 const std::vector<CountryLimitation>& rules,
                                                 LocationRestrictions* out);

}  // namespace zavo::zavolib

// 1 when a client in `client` may use a PoP in `pop` under the China rule, else 0.
int steering_location_restrictions_hardcoded_is_candidate_allowed(const char* client, const char* pop);
