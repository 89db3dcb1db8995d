// The client's location for steering: record, JSON form, files, downloader
// and the refresh of a steering run.
#include "steering/geoinfo.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "base/deployment_config.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {
namespace {

constexpr size_t kMaxPath = 1024;

uint64_t nowSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool isTwoLetters(const std::string& cc) {
  return cc.size() == 2 && std::isalpha(static_cast<unsigned char>(cc[0])) &&
         std::isalpha(static_cast<unsigned char>(cc[1]));
}

bool coordinatesInRange(double lat, double lon) { return std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0; }

// "lat,long": two decimal numbers and nothing else but blanks.
bool scanLoc(const std::string& loc, double& lat, double& lon) {
  const char* s = loc.c_str();
  char* end = nullptr;
  errno = 0;
  lat = std::strtod(s, &end);
  if (end == s || errno == ERANGE) return false;
  while (*end == ' ') ++end;
  if (*end != ',') return false;
  const char* t = end + 1;
  lon = std::strtod(t, &end);
  if (end == t || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\n' || *end == '\r' || *end == '\t') ++end;
  return *end == '\0';
}

// Fills `r` from the JSON form; false (logged) when it is unusable. Type
// errors of the optional keys throw.
bool parseInto(const nlohmann::json& j, GeoInfo& r) {
  auto c = j.is_object() ? j.find("country") : j.end();
  if (!j.is_object() || c == j.end() || !c->is_string()) {
    ZLOG(steering, 4, "Missing or invalid country field");
    return false;
  }
  const std::string cc = c->get<std::string>();
  if (cc.size() > 2) {
    ZLOG(steering, 4, "Country code too long: %s", cc.c_str());
    return false;
  }
  if (!isTwoLetters(cc)) {
    ZLOG(steering, 4, "Invalid country code: %s", cc.c_str());
    return false;
  }
  auto l = j.find("loc");
  if (l == j.end() || !l->is_string()) {
    ZLOG(steering, 4, "Missing coordinates");
    return false;
  }
  const std::string loc = l->get<std::string>();
  double lat = 0, lon = 0;
  if (!scanLoc(loc, lat, lon) || !coordinatesInRange(lat, lon)) {
    ZLOG(steering, 4, "Invalid coordinates: %s", loc.c_str());
    return false;
  }
  bool test = false;
  if (auto t = j.find("test"); t != j.end()) test = t->get<bool>();
  std::string ip;
  if (auto i = j.find("ip"); i != j.end() && i->is_string()) ip = i->get<std::string>().substr(0, 45);
  uint64_t ts = 0;
  if (auto t = j.find("timestamp"); t != j.end() && t->is_number()) {
    if (t->is_number_unsigned()) {
      ts = t->get<uint64_t>();
    } else if (t->is_number_integer()) {
      const int64_t v = t->get<int64_t>();
      ts = v > 0 ? static_cast<uint64_t>(v) : 0;
    } else {
      // A negative, huge or non-finite time cannot be an unsigned count of seconds.
      const double v = t->get<double>();
      ts = (std::isfinite(v) && v > 0 && v < 1.8e19) ? static_cast<uint64_t>(v) : 0;
    }
  }
  r = GeoInfo();
  std::memcpy(r.country, cc.data(), 2);
  r.country[2] = '\0';
  r.latitude = lat;
  r.longitude = lon;
  r.test = test;
  std::memcpy(r.external_ip, ip.data(), ip.size());
  r.external_ip[ip.size()] = '\0';
  r.timestamp = ts;
  r.valid = true;
  return true;
}

std::string errnoText(int e) { return std::strerror(e < 0 ? -e : e); }

size_t geoWrite(char* ptr, size_t size, size_t nmemb, void* user) {
  const size_t n = size * nmemb;
  return static_cast<GeoinfoDownloader*>(user)->append(ptr, n) ? n : 0;
}

uint32_t randomRetryDelay() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(1, 3)(gen);
}

}  // namespace

// ------------------------------------------------------------------ record

GeoInfo::GeoInfo() { clear(); }

void GeoInfo::clear() { std::memset(static_cast<geo_info*>(this), 0, sizeof(geo_info)); }

GeoInfo::GeoInfo(const char* country, double latitude, double longitude) {
  clear();
  if (country == nullptr || !isTwoLetters(country) || !coordinatesInRange(latitude, longitude)) return;
  std::memcpy(this->country, country, 2);
  this->latitude = latitude;
  this->longitude = longitude;
  valid = true;
}

GeoInfo::GeoInfo(const nlohmann::json& j) {
  clear();
  try {
    if (!parseInto(j, *this)) clear();
  } catch (const std::exception& e) {
    ZLOG(steering, 4, "Exception parsing JSON: %s", e.what());
    clear();
  }
}

bool GeoInfo::parseJson(const nlohmann::json& j, GeoInfo& out) {
  GeoInfo g(j);
  if (g.valid) out = g;
  return g.valid;
}

bool GeoInfo::parseJson(const std::string& text, GeoInfo& out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    ZLOG(steering, 4, "Exception parsing JSON: %s", e.what());
    return false;
  }
  return parseJson(j, out);
}

nlohmann::json GeoInfo::toJson(bool withTimestamp) const {
  char loc[96];
  std::snprintf(loc, sizeof loc, "%.3f,%3f", latitude, longitude);
  nlohmann::json j = {{"country", std::string(country)}, {"loc", loc}};
  if (test) j["test"] = true;
  if (external_ip[0] != '\0') j["ip"] = std::string(external_ip);
  if (withTimestamp && timestamp != 0) j["timestamp"] = timestamp;
  return j;
}

bool GeoInfo::generateFilePaths(const std::string& folder, std::string& primary, std::string& backup) {
  const std::string sep = (!folder.empty() && folder.back() == '/') ? "" : "/";
  primary = folder + sep + "geoinfo.json";
  backup = folder + sep + "geoinfo-backup.json";
  return primary.size() <= kMaxPath && backup.size() <= kMaxPath;
}

int GeoInfo::loadFile(const std::string& path) {
  char* text = nullptr;
  size_t len = 0;
  const int r = file_read(path.c_str(), &text, &len);
  if (r != 0) {
    ZLOG(steering, 2, "Error reading the file <%s> (errno=%s)", path.c_str(), errnoText(r).c_str());
    return ERR_BAD_GEOINFO_FILE;
  }
  GeoInfo g;
  const bool ok = parseJson(std::string(text, len), g);
  std::free(text);
  if (!ok) return ERR_BAD_GEOINFO_FILE;
  if (g.timestamp == 0) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) g.timestamp = static_cast<uint64_t>(st.st_mtime);
  }
  *this = g;
  return 0;
}

int GeoInfo::saveFile(const std::string& path) const {
  std::string text;
  try {
    text = toJson(false).dump(4);
  } catch (const std::exception& e) {
    ZLOG(steering, 4, "Failed creating/serializing JSON object: %s", e.what());
    return ERR_INTERNAL;
  }
  const int r = file_write(path.c_str(), text.data(), text.size());
  if (r != 0) {
    ZLOG(steering, 4, "Failed writing settings file to path= \"%s\", errno=%s", path.c_str(), errnoText(r).c_str());
    return ERR_OS;
  }
  return 0;
}

int GeoInfo::readFromFiles(const std::string& primary, const std::string& backupPath, bool& usedBackup) {
  usedBackup = false;
  if (loadFile(primary) == 0) {
    if (!file_exists(backupPath.c_str())) {
      ZLOG(steering, 1, "Backing up geoinfo file");
      saveFile(backupPath);
    }
    return 0;
  }
  ZLOG(steering, 2, "Failed to load the PRIMARY geoinfo backup file, trying backup");
  if (loadFile(backupPath) != 0) {
    ZLOG(steering, 2, "Failed to load the BACKUP geoinfo backup file: <%s>", backupPath.c_str());
    return ERR_BAD_GEOINFO_FILE;
  }
  usedBackup = true;
  return 0;
}

int GeoInfo::backup(const std::string& primary, const std::string& backupPath) const {
  int r = saveFile(primary);
  if (r != 0) {
    ZLOG(steering, 4, "Failed to save the updated geoinfo file");
    return r;
  }
  r = saveFile(backupPath);
  if (r != 0) {
    ZLOG(steering, 4, "Failed to backup the updated geoinfo file");
    return r;
  }
  ZLOG(steering, 2, "Successfully saved the geoinfo files");
  return 0;
}

int GeoInfo::save(const std::string& folder) const {
  ZLOG(steering, 2, "Saving updated geoinfo after POP CC conflict resolution");
  std::string primary, backupPath;
  if (!generateFilePaths(folder, primary, backupPath)) return ERR_INTERNAL;
  return backup(primary, backupPath);
}

void GeoInfo::log(int level) const {
  ZLOG(steering, level, "========== geo info ==========");
  ZLOG(steering, level, "ok         : %s", valid ? "TRUE" : "FALSE");
  ZLOG(steering, level, "coords     : %.3f,%3f", latitude, longitude);
  ZLOG(steering, level, "country    : %s", country);
  if (external_ip[0] != '\0') ZLOG(steering, level, "external_ip: %s", external_ip);
  if (test) ZLOG(steering, level, "test       : TRUE");
  ZLOG(steering, level, "=================================");
}

bool GeoInfo::isClose(const GeoInfo* other, double km) const {
  if (other == nullptr) {
    ZLOG(steering, 4, "Got NULL references");
    return false;
  }
  if (strcasecmp(country, other->country) != 0) {
    ZLOG(steering, 1, "Different country codes: (geo_info1=%s) and (geo_info2=%s)", country, other->country);
    return false;
  }
  const double d = km_distance_between_coordinates(latitude, longitude, other->latitude, other->longitude);
  ZLOG(steering, 1, "%f km apart: (geo_info1: %.3f,%3f) (geo_info2: %.3f,%3f)", d, latitude, longitude,
       other->latitude, other->longitude);
  return d <= km;
}

int GeoInfo::update(const char* folder, uint32_t intervalMinutes, uint32_t reconnectKm, bool* changed,
                    bool* reconnect, ISteeringTelemetry* telemetry) const {
  ZLOG(steering, 0, "steering_update_geoinfo");
  if (folder == nullptr) {
    ZLOG(steering, 4, "Got NULL work folder path");
    return ERR_INTERNAL;
  }
  if (changed == nullptr) {
    ZLOG(steering, 4, "Got NULL reference (updated)");
    return ERR_INTERNAL;
  }
  // An unusable location would be written as a file that no later read accepts.
  if (!valid) {
    ZLOG(steering, 4, "Got an invalid geoinfo record, nothing stored");
    return ERR_BAD_GEOINFO_FILE;
  }
  std::string primary, backupPath;
  if (!generateFilePaths(folder, primary, backupPath)) return ERR_INTERNAL;
  GeoInfo stored;
  bool usedBackup = false;
  bool store = false;
  if (stored.readFromFiles(primary, backupPath, usedBackup) != 0 || !stored.valid || usedBackup) {
    ZLOG(steering, 3, "Failed to read a valid & updated geoinfo file");
    store = true;
  } else {
    bool expired = true;
    if (file_is_expired_by_mins(primary.c_str(), intervalMinutes, &expired) != 0 || expired) {
      ZLOG(steering, 3, "Failed to read an updated geoinfo file");
      store = true;
    }
  }
  if (!store) {
    if (stored.isClose(this, 20)) {
      if (external_ip[0] == '\0' || std::strcmp(external_ip, stored.external_ip) == 0) {
        ZLOG(steering, 2, "Current geoinfo file is valid & updated, nothing to update");
        return 0;
      }
      ZLOG(steering, 2, "External IP mismatch: saved=%s, current=%s",
           stored.external_ip[0] ? stored.external_ip : "(empty)", external_ip);
    } else {
      ZLOG(steering, 3, "Current geoinfo update contains new location info");
      if (!stored.isClose(this, reconnectKm)) {
        ZLOG(steering, 3, "New location is more than %d km from the current location, reconnect",
             static_cast<int>(reconnectKm));
        if (reconnect != nullptr) *reconnect = true;
      }
    }
  }
  ZLOG(steering, 2, "Storing new geo info");
  if (telemetry != nullptr) telemetry->sendGeoInfoUpdateEvent(stored.valid ? &stored : nullptr, *this);
  const int r = saveFile(primary);
  if (r != 0) {
    ZLOG(steering, 3, "Failed to save the updated geoinfo file (error=%s)", zavo_get_error_string(r));
    return r;
  }
  const int c = file_copy(primary.c_str(), backupPath.c_str());
  if (c != 0) ZLOG(steering, 3, "Failed to copy the geoinfo file (errno=%s)", errnoText(c).c_str());
  *changed = true;
  return 0;
}

int steering_save_geoinfo(const char* folder, const geo_info* record) {
  if (folder == nullptr || record == nullptr) {
    ZLOG(steering, 4, "steering_save_geoinfo: invalid parameters");
    return ERR_INTERNAL;
  }
  GeoInfo g;
  static_cast<geo_info&>(g) = *record;
  return g.save(folder);
}

// -------------------------------------------------------------- downloader

bool GeoinfoDownloader::append(const char* data, size_t n) {
  if (len_ + n >= kBufferSize) {
    ZLOG(steering, 4, "Geoinfo response too big: %zu bytes", len_ + n);
    len_ = 0;
    buf_[0] = '\0';
    return false;
  }
  std::memcpy(buf_ + len_, data, n);
  len_ += n;
  buf_[len_] = '\0';
  return true;
}

bool GeoinfoDownloader::requestInfo(const std::string& url, const char* userAgent, long timeoutSec,
                                    const sockaddr_storage* source, long* curlCode, long* httpStatus,
                                    bool* retryWorthy) {
  if (curlCode) *curlCode = 0;
  if (httpStatus) *httpStatus = 0;
  if (retryWorthy) *retryWorthy = false;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    ZLOG(steering, 4, "curl_easy_init() failed");
    return false;
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Port 443 unless the URL names its own.
  if (CURLU* u = curl_url()) {
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, 0) != CURLUE_OK)
      curl_easy_setopt(h, CURLOPT_PORT, 443L);
    curl_free(port);
    curl_url_cleanup(u);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSec);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!deploymentConfig().httpsCaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, deploymentConfig().httpsCaFile.c_str());
  if (userAgent != nullptr && *userAgent != '\0') {
    ZLOG(steering, 1, "Using user agent: %s", userAgent);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
  }
  char sourceText[INET6_ADDRSTRLEN] = {0};
  long family = 0;
  if (source != nullptr && zavo_curl_prepare_source_ip_binding(source, sourceText, sizeof sourceText, &family)) {
    ZLOG(steering, 1, "Binding geo info request to source IP %s", sourceText);
    curl_easy_setopt(h, CURLOPT_INTERFACE, sourceText);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, family);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, geoWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  len_ = 0;
  buf_[0] = '\0';
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (curlCode) *curlCode = rc;
  if (httpStatus) *httpStatus = status;
  if (retryWorthy) *retryWorthy = (status == 503 && rc == CURLE_OK) || rc == CURLE_OPERATION_TIMEDOUT;
  if (rc != CURLE_OK) {
    ZLOG(steering, 4, "Failed to get geo info from <%s> error: %d / %s", url.c_str(), static_cast<int>(rc),
         curl_easy_strerror(rc));
    return false;
  }
  if (status < 200 || status > 299) {
    ZLOG(steering, 4, "Failed to get geo info from <%s>: HTTP response code %ld", url.c_str(), status);
    return false;
  }
  ZLOG(steering, 0, "Successfully got geo info from <%s>", url.c_str());
  return true;
}

std::string geoinfoUrlForFormation(formation_t formation) {
  const char* cls = nullptr;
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
    case 18:
      cls = "staging";
      break;
    case 19:
      cls = "stability";
      break;
    default:
      ZLOG(steering, 4, "SDP network segmentation is not supported in current formation (%s)",
           formation_get_formation_str(formation));
      return {};
  }
  const auto& hosts = deploymentConfig().geoinfoHosts;
  auto it = hosts.find(cls);
  if (it == hosts.end() || it->second.empty()) return {};
  return "https://" + it->second + "/pub/getMyLocation";
}

// ----------------------------------------------------------------- refresh

void SteeringGeoinfo::report(const std::string& url, long code, long timeoutSec, int kind) const {
  if (args_.telemetry != nullptr) args_.telemetry->sendGeoinfoReport(url, code, timeoutSec, kind);
}

int SteeringGeoinfo::requestAndParse(const std::string& url, const char* userAgent, long timeoutSec,
                                     GeoInfo& record, long reportTimeout, bool* retryWorthy) {
  GeoinfoDownloader d;
  long code = 0, status = 0;
  const sockaddr_storage* src = args_.probeSource ? &*args_.probeSource : nullptr;
  if (!d.requestInfo(url, userAgent, timeoutSec, src, &code, &status, retryWorthy)) {
    report(url, code != 0 ? code : status, reportTimeout, GEOINFO_REPORT_FAILURE);
    return ERR_SERVER_NOT_RESPONDING;
  }
  GeoInfo g;
  if (!GeoInfo::parseJson(std::string(d.text(), d.size()), g)) {
    report(url, 0, 0, GEOINFO_REPORT_INVALID_FILE);
    return ERR_BAD_GEOINFO_FILE;
  }
  g.timestamp = nowSeconds();
  record = g;
  return 0;
}

int SteeringGeoinfo::geoinfoUpdateViaZavoGeoinfoServer(bool hasData, GeoInfo& record) {
  ZLOG(steering, 0, "update_via_zavo_geoinfo_server");
  long timeout = hasData ? 3 : 5;
  if (args_.geoRetryDone) {
    timeout = 5;
    hasData = false;
    ZLOG(steering, 2,
         "Updating geo info due to POP CC conflict retry; overriding has_data to false and setting curl timeout to "
         "%ld seconds",
         timeout);
  }
  const std::string url = !args_.geoinfoUrl.empty() ? args_.geoinfoUrl : geoinfoUrlForFormation(args_.formation);
  ZLOG(steering, 1, "Geo info URL: <%s>", url.c_str());
  const char* ua = args_.userAgent.empty() ? nullptr : args_.userAgent.c_str();
  bool retryWorthy = false;
  int r = requestAndParse(url, ua, timeout, record, timeout, &retryWorthy);
  if (r == 0 || hasData || !retryWorthy) return r;
  const uint32_t delay = retryDelay != nullptr ? retryDelay() : randomRetryDelay();
  ZLOG(steering, 1, "Geo info update retry in %d seconds", static_cast<int>(delay));
  bool slept = true;
  if (args_.sleeper != nullptr)
    slept = args_.sleeper->cancellableSleep(delay);
  else
    std::this_thread::sleep_for(std::chrono::seconds(delay));
  if (!slept && args_.abortOnInterruptedSleep) {
    ZLOG(steering, 3, "Geo info retry sleep interrupted, aborting steering flow");
    return ERR_USER_INTERRUPTED;
  }
  return requestAndParse(url, ua, 8, record, static_cast<long>(delay) + 8, nullptr);
}

int SteeringGeoinfo::updateViaExternalServer(const sockaddr_storage* source, GeoInfo& record) {
  const std::string& url = deploymentConfig().geoinfoExternalUrl;
  GeoinfoDownloader d;
  long code = 0, status = 0;
  if (!d.requestInfo(url, nullptr, 3, source, &code, &status, nullptr)) {
    report(url, code != 0 ? code : status, 3, GEOINFO_REPORT_FAILURE);
    return ERR_SERVER_NOT_RESPONDING;
  }
  GeoInfo g;
  if (!GeoInfo::parseJson(std::string(d.text(), d.size()), g)) {
    report(url, 0, 0, GEOINFO_REPORT_INVALID_FILE);
    return ERR_BAD_GEOINFO_FILE;
  }
  g.timestamp = nowSeconds();
  record = g;
  return 0;
}

int SteeringGeoinfo::geoinfoUpdateAndBackup(const std::string& primary, const std::string& backupPath, bool hasData,
                                            GeoInfo& record) {
  int r = geoinfoUpdateViaZavoGeoinfoServer(hasData, record);
  if (r == 0) {
    ZLOG(steering, 1, "Updated client geoinfo via Zavo's IP2Location server");
    record.backup(primary, backupPath);
    if (args_.storage != nullptr) args_.storage->saveGeoInfo(record.toJson(true));
    return 0;
  }
  // A stop during the retry ends the steering run; no fallback is tried.
  if (r == ERR_USER_INTERRUPTED || !args_.enableExternalGeoinfoServer) return r;
  ZLOG(steering, 3, "Zavo's IP2Location server failure, using an external service instead");
  r = updateViaExternalServer(args_.probeSource ? &*args_.probeSource : nullptr, record);
  if (r != 0) return r;
  record.backup(primary, backupPath);
  if (args_.storage != nullptr) args_.storage->saveGeoInfo(record.toJson(true));
  report(deploymentConfig().geoinfoExternalUrl, 0, 0, GEOINFO_REPORT_EXTERNAL_FB);
  return 0;
}

int SteeringGeoinfo::updateAndLoadGeoinfo(GeoInfo* out) {
  ZLOG(steering, 0, "steering_update_and_load_geoinfo");
  if (out == nullptr) {
    ZLOG(steering, 4, "NULL params");
    return ERR_INTERNAL;
  }
  *out = GeoInfo();
  GeoInfo work;
  std::string primary, backupPath;
  if (!GeoInfo::generateFilePaths(args_.workFolder, primary, backupPath)) return ERR_INTERNAL;
  const uint32_t interval = args_.updateIntervalMinutes;

  bool fromStorage = false;
  if (args_.storage != nullptr) {
    if (auto j = args_.storage->loadGeoInfo()) {
      GeoInfo g;
      if (GeoInfo::parseJson(*j, g)) {
        work = g;
        fromStorage = true;
      }
    }
  }
  if (fromStorage) {
    const uint64_t now = nowSeconds();
    if (interval != 0 && work.timestamp != 0 && work.timestamp <= now &&
        now - work.timestamp < static_cast<uint64_t>(interval) * 60u) {
      *out = work;
      out->log(1);
      return 0;
    }
    if (interval == 0)
      ZLOG(steering, 2, "geoinfo_update_interval_minutes is 0 - will update cached geoinfo");
    else
      ZLOG(steering, 2, "cached geoinfo needs to be updated");
  } else {
    ZLOG(steering, 2, "fallback to use geoinfo file");
    GeoInfo f;
    bool usedBackup = false;
    if (f.readFromFiles(primary, backupPath, usedBackup) == 0 && f.valid) {
      work = f;
      if (!usedBackup) {
        bool expired = true;
        if (interval == 0) {
          ZLOG(steering, 2, "geoinfo_update_interval_minutes is 0 - will update geoinfo file");
        } else if (file_is_expired_by_mins(primary.c_str(), interval, &expired) == 0 && !expired) {
          ZLOG(steering, 2, "Managed to read a valid & updated geoinfo file");
          *out = f;
          out->log(1);
          return 0;
        }
      }
    }
  }

  GeoInfo fresh;
  int r = geoinfoUpdateAndBackup(primary, backupPath, work.valid, fresh);
  if (r == 0) {
    ZLOG(steering, 2, "Managed to get valid & updated geoinfo data");
    *out = fresh;
  } else if (r == ERR_USER_INTERRUPTED) {
    return r;
  } else if (work.valid) {
    ZLOG(steering, 3, "Using outdated geo info");
    *out = work;
    report("", 0, 0, GEOINFO_REPORT_OUTDATED_FB);
    r = 0;
  } else {
    report("", 0, 0, GEOINFO_REPORT_HARDCODED_FB);
    return r;
  }
  if (out->valid) out->log(1);
  return r;
}

}  // namespace zavo::zavolib
