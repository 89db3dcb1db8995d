// The in-tunnel HTTP server: request parsing (http-parser), the route tree,
// the flat-interface routes and the response bytes.
#include "intunnel/http_server.hpp"

#include <http_parser.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/context.hpp"
#include "channel/tdt.hpp"
#include "zavolib/zavo_http.h"
#include "zavolib/zavo_log.h"

namespace zavo::http {

namespace {

// Guards the tree against a host registering a route while a worker serves a
// request; handlers run outside it (on copies of their callables).
std::shared_mutex& treeMutex() {
  static std::shared_mutex m;
  return m;
}

constexpr size_t kMaxArgText = 65535;  // the record's 16-bit lengths

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string urlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void assertCheck(bool ok, const char* expr, const char* func, int line, const char* msg) {
  if (!ok) zavo_assert_failed(expr, func, line, msg);
}
#define HTTP_CHECK(cond, msg) assertCheck((cond), #cond, __func__, __LINE__, (msg))

}  // namespace

const char* contentTypeString(ContentType t) {
  switch (t) {
    case ContentType::TextPlain: return "text/plain";
    case ContentType::TextHtml: return "text/html";
    case ContentType::TextCss: return "text/css";
    case ContentType::ApplicationJavascript: return "application/javascript";
    case ContentType::TextCsv: return "text/csv";
    case ContentType::ApplicationJson: return "application/json";
    case ContentType::ApplicationProtobuf: return "application/protobuf";
    case ContentType::ApplicationBinary: return "application/binary";
  }
  return "text/plain";
}

std::optional<ContentType> toContentType(int v) {
  static constexpr ContentType kMap[] = {ContentType::TextPlain,       ContentType::TextHtml,
                                         ContentType::TextCsv,         ContentType::ApplicationJson,
                                         ContentType::ApplicationProtobuf, ContentType::ApplicationBinary};
  if (v < 0 || v > 5) return std::nullopt;
  return kMap[v];
}

const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "BADREQUEST";
    case 404: return "NOTFOUND";
    case 500: return "INTERNAL";
    default: return "";
  }
}

std::optional<std::string> queryParam(const std::vector<zavo_http_url_arg>& args, std::string_view name) {
  for (const auto& a : args) {  // newest first: the last occurrence wins
    if (a.name == name) return a.value.value_or(std::string());
  }
  return std::nullopt;
}

bool Response::setHeader(std::string_view name, std::string_view value) {
  const auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (name.empty() || bad(name) || bad(value)) {
    ZLOG(tdtserv, 3, "invalid HTTP response header");
    return false;
  }
  std::string line;
  line.reserve(name.size() + value.size() + 4);
  line.append(name).append(": ").append(value).append("\r\n");
  r_.headers.push_back(std::move(line));
  return true;
}

// ------------------------------------------------------------------ tree

HttpIndex& HttpIndex::declarePath(std::string_view path) {
  HttpIndex* cur = this;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    cur = &cur->declareChild(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return *cur;
}

HttpIndex& HttpIndex::declareChild(std::string_view name) {
  HTTP_CHECK(validPrefix(name), "HTTP index prefix must be one non-empty path segment");
  HTTP_CHECK(findHandler(name) == nullptr, "HTTP handler with this prefix is already registered");
  if (HttpIndex* existing = findIndex(name)) return *existing;
  children_.push_back(std::make_unique<HttpIndex>(std::string(name), this));
  return *children_.back();
}

void HttpIndex::addHandler(HttpHandler h) {
  HTTP_CHECK(validPrefix(h.name), "HTTP handler prefix must be one non-empty path segment");
  HTTP_CHECK(static_cast<bool>(h.handler), "HTTP handler has no callback");
  HTTP_CHECK(!contains(h.name), "HTTP index or handler with this prefix is already registered");
  handlers_.push_back(std::move(h));
}

HttpIndex* HttpIndex::findIndex(std::string_view name) const {
  for (const auto& c : children_)
    if (c->name() == name) return c.get();
  return nullptr;
}

const HttpHandler* HttpIndex::findHandler(std::string_view name) const {
  for (const auto& h : handlers_)
    if (h.name == name) return &h;
  return nullptr;
}

std::string HttpIndex::indexPage() const {
  std::string page = "<html><head><title>Index</title></head><body><h3>Options are:</h3><table>";
  for (const auto& c : children_)
    page += "<tr><td><a href=\"" + c->name() + "/\">" + c->name() + "/</a></td></tr>\n";
  for (const auto& h : handlers_)
    if (!h.hidden) page += "<tr><td><a href=\"" + h.name + "\">" + h.name + "</a></td></tr>\n";
  page += "</table></body></html>";
  return page;
}

HttpIndex& rootIndex() {
  static HttpIndex* root = new HttpIndex("", nullptr);  // lives until the process ends
  return *root;
}

bool validPrefix(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

void registerHandlers(std::string_view prefix, std::vector<HttpHandler> handlers) {
  std::unique_lock<std::shared_mutex> l(treeMutex());
  HttpIndex& index = rootIndex().declarePath(prefix);
  for (auto& h : handlers) index.addHandler(std::move(h));
}

HandlerFn jsonHandler(std::function<void(context* ctx, nlohmann::ordered_json& doc)> fill) {
  return [fill = std::move(fill)](context* ctx, const Request&, Response& res) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    fill(ctx, doc);
    // The strict handler throws on invalid UTF-8: the request then fails.
    res.append(doc.dump(4));
  };
}

HandlerFn rawAdapter(std::function<void(context* ctx, const zavo_http_req& req, zavo_http_res& res)> fn) {
  return [fn = std::move(fn)](context* ctx, const Request& req, Response& res) { fn(ctx, req.record(), res.record()); };
}

namespace {
void answerIndex(const HttpIndex& index, zavo_http_res& res) {
  res.status = 200;
  res.content_type = ContentType::TextHtml;
  res.body = index.indexPage();
}
}  // namespace

void dispatch(context* ctx, const zavo_http_req& req, zavo_http_res& res) {
  std::string_view path(req.url != nullptr ? req.url : "", req.path_len);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  HandlerFn fn;
  {
    std::shared_lock<std::shared_mutex> l(treeMutex());
    const HttpIndex* cur = &rootIndex();
    if (path.empty()) return answerIndex(*cur, res);
    while (true) {
      const size_t slash = path.find('/');
      const std::string_view seg = path.substr(0, slash);
      const bool last = slash == std::string_view::npos;
      if (const HttpIndex* child = seg.empty() ? nullptr : cur->findIndex(seg)) {
        if (last) return answerIndex(*child, res);
        cur = child;
        path.remove_prefix(slash + 1);
        continue;
      }
      const HttpHandler* h = seg.empty() ? nullptr : cur->findHandler(seg);
      if (h != nullptr && (last || h->matchSubpaths)) {
        res.content_type = h->contentType;
        fn = h->handler;
        break;
      }
      return answerIndex(rootIndex(), res);
    }
  }
  Request rq(req);
  Response rs(res);
  fn(ctx, rq, rs);
}

std::string buildResponse(const zavo_http_res& res) {
  char line[96];
  std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", res.status, statusText(res.status));
  std::string out = line;
  out.append("Content-Type: ").append(contentTypeString(res.content_type)).append("\r\n");
  for (const auto& h : res.headers) out.append(h);
  std::snprintf(line, sizeof line, "Content-Length: %lu\r\n", static_cast<unsigned long>(res.body.size()));
  out.append(line);
  out.append("Connection: close\r\n\r\n");
  out.append(res.body);
  return out;
}

std::vector<zavo_http_url_arg> parseQuery(std::string_view q) {
  std::vector<zavo_http_url_arg> args;
  size_t i = 0;
  while (i < q.size()) {
    if (q[i] == '?' || q[i] == '&') {
      ++i;
      continue;
    }
    size_t end = q.find_first_of("?&", i);
    if (end == std::string_view::npos) end = q.size();
    const std::string_view text = q.substr(i, end - i);
    i = end;
    // The first character belongs to the name whatever it is ("=" too).
    const size_t eq = text.find('=', 1);
    const std::string_view name = text.substr(0, eq);
    if (name.size() >= kMaxArgText || (eq != std::string_view::npos && text.size() - eq - 1 >= kMaxArgText)) {
      ZLOG(tdtserv, 1, "query argument of %zu bytes dropped", text.size());
      continue;
    }
    zavo_http_url_arg a;
    a.name = urlDecode(name);
    if (eq != std::string_view::npos) a.value = urlDecode(text.substr(eq + 1));
    args.insert(args.begin(), std::move(a));
  }
  return args;
}

// --------------------------------------------------- flat-interface routes

namespace {

struct CHandlerBinding {
  zavo_http_handler_fn handler;
  zavo_http_release_fn release;
  void* opaque;
};

struct CHandlerRoute {
  std::string path;
  const CHandlerBinding* current = nullptr;
  std::vector<std::unique_ptr<CHandlerBinding>> bindings;  // every binding ever made (a rebinding keeps them)
};

struct CRoutes {
  std::mutex m;
  std::vector<std::unique_ptr<CHandlerRoute>> routes;
};
CRoutes& cRoutes() {
  static CRoutes* r = new CRoutes();  // lives until the process ends
  return *r;
}

void dispatchCHandler(CHandlerRoute* route, context* ctx, const Request& req, Response& res) {
  CHandlerBinding b{};
  {
    std::lock_guard<std::mutex> l(cRoutes().m);
    HTTP_CHECK(route->current != nullptr, "HTTP C handler route has no binding");
    b = *route->current;
  }
  const std::string path(req.path());
  int32_t status = 200;
  char* body = b.handler(b.opaque, ctx, path.c_str(), &status);
  res.setStatus(status);
  if (body != nullptr) {
    res.append(body);
    if (b.release != nullptr) b.release(b.opaque, body);
  }
}

}  // namespace

}  // namespace zavo::http

using namespace zavo::http;

extern "C" void zavo_http_register_handler(const char* path, int content_type, zavo_http_handler_fn handler,
                                           zavo_http_release_fn release, void* opaque) {
  if (path == nullptr || handler == nullptr) {
    ZLOG(tdtserv, 4, "bad arguments");
    return;
  }
  try {
    CRoutes& cr = cRoutes();
    {
      std::lock_guard<std::mutex> l(cr.m);
      for (auto& r : cr.routes) {
        if (r->path != path) continue;
        ZLOG(tdtserv, 2, "HTTP handler for '%s' is already registered, rebinding", path);
        r->bindings.push_back(std::make_unique<CHandlerBinding>(CHandlerBinding{handler, release, opaque}));
        r->current = r->bindings.back().get();
        return;
      }
    }
    const auto type = toContentType(content_type);
    HTTP_CHECK(type.has_value(), "unsupported HTTP content type");
    auto route = std::make_unique<CHandlerRoute>();
    route->path = path;
    route->bindings.push_back(std::make_unique<CHandlerBinding>(CHandlerBinding{handler, release, opaque}));
    route->current = route->bindings.back().get();
    CHandlerRoute* raw = route.get();
    registerHandlers("", {HttpHandler{path, *type,
                                      [raw](context* ctx, const Request& req, Response& res) {
                                        dispatchCHandler(raw, ctx, req, res);
                                      },
                                      false, false}});
    std::lock_guard<std::mutex> l(cr.m);
    cr.routes.push_back(std::move(route));
  } catch (const std::exception& e) {
    ZLOG(tdtserv, 4, "failed registering HTTP handler for '%s': %s", path, e.what());
  } catch (...) {
    ZLOG(tdtserv, 4, "failed registering HTTP handler for '%s': unknown exception", path);
  }
}

// ------------------------------------------------------------ serving

namespace {

int onUrl(http_parser* p, const char* at, size_t n) {
  auto* r = static_cast<zavo_http_req*>(p->data);
  if (r->url == nullptr) r->url = at;
  r->path_len += n;  // the whole target for now; split when parsing ends
  return 0;
}
int onBody(http_parser* p, const char* at, size_t n) {
  auto* r = static_cast<zavo_http_req*>(p->data);
  r->body = at;  // a later fragment replaces an earlier one
  r->body_len = n;
  return 0;
}
int onComplete(http_parser* p) {
  static_cast<zavo_http_req*>(p->data)->method = static_cast<int32_t>(p->method);
  return 0;
}

// Responses that went asynchronous and are not completed yet. The registry
// owns them while they wait, so that a context going away releases the ones
// whose continuation will never run (a tunnel torn down, a test orphaned).
struct PendingResponses {
  std::mutex m;
  std::unordered_set<zavo_http_res*> set;
};
PendingResponses& pending() {
  static PendingResponses* p = new PendingResponses();  // lives until the process ends
  return *p;
}

void resetToInternalError(zavo_http_res& res) {
  if (res.async) {
    ZLOG(tdtserv, 4, "HTTP handler failed after going async, leaving the response to its continuation");
    return;
  }
  res.body.clear();
  res.headers.clear();
  res.status = 500;
}

}  // namespace

std::optional<std::string> zavo_http_server_handle_request(context* ctx, uint64_t session, const char* data,
                                                           size_t len) {
  try {
    zavo_http_req req;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &req;
    http_parser_settings settings{};
    settings.on_url = onUrl;
    settings.on_body = onBody;
    settings.on_message_complete = onComplete;
    http_parser_execute(&parser, &settings, data, len);
    if (req.method == -1) {
      ZLOG(tdtserv, 3, "failed parsing req");
      return std::nullopt;
    }
    const std::string_view target(req.url != nullptr ? req.url : "", req.path_len);
    if (const size_t q = target.find('?'); q != std::string_view::npos) {
      req.query = req.url + q;
      req.query_len = target.size() - q;
      req.path_len = q;
      req.arguments = parseQuery({req.query, req.query_len});
    }
    ZLOG(tdtserv, 1, "handling request to URL: %.*s", static_cast<int>(req.path_len), req.url != nullptr ? req.url : "");

    auto res = std::make_unique<zavo_http_res>();
    res->session = session;
    res->ctx = ctx;
    try {
      dispatch(ctx, req, *res);
    } catch (const std::exception& e) {
      ZLOG(tdtserv, 4, "handler for URL %.*s failed: %s", static_cast<int>(req.path_len), req.url, e.what());
      resetToInternalError(*res);
    } catch (...) {
      ZLOG(tdtserv, 4, "handler for URL %.*s failed: unknown exception", static_cast<int>(req.path_len), req.url);
      resetToInternalError(*res);
    }
    if (res->async) {
      res->kept_arguments = std::move(req.arguments);
      if (ctx != nullptr && ctx->tdt != nullptr) ctx->tdt->setAsync(session, true);
      std::lock_guard<std::mutex> l(pending().m);
      pending().set.insert(res.release());  // completed by its continuation
      return std::nullopt;
    }
    return buildResponse(*res);
  } catch (const std::exception& e) {
    ZLOG(tdtserv, 4, "HTTP request handler failed: %s", e.what());
  } catch (...) {
    ZLOG(tdtserv, 4, "HTTP request handler failed: unknown exception");
  }
  return std::nullopt;
}

void zavo_webserver_on_async_complete(zavo_http_res* raw) {
  if (raw == nullptr) return;
  {
    std::lock_guard<std::mutex> l(pending().m);
    if (pending().set.erase(raw) == 0) {
      ZLOG(tdtserv, 4, "completion of an HTTP response that is not pending, ignored");
      return;
    }
  }
  std::unique_ptr<zavo_http_res> res(raw);
  std::string bytes = buildResponse(*res);
  context* ctx = res->ctx;
  if (ctx != nullptr && ctx->tdt != nullptr) {
    ctx->tdt->setAsync(res->session, false);
    ctx->tdt->sendResponse(res->session, std::move(bytes));
  }
}

void zavo_http_server_context_gone(context* ctx) {
  std::vector<zavo_http_res*> gone;
  {
    std::lock_guard<std::mutex> l(pending().m);
    for (auto it = pending().set.begin(); it != pending().set.end();) {
      if ((*it)->ctx == ctx) {
        gone.push_back(*it);
        it = pending().set.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!gone.empty()) ZLOG(tdtserv, 2, "%zu asynchronous HTTP responses released with their context", gone.size());
  for (auto* r : gone) delete r;
}

size_t zavo_http_server_pending(context* ctx) {
  std::lock_guard<std::mutex> l(pending().m);
  size_t n = 0;
  for (auto* r : pending().set) n += r->ctx == ctx ? 1 : 0;
  return n;
}
