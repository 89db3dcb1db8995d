// c-ares resolution bounded by a deadline, driven with poll() on the calling
// thread, and the CURLOPT_RESOLVE entry that pins its answer.
#include "discovery/dns_pin.hpp"
#include "zavo/sysconfig/socket_binding.hpp"

#include <arpa/inet.h>
#include <ares.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_utils.h"

namespace zavo::zavolib {
namespace {

bool hasText(const char* s) { return s != nullptr && *s != '\0'; }

void aresInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct AresResult {
  bool done = false;
  int status = ARES_ETIMEOUT;
  std::vector<std::string> addrs;
};

void onAresHost(void* arg, int status, int, struct hostent* host) {
  auto* r = static_cast<AresResult*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS || host == nullptr || host->h_addrtype != AF_INET) return;
  for (char** a = host->h_addr_list; *a != nullptr; ++a) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, *a, text, sizeof text);
    r->addrs.emplace_back(text);
  }
}

}  // namespace

std::string interfaceOfAddress(const char* address) {
  if (!hasText(address)) return {};
  sockaddr_storage ss{};
  if (ip_string_to_sockaddr(&ss, address, AF_INET) != 0) return {};
  return zavo::sysconfig::interfaceHoldingAddress(address).value_or(std::string());
}

std::vector<std::string> resolveThroughServers(struct log_desc* log, const std::string& host, const char* servers,
                                               const char* local, long limitMs) {
  aresInitOnce();
  if (!hasText(servers)) return {};
  ares_options opts{};
  opts.timeout = 1000;
  opts.tries = 2;
  char lookups[] = "b";
  opts.lookups = lookups;
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_FLAGS) !=
      ARES_SUCCESS) {
    zavo_log_emit(log, 4, __func__, __LINE__, "c-ares channel could not be created");
    return {};
  }
  std::vector<std::string> out;
  if (ares_set_servers_ports_csv(ch, servers) != ARES_SUCCESS) {
    zavo_log_emit(log, 4, __func__, __LINE__, "bad DNS server list: %s", servers);
    ares_destroy(ch);
    return out;
  }
  if (hasText(local)) {
    in_addr a{};
    if (inet_pton(AF_INET, local, &a) == 1) {
      ares_set_local_ip4(ch, ntohl(a.s_addr));
      const std::string ifname = interfaceOfAddress(local);
      if (!ifname.empty()) ares_set_local_dev(ch, ifname.c_str());
    } else {
      ares_set_local_dev(ch, local);
    }
  }
  AresResult res;
  ares_gethostbyname(ch, host.c_str(), AF_INET, onAresHost, &res);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!res.done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev == 0) continue;
      pfds[n].fd = socks[i];
      pfds[n].events = ev;
      pfds[n].revents = 0;
      ++n;
    }
    timeval maxtv{}, tv{};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    maxtv.tv_sec = static_cast<time_t>(left / 1000);
    maxtv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    timeval* t = ares_timeout(ch, &maxtv, &tv);
    const int waitMs = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
    if (n == 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (res.done) break;
      struct timespec ts{0, 10'000'000};
      nanosleep(&ts, nullptr);
      continue;
    }
    poll(pfds, n, waitMs > 0 ? waitMs : 1);
    bool any = false;
    for (nfds_t i = 0; i < n; ++i) {
      const ares_socket_t r = (pfds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
      const ares_socket_t w = (pfds[i].revents & POLLOUT) ? pfds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) {
        any = true;
        ares_process_fd(ch, r, w);
      }
    }
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
  }
  if (!res.done) {
    zavo_log_emit(log, 3, __func__, __LINE__, "resolving %s through %s timed out", host.c_str(), servers);
  } else if (res.status != ARES_SUCCESS) {
    zavo_log_emit(log, 3, __func__, __LINE__, "resolving %s through %s failed: %s", host.c_str(), servers,
                  ares_strerror(res.status));
  }
  out = res.addrs;
  ares_destroy(ch);  // completes a pending query with ARES_EDESTRUCTION; res is still alive
  return out;
}

bool pinResolvedHost(CURL* h, curl_slist** list, const std::string& host, unsigned port,
                     const std::vector<std::string>& addrs) {
  if (h == nullptr || list == nullptr || host.empty() || addrs.empty()) return false;
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (size_t i = 0; i < addrs.size(); ++i) entry += (i ? "," : "") + addrs[i];
  curl_slist* grown = curl_slist_append(*list, entry.c_str());
  if (grown == nullptr) return false;
  *list = grown;
  curl_easy_setopt(h, CURLOPT_RESOLVE, *list);
  return true;
}

CURLcode resolveUrlAndPin(struct log_desc* log, CURL* h, curl_slist** list, const char* url, const char* servers,
                          const char* local, long limitMs) {
  CURLU* u = curl_url();
  if (u == nullptr) return CURLE_OUT_OF_MEMORY;
  char* host = nullptr;
  char* port = nullptr;
  CURLcode rc = CURLE_OK;
  if (url == nullptr || curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    rc = CURLE_URL_MALFORMAT;
  } else {
    in_addr a4{};
    in6_addr a6{};
    const bool literal = inet_pton(AF_INET, host, &a4) == 1 || host[0] == '[' || inet_pton(AF_INET6, host, &a6) == 1;
    if (!literal) {
      const auto addrs = resolveThroughServers(log, host, servers, local, limitMs);
      const unsigned p = static_cast<unsigned>(std::strtoul(port, nullptr, 10));
      if (addrs.empty())
        rc = CURLE_COULDNT_RESOLVE_HOST;
      else if (!pinResolvedHost(h, list, host, p, addrs))
        rc = CURLE_OUT_OF_MEMORY;
    }
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return rc;
}

}  // namespace zavo::zavolib
