// Formation and environment tables.
#include "zavolib/formation.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {
constexpr const char* kNames[] = {"production", "canary",    "vpnscale",   "canary2",    "autosec",
                                  "preprod",    "ci",        "nft",        "nft2",       "zavodci",
                                  "dev",        "serverci",  "sta",        "wvpn",       "performance",
                                  "esx",        "esxr",      "edgelet",    "autodev",    "stability",
                                  "office",     "simulation", "server_dev", "int",        "unknown"};
constexpr char kPrefixes[] = "?$????^???" "!?@&????%*/????";  // one per formation, "?" = none
constexpr uint32_t kEnvironmentOf[] = {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5};
constexpr const char* kEnvironments[] = {"prod", "canary", "ci", "dev", "sta", "test", "unknown"};
constexpr size_t kPrefixCount = 25;
}  // namespace

extern "C" {

const char* formation_get_formation_str(formation_t f) {
  return f < FORMATION_COUNT ? kNames[f] : "unknown";
}

formation_t formation_get_formation_by_address_str(const char* address) {
  if (address == nullptr || address[0] == '\0') return FORMATION_PRODUCTION;
  const bool pop_name = address[0] == '#';
  const char c = pop_name ? address[1] : address[0];
  if (c == '?') return FORMATION_UNKNOWN;
  for (formation_t f = 1; f < FORMATION_UNKNOWN; ++f) {
    if (c != '\0' && kPrefixes[f] == c) return f;
  }
  if (!pop_name) return FORMATION_UNKNOWN;
  return std::isalnum(static_cast<unsigned char>(c)) ? FORMATION_PRODUCTION : FORMATION_UNKNOWN;
}

formation_t formation_get_formation_by_formation_str_opt(const char* name) {
  if (name == nullptr || name[0] == '\0') return FORMATION_UNKNOWN;
  for (formation_t f = 0; f < FORMATION_UNKNOWN; ++f) {
    if (strcasecmp(name, kNames[f]) == 0) return f;
  }
  return FORMATION_UNKNOWN;
}

formation_t formation_get_formation_by_formation_str_prod(const char* name) {
  const formation_t f = formation_get_formation_by_formation_str_opt(name);
  return f == FORMATION_UNKNOWN ? FORMATION_PRODUCTION : f;
}

formation_t formation_get_formation_by_address_str_ex(const char* address, const char* name) {
  const formation_t f = formation_get_formation_by_address_str(address);
  return f != FORMATION_UNKNOWN ? f : formation_get_formation_by_formation_str_opt(name);
}

const char* formation_get_environment_str(uint32_t env) {
  return env < ENVIRONMENT_COUNT ? kEnvironments[env] : "INVALID ENVIRONMENT";
}

uint32_t formation_get_environment_by_formation_t(formation_t f) {
  return f < sizeof(kEnvironmentOf) / sizeof(kEnvironmentOf[0]) ? kEnvironmentOf[f] : ENVIRONMENT_UNKNOWN;
}

bool formation_verify_total_formation_strs_and_chars(void) {
  return std::strlen(kPrefixes) == kPrefixCount && sizeof(kNames) / sizeof(kNames[0]) == FORMATION_COUNT;
}

bool formation_verify_total_environment_strs(void) {
  return sizeof(kEnvironments) / sizeof(kEnvironments[0]) == ENVIRONMENT_COUNT;
}

}  // extern "C"
