// Steering's telemetry: the reports (segment, geolocation and country
// limitations fallbacks, the ranked candidates) and events (manually chosen
// PoP, location change, prohibited location, segment change, PoPs the China
// rule refused), built as client-notification records and handed to the
// telemetry manager, or to the legacy front when the manager is off. A record
// that telemetry refuses is freed here. Log module "steering".
#pragma once

#include <cstdint>
#include <string>

#include "steering/steering_interfaces.hpp"
#include "zavolib/zavolib.h"

namespace zavo::zavolib {

class GeoInfo;
struct SteeringCandidatesReport;

// Each returns true when telemetry took the record.
bool steering_telemetry_send_segment_report(uint32_t segmentId, const std::string& segmentUuid, const std::string& url,
                                            int errorCode, int kind);
bool steering_telemetry_send_geoinfo_report(const std::string& url, long serverErrorCode, long timeoutSec, int kind);
bool steering_telemetry_send_country_limitations_report(const country_limitations_report& report);
bool steering_telemetry_send_candidates_report(const SteeringCandidatesReport& report);
bool steering_telemetry_send_manual_pop_event(const connect_arg* arg);
bool steering_telemetry_send_geo_info_update_event(const GeoInfo* old, const GeoInfo* fresh);
bool steering_telemetry_send_location_prohibited_event(const char* clientCc, const char* popCc, const char* popName);
bool steering_telemetry_send_segment_update_event(uint32_t oldId, uint32_t newId, const char* oldUuid,
                                                  const char* newUuid);
bool steering_telemetry_send_china_probing_violation_event(uint8_t count);

// The production sink of one steering run (the segment report names the
// run's segment).
class SteeringTelemetry final : public ISteeringTelemetry {
 public:
  SteeringTelemetry(uint32_t segmentId, std::string segmentUuid)
      : segmentId_(segmentId), segmentUuid_(std::move(segmentUuid)) {}
  void sendGeoinfoReport(const std::string& url, long serverErrorCode, long timeoutSec, int kind) override;
  void sendGeoInfoUpdateEvent(const GeoInfo* old, const GeoInfo& fresh) override;
  void sendSegmentReport(const std::string& url, int errorCode, int kind) override;
  void sendCountryLimitationsReport(const country_limitations_report& report) override;
  void sendCandidatesReport(const SteeringCandidatesReport& report) override;
  void sendChinaProbingViolationEvent(uint8_t count) override;

 private:
  uint32_t segmentId_;
  std::string segmentUuid_;
};

}  // namespace zavo::zavolib
