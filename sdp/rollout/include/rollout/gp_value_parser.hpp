// Rollout-value parser. The service pushes rollout parameters as a flat map of
// key to text, where one parameter may appear under qualified keys
// ("B", "B.mac", "B.mac-14.2-30p"): an operating system, a minimum
// operating-system version and a share of users. The parser picks, for one
// base name, the most specific key that applies to this machine and user and
// converts its text.
//
// Read-only after construction: one parser may be shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zavo_rt/logger.hpp"

namespace zavo::platform {

// Values 0 to 4 as the caller maps them from the device.
enum class OSPlatform : int { Windows = 0, Mac = 1, IOS = 2, Android = 3, Linux = 4 };

// "win", "mac", "ios", "android", "linux"; "unknown" for anything else.
const char* osPlatformName(OSPlatform os);

enum class GPLogLevel { debug, warning };
// Where the parser's lines go. The texts never hold more than keys and values
// of the rollout map (no secrets travel in it).
using GPLogFn = std::function<void(GPLogLevel, const std::string&)>;
// A GPLogFn that writes to `logger`: debug as debug, warning as warning.
GPLogFn gpLogTo(std::shared_ptr<zavo::rt::ILogger> logger);

// Up to four components; components not given are 0.
struct GPVersion {
  std::array<uint32_t, 4> c{};
  int count = 0;
};
// Version text rules: at least two dot-separated decimal components
// ("14.2", "10.15.7", "14.0beta" valid; "14", "14..2", "x.1" not).
std::optional<GPVersion> parseGPVersion(std::string_view text);

// 64-bit CityHash as libc++ computes std::hash<std::string> on 64-bit
// platforms (no seed). Percentage buckets must match the other builds of the
// client, so libstdc++'s own string hash cannot be used.
uint64_t libcxxCityHash64(std::string_view s);

class GPValueParser {
 public:
  using Map = std::map<std::string, std::string>;

  // With OS context. Throws std::invalid_argument when a version text is
  // given and does not parse.
  GPValueParser(OSPlatform os, std::optional<std::string> version, std::optional<uint32_t> userId, GPLogFn log);
  // Without OS context: keys with an OS token never apply.
  GPValueParser(std::optional<uint32_t> userId, GPLogFn log);
  // The native layer's forms: lines go to the owned `logger` (may be empty),
  // the start line at debug, every other line at warning.
  GPValueParser(OSPlatform os, std::optional<std::string> version, std::optional<uint32_t> userId,
                std::shared_ptr<zavo::rt::ILogger> logger);
  GPValueParser(std::optional<uint32_t> userId, std::shared_ptr<zavo::rt::ILogger> logger);
  // No lines at all; `nullptr` would otherwise fit both forms above.
  GPValueParser(OSPlatform os, std::optional<std::string> version, std::optional<uint32_t> userId, std::nullptr_t)
      : GPValueParser(os, std::move(version), userId, GPLogFn()) {}
  GPValueParser(std::optional<uint32_t> userId, std::nullptr_t) : GPValueParser(userId, GPLogFn()) {}

  GPValueParser(GPValueParser&&) noexcept = default;
  GPValueParser& operator=(GPValueParser&&) noexcept = default;
  GPValueParser(const GPValueParser&) = delete;
  GPValueParser& operator=(const GPValueParser&) = delete;

  std::optional<std::string> getValue(const std::string& base, const Map& values) const;
  // "true"/"True"/"1" and "false"/"False"/"0".
  std::optional<bool> getValueAsBool(const std::string& base, const Map& values) const;
  // The whole text is a decimal number within the type's range (a leading
  // "-" only for the signed one; no "+", no blanks).
  std::optional<int32_t> getValueAsInt(const std::string& base, const Map& values) const;
  std::optional<uint32_t> getValueAsUint32(const std::string& base, const Map& values) const;

  // Bucket 0..99 of a user for a base name (exposed for tests and tools).
  static uint32_t bucketOf(const std::string& base, uint32_t userId);

 private:
  void warn(const std::string& text) const;

  OSPlatform os_ = OSPlatform::Windows;
  bool osKnown_ = false;
  std::optional<GPVersion> version_;
  std::optional<uint32_t> userId_;
  GPLogFn log_;
};

}  // namespace zavo::platform
