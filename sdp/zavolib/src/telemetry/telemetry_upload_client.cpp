// TelemetryUploadClient: one HTTPS POST of a packed telemetry record.
#include "telemetry/telemetry_upload_client.hpp"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <cctype>
#include <string>

#include "base/deployment_config.hpp"
#include "base/rt.hpp"
#include "zavo_rt/rt_time.hpp"
#include "channel/zavo_ssl.hpp"

#define TLOG(desc, lvl, ...) zavo_log_emit((desc), (lvl), __func__, __LINE__, __VA_ARGS__)

namespace zavo::zavolib {

namespace {

size_t discardBody(char* /*ptr*/, size_t size, size_t nmemb, void* /*user*/) { return size * nmemb; }

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

void TelemetryUploadClient::CurlDeleter::operator()(CURL* h) const { curl_easy_cleanup(h); }

bool TelemetryUploadClient::isHttpsUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  if (url.size() <= sizeof kScheme - 1) return false;
  for (size_t i = 0; i < sizeof kScheme - 1; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

TelemetryUploadClient::CurlHandle TelemetryUploadClient::initCurl() {
  CurlHandle h(curl_easy_init());
  if (!h) {
    TLOG(log_, 4, "%s: curl_easy_init failed", __func__);
    return h;
  }
  curl_easy_setopt(h.get(), CURLOPT_PORT, 443L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  return h;
}

bool TelemetryUploadClient::uploadData(const std::string& url, const std::vector<uint8_t>& data,
                                       const std::optional<std::string>& customCaAuthorities) {
  TLOG(log_, 1, "%s: uploading %zu bytes to: %s", __func__, data.size(), url.c_str());
  if (!isHttpsUrl(url)) {
    TLOG(log_, 4, "%s: refusing a telemetry URL that is not https: %s", __func__, url.c_str());
    return false;
  }
  CurlHandle h = initCurl();
  if (!h) return false;
  HeaderList headers;
  headers.list = curl_slist_append(headers.list, "Content-Type: application/octet-stream");
  const std::string auth = buildAuthHeader();
  curl_slist* withAuth = curl_slist_append(headers.list, auth.c_str());
  if (withAuth == nullptr) {
    TLOG(log_, 4, "%s: failed to build the request headers", __func__);
    return false;
  }
  headers.list = withAuth;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, data.empty() ? "" : reinterpret_cast<const char*>(data.data()));
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errorText);
  if (customCaAuthorities && !customCaAuthorities->empty())
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, customCaAuthorities->c_str());
  if (cryptoInstalled()) crypto().clearErrors();
  const CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    char* effective = nullptr;
    curl_easy_getinfo(h.get(), CURLINFO_EFFECTIVE_URL, &effective);
    TLOG(log_, 4, "%s: curl_easy_perform failed (err: %d): %s. url=%s, details: %s", __func__, static_cast<int>(rc),
         curl_easy_strerror(rc), effective != nullptr ? effective : "(unknown)",
         errorText[0] != '\0' ? errorText : "(no extra detail)");
    return false;
  }
  TLOG(log_, 1, "%s: succeeded to upload", __func__);
  return true;
}

std::string TelemetryUploadClient::buildAuthHeader() {
  const uint32_t seconds = zavo::rt::getSecondsSinceEpoch();
  return "Authorization: Client " + std::to_string(seconds) + "_" + encodeBase64Digest(seconds);
}

std::string TelemetryUploadClient::encodeBase64Digest(uint32_t seconds) {
  const std::string text = std::to_string(seconds) + ":" + getSecret();
  unsigned char digest[32];
  if (cryptoInstalled()) {
    calc_sha256(text.data(), text.size(), digest);
  } else {  // a host that set up telemetry without the TLS feature
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  }
  return zavo::rt::base64_encode(digest, sizeof digest);
}

std::string TelemetryUploadClient::getSecret() { return deploymentConfig().telemetrySecret; }

}  // namespace zavo::zavolib
