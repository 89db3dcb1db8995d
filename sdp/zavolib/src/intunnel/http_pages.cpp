// The library's local page registry.
#include "intunnel/http_pages.hpp"

#include "intunnel/http_server.hpp"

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
  std::vector<HttpHandler> mount;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.mutex);
    for (auto& p : pages) {
      const std::string path = prefix + "/" + p.name;
      // A page registered again only replaces the registry's entry: the
      // route mounted the first time serves whatever the registry holds.
      if (r.pages.find(path) == r.pages.end()) {
        mount.push_back(HttpHandler{p.name, p.kind == ContentKind::Json ? ContentType::ApplicationJson : ContentType::TextPlain,
                                    [path](context* ctx, const Request&, Response& res) {
                                      if (auto body = servePage(path, ctx)) res.append(*body);
                                    }});
      }
      r.pages[path] = std::move(p);
    }
  }
  // The in-tunnel HTTP server serves the pages at the same paths.
  if (!mount.empty()) registerHandlers(std::string_view(prefix), std::move(mount));
}

PageHandler jsonAdapter(std::function<void(context* ctx, nlohmann::ordered_json& doc)> fill) {
  return [fill = std::move(fill)](context* ctx) {
    nlohmann::ordered_json doc;
    fill(ctx, doc);
    return doc.dump(4);  // the strict handler throws on text that is not UTF-8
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
