#include <zavo/servicesim/http_text.hpp>

#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace zavo::servicesim {
namespace http = boost::beast::http;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<HttpRequest> parseRequest(const std::string& text, std::string* error) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(kMaxHttpBody);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(text), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) {
    if (error) *error = ec ? ec.message() : "incomplete request (" + std::to_string(used) + " bytes parsed)";
    return std::nullopt;
  }
  const auto& msg = parser.get();
  HttpRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : msg) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
  r.body = msg.body();
  return r;
}

std::string buildResponse(const HttpResponse& r) {
  std::string s = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  if (!r.contentType.empty()) s += "Content-Type: " + r.contentType + "\r\n";
  s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  s += r.body;
  return s;
}

std::string buildRequest(const std::string& method, const std::string& target, const std::string& host,
                         const std::string& contentType, const std::string& body) {
  std::string s = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!contentType.empty()) s += "Content-Type: " + contentType + "\r\n";
  if (!body.empty() || method == "POST") s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "Accept: */*\r\n\r\n";
  s += body;
  return s;
}

std::optional<HttpResponse> parseResponse(const std::string& text, std::string* error) {
  auto end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) {
    if (error) *error = "not an HTTP response";
    return std::nullopt;
  }
  HttpResponse r;
  auto sp = text.find(' ');
  if (sp == std::string::npos || sp > end) {
    if (error) *error = "bad status line";
    return std::nullopt;
  }
  r.status = std::atoi(text.c_str() + sp + 1);
  std::string head = text.substr(0, end);
  std::string body = text.substr(end + 4);
  long length = -1;
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-type") r.contentType = value;
      if (name == "content-length") length = std::atol(value.c_str());
      if (name != "content-type" && name != "content-length") r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  if (length >= 0 && static_cast<size_t>(length) <= body.size()) body.resize(static_cast<size_t>(length));
  r.body = std::move(body);
  return r;
}

std::string urlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(const std::string& s) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t amp = s.find('&', start);
    std::string pair = s.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      if (eq == std::string::npos)
        out[urlDecode(pair)] = "";
      else
        out[urlDecode(pair.substr(0, eq))] = urlDecode(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace zavo::servicesim
