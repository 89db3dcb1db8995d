// The library's local page registry.
#include "zavolib/http_pages.hpp"

#include <map>
#include <mutex>

namespace zavo::http {

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::string, Page> pages;
};
Registry& registry() {
  static Registry r;  // first use may come from static initialisation
  return r;
}
}  // namespace

void registerHandlers(const std::string& prefix, std::vector<Page> pages) {
  Registry& r = registry();
  std::lock_guard<std::mutex> l(r.mutex);
  for (auto& p : pages) {
    const std::string path = prefix + "/" + p.name;
    r.pages[path] = std::move(p);
  }
}

PageHandler jsonAdapter(std::function<void(context* ctx, nlohmann::ordered_json& doc)> fill) {
  return [fill = std::move(fill)](context* ctx) {
    nlohmann::ordered_json doc;
    fill(ctx, doc);
    return doc.dump();
  };
}

std::optional<std::string> servePage(const std::string& path, context* ctx, ContentKind* kind) {
  PageHandler handler;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.mutex);
    auto it = r.pages.find(path);
    if (it == r.pages.end()) return std::nullopt;
    handler = it->second.handler;
    if (kind != nullptr) *kind = it->second.kind;
  }
  return handler(ctx);
}

}  // namespace zavo::http
