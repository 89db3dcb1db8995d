// Platform services: host-provided or the library's own.
#include "base/platform_services.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include "base/deployment_config.hpp"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

namespace {

constexpr int kNoAnswer = 12;
constexpr int kResolveFailed = 38;

std::string ipv4Text(uint32_t a) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = a;
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Resolve, then ping each address in order until one answers.
int pingHost(const std::string& source, const std::vector<std::string>& dns, const HostResolver& resolver,
             const std::string& host, const std::function<int(uint32_t)>& ping) {
  ZLOG(network_ping, 1, "perform_ping_host_name called for host: %s", host.c_str());
  std::vector<uint32_t> addrs;
  if (!resolver || !resolver(source, dns, host, addrs)) {
    ZLOG(network_ping, 4, "Failed to resolve host name (%s).", host.c_str());
    return kResolveFailed;
  }
  for (uint32_t a : addrs) {
    const std::string text = ipv4Text(a);
    ZLOG(network_ping, 1, "Attempting to ping resolved IP: %s", text.c_str());
    const int r = ping(a);
    ZLOG(network_ping, 1, "Ping result for %s: %d", text.c_str(), r);
    if (r == 0) return 0;
  }
  return kNoAnswer;
}

}  // namespace

bool ApplePlatformServicesAPI::perform_https(const std::string& url, int timeout_sec, int attempts,
                                             int connect_timeout_sec, const std::string& source_if_addr) {
  ZLOG(trstnw, 1, "ApplePlatformServicesAPI::test_https called for URL: %s", url.c_str());
  if (ps_.test_https == nullptr) {
    ZLOG(trstnw, 3, "Platform services test_https function pointer is null");
    return false;
  }
  ZLOG(trstnw, 1, "calling the host's test_https");
  const bool ok = ps_.test_https(url.c_str(), timeout_sec, attempts, connect_timeout_sec,
                                 source_if_addr.empty() ? nullptr : source_if_addr.c_str());
  ZLOG(trstnw, 1, "host test_https answered %s for URL: %s", ok ? "true" : "false", url.c_str());
  return ok;
}

int ApplePlatformServicesAPI::perform_ping_ip(const std::string& source, uint32_t target, bool flag) {
  if (ps_.ping_ip == nullptr) return kNoAnswer;
  return ps_.ping_ip(source.c_str(), target, flag) ? 0 : kNoAnswer;
}

int ApplePlatformServicesAPI::perform_ping_host_name(const std::string& source, const std::vector<std::string>& dns,
                                                     const HostResolver& resolver, const std::string& host) {
  return pingHost(source, dns, resolver, host, [&](uint32_t a) { return perform_ping_ip(source, a, true); });
}

bool GeneralPlatformServicesAPI::perform_https(const std::string& url, int timeout_sec, int attempts,
                                               int connect_timeout_sec, const std::string& source_if_addr) {
  const int total = attempts < 1 ? 1 : attempts;
  for (int attempt = 1; attempt <= total; ++attempt) {
    CURL* c = curl_easy_init();
    if (c == nullptr) {
      ZLOGF(trstnw, 4, "perform_https", "curl_easy_init() failed");
      return false;
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout_sec));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout_sec));
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Same trust as the library's other transfers: the deployment's CA file when set.
    if (!deploymentConfig().httpsCaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, deploymentConfig().httpsCaFile.c_str());
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    if (!source_if_addr.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, source_if_addr.c_str());
    ZLOGF(trstnw, 1, "perform_https", "GeneralPlatformServicesAPI: Testing URL: %s using source ip %s", url.c_str(),
          source_if_addr.empty() ? "default" : source_if_addr.c_str());
    const CURLcode res = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (res == CURLE_OK) {
      if (status >= 200) {
        ZLOGF(trstnw, 1, "perform_https", "curl_easy_perform() succeeded: URL: %s is reachable, http status: %ld",
              url.c_str(), status);
        return true;
      }
      ZLOGF(trstnw, 3, "perform_https",
            "unexpected - curl_easy_perform() succeeded but http status is invalid. http status: %ld", status);
      return false;
    }
    if (res == CURLE_HTTP_RETURNED_ERROR) {
      ZLOGF(trstnw, 3, "perform_https", "curl_easy_perform() failed: URL: %s unreachable, res: %d %s, http status: %ld",
            url.c_str(), static_cast<int>(res), curl_easy_strerror(res), status);
    } else {
      ZLOGF(trstnw, 3, "perform_https", "curl_easy_perform() failed: URL: %s unreachable, res: %d %s", url.c_str(),
            static_cast<int>(res), curl_easy_strerror(res));
    }
    if (attempt < total) {
      ZLOGF(trstnw, 2, "perform_https", "retrying after error, URL %s (attempt %d/%d)", url.c_str(), attempt + 1, total);
    }
  }
  return false;
}

int GeneralPlatformServicesAPI::perform_ping_ip(const std::string& source, uint32_t target, bool flag) {
  if (!ping_) {
    ZLOG(network_ping, 3, "no library ping available, %s counts as not answering", ipv4Text(target).c_str());
    return kNoAnswer;
  }
  return ping_(source, target, flag) == 0 ? 0 : kNoAnswer;
}

int GeneralPlatformServicesAPI::perform_ping_host_name(const std::string& source,
                                                       const std::vector<std::string>& dns,
                                                       const HostResolver& resolver, const std::string& host) {
  return pingHost(source, dns, resolver, host, [&](uint32_t a) { return perform_ping_ip(source, a, true); });
}

}  // namespace zavo::zavolib
