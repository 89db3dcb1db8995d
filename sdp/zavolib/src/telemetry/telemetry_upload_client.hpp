// TelemetryUploadClient: posts one packed client-notifications record to the
// telemetry endpoint in one HTTPS request (libcurl), with the authorization
// header "Client <seconds>_<base64 SHA-256 of '<seconds>:<secret>'>".
//
// The secret is the deployment setting `telemetry_secret` (root-only
// /etc/zavo/zavolib.json, see deployment_config.hpp); it never reaches a log
// line. Only https URLs are requested; the port is always 443.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavolib/zavo_log.h"

typedef void CURL;

namespace zavo::zavolib {

class TelemetryUploadClient {
 public:
  struct CurlDeleter {
    void operator()(CURL* h) const;
  };
  using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

  explicit TelemetryUploadClient(log_desc* log) : log_(log) {}

  // An easy handle set to port 443, a 15 s transfer and 10 s connect time-out,
  // https only; empty on failure.
  CurlHandle initCurl();
  // True when the request succeeded (HTTP status below 400).
  bool uploadData(const std::string& url, const std::vector<uint8_t>& data,
                  const std::optional<std::string>& customCaAuthorities);
  std::string buildAuthHeader();
  std::string encodeBase64Digest(uint32_t seconds);
  std::string getSecret();

  // Whether the URL is an https URL (the only scheme telemetry is sent over).
  static bool isHttpsUrl(const std::string& url);

 private:
  log_desc* log_;
};

}  // namespace zavo::zavolib
