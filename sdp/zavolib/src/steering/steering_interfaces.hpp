// Interfaces that steering's parts are given by their owner: a sleep that a
// stop can cut short, and the telemetry sink for the steering reports and
// events (geolocation, segment, country limitations).
#pragma once

#include <cstdint>
#include <string>

namespace zavo::zavolib {

class GeoInfo;
struct SteeringCandidatesReport;

// What the country-limitations load tells the service about its fallbacks.
struct country_limitations_report {
  std::string url;
  long server_error_code = 0;
  bool invalid_file = false;
  bool outdated_fb = false;
  bool hardcoded_fb = false;
};

class ICancellableSleep {
 public:
  virtual ~ICancellableSleep() = default;
  // Sleeps `seconds`; true when the whole time passed.
  virtual bool cancellableSleep(uint32_t seconds) = 0;
};

// Kinds of the geolocation report.
enum GeoinfoReportKind : int {
  GEOINFO_REPORT_FAILURE = 0,
  GEOINFO_REPORT_INVALID_FILE = 1,
  GEOINFO_REPORT_OUTDATED_FB = 2,
  GEOINFO_REPORT_HARDCODED_FB = 3,
  GEOINFO_REPORT_EXTERNAL_FB = 4,
};

// Kinds of the segment report.
enum SegmentReportKind : int {
  SEGMENT_REPORT_FAILURE = 0,
  SEGMENT_REPORT_INVALID_FILE = 1,
  SEGMENT_REPORT_OUTDATED_FB = 2,
  SEGMENT_REPORT_HARDCODED_FB = 3,
  SEGMENT_REPORT_DEFAULT_FB = 5,
};

class ISteeringTelemetry {
 public:
  virtual ~ISteeringTelemetry() = default;
  virtual void sendGeoinfoReport(const std::string& url, long serverErrorCode, long timeoutSec, int kind) = 0;
  // `old` is null when there was no stored location.
  virtual void sendGeoInfoUpdateEvent(const GeoInfo* old, const GeoInfo& fresh) = 0;
  virtual void sendSegmentReport(const std::string& url, int errorCode, int kind) = 0;
  virtual void sendCountryLimitationsReport(const country_limitations_report& report) = 0;
  // The ranked candidates of a steering run.
  virtual void sendCandidatesReport(const SteeringCandidatesReport& /*report*/) {}
  // PoPs refused by the fixed China rule during probing (count > 0).
  virtual void sendChinaProbingViolationEvent(uint8_t /*count*/) {}
};

}  // namespace zavo::zavolib
