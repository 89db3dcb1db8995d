#include "ZavoSharedUtils/AppVersion.hpp"

#include <mutex>
#include <vector>

#ifndef ZAVO_APP_VERSION
#define ZAVO_APP_VERSION ""
#endif
#ifndef ZAVO_APP_BUILD
#define ZAVO_APP_BUILD ""
#endif

namespace zavo {

const AppVersion AppVersion::empty = AppVersion::parse("", "");
const AppVersion AppVersion::unavailable = AppVersion::parse("N/A", "N/A");
const AppVersion AppVersion::unknown = AppVersion::parse("unknown", "unknown");

const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    Bundle b;
    if (std::string_view(ZAVO_APP_BUILD).size()) b.infoDictionary["CFBundleVersion"] = ZAVO_APP_BUILD;
    if (std::string_view(ZAVO_APP_VERSION).size()) b.infoDictionary["CFBundleShortVersionString"] = ZAVO_APP_VERSION;
    return b;
  }();
  return bundle;
}

nlohmann::json Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  if (!infoDictionary.is_object()) return nullptr;
  auto it = infoDictionary.find(key);
  return it == infoDictionary.end() ? nlohmann::json() : *it;
}

std::optional<uint32_t> parseVersionNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

AppVersion AppVersion::parse(std::string buildNumber, std::string shortVersion) {
  AppVersion v;
  v.buildNumber = std::move(buildNumber);
  v.shortVersion = std::move(shortVersion);

  // Every piece between dots keeps its place, empty ones included.
  std::vector<std::string_view> pieces;
  std::string_view rest = v.shortVersion;
  while (true) {
    const auto dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  bool valid = !v.shortVersion.empty();
  uint32_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto n = parseVersionNumber(pieces[i]);
    if (!n) valid = false;
    if (i < 3) *fields[i] = n.value_or(0);
  }
  v.shortVersionIsValid = valid;

  auto build = parseVersionNumber(v.buildNumber);
  v.build = build.value_or(0);
  v.buildIsValid = build.has_value();
  return v;
}

AppVersion AppVersion::forBundle(const Bundle& bundle, const AppVersion& withDefaultVersion) {
  auto text = [&](std::string_view key, const std::string& fallback) {
    auto v = bundle.objectForInfoDictionaryKey(key);
    return v.is_string() ? v.get<std::string>() : fallback;
  };
  return parse(text("CFBundleVersion", withDefaultVersion.buildNumber),
               text("CFBundleShortVersionString", withDefaultVersion.shortVersion));
}

AppVersion AppVersion::withDefaultVersion(const AppVersion& defaultVersion) {
  return forBundle(Bundle::main(), defaultVersion);
}

const AppVersion& AppVersion::main() {
  static const AppVersion version = withDefaultVersion(unavailable);
  return version;
}

}  // namespace zavo
