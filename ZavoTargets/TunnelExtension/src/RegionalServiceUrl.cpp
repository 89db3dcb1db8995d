#include "TunnelExtension/RegionalServiceUrl.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <zavo/paths/paths.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string_view>

namespace zavo {

namespace {

constexpr std::size_t kWorkBuffer = 256;
constexpr std::size_t kRegionWorkArea = 30;
constexpr std::string_view kScheme = "https://";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// strtok-style splitting of a zero-terminated buffer: delimiters before a
// token are skipped; the token ends at the next delimiter, which is cleared.
// Returns the token (null when none) and moves `cursor` past its end.
char* nextToken(char*& cursor, char delimiter) {
  if (cursor == nullptr) return nullptr;
  while (*cursor == delimiter) ++cursor;
  if (*cursor == '\0') {
    cursor = nullptr;
    return nullptr;
  }
  char* token = cursor;
  while (*cursor != '\0' && *cursor != delimiter) ++cursor;
  if (*cursor == delimiter) {
    *cursor = '\0';
    ++cursor;
  } else {
    cursor = nullptr;  // the buffer ends with this token
  }
  return token;
}

bool isDashedRegionLabel(const char* label) {
  if (regional_url_has_double_char(label, kRegionWorkArea, "-")) return false;
  // A label that does not fit the working area is refused rather than cut.
  if (std::strlen(label) >= kRegionWorkArea) return false;
  std::array<char, kRegionWorkArea + 1> area{};
  std::memcpy(area.data(), label, std::strlen(label));
  char* cursor = area.data();
  const char* first = nextToken(cursor, '-');
  const char* second = nextToken(cursor, '-');
  const char* third = nextToken(cursor, '-');
  const char* fourth = nextToken(cursor, '-');
  return regional_url_is_alnum_label(first) && regional_url_is_region_code(second) &&
         regional_url_is_alnum_label(third) && fourth == nullptr;
}

}  // namespace

bool regional_url_has_double_char(const char* text, std::size_t maxLength, const char* chars) {
  if (text == nullptr || chars == nullptr || chars[0] == '\0') return false;
  const std::size_t n = ::strnlen(text, maxLength);
  for (std::size_t i = 1; i < n; ++i)
    if (text[i] == chars[0] && text[i - 1] == chars[0]) return true;
  return false;
}

bool regional_url_is_region_code(const char* text) {
  if (text == nullptr) return false;
  const std::size_t n = ::strnlen(text, 5);
  if (n != 3 && n != 4) return false;
  if (!isAsciiLetter(text[0]) || !isAsciiLetter(text[1])) return false;
  for (std::size_t i = 2; i < n; ++i)
    if (!isAsciiDigit(text[i])) return false;
  return true;
}

bool regional_url_is_alnum_label(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  const std::size_t n = ::strnlen(text, kRegionWorkArea);
  for (std::size_t i = 0; i < n; ++i)
    if (!isAsciiLetter(text[i]) && !isAsciiDigit(text[i])) return false;
  return true;
}

regional_url_validation_error regional_url_validate(const char* url, std::size_t length, const char* serviceLabel,
                                                    std::size_t labelCompareLength,
                                                    const std::vector<std::string>& domains) {
  if (url == nullptr || regional_url_has_double_char(url, length, ".")) return REGIONAL_URL_ABSENT_OR_DOUBLE_DOT;
  length = ::strnlen(url, length);
  if (length < kScheme.size() || std::string_view(url, kScheme.size()) != kScheme) return REGIONAL_URL_BAD_SCHEME;
  const std::size_t rest = length - kScheme.size();
  // The host part must fit the working buffer with its terminator.
  if (rest >= kWorkBuffer) return REGIONAL_URL_BAD_DOMAIN;
  std::array<char, kWorkBuffer> work{};
  std::memcpy(work.data(), url + kScheme.size(), rest);

  char* cursor = work.data();
  const char* first = nextToken(cursor, '.');
  if (first == nullptr || serviceLabel == nullptr ||
      std::strncmp(first, serviceLabel, labelCompareLength) != 0)
    return REGIONAL_URL_BAD_SERVICE_LABEL;

  const char* second = nextToken(cursor, '.');
  if (!regional_url_is_region_code(second)) {
    if (second == nullptr || !isDashedRegionLabel(second)) return REGIONAL_URL_BAD_REGION_LABEL;
  }
  if (cursor == nullptr || *cursor == '\0') return REGIONAL_URL_BAD_DOMAIN;
  const std::string_view domain(cursor);
  return std::find(domains.begin(), domains.end(), domain) != domains.end() ? REGIONAL_URL_VALID
                                                                          : REGIONAL_URL_BAD_DOMAIN;
}

// ---------------------------------------------------------------------------

ServiceEndpointSettings ServiceEndpointSettings::fromDeployment(const std::filesystem::path& file) {
  ServiceEndpointSettings s;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return s;
  std::ifstream in(file);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return s;
  if (auto it = doc.find("regionalServiceDomains"); it != doc.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string() && !e.get<std::string>().empty()) s.regionalServiceDomains.push_back(e.get<std::string>());
  if (auto it = doc.find("defaultTelemetryUrl"); it != doc.end() && it->is_string())
    s.defaultTelemetryUrl = it->get<std::string>();
  if (auto it = doc.find("defaultLogsUploadUrl"); it != doc.end() && it->is_string())
    s.defaultLogsUploadUrl = it->get<std::string>();
  return s;
}

ServiceEndpointSettings ServiceEndpointSettings::current() {
  return fromDeployment(paths::configDir() / "tunnelextension.json");
}

bool ServiceEndpointSettings::isServiceHostUrl(const std::string& url) const {
  if (url.rfind(kScheme, 0) != 0) return false;
  std::string_view rest(url);
  rest.remove_prefix(kScheme.size());
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return isAsciiDigit(c); })) return false;
    host = host.substr(0, colon);
  }
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& d : regionalServiceDomains) {
    std::string domain(d);
    std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == domain) return true;
    if (lower.size() > domain.size() + 1 && lower.compare(lower.size() - domain.size(), domain.size(), domain) == 0 &&
        lower[lower.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace zavo
