// The library's local page registry: named pages under a path prefix (for
// example "zavolib/settings.json"), each answered by a handler from the
// requesting context. The library's status pages read them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct context;

namespace zavo::http {

enum class ContentKind { Json, Text };

using PageHandler = std::function<std::string(context* ctx)>;

struct Page {
  std::string name;
  ContentKind kind = ContentKind::Json;
  PageHandler handler;
};

// Registers the pages under the prefix; a page registered again replaces the
// older one.
void registerHandlers(const std::string& prefix, std::vector<Page> pages);
// A handler serving the document that `fill` builds as the page body.
PageHandler jsonAdapter(std::function<void(context* ctx, nlohmann::ordered_json& doc)> fill);
// The body of the page at "<prefix>/<name>", or nothing when none is
// registered there.
std::optional<std::string> servePage(const std::string& path, context* ctx, ContentKind* kind = nullptr);

}  // namespace zavo::http
