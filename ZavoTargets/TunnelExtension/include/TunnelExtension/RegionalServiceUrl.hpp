#pragma once
// The shape check of a regional service address pushed by the service
// ("https://<service label>.<region label>.<service domain>", nothing more),
// and the deployment values of the extension's service endpoints.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavo {

enum regional_url_validation_error : int {
  REGIONAL_URL_VALID = 0,
  REGIONAL_URL_BAD_SCHEME = 1,
  REGIONAL_URL_BAD_SERVICE_LABEL = 2,
  REGIONAL_URL_BAD_REGION_LABEL = 3,
  REGIONAL_URL_BAD_DOMAIN = 4,
  REGIONAL_URL_ABSENT_OR_DOUBLE_DOT = 5,
};

// True when the first character of `chars` occurs twice in a row within the
// first `maxLength` bytes of `text`.
bool regional_url_has_double_char(const char* text, std::size_t maxLength, const char* chars);
// Two ASCII letters and one or two ASCII digits.
bool regional_url_is_region_code(const char* text);
// Not empty; its characters (at most the first 30) are letters or digits.
bool regional_url_is_alnum_label(const char* text);

// `labelCompareLength` bytes of the first host label are compared with
// `serviceLabel` (callers pass the label's length plus one, so the label
// must match exactly). `domains` are the service's own domains.
regional_url_validation_error regional_url_validate(const char* url, std::size_t length, const char* serviceLabel,
                                                    std::size_t labelCompareLength,
                                                    const std::vector<std::string>& domains);

// The extension's endpoint settings from /etc/zavo/tunnelextension.json
// (believed only when root-owned and closed to other writers):
// "regionalServiceDomains" (the two service domains), "defaultTelemetryUrl"
// and "defaultLogsUploadUrl" (the endpoints used when the fallback is
// allowed). Missing values are empty.
struct ServiceEndpointSettings {
  std::vector<std::string> regionalServiceDomains;
  std::string defaultTelemetryUrl;
  std::string defaultLogsUploadUrl;

  static ServiceEndpointSettings fromDeployment(const std::filesystem::path& file);
  static ServiceEndpointSettings current();

  // True for an https URL without user information whose host lies in (or
  // is) one of the service domains.
  bool isServiceHostUrl(const std::string& url) const;
};

}  // namespace zavo
