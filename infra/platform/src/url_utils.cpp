#include "zavo/platform/url_utils.hpp"

#include <curl/curl.h>

#include <memory>

namespace zavo::platform::urlutils {

ValueOrError<std::string> extract_path_from_url(const std::string& url) {
  using Result = ValueOrError<std::string>;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return Result::fail("curl_url() failed to allocate handle");
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Result::fail("Failed to parse URL: " + url);
  char* path = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || path == nullptr) {
    curl_free(path);
    return Result::fail("Failed to extract path from URL: " + url);
  }
  std::string out(path);
  curl_free(path);
  return Result::ok(std::move(out));
}

}  // namespace zavo::platform::urlutils
