// The small HTTP/1.1 server the PoP reaches through the block transport: one
// request text in, one complete response text out (or later, for handlers
// that go asynchronous). Routes live in a tree of path segments: indexes
// (folders) and handlers, declared at library load by the units that serve
// them, plus the routes a host registers through zavo_http_register_handler.
//
// Everything runs on the session's worker thread; the tree has no lock
// because every registration happens before a context serves requests.
// Log module "tdtserv".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "intunnel/http_pages.hpp"

struct context;

namespace zavo::http {

enum class ContentType : int32_t {
  TextPlain = 0,
  TextHtml = 1,
  TextCss = 2,
  ApplicationJavascript = 3,
  TextCsv = 4,
  ApplicationJson = 5,
  ApplicationProtobuf = 6,
  ApplicationBinary = 7,
};
const char* contentTypeString(ContentType t);
// The flat interface's six content types (0..5); none above 5.
std::optional<ContentType> toContentType(int flatValue);
// "OK", "BADREQUEST", "NOTFOUND", "INTERNAL", or "" for other codes.
const char* statusText(int status);

}  // namespace zavo::http

// One query argument, decoded. value is absent when the argument had no "=".
struct zavo_http_url_arg {
  std::string name;
  std::optional<std::string> value;
};

// A parsed request. Pointers point into the received text, which outlives
// the request record (asynchronous handlers read their arguments from the
// response's kept arguments instead).
struct zavo_http_req {
  std::vector<zavo_http_url_arg> arguments;  // newest first
  const char* url = nullptr;
  size_t path_len = 0;
  const char* query = nullptr;  // starts with "?"
  size_t query_len = 0;
  const char* body = nullptr;
  size_t body_len = 0;
  int32_t method = -1;
};

struct zavo_http_res {
  std::vector<std::string> headers;                 // formatted lines, in the order set
  std::vector<zavo_http_url_arg> kept_arguments;    // the request's, once asynchronous
  int32_t status = 200;
  zavo::http::ContentType content_type = zavo::http::ContentType::TextPlain;
  std::string body;
  uint64_t session = 0;  // the block-transport server session
  context* ctx = nullptr;
  bool async = false;
};

namespace zavo::http {

// The value of the argument of that exact name (the last occurrence wins);
// "" for an argument without a value; nothing when absent.
std::optional<std::string> queryParam(const std::vector<zavo_http_url_arg>& args, std::string_view name);

class Request {
 public:
  explicit Request(const zavo_http_req& r) : r_(r) {}
  std::string_view path() const { return {r_.url != nullptr ? r_.url : "", r_.path_len}; }
  std::string_view body() const { return {r_.body != nullptr ? r_.body : "", r_.body_len}; }
  std::optional<std::string> queryParam(std::string_view name) const {
    return http::queryParam(r_.arguments, name);
  }
  const zavo_http_req& record() const { return r_; }

 private:
  const zavo_http_req& r_;
};

class Response {
 public:
  explicit Response(zavo_http_res& r) : r_(r) {}
  void setStatus(int status) { r_.status = status; }
  void setContentType(ContentType t) { r_.content_type = t; }
  // Refused (logged) when the name is empty or either text holds CR or LF.
  bool setHeader(std::string_view name, std::string_view value);
  void append(std::string_view bytes) { r_.body.append(bytes); }
  // The handler completes the response later with zavo_webserver_on_async_complete.
  void goAsync() { r_.async = true; }
  zavo_http_res& record() { return r_; }

 private:
  zavo_http_res& r_;
};

using HandlerFn = std::function<void(context* ctx, const Request& req, Response& res)>;

struct HttpHandler {
  std::string name;  // one path segment
  ContentType contentType = ContentType::TextPlain;
  HandlerFn handler;
  bool hidden = false;         // not listed on index pages
  bool matchSubpaths = false;  // also serves every path below its name
};

class HttpIndex {
 public:
  HttpIndex(std::string name, HttpIndex* parent) : name_(std::move(name)), parent_(parent) {}
  HttpIndex(const HttpIndex&) = delete;
  HttpIndex& operator=(const HttpIndex&) = delete;

  const std::string& name() const { return name_; }
  HttpIndex* parent() const { return parent_; }
  // The index of a "/"-separated path below this one, created where missing.
  HttpIndex& declarePath(std::string_view path);
  HttpIndex& declareChild(std::string_view name);
  void addHandler(HttpHandler h);
  HttpIndex* findIndex(std::string_view name) const;
  const HttpHandler* findHandler(std::string_view name) const;
  bool contains(std::string_view name) const { return findIndex(name) != nullptr || findHandler(name) != nullptr; }
  // The HTML listing: child indexes first, then handlers that are not hidden.
  std::string indexPage() const;

 private:
  std::string name_;
  HttpIndex* parent_;
  std::vector<std::unique_ptr<HttpIndex>> children_;
  std::vector<HttpHandler> handlers_;
};

// The process-wide root, made on first use.
HttpIndex& rootIndex();

// A non-empty segment of ASCII letters, digits, "-", ".", "_" and "~".
bool validPrefix(std::string_view segment);

// Declares the index at prefix ("" for the root) and adds the handlers.
// Invalid names, duplicates and missing callables are programming errors:
// logged as an assertion, then the process stops.
void registerHandlers(std::string_view prefix, std::vector<HttpHandler> handlers);

// A handler callable serving the document that fill builds: 4-space indent,
// UTF-8 kept as is; a string that is not valid UTF-8 fails the request (500).
HandlerFn jsonHandler(std::function<void(context* ctx, nlohmann::ordered_json& doc)> fill);
// A handler callable over the two records.
HandlerFn rawAdapter(std::function<void(context* ctx, const zavo_http_req& req, zavo_http_res& res)> fn);

// Routes one parsed request (see the README for the rules).
void dispatch(context* ctx, const zavo_http_req& req, zavo_http_res& res);

// The response bytes: status line, content type, the header lines,
// Content-Length, "Connection: close", blank line, body.
std::string buildResponse(const zavo_http_res& res);

// Parses "?a=b&c" into arguments (newest first), URL-decoding names and values.
std::vector<zavo_http_url_arg> parseQuery(std::string_view query);

}  // namespace zavo::http

// Parses and serves one request held in data. Returns the complete response,
// or nothing: when the handler went asynchronous (the session is marked so
// and stays open) or when the request cannot be answered (the transport then
// closes the flow).
std::optional<std::string> zavo_http_server_handle_request(context* ctx, uint64_t session, const char* data,
                                                           size_t len);

// Completes a response that went asynchronous: sends it on its session (when
// that session still exists) and releases the record. Exactly once per such
// response, on the worker thread; a record that is not pending (its context
// went) is left alone.
void zavo_webserver_on_async_complete(zavo_http_res* res);

// The context goes: its responses still waiting for their continuation are
// released (their sessions went with the tunnel; nothing completes them).
void zavo_http_server_context_gone(context* ctx);
// How many of the context's responses wait for their continuation.
size_t zavo_http_server_pending(context* ctx);
