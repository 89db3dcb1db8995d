// Ordinary host lookups through c-ares: the control query for a PoP address
// and the NAT64 lookups. One ZavoDns per thread; c-ares is initialised once
// per process by zavo_dns_init.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

extern "C" {
void zavo_dns_init(void);
/* 0 and *out (IPv4 answers first, then IPv6; free with zavo_dns_query_free),
 * or ERR_ADDR_RESOLVE. resolvers: comma-separated addresses, or "" for the
 * system's. */
int zavo_dns_nat64_query_helper(const char* host, const char* resolvers, struct addrinfo** out);
void zavo_dns_query_free(struct addrinfo* list);
}

struct ares_channeldata;

namespace zavo::zavolib {

class ZavoDns {
 public:
  ZavoDns(bool allow_search_domains, int timeout_ms, int tries);
  ~ZavoDns();
  ZavoDns(const ZavoDns&) = delete;
  ZavoDns& operator=(const ZavoDns&) = delete;

  bool valid() const { return valid_; }
  // 0, ERR_ADDR_RESOLVE or ERR_INTERNAL (positive). resolvers: comma-separated
  // "addr[:port]" list or nullptr for the system's; local_ipv4 in host order or 0.
  int runQuery(const char* resolvers, uint32_t local_ipv4, const char* host, int family,
               std::vector<sockaddr_storage>& out);
  void wait();

 private:
  ares_channeldata* channel_ = nullptr;
  bool valid_ = false;
};

}  // namespace zavo::zavolib
