#pragma once
// The HTTP/1.1 text carried over the block transport: requests that arrive
// (parsed with Beast) and responses the PoP writes, and the reverse for the
// PoP's own requests to the client.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zavo/servicesim/bytes.hpp>

namespace zavo::servicesim {

constexpr size_t kMaxHttpBody = 262143;  // what one block-transport message can hold

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string target;  // path and query as sent
  std::string path;    // before '?'
  std::string query;   // after '?', without it
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  uint32_t localAddress = 0;  // host order: the PoP-side address it was sent to (block transport)
};

struct HttpResponse {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  // The other header lines as received (parseResponse only; not written by
  // buildResponse).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Parses a complete request; nullopt (with *error) when it is not one.
std::optional<HttpRequest> parseRequest(const std::string& text, std::string* error = nullptr);
std::string buildResponse(const HttpResponse& r);

// Text of a request the PoP sends to the client's in-tunnel server.
std::string buildRequest(const std::string& method, const std::string& target, const std::string& host,
                         const std::string& contentType, const std::string& body);
// The client's answer: status line, headers and body (by Content-Length when
// present, else everything after the header block).
std::optional<HttpResponse> parseResponse(const std::string& text, std::string* error = nullptr);

std::string urlDecode(const std::string& s);
// key=value pairs of a query string or form body, decoded.
std::map<std::string, std::string> parseForm(const std::string& s);

}  // namespace zavo::servicesim
