// Status getters of a running session and the session start/end log blocks.
#include "session/session_status.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>

#include "discovery/pop_services.h"
#include "zavolib/zavo_log.h"
#include "channel/zavo_ssl.hpp"

namespace zavo::zavolib {

namespace {

uint64_t wallSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string ipText(uint32_t ip) {
  char b[INET_ADDRSTRLEN] = "";
  in_addr a{ip};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

// "host:port" texts of a socket address; ok false for an empty record.
bool endpointText(const sockaddr_storage& ss, std::string& host, int& port) {
  char h[NI_MAXHOST] = "", s[NI_MAXSERV] = "";
  const socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return false;
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, h, sizeof h, s, sizeof s,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  host = h;
  port = std::atoi(s);
  return true;
}

}  // namespace

void publish_rtt(context* ctx, const commands::RttStats& r) {
  ctx->rtt[0].store(r.count, std::memory_order_relaxed);
  ctx->rtt[1].store(r.min, std::memory_order_relaxed);
  ctx->rtt[2].store(r.avg, std::memory_order_relaxed);
  ctx->rtt[3].store(r.max, std::memory_order_relaxed);
  ctx->rtt[4].store(r.last, std::memory_order_release);
}

void publish_tunnel_facts(context* ctx) {
  // Readers check the flag first; it is down while the record changes.
  ctx->prev_connected_pop_valid.store(false, std::memory_order_release);
  ctx->prev_connected_pop_addr = ctx->pop_addr;
  ctx->prev_connected_pop_valid.store(ctx->pop_addr.ss_family != AF_UNSPEC, std::memory_order_release);
  ctx->is_tcp_mode = ctx->ssl != nullptr && ctx->ssl->isTcp() != 0;
  ctx->was_connected = true;
}

void note_session_start(context* ctx, bool printBlock) {
  const uint64_t start = wallSeconds();
  ctx->session_start_time = start;
  ctx->session_end_time = 0;
  if (!printBlock) return;
  std::string server = "", local = "";
  int serverPort = 0, localPort = 0;
  endpointText(ctx->pop_addr, server, serverPort);
  const int fd = transportFd(ctx);
  if (fd >= 0) {
    sockaddr_storage l{};
    socklen_t n = sizeof l;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&l), &n) == 0) endpointText(l, local, localPort);
  }
  ZLOG(zavoapi, 2, "============= session started =============");
  ZLOG(zavoapi, 2, " session_start_time      : %lu", static_cast<unsigned long>(start));
  ZLOG(zavoapi, 2, " server_addr             : %s:%d", server.c_str(), serverPort);
  ZLOG(zavoapi, 2, " my_local_interface_addr : %s:%d", local.c_str(), localPort);
  ZLOG(zavoapi, 2, " my_internal_ip          : %s", ipText(ctx->internal_ip).c_str());
  // The PoP does not tell this client its public address.
  ZLOG(zavoapi, 2, " my_external_ip          : %s", "unknown");
  ZLOG(zavoapi, 2, " my_dns_server1          : %s", ipText(ctx->dns_server1).c_str());
  ZLOG(zavoapi, 2, " my_dns_server2          : %s", ipText(ctx->dns_server2).c_str());
  ZLOG(zavoapi, 2, "===========================================");
}

void print_session_end(context* ctx) {
  const uint64_t end = wallSeconds();
  ctx->session_end_time = end;
  const uint64_t start = ctx->session_start_time.load();
  const uint64_t duration = start != 0 && end >= start ? end - start : 0;
  ZLOG(zavoapi, 2, "============= session ended =============");
  ZLOG(zavoapi, 2, " session_duration  : %lu", static_cast<unsigned long>(duration));
  ZLOG(zavoapi, 2, " bio rx bytes      : %lld", static_cast<long long>(ctx->rx_wire_bytes));
  ZLOG(zavoapi, 2, " rx bytes          : %lld", static_cast<long long>(ctx->rx_bytes));
  ZLOG(zavoapi, 2, " rx pkts           : %d", static_cast<int>(ctx->rx_pkts));
  ZLOG(zavoapi, 2, " bio tx bytes      : %lld", static_cast<long long>(ctx->tx_wire_bytes));
  ZLOG(zavoapi, 2, " tx bytes          : %lld", static_cast<long long>(ctx->tx_bytes));
  ZLOG(zavoapi, 2, " tx pkts           : %d", static_cast<int>(ctx->tx_pkts));
  ZLOG(zavoapi, 2, "=========================================");
}

}  // namespace zavo::zavolib

using namespace zavo::zavolib;

extern "C" {

void zavo_get_rtt(struct context* ctx, uint32_t* count, uint32_t* min, uint32_t* max, uint32_t* avg,
                  uint32_t* last) {
  if (ctx == nullptr) return;
  const uint32_t l = ctx->rtt[4].load(std::memory_order_acquire);
  if (count != nullptr) *count = ctx->rtt[0].load(std::memory_order_relaxed);
  if (min != nullptr) *min = ctx->rtt[1].load(std::memory_order_relaxed);
  if (max != nullptr) *max = ctx->rtt[3].load(std::memory_order_relaxed);
  if (avg != nullptr) *avg = ctx->rtt[2].load(std::memory_order_relaxed);
  if (last != nullptr) *last = l;
}

uint32_t zavo_get_web_server(struct context* ctx) { return zavo_get_pop_service_addr(ctx, 3); }

uint32_t zavo_get_pop_service_addr(struct context*, int service_type) {
  if (service_type < 0 || service_type >= POP_SERVICES_NUM) {
    ZLOG(zavoapi, 4, "no PoP service of type %d", service_type);
    return 0;
  }
  return get_pop_service_addr(service_type);
}

int zavo_update_pop_services_addresses(const char* range) {
  if (range == nullptr || range[0] == '\0') {
    ZLOG(zavoapi, 4, "revert to default pop service IP range");
    return update_pop_services_addresses(pop_services_default_range()) ? 1 : 0;
  }
  const size_t n = strnlen(range, 64);
  if (n >= 64) {
    ZLOG(zavoapi, 3, "invalid range length");
    return -1;
  }
  ZLOG(zavoapi, 1, "pop service IP range:%s", range);
  const std::string t(range, n);
  const size_t dash = t.find('-');
  const std::string from = t.substr(0, dash);
  const std::string to = dash == std::string::npos ? std::string() : t.substr(dash + 1);
  in_addr a{}, b{};
  if (inet_pton(AF_INET, from.c_str(), &a) != 1) {
    ZLOG(zavoapi, 3, "ignoring bad from IP %s", from.c_str());
    return -1;
  }
  if (inet_pton(AF_INET, to.c_str(), &b) != 1) {
    ZLOG(zavoapi, 3, "ignoring bad to IP %s", to.c_str());
    return -1;
  }
  const uint64_t r = (static_cast<uint64_t>(b.s_addr) << 32) | a.s_addr;
  return update_pop_services_addresses(r) ? 1 : 0;
}

uint64_t zavo_get_session_start_time(struct context* ctx) { return ctx != nullptr ? ctx->session_start_time.load() : 0; }
uint64_t zavo_get_bio_rx_bytes(struct context* ctx) { return ctx != nullptr ? ctx->rx_wire_bytes : 0; }
uint64_t zavo_get_bio_tx_bytes(struct context* ctx) { return ctx != nullptr ? ctx->tx_wire_bytes : 0; }
uint64_t zavo_get_last_read_sec(struct context* ctx) { return ctx != nullptr ? ctx->last_read_sec : 0; }
int32_t zavo_get_traffic_history(struct context* ctx, int32_t* sent, int32_t* received, int32_t count,
                                 int32_t ref[2]) {
  if (ctx == nullptr || sent == nullptr || received == nullptr || ref == nullptr || count <= 0) return 0;
  ref[0] = ref[1] = 0;
  uint32_t position[2] = {0, 0};
  std::lock_guard<std::mutex> l(ctx->traffic_lock);
  const int n = read_traffic_history(&ctx->traffic, reinterpret_cast<uint32_t*>(sent),
                                     reinterpret_cast<uint32_t*>(received), count, position);
  ref[0] = static_cast<int32_t>(position[0]);
  ref[1] = static_cast<int32_t>(position[1]);
  return n;
}
struct zavo_seq_tracker* zavo_get_seq_tracker(struct context* ctx) { return ctx != nullptr ? &ctx->seq_tracker : nullptr; }

}  // extern "C"
