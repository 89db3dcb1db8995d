// The client's location (country and coordinates) for steering: the record,
// its JSON form and files ("geoinfo.json" and "geoinfo-backup.json" in the
// work folder), the downloader, and the refresh that asks the service's
// geolocation endpoint (then, when allowed, an external service), keeps the
// files and the optional storage up to date and falls back to an outdated
// location. Log module "steering".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavolib/formation.h"
#include "steering/steering_hooks.hpp"  // IGeoInfoStorage
#include "steering/steering_interfaces.hpp"

extern "C" {
struct geo_info {
  bool valid;
  double latitude;
  double longitude;
  char country[3];
  char external_ip[46];
  uint64_t timestamp;
  bool test;
};
}

namespace zavo::zavolib {

class GeoInfo : public geo_info {
 public:
  GeoInfo();  // empty, invalid
  GeoInfo(const char* country, double latitude, double longitude);
  explicit GeoInfo(const nlohmann::json& j);

  static bool parseJson(const nlohmann::json& j, GeoInfo& out);
  static bool parseJson(const std::string& text, GeoInfo& out);
  nlohmann::json toJson(bool withTimestamp) const;

  // Paths of the two files in `folder` (false when one would pass 1,024 characters).
  static bool generateFilePaths(const std::string& folder, std::string& primary, std::string& backup);

  int loadFile(const std::string& path);
  int saveFile(const std::string& path) const;
  int readFromFiles(const std::string& primary, const std::string& backup, bool& usedBackup);
  int backup(const std::string& primary, const std::string& backup) const;
  int save(const std::string& folder) const;
  void log(int level) const;
  bool isClose(const GeoInfo* other, double km) const;
  // Stores this freshly built record when it differs from the stored one.
  int update(const char* folder, uint32_t intervalMinutes, uint32_t reconnectKm, bool* changed, bool* reconnect,
             ISteeringTelemetry* telemetry = nullptr) const;

 private:
  void clear();
};

// Flat form of GeoInfo::save for the steering code.
int steering_save_geoinfo(const char* folder, const geo_info* record);

class GeoinfoDownloader {
 public:
  static constexpr size_t kBufferSize = 4096;
  bool requestInfo(const std::string& url, const char* userAgent, long timeoutSec, const sockaddr_storage* source,
                   long* curlCode, long* httpStatus, bool* retryWorthy);
  const char* text() const { return buf_; }
  size_t size() const { return len_; }

  // Internal: appends a received block (false: too big, buffer emptied).
  bool append(const char* data, size_t n);

 private:
  char buf_[kBufferSize] = {0};
  size_t len_ = 0;
};

// The service's geolocation URL for a formation (empty when it has none).
std::string geoinfoUrlForFormation(formation_t formation);

// What the geolocation refresh of a steering run is given.
struct GeoSteeringArgs {
  std::string workFolder;
  formation_t formation = FORMATION_PRODUCTION;
  std::string geoinfoUrl;  // empty: by formation
  std::string userAgent;
  uint32_t updateIntervalMinutes = 0;
  bool enableExternalGeoinfoServer = false;
  bool geoRetryDone = false;  // corrected once from the PoPs' answers
  std::optional<sockaddr_storage> probeSource;
  ICancellableSleep* sleeper = nullptr;
  bool abortOnInterruptedSleep = false;
  IGeoInfoStorage* storage = nullptr;
  ISteeringTelemetry* telemetry = nullptr;
};

// Steering's geolocation refresh; Steering delegates to it.
class SteeringGeoinfo {
 public:
  explicit SteeringGeoinfo(GeoSteeringArgs args) : args_(std::move(args)) {}
  int updateAndLoadGeoinfo(GeoInfo* out);
  int geoinfoUpdateAndBackup(const std::string& primary, const std::string& backup, bool hasData, GeoInfo& record);
  int geoinfoUpdateViaZavoGeoinfoServer(bool hasData, GeoInfo& record);
  int updateViaExternalServer(const sockaddr_storage* source, GeoInfo& record);
  const GeoSteeringArgs& args() const { return args_; }

  // Random wait before the retry, 1 to 3 s (tests may fix it).
  uint32_t (*retryDelay)() = nullptr;

 private:
  int requestAndParse(const std::string& url, const char* userAgent, long timeoutSec, GeoInfo& record,
                      long reportTimeout, bool* retryWorthy);
  void report(const std::string& url, long code, long timeoutSec, int kind) const;
  GeoSteeringArgs args_;
};

}  // namespace zavo::zavolib
