// Country limitations: rules, files, refresh with fallbacks, and the result
// for one client country.
#include "steering/country_limitations.hpp"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "base/deployment_config.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {
namespace {

constexpr size_t kMaxCodes = 300;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxUrl = 2048;

constexpr const char* kHardcoded = R"([
 {"from": ["IL"], "action": "block",
  "to": ["CN","BH","IR","IQ","AF","DZ","EG","JO","KW","LB","MA","OM","PK","PS","QA","SD","AE","YE","TR","SA"]},
 {"from": ["BH","AF","DZ","EG","JO","KW","MA","OM","PK","PS","QA","AE","YE","TR","SA"], "action": "block",
  "to": ["IL","CN"]},
 {"from": ["CN"], "action": "allow", "to": ["CN"]},
 {"from": ["IR","CU","IQ","LY","KP","SD","LB","SY"], "action": "allow", "to": []},
 {"from": ["VN"], "action": "allow", "to": ["VN","TH","SG","HK","ID","MY","PH","TW","LA","MM","KH","JP"]},
 {"from": ["*"], "action": "block", "to": ["CN","VN"]}
])";

bool isStar(const CountryCode& c) { return c[0] == '*' && c[1] == '\0'; }

bool containsStar(const std::vector<CountryCode>& list) {
  for (const auto& c : list)
    if (isStar(c)) return true;
  return false;
}

// The list holds "*" or the code (case-insensitive).
bool matches(const std::vector<CountryCode>& list, const char* code) {
  for (const auto& c : list)
    if (isStar(c) || strcasecmp(c.data(), code) == 0) return true;
  return false;
}

std::string joinCodes(const std::vector<CountryCode>& list) {
  std::string s;
  for (const auto& c : list) {
    if (!s.empty()) s += ' ';
    s += c.data();
  }
  return s;
}

bool parseCodes(const nlohmann::json& j, std::vector<CountryCode>& out) {
  if (!j.is_array()) {
    ZLOG(steering, 3, "CC list is not an array");
    return false;
  }
  if (j.size() > kMaxCodes) {
    ZLOG(steering, 3, "Invalid number of elements in CC array: %d", static_cast<int>(j.size()));
    return false;
  }
  for (const auto& e : j) {
    if (!e.is_string()) {
      ZLOG(steering, 3, "Invalid cc");
      return false;
    }
    const std::string s = e.get<std::string>();
    const bool two = s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) &&
                     std::isalpha(static_cast<unsigned char>(s[1]));
    if (!two && s != "*") {
      ZLOG(steering, 3, "Invalid cc=%s", s.c_str());
      return false;
    }
    CountryCode c{0, 0, 0};
    std::memcpy(c.data(), s.data(), s.size());
    out.push_back(c);
  }
  return true;
}

bool parseRule(const nlohmann::json& e, CountryLimitation& r) {
  auto from = e.find("from");
  if (from == e.end() || !from->is_array()) {
    ZLOG(steering, 3, "Invalid from array in restriction");
    return false;
  }
  auto to = e.find("to");
  if (to == e.end() || !to->is_array()) {
    ZLOG(steering, 3, "Invalid to array in restriction");
    return false;
  }
  auto action = e.find("action");
  if (action == e.end() || !action->is_string()) {
    ZLOG(steering, 3, "Invalid action in restriction");
    return false;
  }
  const std::string a = action->get<std::string>();
  if (strcasecmp(a.c_str(), "allow") == 0) {
    r.action = CL_ACTION_ALLOW;
  } else if (strcasecmp(a.c_str(), "block") == 0) {
    r.action = CL_ACTION_BLOCK;
  } else {
    ZLOG(steering, 3, "Invalid action in restriction");
    return false;
  }
  return parseCodes(*from, r.from) && parseCodes(*to, r.to);
}

int loadFile(const std::string& path, std::vector<CountryLimitation>& out) {
  char* text = nullptr;
  size_t len = 0;
  const int r = file_read(path.c_str(), &text, &len);
  if (r != 0) {
    ZLOG(steering, 2, "Error with reading the file <%s> (errno=%s)", path.c_str(), std::strerror(-r));
    return ERR_BAD_STEERING_FILE;
  }
  std::string s(text, len);
  std::free(text);
  return country_limitations_load_from_string(s, out);
}

void logRules(const std::vector<CountryLimitation>& rules) {
  ZLOG(steering, 0, "========== country limitations (total %u) ==========", static_cast<unsigned>(rules.size()));
  for (const auto& r : rules) {
    ZLOG(steering, 0, "===== country limitation:");
    ZLOG(steering, 0, "from    : %s", joinCodes(r.from).c_str());
    ZLOG(steering, 0, "action  : %s",
         r.action == CL_ACTION_ALLOW ? "ALLOW" : r.action == CL_ACTION_BLOCK ? "BLOCK" : "INVALID");
    ZLOG(steering, 0, "to      : %s", joinCodes(r.to).c_str());
  }
  ZLOG(steering, 0, "%s", std::string(54, '=').c_str());
}

void backupFile(const std::string& primary, const std::string& backup) {
  const int c = file_copy(primary.c_str(), backup.c_str());
  if (c != 0)
    ZLOG(steering, 4, "Failed to backup country limitations file from path <%s> to path <%s> (errno=%s)",
         primary.c_str(), backup.c_str(), std::strerror(c < 0 ? -c : c));
}

}  // namespace

const char* country_limitations_hardcoded_text() { return kHardcoded; }

int country_limitations_load_from_string(const std::string& text, std::vector<CountryLimitation>& out) {
  out.clear();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    ZLOG(steering, 3, "%s", e.what());
    return ERR_BAD_STEERING_FILE;
  }
  if (!j.is_array()) {
    ZLOG(steering, 3, "Country limitations JSON is not an array");
    return ERR_BAD_STEERING_FILE;
  }
  if (j.empty()) {
    ZLOG(steering, 3, "No limitations in file");
    return ERR_BAD_STEERING_FILE;
  }
  std::vector<CountryLimitation> rules;
  try {
    int index = 0;
    for (const auto& e : j) {
      CountryLimitation r;
      bool ok = true;
      if (!e.is_object()) {
        ZLOG(steering, 3, "Invalid restriction num=%d", index);
        ok = false;
      } else {
        ok = parseRule(e, r);
      }
      if (!ok) {
        ZLOG(steering, 3, "Invalid restriction config num=%d", index);
        return ERR_BAD_STEERING_FILE;
      }
      rules.push_back(std::move(r));
      ++index;
    }
  } catch (const std::bad_alloc&) {
    ZLOG(steering, 4, "malloc failed");
    return ERR_MEM;
  }
  bool chinaAllowChina = false, allBlockChina = false;
  for (const auto& r : rules) {
    if (!chinaAllowChina && matches(r.from, "CN") && r.action == CL_ACTION_ALLOW && matches(r.to, "CN"))
      chinaAllowChina = true;
    else if (!allBlockChina && containsStar(r.from) && r.action == CL_ACTION_BLOCK && matches(r.to, "CN"))
      allBlockChina = true;
  }
  if (!chinaAllowChina || !allBlockChina) {
    ZLOG(steering, 4, "Country limitations is invalid: all_block_china=%s | china_allow_china=%s",
         allBlockChina ? "exists" : "MISSING", chinaAllowChina ? "exists" : "MISSING");
    return ERR_BAD_STEERING_FILE;
  }
  out = std::move(rules);
  return 0;
}

std::string countryLimitationsUrlForFormation(formation_t formation) {
  const char* cls = nullptr;
  const char* path = "/country_limitation.json";
  switch (formation) {
    case 0:
    case 1:
      cls = "production";
      break;
    case 10:
      cls = "dev";
      break;
    case 12:
    case 13:
      cls = "staging";
      break;
    case 19:
      cls = "stability";
      path = "/stability/country_limitation.json";
      break;
    default:
      ZLOG(steering, 4, "SDP network segmentation is not supported with current formation (%s)",
           formation_get_formation_str(formation));
      return {};
  }
  const auto& hosts = deploymentConfig().segmentationHosts;
  auto it = hosts.find(cls);
  if (it == hosts.end() || it->second.empty()) return {};
  return "https://" + it->second + path;
}

int country_limitations_to_location_restrictions(const char* clientCountry,
                                                 const std::vector<CountryLimitation>& rules,
                                                 LocationRestrictions* out) {
  if (clientCountry == nullptr || out == nullptr || rules.empty()) {
    ZLOG(steering, 4, "Invalid params");
    return ERR_INTERNAL;
  }
  const CountryLimitation* chosen = nullptr;
  for (const auto& r : rules) {
    if (!matches(r.from, clientCountry)) continue;
    if (chosen == nullptr) {
      chosen = &r;
      continue;
    }
    const bool chosenStar = containsStar(chosen->from), newStar = containsStar(r.from);
    ZLOG(steering, 0, "Appearance order has precedence");
    if (chosenStar && !newStar) {
      ZLOG(steering, 0, "Specific country configuration has precedence");
      chosen = &r;
    } else if (chosenStar == newStar && chosen->action == CL_ACTION_BLOCK && r.action == CL_ACTION_ALLOW) {
      ZLOG(steering, 0, "\xE2\x80\x9C" "allow\xE2\x80\x9D rule has precedence over \xE2\x80\x9C" "block\xE2\x80\x9D");
      chosen = &r;
    }
  }
  if (chosen == nullptr) {
    ZLOG(steering, 4, "%s was not found in any country limitation", clientCountry);
    return ERR_BAD_STEERING_FILE;
  }
  try {
    out->to = chosen->to;
  } catch (const std::bad_alloc&) {
    ZLOG(steering, 4, "malloc failed");
    return ERR_MEM;
  }
  out->to_count = static_cast<uint32_t>(out->to.size());
  std::memset(out->country, 0, sizeof out->country);
  std::strncpy(out->country, clientCountry, 2);
  out->action = chosen->action;
  return 0;
}

int LocationRestrictions::get(const char* workFolder, formation_t formation, const char* url,
                              const char* clientCountry, uint32_t updateIntervalMinutes, const ICancellation* stop,
                              const char* caPath, bool sendReport, std::unique_ptr<LocationRestrictions>& out,
                              ISteeringTelemetry* telemetry) {
  ZLOG(steering, 0, "steering_get_location_restrictions");
  if (workFolder == nullptr || clientCountry == nullptr) {
    ZLOG(steering, 4, "Invalid params");
    return ERR_INTERNAL;
  }
  country_limitations_report report;
  const std::string folder = workFolder;
  const std::string sep = (!folder.empty() && folder.back() == '/') ? "" : "/";
  const std::string primary = folder + sep + "country-limitations.json";
  const std::string backup = folder + sep + "country-limitations-backup.json";
  if (primary.size() > kMaxPath || backup.size() > kMaxPath) {
    ZLOG(steering, 4, "Invalid params");
    return ERR_INTERNAL;
  }

  std::vector<CountryLimitation> stored, rules;
  bool haveStored = false, haveRules = false;
  int r = loadFile(primary, stored);
  if (r != 0) {
    ZLOG(steering, 2, "Failed to load the PRIMARY country limitations file (error=%s), trying backup",
         zavo_get_error_string(r));
    r = loadFile(backup, stored);
    if (r != 0) {
      ZLOG(steering, 2, "Failed to load the BACKUP country limitations file (error=%s)", zavo_get_error_string(r));
    } else {
      ZLOG(steering, 3, "Managed to load the country limitations BACKUP file");
      haveStored = true;
    }
  } else {
    haveStored = true;
    if (!file_exists(backup.c_str())) {
      ZLOG(steering, 1, "Backing up country limitations file");
      backupFile(primary, backup);
    }
    bool expired = true;
    if (file_is_expired_by_mins(primary.c_str(), updateIntervalMinutes, &expired) == 0 && !expired) {
      ZLOG(steering, 2, "Managed to read a valid & updated country limitations file");
      rules = std::move(stored);
      haveRules = true;
      haveStored = false;
    }
  }

  if (!haveRules) {
    const std::string source = (url != nullptr && *url != '\0') ? url : countryLimitationsUrlForFormation(formation);
    // Downloaded beside the primary and moved over it only when it parses, so
    // that a failed or bad download never destroys the last good file.
    const std::string fresh = primary + ".download";
    const int dl = zavo_curl_download_file(source.c_str(), fresh.c_str(), stop, caPath);
    if (dl != 0) {
      ZLOG(steering, 4, "Could not update the country limitations file, URL = <%s>", source.c_str());
      report.server_error_code = dl;
      report.url = source.substr(0, kMaxUrl);
    } else if (loadFile(fresh, rules) == 0 && std::rename(fresh.c_str(), primary.c_str()) == 0) {
      ZLOG(steering, 1, "Backing up valid & updated country limitations file");
      backupFile(primary, backup);
      haveRules = true;
    } else {
      ZLOG(steering, 4, "Failed to load recently downloaded country limitations file from path: <%s>", fresh.c_str());
      std::remove(fresh.c_str());
      report.invalid_file = true;
      report.url = source.substr(0, kMaxUrl);
      rules.clear();
    }
  }

  if (!haveRules) {
    if (haveStored) {
      ZLOG(steering, 3, "Using outdated country limitations info");
      rules = std::move(stored);
      report.outdated_fb = true;
    } else {
      ZLOG(steering, 1, "load_hardcoded_country_limitations");
      if (country_limitations_load_from_string(kHardcoded, rules) == 0) {
        ZLOG(steering, 3, "Using hardcoded country limitations info");
        report.hardcoded_fb = true;
      } else {
        ZLOG(steering, 4, "Failed to load country limitations info, aborting");
        report.outdated_fb = false;
        report.hardcoded_fb = false;
        if (telemetry != nullptr) telemetry->sendCountryLimitationsReport(report);
        return ERR_INVALID_COUNTRY_LIMITATIONS;
      }
    }
    if (sendReport && telemetry != nullptr) telemetry->sendCountryLimitationsReport(report);
  }

  logRules(rules);
  auto result = std::make_unique<LocationRestrictions>();
  r = country_limitations_to_location_restrictions(clientCountry, rules, result.get());
  if (r != 0) return r;
  ZLOG(steering, 2, "Successfully generated location restrictions");
  out = std::move(result);
  return 0;
}

int LocationRestrictions::isLocationAllowed(const char* popCountry, bool* allowed) const {
  ZLOG(steering, 0, "steering_is_location_allowed");
  if (popCountry == nullptr || allowed == nullptr) {
    ZLOG(steering, 4, "Invalid params");
    return ERR_INTERNAL;
  }
  const bool matched = matches(to, popCountry);
  if (action == CL_ACTION_ALLOW) {
    *allowed = matched;
  } else if (action == CL_ACTION_BLOCK) {
    *allowed = !matched;
  } else {
    ZLOG(steering, 4, "Invalid location restriction action: %d", static_cast<int>(action));
    return ERR_INTERNAL;
  }
  return 0;
}

}  // namespace zavo::zavolib

int steering_location_restrictions_hardcoded_is_candidate_allowed(const char* client, const char* pop) {
  auto inChina = [](const char* c) { return c != nullptr && strcasecmp(c, "CN") == 0; };
  const bool c = inChina(client), p = inChina(pop);
  if (c == p) return 1;
  ZLOG(steering, 3, "Client %s in China but candidate %s", c ? "is" : "is not", p ? "is" : "is not");
  return 0;
}
