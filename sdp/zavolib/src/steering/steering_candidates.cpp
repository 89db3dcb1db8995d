// Candidate building, weighted penalties and the probed order; the steering
// report; ports and parameters of a run.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "steering/steering.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {
namespace {

std::string ipText(uint32_t ipNet) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ipNet;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool sameCc(const char* a, const char* b) {
  const bool ea = a == nullptr || a[0] == '\0';
  const bool eb = b == nullptr || b[0] == '\0';
  if (ea || eb) return ea && eb;
  return strncasecmp(a, b, 2) == 0 && strlen(a) == strlen(b);
}

struct LocationEntry {
  const SteeringLocation* location;
  int32_t distance;
  uint8_t foreign;
  uint8_t isPrivate;
};

// Takes up to candidates-per-location addresses of one location.
void addFromLocation(const SteeringLocation& loc, const steering_candidates_args& a, uint32_t capacity,
                     steering_candidate* out, uint32_t& n, const LocationEntry* entry, bool hardcoded) {
  const uint32_t t = static_cast<uint32_t>(loc.targets.size());
  const uint32_t k = std::min(a.candidates_per_location, t);
  if (k == 0) {
    if (hardcoded) {
      ZLOG(steering, 3, "No targets for location: %s", loc.name.c_str());
    } else {
      ZLOG(steering, 3, "No targets for location %s", loc.name.c_str());
    }
    return;
  }
  for (uint32_t j = 0; j < k && n < capacity; ++j) {
    const SteeringTarget& target = loc.targets[(a.user_rotation + j) % t];
    if (target.ips.empty()) continue;
    steering_candidate& c = out[n];
    c.ip = target.ips[a.device_rotation % target.ips.size()];
    c.location = &loc;
    c.target = &target;
    if (entry != nullptr) {
      c.distance_km = entry->distance;
      c.foreign = entry->foreign;
      c.is_private = entry->isPrivate;
      ZLOG(steering, 1, "Added candidate from %s: %s, distance %dkm", loc.name.c_str(), ipText(c.ip).c_str(),
           c.distance_km);
    } else {
      ZLOG(steering, 1, "[%u:%u]Added candidate %s from location %s", n, j, ipText(c.ip).c_str(), loc.name.c_str());
    }
    ++n;
  }
}

}  // namespace

const char* const kSteeringHardcodedLocations[12] = {"Frankfurt", "Stockholm",  "Ashburn",   "Los Angeles",
                                                     "Toronto",   "Tokyo",      "BeijingCT", "ShanghaiCT",
                                                     "Dubai",     "Sydney",     "Johannesburg", "Sao Paulo"};

const char* steering_candidate_status_str(uint32_t status) {
  switch (status) {
    case STEERING_CANDIDATE_PENDING: return "pending";
    case STEERING_CANDIDATE_OK: return "ok";
    case STEERING_CANDIDATE_ERROR: return "error";
    case STEERING_CANDIDATE_MALFORMED: return "malformed";
    case STEERING_CANDIDATE_TOO_DISTANT: return "too-distant";
    case STEERING_CANDIDATE_BAD_POP_SERVICE_STATUS: return "bad-pop-service-status";
    default: return "unknown";
  }
}

bool steering_allocate_candidates(uint32_t count, std::unique_ptr<steering_candidate[]>& out) {
  out.reset(new (std::nothrow) steering_candidate[count == 0 ? 1 : count]());
  if (!out) {
    ZLOG(steering, 4, "malloc failed");
    return false;
  }
  return true;
}

int steering_build_candidates(const SteeringSegment& segment, const steering_candidates_args& a, uint32_t capacity,
                              steering_candidate* out, uint32_t* built, SteeringReport* report) {
  ZLOG(steering, 1, "steering_build_candidates");
  if (out == nullptr || built == nullptr) return ERR_INTERNAL;
  *built = 0;
  std::fill(out, out + capacity, steering_candidate{});
  if (a.candidates_per_location == 0) {
    ZLOG(steering, 4, "Invalid configuration, num targets per location was not set");
    return ERR_UNKNOWN;
  }
  uint32_t n = 0;
  if (!a.geo.valid) {
    ZLOG(steering, 4, "Failed to load geo info, continuing with hardcoded list of locations");
    ZLOG(steering, 1, "steering_build_candidates_by_locations: %u/%zu", capacity,
         std::size(kSteeringHardcodedLocations));
    for (const char* name : kSteeringHardcodedLocations) {
      if (n >= capacity) break;
      const SteeringLocation* loc = nullptr;
      for (const auto& l : segment.locations) {
        if (l.name.compare(0, 128, name) == 0 && std::strlen(name) == std::min<size_t>(l.name.size(), 128)) {
          loc = &l;
          break;
        }
      }
      if (loc == nullptr) {
        ZLOG(steering, 3, "Location is not in the segment: %s", name);
        continue;
      }
      addFromLocation(*loc, a, capacity, out, n, nullptr, true);
    }
    ZLOG(steering, 1, "n_candidates_out: %u", n);
    *built = n;
    return 0;
  }

  std::vector<LocationEntry> entries;
  try {
    entries.reserve(segment.locations.size());
  } catch (const std::bad_alloc&) {
    ZLOG(steering, 4, "malloc failed");
    return ERR_MEM;
  }
  for (const auto& loc : segment.locations) {
    bool allowed = false;
    if (a.limitations == nullptr || a.limitations->isLocationAllowed(loc.country, &allowed) != 0 || !allowed) {
      ZLOG(steering, 1, "Location %s is prohibited according to country limitations, ignoring", loc.name.c_str());
      if (report != nullptr && report->isCollecting()) report->addProhibitedLocation(loc.name);
      continue;
    }
    if (loc.localization_cc) {
      if (a.geo.country[0] == '\0') {
        ZLOG(steering, 1,
             "Location %s is skipped: localization_cc is true, location country '%s' but client country is not "
             "detected",
             loc.name.c_str(), loc.country);
        continue;
      }
      if (!sameCc(a.geo.country, loc.country)) {
        ZLOG(steering, 1,
             "Location %s is skipped: localization_cc is true, client country '%s' doesn't match location country "
             "'%s'",
             loc.name.c_str(), a.geo.country, loc.country);
        continue;
      }
    }
    const double km =
        km_distance_between_coordinates(a.geo.latitude, a.geo.longitude, loc.latitude, loc.longitude);
    LocationEntry e{&loc, static_cast<int32_t>(std::clamp(km, 0.0, 2.0e9)),
                    static_cast<uint8_t>(sameCc(loc.country, a.geo.country) ? 0 : 1), loc.is_private};
    entries.push_back(e);
    ZLOG(steering, 1, "%zu. Added location from %s, distance %dkm", entries.size(), loc.name.c_str(), e.distance);
  }
  // A strict weak ordering over three keys; equal entries keep segment order.
  std::stable_sort(entries.begin(), entries.end(), [](const LocationEntry& x, const LocationEntry& y) {
    if (x.foreign != y.foreign) return x.foreign < y.foreign;
    if (x.foreign == 0 && x.isPrivate != y.isPrivate) return x.isPrivate > y.isPrivate;
    return x.distance < y.distance;
  });
  for (const auto& e : entries) {
    if (n >= capacity) break;
    addFromLocation(*e.location, a, capacity, out, n, &e, false);
  }
  *built = n;
  return 0;
}

double steering_distance_weight(int w) {
  if (w < 0) return 0.0;
  if (w > 100) return 1.0;
  return w / 100.0;
}

void steering_compute_weighted_penalties(steering_candidate* c, uint32_t count, double w, uint32_t msToKm) {
  uint32_t maxDistance = 1;
  uint32_t maxPenalty = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (c[i].distance_km > 0) maxDistance = std::max(maxDistance, static_cast<uint32_t>(c[i].distance_km));
    if (c[i].penalty != 0 && c[i].penalty != kSteeringNoPenalty) maxPenalty = std::max(maxPenalty, c[i].penalty);
  }
  for (uint32_t i = 0; i < count; ++i) {
    double distanceTerm = 2.0;
    if (c[i].distance_km <= static_cast<int64_t>(maxDistance)) {
      const uint32_t pops = static_cast<uint32_t>(c[i].pop_penalty) + static_cast<uint32_t>(c[i].pop_load_penalty);
      const uint32_t sum = static_cast<uint32_t>(c[i].distance_km) + pops * msToKm;
      distanceTerm = static_cast<double>(sum) / maxDistance;
    }
    const double penaltyTerm =
        c[i].penalty > maxPenalty ? 2.0 : static_cast<double>(c[i].penalty) / maxPenalty;
    c[i].weighted_penalty = distanceTerm * w + penaltyTerm * (1.0 - w);
  }
}

void steering_sort_candidates(steering_candidate* c, uint32_t count, uint32_t prioritise, uint32_t diff) {
  std::vector<steering_candidate> same, foreign;
  for (uint32_t i = 0; i < count; ++i) (c[i].foreign ? foreign : same).push_back(c[i]);
  // Both comparisons are strict weak orderings (weighted penalties are finite).
  std::stable_sort(same.begin(), same.end(), [](const steering_candidate& x, const steering_candidate& y) {
    if (x.is_private != y.is_private) return x.is_private > y.is_private;
    return x.weighted_penalty < y.weighted_penalty;
  });
  std::stable_sort(foreign.begin(), foreign.end(), [](const steering_candidate& x, const steering_candidate& y) {
    return x.weighted_penalty < y.weighted_penalty;
  });
  size_t s = 0, f = 0, out = 0;
  while (s < same.size() || f < foreign.size()) {
    bool takeSame;
    if (f == foreign.size()) {
      takeSame = true;
    } else if (s == same.size()) {
      takeSame = false;
    } else {
      const steering_candidate& S = same[s];
      const steering_candidate& F = foreign[f];
      if (S.is_private || S.penalty < prioritise || S.penalty < F.penalty ||
          static_cast<uint32_t>(S.penalty - F.penalty) < diff) {
        takeSame = true;
      } else {
        takeSame = !(F.weighted_penalty < S.weighted_penalty);
      }
    }
    c[out++] = takeSame ? same[s++] : foreign[f++];
  }
}

uint32_t steering_candidate_penalty(const steering_candidate& c, uint32_t rtt) {
  if (c.status != STEERING_CANDIDATE_OK) return kSteeringNoPenalty;
  const int64_t bonus = (!c.foreign && c.location != nullptr) ? c.location->bonus_rtt : 0;
  const int64_t p = static_cast<int64_t>(rtt) + c.pop_penalty + c.pop_load_penalty - bonus;
  if (p <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(p, kSteeringNoPenalty - 1));
}

// ------------------------------------------------------------------- report

void SteeringReport::init() {
  if (collecting_) {
    ZLOG(steering, 3, "Asked to collect a steering report, but the client is already collecting one");
  }
  collecting_ = true;
  pre_.clear();
  post_.clear();
  prohibited_.clear();
}

void SteeringReport::addProhibitedLocation(const std::string& name) {
  if (!collecting_) return;
  if (prohibited_.size() >= kMaxProhibited) {
    ZLOG(steering, 3, "Steering report: prohibited list full, dropping %s", name.c_str());
    return;
  }
  prohibited_.push_back(name.substr(0, 199));
}

void SteeringReport::setCandidates(const steering_candidate* c, uint32_t count, std::vector<Entry>& list) {
  list.clear();
  if (count > kMaxCandidates) {
    ZLOG(steering, 3, "Steering report: keeping the first %zu of %u candidates", kMaxCandidates, count);
    count = static_cast<uint32_t>(kMaxCandidates);
  }
  for (uint32_t i = 0; i < count; ++i) {
    Entry e;
    e.ip = ipText(c[i].ip);
    e.name.assign(c[i].pop_name, strnlen(c[i].pop_name, 199));
    e.penalty = c[i].penalty;
    list.push_back(std::move(e));
  }
}

void SteeringReport::setCandidatesPreProbing(const steering_candidate* c, uint32_t count) {
  if (!collecting_) {
    ZLOG(steering, 3, "No report to collect");
    return;
  }
  setCandidates(c, count, pre_);
}

void SteeringReport::setCandidatesPostProbing(const steering_candidate* c, uint32_t count) {
  if (!collecting_) {
    ZLOG(steering, 3, "No report to collect");
    return;
  }
  setCandidates(c, count, post_);
}

std::string SteeringReport::toJsonText() const {
  auto list = [](const std::vector<Entry>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : v) a.push_back({{"ip", e.ip}, {"name", e.name}, {"penalty", e.penalty}});
    return a;
  };
  nlohmann::ordered_json j;
  j["candidates_pre_probing"] = list(pre_);
  j["candidates_post_probing"] = list(post_);
  j["prohibited_locations"] = prohibited_;
  // Names come from PoP answers: replace invalid UTF-8 rather than throw.
  return j.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
}

int SteeringReport::write(const std::string& path) {
  if (path.empty()) {
    ZLOG(steering, 3, "NULL path");
    return -1;
  }
  if (!collecting_) {
    ZLOG(steering, 3, "No report to collect");
    return -1;
  }
  collecting_ = false;
  const std::string text = toJsonText();
  const int rc = file_write(path.c_str(), text.data(), text.size());
  if (rc != 0) {
    ZLOG(steering, 4, "Failed writing steering report to path=<%s>, errno=%s", path.c_str(), strerror(-rc));
    return -1;
  }
  return 0;
}

// ------------------------------------------------------------ configuration

void steering_ports(uint16_t givenPrimary, uint16_t givenSecondary, uint16_t* primary, uint16_t* secondary) {
  *primary = givenPrimary != 0 ? givenPrimary : 443;
  if (givenSecondary != 0) {
    *secondary = givenSecondary;
  } else {
    *secondary = (givenPrimary != 0 && givenPrimary != 443) ? 443 : 1337;
  }
}

SteeringConfig SteeringConfig::fromSettings(const ISteeringSettings& s, const ISteeringRuntimeArgs* rt) {
  SteeringConfig c;
  auto text = [](const char* p) { return std::string(p != nullptr ? p : ""); };
  c.formation = s.formation();
  c.workFolder = text(s.workFolder());
  c.caPath = text(s.webpageCaCertPath());
  c.allowTcp = s.allowTcpConnection();
  c.forceTcp = c.allowTcp && s.forceTcpConnection();
  char ua[100] = {};
  s.getUserAgent(ua, sizeof ua);
  c.userAgent = ua;
  c.segmentId = s.segmentId();
  c.segmentUuid = text(s.segmentUuid()).substr(0, 199);
  c.segmentUrl = text(s.segmentUrl()).substr(0, 2047);
  c.geoinfoUrl = text(s.geoinfoUrl()).substr(0, 2047);
  c.countryLimitationsUrl = text(s.countryLimitationsUrl()).substr(0, 2047);
  c.forceSegmentUpdate = s.forceSegmentUpdate();
  c.segmentUpdateIntervalMinutes = s.segmentUpdateIntervalMinutes();
  c.geoinfoUpdateIntervalMinutes = s.geoinfoUpdateIntervalMinutes(true);
  c.countryLimitationsUpdateIntervalMinutes = s.countryLimitationsUpdateIntervalMinutes();
  c.fixedRtt = s.fixedRtt();
  c.countryPrioritiseMaxRtt = s.countryPrioritiseMaxRtt();
  c.countryPreferredMaxRttDiff = s.countryPreferredMaxRttDiff();
  c.candidatesPerLocation = s.candidatesPerLocation();
  c.numCandidates = s.numCandidates();
  c.numCandidatesUSA = s.numCandidatesUSA();
  c.distanceWeight0to100 = s.distanceWeight0to100();
  c.penaltyMsToDistanceKm = s.penaltyMsToDistanceKm();
  c.enableExternalGeoinfoServer = s.enableExternalGeoinfoServer();
  c.checkPopGeoResponse = s.checkPopGeoResponse();
  c.probeRetries = s.probeRetries();
  c.udpCandidatesBeforeTcpFallback = s.udpCandidatesBeforeTcpFallback();
  c.reconnectDistanceKm = s.reconnectDistanceKm();
  c.deviceId = s.getDeviceId();
  c.connectionType = s.connectionType();
  c.testOnly = s.testOnly();
  c.reportPath = text(s.reportPath());
  c.nat64 = s.getNat64ArgsPtr();
  ZAVO_ASSERT(c.nat64 != nullptr, "nat64_args ptr must not be NULL !");
  for (const auto& cc : s.getUseAltDtlsPortAsPrimaryCountries()) {
    std::string u = cc;
    for (auto& ch : u) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    c.altPortCountries.insert(u);
  }
  c.saPopSelectionFlow = s.isSaPopSelectionFlow();
  uint16_t p = 0, q = 0;
  if (rt != nullptr) {
    c.accountId = rt->accountId();
    c.userId = rt->userId().value_or(kSteeringNoUserId);
    c.probeSource = rt->localAddress();
    steering_ports(rt->primaryPort(), rt->secondaryPort(), &p, &q);
  } else {
    steering_ports(0, 0, &p, &q);
  }
  c.primaryPort = p;
  c.secondaryPort = q;
  return c;
}

}  // namespace zavo::zavolib
