// Network tests that run through the host when it supplied its platform
// services (HTTPS and ping bound to an interface), or with the library's own
// HTTPS client and ping otherwise. Log modules "trstnw" and "network_ping".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zavolib/zavolib.h"

namespace zavo::zavolib {

// Resolves a host name to IPv4 addresses (network order) over the given DNS
// servers, sending from the source address. Provided by the DNS client.
using HostResolver = std::function<bool(const std::string& source, const std::vector<std::string>& dns_servers,
                                        const std::string& host, std::vector<uint32_t>& out)>;
// The library's own ping: 0 when the target answered.
using LibraryPing = std::function<int(const std::string& source, uint32_t target, bool flag)>;

class IPlatformServicesAPI {
 public:
  virtual ~IPlatformServicesAPI() = default;
  virtual bool perform_https(const std::string& url, int timeout_sec, int attempts, int connect_timeout_sec,
                             const std::string& source_if_addr) = 0;
  // 0 when the target answered, else 12.
  virtual int perform_ping_ip(const std::string& source, uint32_t target, bool flag) = 0;
  // 0 when one address of the host answered; 38 when the name does not resolve; else 12.
  virtual int perform_ping_host_name(const std::string& source, const std::vector<std::string>& dns_servers,
                                     const HostResolver& resolver, const std::string& host) = 0;
};

// Forwards to the host's functions (any may be absent).
class ApplePlatformServicesAPI final : public IPlatformServicesAPI {
 public:
  explicit ApplePlatformServicesAPI(const platform_services& ps) : ps_(ps) {}
  bool perform_https(const std::string& url, int timeout_sec, int attempts, int connect_timeout_sec,
                     const std::string& source_if_addr) override;
  int perform_ping_ip(const std::string& source, uint32_t target, bool flag) override;
  int perform_ping_host_name(const std::string& source, const std::vector<std::string>& dns_servers,
                             const HostResolver& resolver, const std::string& host) override;

 private:
  platform_services ps_;
};

// The library's own HTTPS client (libcurl) and ping.
class GeneralPlatformServicesAPI final : public IPlatformServicesAPI {
 public:
  explicit GeneralPlatformServicesAPI(LibraryPing ping = {}) : ping_(std::move(ping)) {}
  bool perform_https(const std::string& url, int timeout_sec, int attempts, int connect_timeout_sec,
                     const std::string& source_if_addr) override;
  int perform_ping_ip(const std::string& source, uint32_t target, bool flag) override;
  int perform_ping_host_name(const std::string& source, const std::vector<std::string>& dns_servers,
                             const HostResolver& resolver, const std::string& host) override;
  void setPing(LibraryPing ping) { ping_ = std::move(ping); }

 private:
  LibraryPing ping_;
};

}  // namespace zavo::zavolib
