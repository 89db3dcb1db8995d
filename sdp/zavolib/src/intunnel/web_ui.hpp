// The diagnostics console: a read-only single-page application built into the
// library and served under /ui/ by the in-tunnel HTTP server. Its pages read
// the library's JSON pages (zavolib/settings.json, register_message.json,
// steering/samples.json, connect-time/history.json).
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zavo::http {

// One file of the console. `data` is constant library data, zero-terminated;
// `size` does not count the terminator.
struct WebUiAsset {
  std::string_view path;         // relative to /ui/, e.g. "js/app.js"
  std::string_view contentType;  // header value, e.g. "application/javascript"
  const char* data = nullptr;
  size_t size = 0;
};

// Relative path -> asset; filled once, at library load.
const std::unordered_map<std::string_view, WebUiAsset>& webUiAssets();

// Route flags and the content type the route starts with.
inline constexpr std::string_view kWebUiRouteName = "ui";
inline constexpr std::string_view kWebUiRouteContentType = "text/html";
inline constexpr bool kWebUiRouteHidden = true;
inline constexpr bool kWebUiRouteMatchSubpaths = true;

struct WebUiResponse {
  int status = 200;
  std::string_view contentType = kWebUiRouteContentType;
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // in the order to send
  std::string_view body;  // points at constant data; valid for the process
};

// Answers one request of the route "ui". `requestPath` is the path as
// received (before any slash stripping); a query part, if still attached, is
// ignored. Only "/ui/<exact asset path>" is found: "/ui/", "//ui/index.html"
// and unknown files answer 404 "page not found" with Cache-Control no-store.
WebUiResponse serveWebUi(std::string_view requestPath);

}  // namespace zavo::http
