// Device-posture cache (C++ side): the signed document and the cache with
// its two locations. See zavo_dev_posture_cache.h for the flat interface.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zavolib/zavo_dev_posture_cache.h"

namespace zavo {

using DpCacheKey = std::array<uint8_t, 32>;

// Loads the installation's digest key from `path`, creating it (32 random
// bytes, mode 0600) when it does not exist. Refused (none) when the file is
// not a regular file of exactly 32 bytes owned by this process's user with no
// group or other permissions.
std::optional<DpCacheKey> loadOrCreateDpCacheKey(const std::string& path, std::string* error = nullptr);
// <state folder>/dp_cache.key
std::string dpCacheKeyPath();

// {"body": body, "hash": HMAC-SHA256(key, text + device id + compact body)}.
class SignedJson {
 public:
  static constexpr const char* kFixedText = "zavo-dp-cache-signed-v1";  // 23 characters

  SignedJson(const DpCacheKey& key, std::string deviceId) : key_(key), deviceId_(std::move(deviceId)) {}
  nlohmann::json sign_and_wrap(const nlohmann::json& body) const;
  // The body when "hash" matches; throws std::runtime_error when "body" or
  // "hash" is missing or "hash" is not a string.
  std::optional<nlohmann::json> verify_hash_and_unwrap(const nlohmann::json& doc) const;
  std::string digest(const nlohmann::json& body) const;

 private:
  DpCacheKey key_;
  std::string deviceId_;
};

class DevPostureCache {
 public:
  static constexpr const char* kFileName = "dp_cache";
  static constexpr const char* kLockName = "dp_cache.lock";
  static constexpr int64_t kMaxAgeSec = 604800;
  static constexpr int32_t kMinReportLen = 10;
  // Reports above this size are not cached; files above kMaxFileSize are
  // refused unread.
  static constexpr size_t kMaxReportLen = 256 * 1024;
  static constexpr size_t kMaxFileSize = 512 * 1024;

  struct Options {
    // The digest key; by default loadOrCreateDpCacheKey(dpCacheKeyPath()).
    std::function<std::optional<DpCacheKey>(std::string* error)> key;
    std::function<int64_t()> clock;  // seconds since 1970
    std::chrono::milliseconds lockWait{5000};
  };

  DevPostureCache();
  explicit DevPostureCache(Options options);

  void setLocation(const char* folder, int type);
  void setDeviceId(const char* deviceId);
  void write(const uint8_t* pb, int32_t len, uint32_t version, uint64_t products);
  bool read(uint8_t* dst, size_t capacity, int32_t* len, uint32_t version, uint64_t products);
  void clear();

  std::string filePath(int type) const;
  int currentLocation() const;

 private:
  struct Slot {
    std::string folder;
    std::string path;
  };
  void writeSlot(int type, const std::string& doc);
  void clearLocked();
  std::optional<DpCacheKey> keyLocked(std::string* error);

  Options opt_;
  mutable std::mutex mu_;
  Slot slots_[2];
  int current_ = DP_CACHE_LOCATION_SYSTEM;
  std::string deviceId_;
  std::optional<DpCacheKey> key_;
};

// The process-wide cache behind the flat functions.
DevPostureCache& dev_posture_cache();

}  // namespace zavo
