// Segments and targets: parsing (with a cap on the addresses one target may
// expand to), files, refresh with backup, fallbacks, and DNS servers.
#include "steering/segment.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "segment_hardcoded.hpp"
#include "base/deployment_config.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {
namespace {

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxUrl = 2048;

std::string errnoText(int e) { return std::strerror(e < 0 ? -e : e); }

const char* hardcodedText(formation_t f, const char** label) {
  switch (f) {
    case 0: *label = ""; return kHardcodedSegment_production;
    case 1: *label = "(canary)"; return kHardcodedSegment_canary;
    case 10: *label = "(dev)"; return kHardcodedSegment_dev;
    case 12: *label = "(STA)"; return kHardcodedSegment_sta;
    case 13: *label = "(Regression)"; return kHardcodedSegment_wvpn;
    case 18: *label = "(autodev)"; return kHardcodedSegment_autodev;
    case 19: *label = "(stability)"; return kHardcodedSegment_stability;
    default: return nullptr;
  }
}

const char* serverClass(formation_t f) {
  switch (f) {
    case 0:
    case 1: return "production";
    case 10: return "dev";
    case 12:
    case 13: return "staging";
    case 18: return "test";
    case 19: return "stability";
    default: return nullptr;
  }
}

}  // namespace

// ------------------------------------------------------------------ target

int SteeringTarget::readIpArray(const nlohmann::json& j) {
  ips.clear();
  if (!j.is_array()) {
    ZLOG(steering, 3, "IP array is not an array");
    return ERR_BAD_STEERING_FILE;
  }
  if (j.empty()) {
    ZLOG(steering, 3, "No addresses");
    return ERR_BAD_STEERING_FILE;
  }
  for (const auto& e : j) {
    if (!e.is_string()) {
      ZLOG(steering, 4, "Invalid address");
      return ERR_BAD_STEERING_FILE;
    }
    const std::string text = e.get<std::string>();
    ipv4_range r{};
    if (!ipr_parse_range_no(str_t{text.c_str(), text.size()}, &r)) {
      ZLOG(steering, 4, "Invalid address: %s", text.c_str());
      return ERR_BAD_STEERING_FILE;
    }
    // Counted before expanding: a "/0" or a wide range must not exhaust memory.
    const uint64_t n = static_cast<uint64_t>(ntohl(r.end)) - ntohl(r.start) + 1;
    if (ips.size() + n > kMaxAddressesPerTarget) {
      ZLOG(steering, 4, "Too many addresses in target (%llu, at most %u): %s",
           static_cast<unsigned long long>(ips.size() + n), kMaxAddressesPerTarget, text.c_str());
      return ERR_BAD_STEERING_FILE;
    }
    for (uint64_t a = ntohl(r.start); a <= ntohl(r.end); ++a) ips.push_back(htonl(static_cast<uint32_t>(a)));
  }
  if (ips.empty()) {
    ZLOG(steering, 3, "No valid addresses after parsing target");
    return ERR_BAD_STEERING_FILE;
  }
  return 0;
}

int SteeringTarget::parseTarget(const nlohmann::json& j) {
  const int r = readIpArray(j);
  if (r == 0) log(0);
  return r;
}

void SteeringTarget::log(int level) const {
  ZLOG(steering, level, "===== target of %u addresses", static_cast<unsigned>(ips.size()));
  for (size_t i = 0; i < ips.size(); ++i) {
    const uint32_t h = ntohl(ips[i]);
    ZLOG(steering, level, "%u: %d.%d.%d.%d", static_cast<unsigned>(i), static_cast<int>(h >> 24),
         static_cast<int>((h >> 16) & 255), static_cast<int>((h >> 8) & 255), static_cast<int>(h & 255));
  }
  ZLOG(steering, level, "==========");
}

// ---------------------------------------------------------------- location

int SteeringLocation::parseGeoInfo(const nlohmann::json& j) {
  auto c = j.find("coordinates");
  if (c == j.end() || !c->is_object()) {
    ZLOG(steering, 3, "Invalid coordinates in location %s", name.c_str());
    return ERR_BAD_STEERING_FILE;
  }
  auto lat = c->find("lat"), lon = c->find("long");
  if (lat == c->end() || lon == c->end() || !lat->is_number() || !lon->is_number()) {
    ZLOG(steering, 3, "Invalid coordinates in location %s", name.c_str());
    return ERR_BAD_STEERING_FILE;
  }
  auto cc = j.find("country");
  if (cc == j.end() || !cc->is_string()) {
    ZLOG(steering, 3, "Invalid country in location %s", name.c_str());
    return ERR_BAD_STEERING_FILE;
  }
  const std::string code = cc->get<std::string>();
  if (code.size() > 2) {
    ZLOG(steering, 3, "Country code too long in location %s", name.c_str());
    return ERR_BAD_STEERING_FILE;
  }
  latitude = lat->get<double>();
  longitude = lon->get<double>();
  std::memset(country, 0, sizeof country);
  std::memcpy(country, code.data(), code.size());
  coordinates_valid = 1;
  return 0;
}

int SteeringLocation::parseTargets(const nlohmann::json& j) {
  auto t = j.find("targets");
  if (t == j.end() || !t->is_array()) {
    ZLOG(steering, 3, "Invalid targets array in location %s", name.c_str());
    return ERR_BAD_STEERING_FILE;
  }
  if (t->empty()) {
    ZLOG(steering, 3, "No targets for location %s", name.c_str());
    return ERR_BAD_STEERING_FILE;
  }
  if (t->size() > kMaxTargetsPerLocation) {
    ZLOG(steering, 3, "Too many targets for location %s (%u)", name.c_str(), static_cast<unsigned>(t->size()));
    return ERR_BAD_STEERING_FILE;
  }
  targets.clear();
  int index = 0;
  for (const auto& e : *t) {
    SteeringTarget target;
    if (target.parseTarget(e) != 0) {
      ZLOG(steering, 3, "Invalid target in index %d of location %s", index, name.c_str());
      ZLOG(steering, 4, "Failed to parse target addresses for location %s", name.c_str());
      return ERR_BAD_STEERING_FILE;
    }
    targets.push_back(std::move(target));
    ++index;
  }
  return 0;
}

int SteeringLocation::parse(const nlohmann::json& j) {
  auto n = j.find("name");
  if (n == j.end() || !n->is_string()) {
    ZLOG(steering, 3, "Invalid name in location");
    return ERR_BAD_STEERING_FILE;
  }
  name = n->get<std::string>();
  // Optional keys of the wrong type throw (reported by the caller as a JSON error).
  if (auto b = j.find("bonus_rtt"); b != j.end()) bonus_rtt = b->get<uint32_t>();
  if (auto p = j.find("is_private"); p != j.end()) is_private = p->get<bool>() ? 1 : 0;
  if (auto l = j.find("localization_cc"); l != j.end()) localization_cc = l->get<bool>() ? 1 : 0;
  int r = parseGeoInfo(j);
  if (r != 0) return r;
  if (!coordinates_valid) {
    ZLOG(steering, 3, "Missing or incomplete coordinates in location %s", name.c_str());
    return ERR_BAD_STEERING_FILE;
  }
  r = parseTargets(j);
  if (r != 0) return r;
  ZLOG(steering, 1, "Successfully read location %s (%.2f, %.2f)", name.c_str(), latitude, longitude);
  return 0;
}

// ----------------------------------------------------------------- segment

const SteeringLocation* SteeringSegment::getLocation(const std::string& name) const {
  const std::string key = name.substr(0, 128);
  for (const auto& l : locations)
    if (l.name.substr(0, 128) == key) return &l;
  return nullptr;
}

int SteeringSegment::fromJson(const nlohmann::json& j, SteeringSegment& out) {
  SteeringSegment seg;
  try {
    auto locs = j.is_object() ? j.find("locations") : j.end();
    if (!j.is_object() || locs == j.end() || !locs->is_array()) {
      ZLOG(steering, 3, "No locations element in segment");
      return ERR_BAD_STEERING_FILE;
    }
    if (locs->empty()) {
      ZLOG(steering, 3, "No locations in segment");
      return ERR_BAD_STEERING_FILE;
    }
    int index = 0;
    for (const auto& e : *locs) {
      if (!e.is_object()) {
        ZLOG(steering, 3, "Invalid location (index=%d)", index);
        return ERR_BAD_STEERING_FILE;
      }
      SteeringLocation loc;
      if (loc.parse(e) != 0) {
        ZLOG(steering, 3, "Invalid location in index=%d", index);
        return ERR_BAD_STEERING_FILE;
      }
      seg.locations.push_back(std::move(loc));
      ++index;
    }
  } catch (const std::bad_alloc& e) {
    ZLOG(steering, 4, "allocation failed: %s", e.what());
    return ERR_MEM;
  }
  out = std::move(seg);
  return 0;
}

int SteeringSegment::fromJsonString(const std::string& text, SteeringSegment& out) {
  try {
    return fromJson(nlohmann::json::parse(text), out);
  } catch (const nlohmann::json::exception& e) {
    ZLOG(steering, 3, "Error with JSON parsing the string: %s", e.what());
    return ERR_BAD_STEERING_FILE;
  }
}

int SteeringSegment::fromFile(const std::string& path, SteeringSegment& out) {
  char* text = nullptr;
  size_t len = 0;
  const int r = file_read(path.c_str(), &text, &len);
  if (r != 0) {
    ZLOG(steering, 2, "Error with reading the file <%s> (errno=%s)", path.c_str(), errnoText(r).c_str());
    return ERR_BAD_STEERING_FILE;
  }
  std::string s(text, len);
  std::free(text);
  try {
    return fromJson(nlohmann::json::parse(s), out);
  } catch (const nlohmann::json::exception& e) {
    ZLOG(steering, 3, "Error with JSON parsing the file <%s>: %s", path.c_str(), e.what());
    return ERR_BAD_STEERING_FILE;
  }
}

int SteeringSegment::fromFiles(const std::string& path, const std::string& backupPath, SteeringSegment& out,
                               bool& loadedFromBackup) {
  loadedFromBackup = false;
  int r = fromFile(path, out);
  if (r == 0) {
    ZLOG(steering, 1, "Successfully loaded PRIMARY segment configuration from file: %s", path.c_str());
    if (!file_exists(backupPath.c_str())) {
      const int c = file_copy(path.c_str(), backupPath.c_str());
      if (c != 0) ZLOG(steering, 3, "Failed to copy %s to %s (errno=%s)", path.c_str(), backupPath.c_str(),
                       errnoText(c).c_str());
    }
    return 0;
  }
  ZLOG(steering, 2, "Failed to load PRIMARY segment info from file <%s>, trying backup (error=%s)", path.c_str(),
       zavo_get_error_string(r));
  r = fromFile(backupPath, out);
  if (r != 0) {
    ZLOG(steering, 2, "Failed to load BACKUP segment info from file <%s> (error=%s)", backupPath.c_str(),
         zavo_get_error_string(r));
    return r;
  }
  ZLOG(steering, 2, "Successfully loaded BACKUP segment from file: %s", backupPath.c_str());
  loadedFromBackup = true;
  return 0;
}

int SteeringSegment::loadHardcodedSegment(formation_t formation, SteeringSegment& out) {
  const char* label = "";
  const char* text = hardcodedText(formation, &label);
  if (text == nullptr) {
    ZLOG(steering, 4, "Illegal formation (%s)", formation_get_formation_str(formation));
    return ERR_BAD_STEERING_FILE;
  }
  ZLOG(steering, 2, "steering_load_hardcoded_segment%s", label);
  return fromJsonString(text, out);
}

bool steering_generate_segment_file_paths(const std::string& workFolder, uint32_t segmentId, uint32_t accountId,
                                          std::optional<uint32_t> userId, formation_t formation,
                                          std::string& path, std::string& backupPath) {
  const std::string sep = (!workFolder.empty() && workFolder.back() == '/') ? "" : "/";
  const unsigned user = userId ? *userId : 4294967295u;
  auto make = [&](const char* last) {
    char buf[kMaxPath + 64];
    int n;
    if (segmentId != 0 && formation != 0)
      n = std::snprintf(buf, sizeof buf, "%s%s%s-%u-%u-%s", workFolder.c_str(), sep.c_str(),
                        formation_get_formation_str(formation), accountId, user, last);
    else if (segmentId != 0)
      n = std::snprintf(buf, sizeof buf, "%s%s%u-%u-%s", workFolder.c_str(), sep.c_str(), accountId, user, last);
    else if (formation != 0)
      n = std::snprintf(buf, sizeof buf, "%s%s%s-%s", workFolder.c_str(), sep.c_str(),
                        formation_get_formation_str(formation), last);
    else
      n = std::snprintf(buf, sizeof buf, "%s%s%s", workFolder.c_str(), sep.c_str(), last);
    return (n < 0 || static_cast<size_t>(n) > kMaxPath) ? std::string() : std::string(buf, static_cast<size_t>(n));
  };
  path = make("segment.json");
  backupPath = make("segment-backup.json");
  return !path.empty() && !backupPath.empty();
}

std::string steering_segment_url(const SegmentSteeringArgs& args) {
  if (!args.segmentUrl.empty()) return args.segmentUrl.substr(0, kMaxUrl);
  std::string server;
  if (const char* cls = serverClass(args.formation)) {
    const auto& servers = deploymentConfig().segmentServers;
    if (auto it = servers.find(cls); it != servers.end()) server = it->second;
  } else {
    ZLOG(steering, 4, "SDP network segmentation is not supported in current formation (%s)",
         formation_get_formation_str(args.formation));
  }
  const std::string name = (args.segmentId != 0 && !args.segmentUuid.empty()) ? args.segmentUuid : "default";
  const std::string url = server + "/" + formation_get_formation_str(args.formation) + "/" + name + ".json";
  return url.substr(0, kMaxUrl);
}

int SteeringSegment::updateAndLoad(const SegmentSteeringArgs& args, const ICancellation* cancel, SteeringSegment& out) {
  std::string path, backupPath;
  if (!steering_generate_segment_file_paths(args.workFolder, args.segmentId, args.accountId, args.userId,
                                            args.formation, path, backupPath))
    return ERR_BAD_STEERING_FILE;
  SteeringSegment stored;
  bool fromBackup = false;
  const bool loaded = fromFiles(path, backupPath, stored, fromBackup) == 0;
  bool expired = true;
  if (loaded && !fromBackup && file_is_expired_by_mins(path.c_str(), args.segmentUpdateIntervalMinutes, &expired) != 0)
    expired = true;
  if (loaded && !fromBackup && !expired && !args.forceSegmentUpdate) {
    ZLOG(steering, 2, "Managed to read a valid & updated segment group file");
    stored.outdated = false;
    out = std::move(stored);
    return 0;
  }
  const std::string url = steering_segment_url(args);
  ZLOG(steering, 1, "Segment server URL = <%s>", url.c_str());
  // Downloaded beside the primary and moved over it only once it parses, so
  // that a failed or bad download never destroys the last good file.
  const std::string fresh = path + ".download";
  const int dl = zavo_curl_download_file(url.c_str(), fresh.c_str(), cancel, args.caPath.empty() ? nullptr : args.caPath.c_str());
  if (dl != 0) {
    ZLOG(steering, 4, "Could not update the segment file for ID=%u, URL=<%s>", args.segmentId, url.c_str());
    if (args.telemetry) args.telemetry->sendSegmentReport(url, dl, SEGMENT_REPORT_FAILURE);
    ZLOG(steering, 4, "Failed updating the segment");
  } else {
    SteeringSegment seg;
    const int pr = fromFile(fresh, seg);
    if (pr != 0 || std::rename(fresh.c_str(), path.c_str()) != 0) {
      ZLOG(steering, 4, "Failed to read recently downloaded segment file from path: <%s>", fresh.c_str());
      std::remove(fresh.c_str());
      if (args.telemetry) args.telemetry->sendSegmentReport(url, pr != 0 ? pr : ERR_OS, SEGMENT_REPORT_INVALID_FILE);
      ZLOG(steering, 4, "Failed updating the segment");
    } else {
      ZLOG(steering, 1, "Backing up valid & updated segment file");
      const int c = file_copy(path.c_str(), backupPath.c_str());
      if (c != 0)
        ZLOG(steering, 4, "Failed to back up existing segment group file from path <%s> to path <%s> (errno=%s)",
             path.c_str(), backupPath.c_str(), errnoText(c).c_str());
      seg.outdated = false;
      out = std::move(seg);
      return 0;
    }
  }
  if (loaded) {
    ZLOG(steering, 3, "Using outdated segment group");
    stored.outdated = true;
    out = std::move(stored);
    return 0;
  }
  return ERR_BAD_STEERING_FILE;
}

// --------------------------------------------------------- fallback chain

void SteeringSegments::report(const std::string& url, int code, int kind) const {
  if (args_.telemetry != nullptr) args_.telemetry->sendSegmentReport(url, code, kind);
}

int SteeringSegments::getSegment(const ICancellation* cancel, SteeringSegment& out) {
  ZLOG(steering, 1, "Using segment file of id=%u", args_.segmentId);
  int r = SteeringSegment::updateAndLoad(args_, cancel, out);
  if (r == 0) {
    if (out.isOutdated() && !args_.standaloneSelection) report("", 0, SEGMENT_REPORT_OUTDATED_FB);
    return 0;
  }
  ZLOG(steering, 4, "Failed to load group segment: %s", zavo_get_error_string(r));
  if (args_.segmentId != 0) {
    ZLOG(steering, 1, "Using default segment file");
    args_.segmentId = 0;
    r = SteeringSegment::updateAndLoad(args_, cancel, out);
    if (r == 0) {
      report("", 0, SEGMENT_REPORT_DEFAULT_FB);
      return 0;
    }
  }
  ZLOG(steering, 3, "Failed to load default segment (err=%s), using hardcoded segment", zavo_get_error_string(r));
  r = SteeringSegment::loadHardcodedSegment(args_.formation, out);
  report("", 0, SEGMENT_REPORT_HARDCODED_FB);
  return r;
}

int steering_load_dns_servers(const SegmentSteeringArgs& args, uint32_t* addresses, uint32_t* count) {
  if (addresses == nullptr || count == nullptr) return ERR_INTERNAL;
  *count = 0;
  SteeringSegment seg;
  bool fromBackup = false;
  std::string path, backupPath;
  int r = ERR_BAD_STEERING_FILE;
  if (steering_generate_segment_file_paths(args.workFolder, args.segmentId, args.accountId, args.userId,
                                           args.formation, path, backupPath))
    r = SteeringSegment::fromFiles(path, backupPath, seg, fromBackup);
  if (r != 0 && args.segmentId != 0 &&
      steering_generate_segment_file_paths(args.workFolder, 0, args.accountId, args.userId, args.formation, path,
                                           backupPath))
    r = SteeringSegment::fromFiles(path, backupPath, seg, fromBackup);
  if (r != 0) {
    r = SteeringSegment::loadHardcodedSegment(args.formation, seg);
    ZLOG(steering, 1, "steering_load_hardcoded_segment: %d", r);
    if (r != 0) {
      ZLOG(steering, 4, "Loading DNS servers from segment failed - cannot get segment");
      return r;
    }
  }
  if (seg.locations.empty()) return ERR_BAD_STEERING_FILE;
  static thread_local std::mt19937 gen{std::random_device{}()};
  const size_t n = std::min<size_t>(10, seg.locations.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& loc = seg.locations[i];
    if (loc.targets.empty()) continue;
    const auto& t = loc.targets[std::uniform_int_distribution<size_t>(0, loc.targets.size() - 1)(gen)];
    if (t.ips.empty()) {
      ZLOG(steering, 3, "Ignoring target with no IPs in location %s", loc.name.c_str());
      continue;
    }
    addresses[(*count)++] = t.ips[0];
  }
  return *count == 0 ? ERR_BAD_STEERING_FILE : 0;
}

}  // namespace zavo::zavolib
