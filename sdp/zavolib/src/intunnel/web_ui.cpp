// The diagnostics console's asset table and route handler.
#include "intunnel/web_ui.hpp"

#include "web_ui_data.hpp"

namespace zavo::http {

namespace {

constexpr std::string_view kPrefix = "/ui/";
constexpr std::string_view kVendorPrefix = "vendor/";
constexpr std::string_view kSecurityPolicy = "default-src 'self'; base-uri 'none'; form-action 'none'";
// Vendor files carry their version in the name, so they can be cached for good.
constexpr std::string_view kCacheImmutable = "public, max-age=31536000, immutable";

// Filled while the library loads, so the first request finds it ready.
[[maybe_unused]] const bool kAssetsLoaded = (webUiAssets(), true);

}  // namespace

const std::unordered_map<std::string_view, WebUiAsset>& webUiAssets() {
  static const std::unordered_map<std::string_view, WebUiAsset> assets = [] {
    std::unordered_map<std::string_view, WebUiAsset> m;
    for (size_t i = 0; i < detail::kEmbeddedWebFileCount; ++i) {
      const auto& f = detail::kEmbeddedWebFiles[i];
      m.emplace(f.path, WebUiAsset{f.path, f.contentType, f.data, f.size});
    }
    return m;
  }();
  return assets;
}

WebUiResponse serveWebUi(std::string_view requestPath) {
  requestPath = requestPath.substr(0, requestPath.find('?'));
  std::string_view key;
  if (requestPath.substr(0, kPrefix.size()) == kPrefix) key = requestPath.substr(kPrefix.size());

  WebUiResponse res;
  const auto& assets = webUiAssets();
  auto it = key.empty() ? assets.end() : assets.find(key);
  if (it == assets.end()) {
    res.status = 404;
    res.headers.emplace_back("Cache-Control", "no-store");
    res.body = "page not found";
    return res;
  }
  const WebUiAsset& a = it->second;
  res.contentType = a.contentType;
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Content-Security-Policy", kSecurityPolicy);
  res.headers.emplace_back("Cache-Control",
                           key.substr(0, kVendorPrefix.size()) == kVendorPrefix ? kCacheImmutable : "no-cache");
  res.body = std::string_view(a.data, a.size);
  return res;
}

}  // namespace zavo::http
