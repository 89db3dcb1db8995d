#include "zavo/sysconfig/proxies.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zavo::sysconfig {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int defaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") return 1080;
  return 80;
}

std::optional<std::string> env(const char* lowerName, const char* upperName) {
  if (const char* v = std::getenv(lowerName); v && *v) return std::string(v);
  if (upperName)
    if (const char* v = std::getenv(upperName); v && *v) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::string ProxyServer::redacted() const {
  const bool v6 = host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ProxyServer> parseProxy(const std::string& value) {
  ProxyServer p;
  p.url = value;
  std::string rest = value;
  const auto sep = rest.find("://");
  if (sep != std::string::npos) {
    p.scheme = lower(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
  } else {
    p.scheme = "http";
  }
  if (const auto slash = rest.find_first_of("/?#"); slash != std::string::npos) rest.resize(slash);
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    p.hasCredentials = true;
    rest = rest.substr(at + 1);
  }
  std::string portText;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    p.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      portText = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.rfind(':');
    p.host = rest.substr(0, colon);
    if (colon != std::string::npos) portText = rest.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  if (portText.empty()) {
    p.port = defaultPort(p.scheme);
  } else {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    p.port = std::stoi(portText);
    if (p.port < 1 || p.port > 65535) return std::nullopt;
  }
  return p;
}

ProxySettings copyProxies() {
  ProxySettings s;
  // Upper-case HTTP_PROXY is ignored on purpose: CGI programs receive the
  // client's "Proxy:" header in it.
  if (auto v = env("http_proxy", nullptr)) s.http = parseProxy(*v);
  if (auto v = env("https_proxy", "HTTPS_PROXY")) s.https = parseProxy(*v);
  if (auto v = env("ftp_proxy", "FTP_PROXY")) s.ftp = parseProxy(*v);
  if (auto v = env("all_proxy", "ALL_PROXY")) s.all = parseProxy(*v);
  if (auto v = env("no_proxy", "NO_PROXY")) {
    std::string item;
    for (char c : *v + ",") {
      if (c == ',' || c == ' ') {
        if (!item.empty()) s.exceptions.push_back(item);
        item.clear();
      } else {
        item += c;
      }
    }
  }
  return s;
}

}  // namespace zavo::sysconfig
