// The console's asset table and the "ui" route handler.
#include "intunnel/web_ui.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

using zavo::http::serveWebUi;
using zavo::http::webUiAssets;

std::string header(const zavo::http::WebUiResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return std::string(v);
  return {};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Served path -> file in the source tree it comes from.
const std::map<std::string, std::string> kSources = {
    {"app.css", "app.css"},
    {"index.html", "index.html"},
    {"js/api.js", "js/api.js"},
    {"js/app.js", "js/app.js"},
    {"js/status-data.mjs", "js/status-data.mjs"},
    {"js/ui.js", "js/ui.js"},
    {"js/views/connect-times.js", "js/views/connect-times.js"},
    {"js/views/status.js", "js/views/status.js"},
    {"js/views/steering.js", "js/views/steering.js"},
    {"vendor/htm-3.1.1.min.js", "node_modules/htm/dist/htm.umd.js"},
    {"vendor/preact-10.26.4.min.js", "node_modules/preact/dist/preact.min.js"},
    {"vendor/preact-hooks-10.26.4.min.js", "node_modules/preact/hooks/dist/hooks.umd.js"},
};

TEST(WebUiAssets, HoldsTheTwelveFilesZeroTerminatedWithTheirTypes) {
  const auto& assets = webUiAssets();
  ASSERT_EQ(assets.size(), kSources.size());
  for (const auto& [served, source] : kSources) {
    SCOPED_TRACE(served);
    auto it = assets.find(served);
    ASSERT_NE(it, assets.end());
    const auto& a = it->second;
    EXPECT_EQ(a.path, served);
    const std::string onDisk = readFile(std::string(ZAVO_SOURCE_DIR) + "/sdp/zavolib/webui/" + source);
    ASSERT_FALSE(onDisk.empty());
    EXPECT_EQ(a.size, onDisk.size());
    EXPECT_EQ(std::string_view(a.data, a.size), onDisk);
    EXPECT_EQ(a.data[a.size], '\0');
    const std::string_view type = served.ends_with(".css")    ? "text/css"
                                  : served.ends_with(".html") ? "text/html"
                                                              : "application/javascript";
    EXPECT_EQ(a.contentType, type);
  }
}

TEST(WebUiAssets, VendorFilesAreThePinnedReleases) {
  // The sizes of the published minified builds: a different npm version shows here.
  const auto& assets = webUiAssets();
  EXPECT_EQ(assets.at("vendor/htm-3.1.1.min.js").size, 1364u);
  EXPECT_EQ(assets.at("vendor/preact-10.26.4.min.js").size, 11211u);
  EXPECT_EQ(assets.at("vendor/preact-hooks-10.26.4.min.js").size, 3907u);
}

struct RouteCase {
  const char* path;
  int status;
  const char* contentType;
  const char* cacheControl;
  std::optional<std::string> asset;  // the asset whose bytes are the body; none: "page not found"
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

std::string caseName(const ::testing::TestParamInfo<RouteCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char ch : std::string_view(info.param.path)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

class WebUiRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(WebUiRoute, Answers) {
  const RouteCase& c = GetParam();
  const auto r = serveWebUi(c.path);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.contentType, c.contentType);
  EXPECT_EQ(header(r, "Cache-Control"), c.cacheControl);
  if (c.asset) {
    const auto& a = webUiAssets().at(*c.asset);
    EXPECT_EQ(r.body.data(), a.data);  // served in place, not copied
    EXPECT_EQ(r.body.size(), a.size);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'self'; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(r.headers.size(), 3u);
  } else {
    EXPECT_EQ(r.body, "page not found");
    EXPECT_EQ(r.headers.size(), 1u);  // only Cache-Control
  }
}

constexpr const char* kImmutable = "public, max-age=31536000, immutable";

INSTANTIATE_TEST_SUITE_P(
    Paths, WebUiRoute,
    ::testing::Values(
        RouteCase{"/ui/index.html", 200, "text/html", "no-cache", "index.html"},
        RouteCase{"/ui/app.css", 200, "text/css", "no-cache", "app.css"},
        RouteCase{"/ui/js/status-data.mjs", 200, "application/javascript", "no-cache", "js/status-data.mjs"},
        RouteCase{"/ui/js/views/connect-times.js", 200, "application/javascript", "no-cache",
                  "js/views/connect-times.js"},
        RouteCase{"/ui/vendor/preact-10.26.4.min.js", 200, "application/javascript", kImmutable,
                  "vendor/preact-10.26.4.min.js"},
        RouteCase{"/ui/vendor/htm-3.1.1.min.js", 200, "application/javascript", kImmutable, "vendor/htm-3.1.1.min.js"},
        RouteCase{"/ui/index.html?refresh=1", 200, "text/html", "no-cache", "index.html"},
        // Not found: the key is exactly what follows "/ui/".
        RouteCase{"/ui/", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"/ui", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"/ui/missing.js", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"//ui/index.html", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"/ui//index.html", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"/ui/index.html/", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"/ui/js/../index.html", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"/ui/vendor/", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"/ui/INDEX.HTML", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"/index.html", 404, "text/html", "no-store", std::nullopt},
        RouteCase{"", 404, "text/html", "no-store", std::nullopt}),
    caseName);

}  // namespace
