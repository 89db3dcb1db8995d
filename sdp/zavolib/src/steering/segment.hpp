// Segments: the operator's list of PoP locations an account may use, kept as
// JSON files in the work folder, refreshed from the segment server when older
// than the interval, backed up, and falling back from the account's segment
// to the default one and then to a segment compiled into the library. Also
// the short list of DNS servers that PoP discovery takes from the segment.
// Log module "steering".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zavolib/formation.h"
#include "steering/steering_hooks.hpp"
#include "steering/steering_interfaces.hpp"
#include "channel/zavo_ssl.hpp"  // ICancellation

namespace zavo::zavolib {

// Most addresses one target may stand for (a subnet or range is expanded).
inline constexpr uint32_t kMaxAddressesPerTarget = 256;
inline constexpr uint32_t kMaxTargetsPerLocation = 100;

class SteeringLocation {
 public:
  std::string name;
  std::vector<SteeringTarget> targets;
  uint8_t coordinates_valid = 0;
  double latitude = 0, longitude = 0;
  char country[3] = {0};
  uint32_t bonus_rtt = 0;
  uint8_t is_private = 0;
  uint8_t localization_cc = 0;

  int parse(const nlohmann::json& j);
  int parseGeoInfo(const nlohmann::json& j);
  int parseTargets(const nlohmann::json& j);
};

// What the segment load of a steering run is given.
struct SegmentSteeringArgs {
  std::string workFolder;
  uint32_t segmentId = 0;
  std::string segmentUuid;
  uint32_t accountId = 0;
  std::optional<uint32_t> userId;
  formation_t formation = FORMATION_PRODUCTION;
  std::string segmentUrl;  // override; empty: built from the server
  uint32_t segmentUpdateIntervalMinutes = 0;
  bool forceSegmentUpdate = false;
  std::string caPath;
  bool standaloneSelection = false;  // the stand-alone PoP selection sends no outdated report
  ISteeringTelemetry* telemetry = nullptr;
};

class SteeringSegment {
 public:
  std::vector<SteeringLocation> locations;
  bool outdated = false;

  static int fromJson(const nlohmann::json& j, SteeringSegment& out);
  static int fromJsonString(const std::string& text, SteeringSegment& out);
  static int fromFile(const std::string& path, SteeringSegment& out);
  static int fromFiles(const std::string& path, const std::string& backupPath, SteeringSegment& out,
                       bool& loadedFromBackup);
  static int updateAndLoad(const SegmentSteeringArgs& args, const ICancellation* cancel, SteeringSegment& out);
  static int loadHardcodedSegment(formation_t formation, SteeringSegment& out);

  const SteeringLocation* location(size_t index) const {
    return index < locations.size() ? &locations[index] : nullptr;
  }
  const SteeringLocation* getLocation(const std::string& name) const;
  bool isOutdated() const { return outdated; }
};

// The primary and backup file paths (false when one would pass 1,024 bytes).
bool steering_generate_segment_file_paths(const std::string& workFolder, uint32_t segmentId, uint32_t accountId,
                                          std::optional<uint32_t> userId, formation_t formation,
                                          std::string& path, std::string& backupPath);
// The segment server URL for the arguments (override, else server/formation/uuid-or-default).
std::string steering_segment_url(const SegmentSteeringArgs& args);

// The fallback chain of a steering run: account segment, default segment,
// compiled-in segment. The segment id drops to 0 for the rest of the run
// once the account's segment failed.
class SteeringSegments {
 public:
  explicit SteeringSegments(SegmentSteeringArgs args) : args_(std::move(args)) {}
  int getSegment(const ICancellation* cancel, SteeringSegment& out);
  const SegmentSteeringArgs& args() const { return args_; }

 private:
  void report(const std::string& url, int code, int kind) const;
  SegmentSteeringArgs args_;
};

// Up to 10 DNS server addresses (network byte order) from the segment files,
// without downloading; 0 or ERR_BAD_STEERING_FILE.
int steering_load_dns_servers(const SegmentSteeringArgs& args, uint32_t* addresses, uint32_t* count);

}  // namespace zavo::zavolib
