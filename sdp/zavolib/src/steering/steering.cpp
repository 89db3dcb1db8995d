// The Steering object: parameters, the information a run gathers (segment,
// geolocation, country limitations), the candidate list and its reports.
#include "steering/steering.hpp"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {
namespace {

class DummyStopRequest final : public ICancellation {
 public:
  bool isCancelled() const override { return false; }
};
const DummyStopRequest kNeverStop;

std::string ipText(uint32_t ipNet) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = ipNet;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

Steering::Steering(SteeringConfig config, ISteeringTelemetry* telemetry)
    : cfg_(std::move(config)), telemetry_(telemetry), stop_(&kNeverStop) {
  ZAVO_ASSERT(cfg_.nat64 != nullptr, "nat64_args ptr must not be NULL !");
  log(2);
}

void Steering::setStopRequestPtr(const ICancellation* stop) { stop_ = stop != nullptr ? stop : &kNeverStop; }

uint32_t Steering::randomValue() {
  if (random_) return random_();
  static thread_local std::mt19937 gen(static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ static_cast<uint64_t>(getpid())));
  return gen();
}

void Steering::phaseBegin(const char* name) {
  if (phases_ != nullptr) phases_->onPhaseBegin(name);
}

void Steering::phaseEnd() {
  if (phases_ != nullptr) phases_->onPhaseEnd();
}

bool Steering::cancellableSleep(uint32_t seconds) {
  if (sleeper_ != nullptr) return sleeper_->cancellableSleep(seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return true;
}

void Steering::log(int level) const {
  ZLOG(steering, level, "=============== steering arguments ===============");
  ZLOG(steering, level, "segment_id: %u", cfg_.segmentId);
  if (!cfg_.segmentUuid.empty()) ZLOG(steering, level, "segment_uuid: %s", cfg_.segmentUuid.c_str());
  if (cfg_.forceSegmentUpdate) ZLOG(steering, level, "force_segment_update: 1");
  if (!cfg_.segmentUrl.empty()) ZLOG(steering, level, "segment_url_override: %s", cfg_.segmentUrl.c_str());
  if (!cfg_.geoinfoUrl.empty()) ZLOG(steering, level, "geoinfo_url: %s", cfg_.geoinfoUrl.c_str());
  if (!cfg_.countryLimitationsUrl.empty())
    ZLOG(steering, level, "country_limitations_url: %s", cfg_.countryLimitationsUrl.c_str());
  if (cfg_.formation != FORMATION_PRODUCTION)
    ZLOG(steering, level, "formation: %s", formation_get_formation_str(cfg_.formation));
  ZLOG(steering, level, "client_geoinfo_user_agent: %s", cfg_.userAgent.c_str());
  ZLOG(steering, level, "work_folder: %s", cfg_.workFolder.c_str());
  ZLOG(steering, level, "account_id: %u", cfg_.accountId);
  ZLOG(steering, level, "user_id: %u", cfg_.userId);
  ZLOG(steering, level, "segment_update_interval_minutes: %u", cfg_.segmentUpdateIntervalMinutes);
  ZLOG(steering, level, "geoinfo_update_interval_minutes: %u", cfg_.geoinfoUpdateIntervalMinutes);
  ZLOG(steering, level, "country_limitations_update_interval_minutes: %u",
       cfg_.countryLimitationsUpdateIntervalMinutes);
  ZLOG(steering, level, "candidates_per_location: %u", cfg_.candidatesPerLocation);
  ZLOG(steering, level, "num candidates: %u", cfg_.numCandidates);
  if (cfg_.numCandidatesUSA != 0) ZLOG(steering, level, "num candidates for USA: %u", cfg_.numCandidatesUSA);
  ZLOG(steering, level, "udp candidates before TCP fallback: %u", cfg_.udpCandidatesBeforeTcpFallback);
  ZLOG(steering, level, "country_prioritise_max_rtt: %u", cfg_.countryPrioritiseMaxRtt);
  ZLOG(steering, level, "country_preferred_max_rtt_diff: %u", cfg_.countryPreferredMaxRttDiff);
  ZLOG(steering, level, "distance_weight_0_to_100: %d", cfg_.distanceWeight0to100);
  ZLOG(steering, level, "penalty_ms_to_distance_km: %u", cfg_.penaltyMsToDistanceKm);
  ZLOG(steering, level, "allow_tcp_connection: %d", cfg_.allowTcp ? 1 : 0);
  ZLOG(steering, level, "force_tcp_connection: %d", cfg_.forceTcp ? 1 : 0);
  ZLOG(steering, level, "enable_external_geoinfo_server: %d", cfg_.enableExternalGeoinfoServer ? 1 : 0);
  ZLOG(steering, level, "primary_server_port_no: %u", cfg_.primaryPort);
  ZLOG(steering, level, "secondary_server_port_no: %u", cfg_.secondaryPort);
  char buf[INET6_ADDRSTRLEN];
  if (reconnectInfo_ != nullptr)
    ZLOG(steering, level, "Has reconnect_info: %s", get_ip_string(&reconnectInfo_->ip_sa, buf, sizeof buf));
  if (staticInfo_ != nullptr)
    ZLOG(steering, level, "Has static_connect_info: %s", get_ip_string(&staticInfo_->ip_sa, buf, sizeof buf));
  ZLOG(steering, level, "==================================================");
}

uint32_t Steering::getNumCandidates(const GeoInfo* geo) const {
  if (cfg_.numCandidatesUSA != 0 && geo != nullptr && strlen(geo->country) == 2 &&
      strncasecmp(geo->country, "US", 2) == 0) {
    return cfg_.numCandidatesUSA;
  }
  return cfg_.numCandidates;
}

int Steering::getRequiredInfo(SteeringSegment& segment, GeoInfo& geo,
                              std::unique_ptr<LocationRestrictions>& limitations) {
  ZLOG(steering, 0, "getRequiredInfo");
  if (!cfg_.reportPath.empty()) {
    ZLOG(steering, 3, "Client was set to report steering results to path=<%s>", cfg_.reportPath.c_str());
    report_.init();
  }
  auto fail = [&](int rc) {
    segment = SteeringSegment{};
    geo = GeoInfo{};
    limitations.reset();
    return rc;
  };

  phaseBegin("SegmentLoad");
  SegmentSteeringArgs sa;
  sa.workFolder = cfg_.workFolder;
  sa.segmentId = cfg_.segmentId;
  sa.segmentUuid = cfg_.segmentUuid;
  sa.accountId = cfg_.accountId;
  if (cfg_.userId != kSteeringNoUserId) sa.userId = cfg_.userId;
  sa.formation = cfg_.formation;
  sa.segmentUrl = cfg_.segmentUrl;
  sa.segmentUpdateIntervalMinutes = cfg_.segmentUpdateIntervalMinutes;
  sa.forceSegmentUpdate = cfg_.forceSegmentUpdate;
  sa.caPath = cfg_.caPath;
  sa.standaloneSelection = cfg_.saPopSelectionFlow;
  sa.telemetry = telemetry_;
  int rc = SteeringSegments(sa).getSegment(stop_, segment);
  phaseEnd();
  if (rc != 0) {
    ZLOG(steering, 4, "Failed to load segment info (err=%s), aborting", zavo_get_error_string(rc));
    return fail(rc);
  }

  phaseBegin("GeoInfo");
  GeoSteeringArgs ga;
  ga.workFolder = cfg_.workFolder;
  ga.formation = cfg_.formation;
  ga.geoinfoUrl = cfg_.geoinfoUrl;
  ga.userAgent = cfg_.userAgent;
  ga.updateIntervalMinutes = cfg_.geoinfoUpdateIntervalMinutes;
  ga.enableExternalGeoinfoServer = cfg_.enableExternalGeoinfoServer;
  ga.geoRetryDone = geoRetryDone_;
  ga.probeSource = cfg_.probeSource;
  ga.sleeper = sleeper_;
  ga.abortOnInterruptedSleep = abortOnInterruptedSleep_;
  ga.storage = geoStorage_;
  ga.telemetry = telemetry_;
  SteeringGeoinfo sg(ga);
  if (geoRetryDelay_ != nullptr) sg.retryDelay = geoRetryDelay_;
  GeoInfo fresh;
  if (geoCorrected_ && geo.valid) {
    // A refresh would bring back the location the PoPs just corrected.
    ZLOG(steering, 2, "Keeping the geoinfo corrected from POP answers");
    fresh = geo;
    rc = 0;
  } else {
    rc = sg.updateAndLoadGeoinfo(&fresh);
  }
  phaseEnd();
  if (rc != 0) {
    if (zavo_error_is_critical_error(rc) || rc == ERR_USER_INTERRUPTED) {
      ZLOG(steering, 4, "Failed to load geoinfo (err=%s), aborting", zavo_get_error_string(rc));
      return fail(rc);
    }
    geo = GeoInfo{};
  } else {
    geo = fresh;
  }

  phaseBegin("LocationRestrictions");
  rc = LocationRestrictions::get(cfg_.workFolder.c_str(), cfg_.formation, cfg_.countryLimitationsUrl.c_str(),
                                 geo.valid ? geo.country : "", cfg_.countryLimitationsUpdateIntervalMinutes, stop_,
                                 cfg_.caPath.empty() ? nullptr : cfg_.caPath.c_str(), !cfg_.saPopSelectionFlow,
                                 limitations, telemetry_);
  phaseEnd();
  if (rc != 0) {
    ZLOG(steering, 4, "Failed to load location restrictions (err=%s), aborting", zavo_get_error_string(rc));
    return fail(rc);
  }
  ZLOG(steering, 1, "Got all necessary info for generating the candidates list");
  return 0;
}

int Steering::getRequiredInfoAndCandidates(SteeringSegment& segment, GeoInfo& geo,
                                           std::unique_ptr<LocationRestrictions>& limitations, bool& probed,
                                           uint32_t& count, std::unique_ptr<steering_candidate[]>& candidates) {
  probed = false;
  count = 0;
  uint32_t n = getNumCandidates(&geo);
  if (!steering_allocate_candidates(n, candidates)) {
    ZLOG(steering, 4, "steering_allocate_candidates failed");
    return ERR_INTERNAL;
  }
  if (callbacks_ != nullptr) {
    uint32_t c = 0;
    callbacks_->onAllocateCandidates(candidates.get(), c, n);
    if (c != 0) {
      count = std::min(c, n);
      return 0;
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    int rc = getRequiredInfo(segment, geo, limitations);
    if (rc != 0) {
      ZLOG(steering, 4, "steering_get_required_info failed");
      candidates.reset();
      return rc;
    }
    const uint32_t m = getNumCandidates(&geo);
    if (m != n) {
      ZLOG(steering, 2, "Number of candidates changed after getting required info: was %u, now %u", n, m);
      n = m;
      if (!steering_allocate_candidates(n, candidates)) return ERR_INTERNAL;
    }
    rc = getCandidates(segment, geo, n, limitations.get(), probed, count, candidates);
    if (rc == 0) return 0;
    if (rc == ERR_UPDATE_GEOINFO && pass == 0) {
      if (!steering_allocate_candidates(n, candidates)) return ERR_INTERNAL;
      // Without a correction from the PoPs' answers, the next pass asks the
      // geolocation service again.
      if (!geoCorrected_) cfg_.geoinfoUpdateIntervalMinutes = 0;
      continue;
    }
    if (rc != ERR_UPDATE_GEOINFO) ZLOG(steering, 4, "steering_get_candidates failed");
    candidates.reset();
    return rc;
  }
  return ERR_UPDATE_GEOINFO;
}

int Steering::getCandidates(const SteeringSegment& segment, GeoInfo& geo, uint32_t count,
                            const LocationRestrictions* limitations, bool& probed, uint32_t& built,
                            std::unique_ptr<steering_candidate[]>& candidates) {
  ZLOG(steering, 0, "getCandidates");
  built = 0;
  probed = false;
  if (!candidates || limitations == nullptr) {
    ZLOG(steering, 4, "Got NULL params");
    candidates.reset();
    return ERR_INTERNAL;
  }
  steering_candidates_args a;
  a.geo = geo;
  a.limitations = limitations;
  a.user_rotation = cfg_.userId != 0 ? cfg_.userId : randomValue();
  a.device_rotation = static_cast<uint32_t>(cfg_.deviceId) != 0 ? static_cast<uint32_t>(cfg_.deviceId) : randomValue();
  a.candidates_per_location = cfg_.candidatesPerLocation;
  int rc = steering_build_candidates(segment, a, count, candidates.get(), &built, &report_);
  if (rc != 0) {
    ZLOG(steering, 4, "steering_build_candidates failed with error=%s", zavo_get_error_string(rc));
    candidates.reset();
    return rc;
  }
  bool skipProbing = false;
  if (callbacks_ != nullptr) callbacks_->onBuildCandidates(candidates.get(), built, count, skipProbing);
  built = std::min(built, count);
  if (built == 0) {
    ZLOG(steering, 4, "steering_build_candidates failed, no candidates to connect");
    candidates.reset();
    return ERR_UNKNOWN;
  }
  if (report_.isCollecting()) report_.setCandidatesPreProbing(candidates.get(), built);
  if (!skipProbing) {
    probeGeo_ = &geo;
    const auto start = std::chrono::steady_clock::now();
    rc = performProbing(geo.valid ? geo.country : "", built, candidates.get(), &segment, probed);
    if (onProbingDuration_) {
      onProbingDuration_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
    }
    probeGeo_ = nullptr;
    if (rc != 0) {
      candidates.reset();
      built = 0;
      return rc;
    }
    if (probed) {
      ZLOG(steering, 2, "Successfully probed candidates");
    } else {
      ZLOG(steering, 3, "Failed to probe candidates");
    }
  }
  sendCandidatesReport(geo, count, candidates.get(), built);
  if (report_.isCollecting()) {
    report_.setCandidatesPostProbing(candidates.get(), built);
    report_.write(cfg_.reportPath);
  }
  if (cfg_.testOnly) {
    ZLOG(steering, 4, "Client was set to test steering only, aborting");
    candidates.reset();
    built = 0;
    return ERR_INTERNAL;
  }
  return 0;
}

void Steering::sendCandidatesReport(const GeoInfo& geo, uint32_t requested, const steering_candidate* c,
                                    uint32_t count) {
  if (telemetry_ == nullptr) return;
  SteeringCandidatesReport r;
  r.segmentId = cfg_.segmentId;
  r.countryCode.assign(geo.country, strnlen(geo.country, 2));
  r.latitude = geo.latitude;
  r.longitude = geo.longitude;
  r.candidatesPerLocation = cfg_.candidatesPerLocation;
  r.numCandidates = requested;
  r.countryPrioritiseMaxRtt = cfg_.countryPrioritiseMaxRtt;
  r.countryPreferredMaxRttDiff = cfg_.countryPreferredMaxRttDiff;
  r.distanceWeight0to100 = cfg_.distanceWeight0to100;
  r.penaltyMsToDistanceKm = cfg_.penaltyMsToDistanceKm;
  r.isSaPopSelectionFlow = cfg_.saPopSelectionFlow;
  for (uint32_t i = 0; i < count; ++i) {
    SteeringCandidatesReport::Pop p;
    p.address = ipText(c[i].ip);
    p.name.assign(c[i].pop_name, strnlen(c[i].pop_name, sizeof c[i].pop_name));
    p.countryCode.assign(c[i].pop_cc, strnlen(c[i].pop_cc, 2));
    p.rtt = c[i].rtt;
    p.popPenalty = c[i].pop_penalty;
    p.popLoadPenalty = c[i].pop_load_penalty;
    p.locationBonus = c[i].location != nullptr ? c[i].location->bonus_rtt : 0;
    p.finalPenalty = c[i].penalty;
    p.weightedPenalty = c[i].weighted_penalty;
    p.popStatus = c[i].pop_status;
    p.isPrivate = c[i].is_private != 0;
    p.probeRetryCount = c[i].probe_retry_count;
    if (c[i].probe_retry_count >= 2) {
      p.probeRttPerRetry.assign(c[i].probe_rtt_per_retry,
                                c[i].probe_rtt_per_retry + std::min<uint32_t>(c[i].probe_retry_count, 8));
    }
    r.hasPrivatePops = r.hasPrivatePops || p.isPrivate;
    r.finalPops.push_back(std::move(p));
  }
  if (cfg_.saPopSelectionFlow) {
    r.connectedPopName = connectedPopName_;
    r.connectedPopIp = connectedPopIp_;
  }
  telemetry_->sendCandidatesReport(r);
  ZLOG(steering, 0, "Successfully sent a steering candidates report");
}

}  // namespace zavo::zavolib
