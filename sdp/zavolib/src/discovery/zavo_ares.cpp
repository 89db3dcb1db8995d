#include "discovery/zavo_ares.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace {

std::mutex g_init_mu;
bool g_lib_ready = false;

struct HostResult {
  bool done = false;
  bool ok = false;
  std::vector<sockaddr_storage>* out = nullptr;
};

void zavo_ares_host_cb(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* res = static_cast<HostResult*>(arg);
  res->done = true;
  if (status != ARES_SUCCESS) {
    if (status == ARES_ETIMEOUT) {
      ZLOG(network_dns, 3, "DNS query timed out after all retries");
    } else {
      ZLOG(network_dns, 3, "DNS query failed with status: %d, %s", status, ares_strerror(status));
    }
    return;
  }
  if (host == nullptr || host->h_addr_list == nullptr) return;
  if (host->h_addrtype != AF_INET && host->h_addrtype != AF_INET6) {
    ZLOG(network_dns, 1, "Bad address type (%d)", host->h_addrtype);
    return;
  }
  for (char** a = host->h_addr_list; *a != nullptr; ++a) {
    sockaddr_storage ss{};
    if (host->h_addrtype == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      memcpy(&in->sin_addr, *a, sizeof in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      memcpy(&in6->sin6_addr, *a, sizeof in6->sin6_addr);
    }
    res->out->push_back(ss);
  }
  res->ok = !res->out->empty();
}

}  // namespace

extern "C" void zavo_dns_init(void) {
  std::lock_guard lk(g_init_mu);
  if (g_lib_ready) {
    ZLOG(network_dns, 1, "ares library was already initialize");
    return;
  }
  const int rc = ares_library_init(ARES_LIB_INIT_ALL);
  if (rc != ARES_SUCCESS) {
    ZLOG(network_dns, 4, "ares_library_init failed with status: %d, %s", rc, ares_strerror(rc));
    return;
  }
  g_lib_ready = true;
  ZLOG(network_dns, 1, "ares_library_init succeeded");
}

namespace zavo::zavolib {

ZavoDns::ZavoDns(bool allow_search_domains, int timeout_ms, int tries) {
  ZLOG(network_dns, 1, "ZavoDns ares_init");
  ares_options opts{};
  int mask = ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS;
  opts.flags = allow_search_domains ? 0 : ARES_FLAG_NOSEARCH;
  opts.tries = tries;
  opts.timeout = timeout_ms;
  ares_channel ch = nullptr;
  const int rc = ares_init_options(&ch, &opts, mask);
  if (rc != ARES_SUCCESS) {
    ZLOG(network_dns, 4, "ares_init failed with status: %d, %s", rc, ares_strerror(rc));
    return;
  }
  channel_ = ch;
  valid_ = true;
  ZLOG(network_dns, 1, "ares_init succeeded");
}

ZavoDns::~ZavoDns() {
  if (channel_ != nullptr) ares_destroy(channel_);
}

void ZavoDns::wait() {
  while (true) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      pfds[n++] = pollfd{socks[i], ev, 0};
    }
    if (n == 0) return;
    timeval cap{0, 500000};
    timeval tv{};
    const timeval* t = ares_timeout(channel_, &cap, &tv);
    const int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
    const int r = poll(pfds, n, std::max(ms, 1));
    if (r < 0) {
      if (errno == EINTR) continue;
      ZLOG(network_dns, 4, "select failed with error: %d", errno);
      return;
    }
    if (r == 0) {
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const ares_socket_t rfd = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
      const ares_socket_t wfd = (pfds[i].revents & POLLOUT) ? pfds[i].fd : ARES_SOCKET_BAD;
      if (rfd != ARES_SOCKET_BAD || wfd != ARES_SOCKET_BAD) ares_process_fd(channel_, rfd, wfd);
    }
  }
}

int ZavoDns::runQuery(const char* resolvers, uint32_t local_ipv4, const char* host, int family,
                      std::vector<sockaddr_storage>& out) {
  {
    std::lock_guard lk(g_init_mu);
    if (!g_lib_ready || !valid_) {
      ZLOG(network_dns, 4, "ares init or channel init was not complete.");
      return ERR_INTERNAL;
    }
  }
  if (resolvers != nullptr && resolvers[0] != '\0') {
    const int rc = ares_set_servers_ports_csv(channel_, resolvers);
    if (rc != ARES_SUCCESS) {
      ZLOG(network_dns, 4, "ares_set_servers_csv failed with status: %d, %s", rc, ares_strerror(rc));
      return ERR_ADDR_RESOLVE;
    }
  }
  if (local_ipv4 != 0) ares_set_local_ip4(channel_, local_ipv4);
  HostResult res;
  res.out = &out;
  ares_gethostbyname(channel_, host, family, zavo_ares_host_cb, &res);
  wait();
  return res.ok ? 0 : ERR_ADDR_RESOLVE;
}

}  // namespace zavo::zavolib

extern "C" int zavo_dns_nat64_query_helper(const char* host, const char* resolvers, struct addrinfo** out) {
  using zavo::zavolib::ZavoDns;
  if (out == nullptr || host == nullptr) return ERR_ADDR_RESOLVE;
  *out = nullptr;
  ZavoDns v4(false, 2000, 1);
  ZavoDns v6(false, 2000, 1);
  const bool custom = resolvers != nullptr && resolvers[0] != '\0';
  if (custom) {
    ZLOG(network_dns, 1, "create DNS server list: %s", resolvers);
  } else {
    ZLOG(network_dns, 1, "using default DNS servers");
  }
  std::vector<sockaddr_storage> a4;
  std::vector<sockaddr_storage> a6;
  const int r4 = v4.runQuery(custom ? resolvers : nullptr, 0, host, AF_INET, a4);
  const int r6 = v6.runQuery(custom ? resolvers : nullptr, 0, host, AF_INET6, a6);
  if (r4 != 0 && r6 != 0) return ERR_ADDR_RESOLVE;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (auto* list : {&a4, &a6}) {
    for (const auto& ss : *list) {
      auto* ai = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo)));
      auto* sa = static_cast<sockaddr_storage*>(calloc(1, sizeof(sockaddr_storage)));
      if (ai == nullptr || sa == nullptr) {
        ZLOG(network_dns, 4, "Memory allocation failed");
        free(ai);
        free(sa);
        zavo_dns_query_free(head);
        return ERR_ADDR_RESOLVE;
      }
      *sa = ss;
      ai->ai_family = ss.ss_family;
      ai->ai_socktype = SOCK_DGRAM;
      ai->ai_addr = reinterpret_cast<sockaddr*>(sa);
      ai->ai_addrlen = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      *tail = ai;
      tail = &ai->ai_next;
    }
  }
  *out = head;
  return 0;
}

extern "C" void zavo_dns_query_free(struct addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    free(list->ai_addr);
    free(list);
    list = next;
  }
}
