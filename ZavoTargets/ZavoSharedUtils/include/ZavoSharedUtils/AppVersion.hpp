#pragma once
// The process's own version: the marketing version and build number texts
// and their numbers.
//
// Pieces of the marketing version keep their positions: a piece that is not
// a number counts as 0 in its place and marks the version as not valid, so
// that "5.beta.2" is 5.0.2 (not valid), never 5.2.0. Callers that compare
// versions check `shortVersionIsValid` / `buildIsValid` first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zavo {

// What a program carries in place of a bundle's information dictionary:
// "CFBundleVersion" and "CFBundleShortVersionString" as JSON values, so that
// an entry of the wrong type can be told from a missing one.
struct Bundle {
  nlohmann::json infoDictionary = nlohmann::json::object();

  // The running program's bundle: the version this build was made with.
  static const Bundle& main();
  // The entry of `key`, or null when missing.
  nlohmann::json objectForInfoDictionaryKey(std::string_view key) const;
};

struct AppVersion {
  std::string buildNumber;
  std::string shortVersion;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t build = 0;
  // Every piece of `shortVersion` (at least one) is a number.
  bool shortVersionIsValid = false;
  // `buildNumber` is a number.
  bool buildIsValid = false;

  static const AppVersion empty;
  static const AppVersion unavailable;
  static const AppVersion unknown;
  // The main bundle's version (default `unavailable`), read once per process.
  static const AppVersion& main();

  static AppVersion forBundle(const Bundle& bundle, const AppVersion& withDefaultVersion);
  static AppVersion withDefaultVersion(const AppVersion& defaultVersion);
  // The numbers of these two texts.
  static AppVersion parse(std::string buildNumber, std::string shortVersion);

  bool operator==(const AppVersion&) const = default;
};

// The decimal number rule: an optional sign, at least one ASCII digit and
// nothing else, 0 to 4294967295; a minus sign only with the value 0.
std::optional<uint32_t> parseVersionNumber(std::string_view text);

}  // namespace zavo
