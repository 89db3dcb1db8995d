#pragma once
// Proxy settings from the environment, as curl and most Linux programs read
// them: http_proxy (lower case only, as curl does), https_proxy, ftp_proxy,
// all_proxy and no_proxy (each also in upper case).
#include <optional>
#include <string>
#include <vector>

namespace zavo::sysconfig {

struct ProxyServer {
  std::string scheme;  // "http" when the value names none
  std::string host;
  int port = 0;        // the scheme's usual port when the value names none
  bool hasCredentials = false;
  std::string url;     // the value as given; may hold credentials: never log it

  // For logs: scheme://host:port, credentials left out.
  std::string redacted() const;
};

struct ProxySettings {
  std::optional<ProxyServer> http;
  std::optional<ProxyServer> https;
  std::optional<ProxyServer> ftp;
  std::optional<ProxyServer> all;
  std::vector<std::string> exceptions;  // no_proxy entries
};

// Parses one proxy value ("host:port", "http://user:pw@host:port/",
// "socks5://[2001:db8::1]:1080"). nullopt when it names no host or the port
// is not a number from 1 to 65535.
std::optional<ProxyServer> parseProxy(const std::string& value);

ProxySettings copyProxies();

}  // namespace zavo::sysconfig
