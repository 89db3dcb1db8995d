// Steering's telemetry records (see steering_telemetry.hpp).
#include "steering/steering_telemetry.hpp"

#include <cstdlib>
#include <cstring>

#include "client_notifications.pb-c.h"
#include "steering/geoinfo.hpp"
#include "telemetry/legacy_telemetry.h"
#include "steering/steering.hpp"
#include "zavolib/telemetry_api.h"
#include "telemetry/telemetry_pbs.hpp"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {
namespace {

using PbExtra = Proto__ClientNotifications__ClientEventExtraData;
using PbGeo = Proto__ClientNotifications__GeoInfo;
using PbPop = Proto__ClientNotifications__SteeringCandidatePop;

constexpr int kSteeringDiscovery = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__STEERING_DISCOVERY;

template <class T>
T* allocRecord(void (*init)(T*)) {
  auto* p = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (p == nullptr) {
    ZLOG(steering, 4, "malloc failed");
    return nullptr;
  }
  init(p);
  return p;
}

// A bounded copy; logs which field failed.
bool dupText(char** out, const char* text, size_t max, const char* field) {
  *out = strndup(text != nullptr ? text : "", max);
  if (*out == nullptr) {
    ZLOG(steering, 4, "strndup failed for %s", field);
    return false;
  }
  return true;
}

PbExtra* newExtra() { return allocRecord(proto__client_notifications__client_event_extra_data__init); }

// Hands the record to telemetry; a refused one is freed here.
bool send(int event, PbExtra* extra, const char* sent) {
  const bool taken = is_telemetry_mgr_enabled()
                         ? telemetry_mgr_on_client_event_with_extra_data(event, nullptr, extra, false)
                         : telemetry_on_client_event_with_extra_data(event, nullptr, extra);
  if (!taken) {
    ZLOG(steering, 1, "telemetry did not take the record (%s)", sent);
    pbs::freeExtraData(&zavo_log_steering, extra);
    return false;
  }
  ZLOG(steering, 0, "%s", sent);
  return true;
}

// Gives up a half-built record.
bool drop(PbExtra* extra) {
  pbs::freeExtraData(&zavo_log_steering, extra);
  return false;
}

PbGeo* geoRecord(const char* country, double latitude, double longitude) {
  PbGeo* g = allocRecord(proto__client_notifications__geo_info__init);
  if (g == nullptr) return nullptr;
  if (country != nullptr && country[0] != '\0') {
    if (!dupText(&g->country_code, country, 3, "country_code")) {
      std::free(g);
      return nullptr;
    }
  }
  g->has_latitude = g->has_longitude = true;
  g->latitude = latitude;
  g->longitude = longitude;
  return g;
}

}  // namespace

bool steering_telemetry_send_segment_report(uint32_t segmentId, const std::string& segmentUuid, const std::string& url,
                                            int errorCode, int kind) {
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  auto* r = allocRecord(proto__client_notifications__client_segment_report__init);
  if (r == nullptr) return drop(extra);
  extra->segment_report = r;
  r->has_id = true;
  r->id = segmentId;
  if (segmentId != 0 && !segmentUuid.empty() && !dupText(&r->uuid, segmentUuid.c_str(), 200, "uuid")) return drop(extra);
  if (!url.empty() && !dupText(&r->url, url.c_str(), 2048, "url")) return drop(extra);
  if (errorCode != 0) {
    r->has_server_error_code = true;
    r->server_error_code = static_cast<uint32_t>(errorCode);
  }
  switch (kind) {
    case SEGMENT_REPORT_INVALID_FILE: r->has_invalid_file = r->invalid_file = true; break;
    case SEGMENT_REPORT_OUTDATED_FB: r->has_outdated_fb = r->outdated_fb = true; break;
    case SEGMENT_REPORT_HARDCODED_FB: r->has_hardcoded_fb = r->hardcoded_fb = true; break;
    case SEGMENT_REPORT_DEFAULT_FB: r->has_default_fb = r->default_fb = true; break;
    default: break;
  }
  return send(kSteeringDiscovery, extra, "Successfully sent a segment report");
}

bool steering_telemetry_send_geoinfo_report(const std::string& url, long serverErrorCode, long timeoutSec, int kind) {
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  auto* r = allocRecord(proto__client_notifications__client_geo_info_report__init);
  if (r == nullptr) return drop(extra);
  extra->geoinfo_report = r;
  if (!dupText(&r->url, url.c_str(), 2048, "url")) return drop(extra);
  if (serverErrorCode != 0) {
    r->has_server_error_code = true;
    r->server_error_code = static_cast<uint32_t>(serverErrorCode);
  }
  if (timeoutSec != 0) {
    r->has_timeout_sec = true;
    r->timeout_sec = static_cast<uint32_t>(timeoutSec);
  }
  switch (kind) {
    case GEOINFO_REPORT_INVALID_FILE: r->has_invalid_file = r->invalid_file = true; break;
    case GEOINFO_REPORT_OUTDATED_FB: r->has_outdated_fb = r->outdated_fb = true; break;
    case GEOINFO_REPORT_HARDCODED_FB: r->has_hardcoded_fb = r->hardcoded_fb = true; break;
    case GEOINFO_REPORT_EXTERNAL_FB: r->has_external_fb = r->external_fb = true; break;
    default: break;
  }
  return send(kSteeringDiscovery, extra, "Successfully sent a geoinfo report");
}

bool steering_telemetry_send_country_limitations_report(const country_limitations_report& report) {
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  auto* r = allocRecord(proto__client_notifications__client_country_limitations_report__init);
  if (r == nullptr) return drop(extra);
  extra->country_limitations_report = r;
  if (!report.url.empty() && !dupText(&r->url, report.url.c_str(), 2048, "url")) return drop(extra);
  if (report.server_error_code != 0) {
    r->has_server_error_code = true;
    r->server_error_code = static_cast<uint32_t>(report.server_error_code);
  }
  if (report.invalid_file) r->has_invalid_file = r->invalid_file = true;
  if (report.outdated_fb) r->has_outdated_fb = r->outdated_fb = true;
  if (report.hardcoded_fb) r->has_hardcoded_fb = r->hardcoded_fb = true;
  return send(kSteeringDiscovery, extra, "Successfully sent a country limitations report");
}

bool steering_telemetry_send_candidates_report(const SteeringCandidatesReport& in) {
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  auto* r = allocRecord(proto__client_notifications__client_steering_report__init);
  if (r == nullptr) return drop(extra);
  extra->steering_report = r;
  r->has_segment_id = true;
  r->segment_id = in.segmentId;
  r->geoinfo = geoRecord(in.countryCode.c_str(), in.latitude, in.longitude);
  if (r->geoinfo == nullptr) return drop(extra);
  auto* a = allocRecord(proto__client_notifications__steering_configuration__init);
  if (a == nullptr) return drop(extra);
  r->steering_args = a;
  a->has_candidates_per_location = a->has_num_candidates = a->has_country_prioritise_max_rtt = true;
  a->has_country_preferred_max_rtt_diff = a->has_distance_weight_0_to_100 = a->has_penalty_ms_to_distance_km = true;
  a->has_is_sa_pop_selection_flow = true;
  a->candidates_per_location = in.candidatesPerLocation;
  a->num_candidates = in.numCandidates;
  a->country_prioritise_max_rtt = in.countryPrioritiseMaxRtt;
  a->country_preferred_max_rtt_diff = in.countryPreferredMaxRttDiff;
  a->distance_weight_0_to_100 = in.distanceWeight0to100;
  a->penalty_ms_to_distance_km = in.penaltyMsToDistanceKm;
  a->is_sa_pop_selection_flow = in.isSaPopSelectionFlow;
  const size_t n = in.finalPops.size();
  if (n > 0) {
    // One block of records behind the pointer array (how the release expects them).
    auto** ptrs = static_cast<PbPop**>(std::calloc(n, sizeof(PbPop*)));
    auto* block = static_cast<PbPop*>(std::calloc(n, sizeof(PbPop)));
    if (ptrs == nullptr || block == nullptr) {
      ZLOG(steering, 4, "malloc failed");
      std::free(ptrs);
      std::free(block);
      return drop(extra);
    }
    for (size_t i = 0; i < n; ++i) {
      proto__client_notifications__steering_candidate_pop__init(&block[i]);
      ptrs[i] = &block[i];
    }
    r->final_pops = ptrs;
    r->n_final_pops = n;
    for (size_t i = 0; i < n; ++i) {
      const SteeringCandidatesReport::Pop& s = in.finalPops[i];
      PbPop* p = ptrs[i];
      if (!dupText(&p->address, s.address.c_str(), 49, "address")) return drop(extra);
      if (!s.name.empty() && !dupText(&p->name, s.name.c_str(), 500, "name")) return drop(extra);
      if (!s.countryCode.empty() && !dupText(&p->country_code, s.countryCode.c_str(), 3, "country_code"))
        return drop(extra);
      p->has_rtt = p->has_pop_penalty = p->has_pop_load_penalty = p->has_location_bonus = true;
      p->has_final_penalty = p->has_weighted_penalty = p->has_pop_status = p->has_is_private = true;
      p->rtt = s.rtt;
      p->pop_penalty = static_cast<uint32_t>(s.popPenalty);
      p->pop_load_penalty = static_cast<uint32_t>(s.popLoadPenalty);
      p->location_bonus = s.locationBonus;
      p->final_penalty = s.finalPenalty;
      p->weighted_penalty = s.weightedPenalty;
      p->pop_status = static_cast<uint32_t>(s.popStatus);
      p->is_private = s.isPrivate;
      if (s.probeRetryCount != 0) {
        p->has_probe_retry_count = true;
        p->probe_retry_count = s.probeRetryCount;
      }
      if (s.probeRetryCount >= 2 && !s.probeRttPerRetry.empty()) {
        const size_t k = std::min<size_t>(s.probeRttPerRetry.size(), 8);
        p->probe_rtt_per_retry = static_cast<uint32_t*>(std::calloc(k, sizeof(uint32_t)));
        if (p->probe_rtt_per_retry == nullptr) {
          ZLOG(steering, 4, "malloc failed");
          return drop(extra);
        }
        std::memcpy(p->probe_rtt_per_retry, s.probeRttPerRetry.data(), k * sizeof(uint32_t));
        p->n_probe_rtt_per_retry = k;
      }
    }
  }
  r->has_has_private_pops = true;
  r->has_private_pops = in.hasPrivatePops;
  if (in.isSaPopSelectionFlow) {
    if (!in.connectedPopName.empty() &&
        !dupText(&r->connected_pop_name, in.connectedPopName.c_str(), 500, "connected_pop_name"))
      return drop(extra);
    if (!in.connectedPopIp.empty() && !dupText(&r->connected_pop_ip, in.connectedPopIp.c_str(), 49, "connected_pop_ip"))
      return drop(extra);
  }
  // The legacy notification carries the last report too (it keeps a copy).
  if (!is_telemetry_mgr_enabled()) {
    if (telemetry_is_initialized()) {
      telemetry_set_steering_report(r);
    } else {
      ZLOG(steering, 3, "Failed to send steering_report event");
    }
  }
  return send(kSteeringDiscovery, extra, "Successfully sent a steering candidates report");
}

bool steering_telemetry_send_manual_pop_event(const connect_arg* arg) {
  const size_t len = arg != nullptr ? strnlen(arg->dest_ip, sizeof arg->dest_ip) : 0;
  if (len == 0) {
    ZLOG(steering, 3, "No address to report");
    return false;
  }
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  extra->manual_pop = strndup(arg->dest_ip, std::min<size_t>(len, 50));
  if (extra->manual_pop == nullptr) {
    ZLOG(steering, 4, "strndup failed for manual_pop");
    return drop(extra);
  }
  return send(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__MANUAL_POP, extra, "Successfully sent a manual pop event");
}

bool steering_telemetry_send_geo_info_update_event(const GeoInfo* old, const GeoInfo* fresh) {
  if (fresh == nullptr || !fresh->valid) {
    ZLOG(steering, 3, "No new geo info to report");
    return false;
  }
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  auto* r = allocRecord(proto__client_notifications__client_geo_info_update__init);
  if (r == nullptr) return drop(extra);
  extra->geoinfo_update = r;
  r->geoinfo_new = geoRecord(fresh->country, fresh->latitude, fresh->longitude);
  if (r->geoinfo_new == nullptr) return drop(extra);
  if (old != nullptr && old->valid) {
    r->geoinfo_old = geoRecord(old->country, old->latitude, old->longitude);
    if (r->geoinfo_old == nullptr) return drop(extra);
  }
  return send(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__GEOINFO_UPDATE, extra,
              "Successfully sent a geo info update event");
}

bool steering_telemetry_send_location_prohibited_event(const char* clientCc, const char* popCc, const char* popName) {
  if (clientCc == nullptr || popCc == nullptr || popName == nullptr || clientCc[0] == '\0' || popCc[0] == '\0' ||
      popName[0] == '\0') {
    ZLOG(steering, 3, "Missing info for report");
    return false;
  }
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  auto* r = allocRecord(proto__client_notifications__client_location_prohibited__init);
  if (r == nullptr) return drop(extra);
  extra->location_prohibited = r;
  if (!dupText(&r->client_country_code, clientCc, 3, "client_country_code") ||
      !dupText(&r->pop_country_code, popCc, 3, "pop_country_code") || !dupText(&r->pop_name, popName, 50, "pop_name"))
    return drop(extra);
  return send(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__LOCATION_PROHIBITED, extra,
              "Successfully sent a location prohibited event");
}

bool steering_telemetry_send_segment_update_event(uint32_t oldId, uint32_t newId, const char* oldUuid,
                                                  const char* newUuid) {
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  auto* r = allocRecord(proto__client_notifications__client_segment_update__init);
  if (r == nullptr) return drop(extra);
  extra->segment_update = r;
  r->has_segment_id_old = r->has_segment_id_new = true;
  r->segment_id_old = oldId;
  r->segment_id_new = newId;
  if (oldUuid != nullptr && oldUuid[0] != '\0' && !dupText(&r->segment_uuid_old, oldUuid, 200, "segment_uuid_old"))
    return drop(extra);
  if (newUuid != nullptr && newUuid[0] != '\0' && !dupText(&r->segment_uuid_new, newUuid, 200, "segment_uuid_new"))
    return drop(extra);
  return send(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__SEGMENT_UPDATE, extra,
              "Successfully sent a segment update event");
}

bool steering_telemetry_send_china_probing_violation_event(uint8_t count) {
  if (count == 0) {
    ZLOG(steering, 3, "Got 0 violations to report, ignoring");
    return false;
  }
  PbExtra* extra = newExtra();
  if (extra == nullptr) return false;
  extra->has_n_china_probe_violations = true;
  extra->n_china_probe_violations = count;
  return send(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CHINA_PROBING_VIOLATION, extra,
              "Successfully sent a China probing violations event");
}

void SteeringTelemetry::sendGeoinfoReport(const std::string& url, long serverErrorCode, long timeoutSec, int kind) {
  steering_telemetry_send_geoinfo_report(url, serverErrorCode, timeoutSec, kind);
}
void SteeringTelemetry::sendGeoInfoUpdateEvent(const GeoInfo* old, const GeoInfo& fresh) {
  steering_telemetry_send_geo_info_update_event(old, &fresh);
}
void SteeringTelemetry::sendSegmentReport(const std::string& url, int errorCode, int kind) {
  steering_telemetry_send_segment_report(segmentId_, segmentUuid_, url, errorCode, kind);
}
void SteeringTelemetry::sendCountryLimitationsReport(const country_limitations_report& report) {
  steering_telemetry_send_country_limitations_report(report);
}
void SteeringTelemetry::sendCandidatesReport(const SteeringCandidatesReport& report) {
  steering_telemetry_send_candidates_report(report);
}
void SteeringTelemetry::sendChinaProbingViolationEvent(uint8_t count) {
  steering_telemetry_send_china_probing_violation_event(count);
}

}  // namespace zavo::zavolib
