// PoP discovery in three DNS steps.
#include "discovery/pop_discovery.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/context.hpp"
#include "zavolib/formation.h"
#include "zavolib/telemetry_api.h"
#include "discovery/zavo_ares.hpp"
#include "discovery/zavo_dns.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"
#include "base/zavo_utils.h"

using zavo::zavolib::ConnectState;
using zavo::zavolib::DiscoveryHooks;
using zavo::zavolib::DiscoveryNames;
using zavo::zavolib::discoveryNames;

namespace {

std::atomic<uint16_t> g_dns_status_port{DNS_STATUS_PORT_DEFAULT};
std::mutex g_names_mu;
DiscoveryNames* g_names = nullptr;

bool stop_requested(const context* ctx) { return ctx && ctx->interrupt && ctx->interrupt->isSet(); }

void on_connecting(context* ctx, int phase, int value) {
  if (ctx) zavo::zavolib::notify<&callbacks::on_connecting>(ctx, phase, value, ctx->args.user_data);
}

void copy_text(char* dst, size_t size, const std::string& s) {
  const size_t n = std::min(size - 1, s.size());
  memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

sockaddr_storage ipv4_addr(uint32_t net, uint16_t port_host) {
  sockaddr_storage ss{};
  convert_ipv4_to_sockaddr(net, htons(port_host), &ss);
  return ss;
}

std::string addr_text(const sockaddr_storage& a) {
  char t[INET6_ADDRSTRLEN];
  return get_ip_string(&a, t, sizeof t);
}

void debug_log_query_results(const std::vector<sockaddr_storage>& list) {
  int n = 1;
  for (const auto& a : list) {
    if (a.ss_family == AF_INET) {
      ZLOG(resolver, 1, "%d- 0x%08X -> %s", n, ntohl(get_ipv4_addr(&a)), addr_text(a).c_str());
    } else {
      ZLOG(resolver, 1, "%d (IPv6) - %s", n, addr_text(a).c_str());
    }
    ++n;
  }
}

uint16_t status_port_for(const ConnectState* st) { return st->is_in_tcp_mode ? 53 : get_dns_status_port(); }

}  // namespace

namespace zavo::zavolib {

const DiscoveryNames::Formation* DiscoveryNames::byChar(char ch) const {
  for (const auto& f : formations) {
    if (f.ch == ch) return &f;
  }
  return nullptr;
}

DiscoveryNames DiscoveryNames::defaults() {
  DiscoveryNames n;
  const std::string base = "discovery.zavo.net";
  n.formations = {
      {'\0', "production", base, "pops", "pops-service.zavo.net"},
      {'!', "debug", "debug." + base, "pops", "debug.pops-service.zavo.net"},
      {'$', "canary", "canary." + base, "pops", "canary.pops-service.zavo.net"},
      {'%', "autodev", "autodev." + base, "pops", "autodev.pops-service.zavo.net"},
      {'&', "regression", "regression." + base, "pops", "regression.pops-service.zavo.net"},
      {'*', "stability", "stability." + base, "pops", "stability.pops-service.zavo.net"},
      {'/', "office formation", "office." + base, "pops", "office.pops-service.zavo.net"},
      {'@', "staging", "staging." + base, "pops-staging", "staging.pops-service.zavo.net"},
      {'^', "ci", "ci." + base, "pops-ci", "ci.pops-service.zavo.net"},
  };
  // Public resolvers: the last resort when the network's resolver is dead.
  n.serviceResolvers = {"1.1.1.1", "8.8.8.8", "9.9.9.9"};
  // PoP addresses are deployment data: a deployment lists its six here.
  return n;
}

const DiscoveryNames& discoveryNames() {
  std::lock_guard lk(g_names_mu);
  if (g_names == nullptr) g_names = new DiscoveryNames(DiscoveryNames::defaults());
  return *g_names;
}

void setDiscoveryNames(DiscoveryNames names) {
  std::lock_guard lk(g_names_mu);
  delete g_names;
  g_names = new DiscoveryNames(std::move(names));
}

DiscoveryHooks defaultDiscoveryHooks(context* ctx) {
  DiscoveryHooks h;
  h.resolve = [](const char* host, const char* port, std::vector<sockaddr_storage>& out) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) return rc < 0 ? rc : -rc;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      sockaddr_storage ss{};
      memcpy(&ss, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof ss));
      out.push_back(ss);
    }
    freeaddrinfo(res);
    return 0;
  };
  h.sleep = [ctx](int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (stop_requested(ctx)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !stop_requested(ctx);
  };
  return h;
}

}  // namespace zavo::zavolib

uint16_t get_dns_status_port() { return g_dns_status_port.load(); }

bool is_inside_tunnel(uint32_t ipv4_net) {
  const uint32_t a = ntohl(ipv4_net);
  const bool priv = (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
  if (!priv) {
    ZLOG(resolver, 0, "not private ipv4");
    return false;
  }
  const uint32_t last = a & 0xFF;
  if (last == 1 || last == 2 || last == 5) {
    ZLOG(resolver, 2, "inside tunnel");
    return true;
  }
  return false;
}

int is_static_ip_or_address_is_set(const char* address) {
  if (address == nullptr || address[0] == '\0') return 0;
  return strchr("!@$%^&/*", address[0]) == nullptr ? 1 : 0;
}

void reset_tcp_connection_variables(context* ctx, ConnectState* st) {
  if (ctx && ctx->force_tcp_connection) {
    ZLOG(resolver, 2, "tunnel in tunnel - ignore force TCP");
    ctx->force_tcp_connection = 0;
  }
  if (st && st->is_in_tcp_mode) {
    ZLOG(resolver, 2, "tunnel in tunnel - avoid connecting via TCP");
    st->is_in_tcp_mode = 0;
  }
}

int prepare_pop_query(connect_arg* args, pop_query* q) {
  memset(q, 0, sizeof *q);
  q->choose_best_pop = 1;
  if (args->dest_port > 65535) {
    ZLOG(resolver, 4, "invalid destination port %u", args->dest_port);
    return -ERR_ARG;
  }
  const uint16_t port = args->dest_port != 0 ? static_cast<uint16_t>(args->dest_port) : 443;
  snprintf(q->port, sizeof q->port, "%hu", port);
  if (args->dns_status_port == 0) args->dns_status_port = DNS_STATUS_PORT_DEFAULT;
  g_dns_status_port.store(args->dns_status_port);
  const auto& names = discoveryNames();
  const char* dest = args->dest_ip;
  char cc[sizeof q->cc] = {};
  copy_text(cc, sizeof cc, std::string(args->country_code, strnlen(args->country_code, sizeof args->country_code)));
  const char first = dest[0];
  if (first == '#') {
    q->choose_best_pop = 0;
    const char* name = dest + 1;
    const DiscoveryNames::Formation* f = nullptr;
    if (*name != '\0' && strchr("!@$%^&/*", *name) != nullptr) {
      f = names.byChar(*name);
      ++name;
    }
    if (f == nullptr) f = names.byChar('\0');
    if (*name == '\0') {
      ZLOG(resolver, 4, "pop name is empty!");
      return -ERR_ARG;
    }
    const std::string pop_name(name, strnlen(name, 49));
    ZLOG(resolver, 2, "connecting to %s pop with name [%s]", f ? f->name : "production", pop_name.c_str());
    copy_text(q->pop_address_query, sizeof q->pop_address_query,
              pop_name + "." + names.nameLabel + "." + (f ? f->domain : std::string()));
    ZLOG(resolver, 2, "connecting to specific pop name %s with port %s", pop_name.c_str(), q->port);
    return 0;
  }
  if (first == '\0' || strchr("!@$%^&/*", first) != nullptr) {
    const DiscoveryNames::Formation* f = names.byChar(first);
    if (f == nullptr) f = names.byChar('\0');
    if (f == nullptr) {
      ZLOG(resolver, 4, "no discovery domain configured");
      return -ERR_ARG;
    }
    if (first != '\0') ZLOG(resolver, 2, "connecting to %s pop with choose best pop", f->name);
    if (cc[0] != '\0') {
      ZLOG(resolver, 2, "using device country code %s to build address query", cc);
      copy_text(q->pop_address_query, sizeof q->pop_address_query,
                std::string(cc) + "." + names.countryLabel + "." + f->addressLabel + "." + f->domain);
      ZLOG(resolver, 2, "using device country code %s to build status query", cc);
      copy_text(q->pop_status_query, sizeof q->pop_status_query,
                std::string(cc) + "." + names.statusLabel + "." + f->domain);
    } else {
      copy_text(q->pop_address_query, sizeof q->pop_address_query, f->addressLabel + "." + f->domain);
      copy_text(q->pop_status_query, sizeof q->pop_status_query, names.statusLabel + "." + f->domain);
    }
    memcpy(q->cc, cc, sizeof q->cc);
  } else {
    q->choose_best_pop = 0;
    ZLOG(resolver, 1, "connecting to specific address %s:%s", dest, q->port);
    copy_text(q->pop_address_query, sizeof q->pop_address_query, dest);
    memcpy(q->cc, cc, sizeof q->cc);
  }
  ZLOG(resolver, 2, "pop address query = [%s], server status query = [%s]", q->pop_address_query,
       q->pop_status_query);
  return 0;
}

int load_hardcoded_fallback_pop_list(std::vector<sockaddr_storage>& out) {
  ZLOG(resolver, 1, "Loading initial pops list with agreed list (with best pop logic)");
  out.clear();
  for (const auto& s : discoveryNames().fallbackPops) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) continue;
    out.push_back(ipv4_addr(a.s_addr, 443));
  }
  return out.empty() ? -ERR_ADDR_INFO_FAIL : 0;
}

namespace {

struct ResolveCtx {
  std::vector<uint16_t> ports;  // per target, host order
  std::vector<uint32_t> on_default;
  std::vector<uint32_t> on_status;
  bool not_ready = false;
  bool any = false;
};

void resolve_query_cb(int index, const sockaddr_storage*, int rtt, const dns_answer_rr* answers, int count,
                      void* user, int) {
  auto* rc = static_cast<ResolveCtx*>(user);
  if (rtt == -1) return;  // not sent
  if (answers == nullptr || count == 0) {
    ZLOG(resolver, 4, "bad response for index %u", index);
    if (!rc->any) ZLOG(resolver, 4, "could not parse the dns response for index %u", index);
    return;
  }
  const bool dflt = rc->ports[static_cast<size_t>(index)] == 53;
  auto& list = dflt ? rc->on_default : rc->on_status;
  for (int i = 0; i < count; ++i) {
    const auto& a = answers[i];
    if (a.type == DNS_RR_TYPE__A) {
      if (list.size() >= MAX_CANDIDATE_POPS) {
        ZLOG(resolver, 2, dflt ? "reached max num of max pop (%d) default, break" : "reached max num of max pop (%d) zavo, break",
             MAX_CANDIDATE_POPS);
        break;
      }
      list.push_back(a.ipv4);
      rc->any = true;
    } else if (a.type == DNS_RR_TYPE__TXT) {
      if (a.txt_len == 9 && memcmp(a.txt, "NOT_READY", 9) == 0) {
        rc->not_ready = true;
      } else {
        ZLOG(resolver, 3, "ignoring unknown TXT record \"%.*s\"", static_cast<int>(a.txt_len), a.txt);
      }
    } else {
      ZLOG(resolver, 3, "rr type is not DNS_RR_TYPE__A! type=%d, ignoring", a.type);
    }
  }
}

}  // namespace

int send_zavo_resolve_request(context* ctx, ConnectState* st, const std::vector<sockaddr_storage>& list,
                              const char* name, std::vector<uint32_t>& out, pop_query* query) {
  out.clear();
  ZLOG(resolver, 2, "try resolve %s using pop:", name);
  debug_log_query_results(list);
  if (!list.empty()) ZLOG(resolver, 1, "original port of request is %d", get_port_host_order(&list[0]));
  std::vector<sockaddr_storage> targets;
  ResolveCtx rc;
  size_t n = list.size();
  if (n > 5) {
    ZLOG(resolver, 3, "pop list exceeds the addresses list (over %d pops), ignoring the rest, stying with %d pops",
         MAX_CANDIDATE_POPS, MAX_CANDIDATE_POPS);
    n = 5;
  }
  for (size_t i = 0; i < n; ++i) {
    if (list[i].ss_family == AF_INET6) ZLOG(resolver, 1, "remote_addr of type IPv6");
    for (uint16_t port : {get_dns_status_port(), static_cast<uint16_t>(53)}) {
      sockaddr_storage t = list[i];
      set_port_network_order(htons(port), &t);
      targets.push_back(t);
      rc.ports.push_back(port);
    }
  }
  const int ret = zavo_dns_query(targets.data(), static_cast<int>(targets.size()), name, DNS_RR_TYPE__A, 5,
                                 resolve_query_cb, true, nullptr, &rc);
  if (ret != 0) {
    ZLOG(resolver, 4, "zavo_dns_query failed! (zavo_resolve_request) ret=%s", zavo_get_error_string(-ret));
    return ret;
  }
  if (rc.not_ready) return -ERR_DNS_NOT_READY;
  if (rc.on_default.empty() && rc.on_status.empty()) {
    ZLOG(resolver, 4, "no responses!");
    return -ERR_DNS_STATUS_RESPONSE;
  }
  ZLOG(resolver, 2, "got %d pops port %hu, and %d pops from port %d", static_cast<int>(rc.on_status.size()),
       get_dns_status_port(), static_cast<int>(rc.on_default.size()), 53);
  if (rc.on_default.size() == 1 && is_inside_tunnel(rc.on_default[0])) {
    ZLOG(resolver, 2, "(inside_tunnel) copy %d pops got from port %d", 1, 53);
    out = rc.on_default;
    ZLOG(resolver, 2, "tunnel in tunnel - no need to query pop");
    if (query) query->choose_best_pop = 0;
    reset_tcp_connection_variables(ctx, st);
  } else if (rc.on_status.empty()) {
    ZLOG(resolver, 2, "copy %d pops got from port %d", static_cast<int>(rc.on_default.size()), 53);
    out = rc.on_default;
  } else {
    ZLOG(resolver, 2, "copy %d pops got from port %hu", static_cast<int>(rc.on_status.size()), get_dns_status_port());
    out = rc.on_status;
    if (out.size() == 1 && is_inside_tunnel(out[0])) {
      ZLOG(resolver, 2, "tunnel in tunnel - no need to query pop (non-default port)");
      if (query) query->choose_best_pop = 0;
      reset_tcp_connection_variables(ctx, st);
    }
  }
  return 0;
}

int get_initial_pop_list_using_dns(context* ctx, ConnectState* st, const pop_query* query,
                                   std::vector<sockaddr_storage>& out, int* method, const DiscoveryHooks& hooks) {
  out.clear();
  ZLOG(resolver, 1, "[DNS Step 1] Resolving (OS) address %s", query->pop_address_query);
  if (stop_requested(ctx)) {
    ZLOG(resolver, 3, "User interrupted before resolving");
    return -ERR_USER_INTERRUPTED;
  }
  ZLOG(resolver, 2, "Resolving the address <%s> with getaddrinfo", query->pop_address_query);
  int code = hooks.resolve(query->pop_address_query, query->port, out);
  if (code != 0) {
    ZLOG(resolver, 4, "getaddrinfo failed with result=%d", code);
    code = code < 0 ? code : -code;
    out.clear();
  } else if (out.empty()) {
    ZLOG(resolver, 4, "getaddrinfo did not fail but returned with no results");
    code = -ERR_ADDR_INFO_FAIL;
  } else {
    ZLOG(resolver, 1, "getaddrinfo finished successfully");
    ZLOG(resolver, 1, "Got DNS results using getaddrinfo");
    if (method) *method = DEFAULT;
  }
  if (code != 0) {
    ZLOG(resolver, 3, "get_initial_pop_list_using_getaddrinfo failed with err=%s, trying with Zavo DNS servers",
         zavo_get_error_string(-code));
    if (stop_requested(ctx)) {
      ZLOG(resolver, 3, "User interrupted during resolving");
      return -ERR_USER_INTERRUPTED;
    }
    ZLOG(resolver, 2, "Resolving the address <%s> with Zavo DNS servers", query->pop_address_query);
    std::vector<uint32_t> got;
    int ret = -ERR_ADDR_RESOLVE;
    for (const auto& r : discoveryNames().serviceResolvers) {
      in_addr a{};
      if (inet_pton(AF_INET, r.c_str(), &a) != 1) continue;
      std::vector<sockaddr_storage> one{ipv4_addr(a.s_addr, 443)};
      ret = send_zavo_resolve_request(ctx, st, one, query->pop_address_query, got, nullptr);
      if (stop_requested(ctx)) {
        ZLOG(resolver, 3, "user interrupted after trying to resolve address");
        return -ERR_USER_INTERRUPTED;
      }
      if (ret == 0 && !got.empty()) {
        ZLOG(resolver, 2, "send_zavo_resolve_request managed to get a response");
        break;
      }
      if (ret == 0) ret = -ERR_DNS_STATUS_RESPONSE;
    }
    if (ret != 0) {
      ZLOG(resolver, 4, "Zavo resolver failed, ret=%s", zavo_get_error_string(-ret));
      ZLOG(resolver, 3, "get_initial_pop_list_using_zavo_dns failed with err=%s, aborting resolving attempts",
           zavo_get_error_string(-ret));
      code = ret;
    } else {
      ZLOG(resolver, 1, "Zavo resolver finished succesfully - create a list of pops. num_initial_pop_list_fallback=%d",
           static_cast<int>(got.size()));
      for (uint32_t a : got) out.push_back(ipv4_addr(a, 443));
      ZLOG(resolver, 1, "Got DNS results using Zavo DNS servers");
      if (method) *method = ZAVO;
      code = 0;
    }
  }
  if (stop_requested(ctx)) {
    ZLOG(resolver, 3, "User interrupted after resolving");
    return -ERR_USER_INTERRUPTED;
  }
  if (code != 0) {
    ZLOG(resolver, 1, "[DNS Step 1] DNS resolving FAILED with error=%s", zavo_get_error_string(-code));
    if (st) st->dns_resolving_ok = 0;
    return code;
  }
  ZLOG(resolver, 1, "[DNS Step 1] DNS resolving results (initial_pops_list):");
  debug_log_query_results(out);
  if (st) st->dns_resolving_ok = 1;
  return 0;
}

bool handle_status_str(const char* text, size_t len, const char* queried_addr, bool queried_ipv6, int rtt_ms,
                       const char* device_cc, candidate_pop* out) {
  const std::string s(text, len);
  ZLOG(resolver, 1, "parsing string [%s] from dns response", s.c_str());
  std::istringstream in(s);
  std::vector<std::string> f;
  for (std::string tok; in >> tok && f.size() < 10;) f.push_back(tok);
  auto num = [](const std::string& t, long* v) {
    char* end = nullptr;
    errno = 0;
    *v = strtol(t.c_str(), &end, 10);
    return errno == 0 && end != t.c_str() && *end == '\0' && *v >= INT32_MIN && *v <= INT32_MAX;
  };
  long status = 0, penalty = 0, worker = -1, wl_pen = 0, wl = 0, pop_pen = 0;
  if (f.size() < 5 || !num(f[1], &status) || !num(f[4], &penalty) || (f.size() >= 6 && !num(f[5], &worker)) ||
      (f.size() >= 7 && !num(f[6], &wl_pen)) || (f.size() >= 8 && !num(f[7], &wl)) ||
      (f.size() >= 10 && !num(f[9], &pop_pen))) {
    ZLOG(resolver, 3, "got invalid status response");
    return false;
  }
  if (f.size() == 10) {
    ZLOG(resolver, 2, "pop worker:%d, worker_load_penalty %d, worker_load %d pop_name '%s', pop_load_penalty %d",
         static_cast<int>(worker), static_cast<int>(wl_pen), static_cast<int>(wl), f[8].c_str(),
         static_cast<int>(pop_pen));
  } else if (f.size() >= 6) {
    ZLOG(resolver, 2, "pop worker is: %d", static_cast<int>(worker));
  }
  const bool have_cc = device_cc != nullptr && device_cc[0] != '\0';
  if (have_cc && strcasecmp(device_cc, f[3].c_str()) != 0) {
    ZLOG(resolver, 3, "my_given_cc=%s is different from my_cc=%s", device_cc, f[3].c_str());
  }
  if (penalty != 0) ZLOG(resolver, 2, "adding penalty of %dms to the rtt", static_cast<int>(penalty));
  if (f[0] == queried_addr || queried_ipv6) {
    const long long total = static_cast<long long>(rtt_ms) + penalty + pop_pen;
    out->rtt = static_cast<uint32_t>(std::clamp<long long>(total, 0, 0xFFFFFFFEll));
  } else {
    ZLOG(resolver, 3, "Response not from the pop we queried OR IPv6 query & response is IPv4: IP queried=%s, IP responded=%s",
         queried_addr, f[0].c_str());
    out->rtt = 0xFFFFFFFFu;
  }
  copy_text(out->cc, sizeof out->cc, f[2]);
  const std::string mine = have_cc ? std::string(device_cc) : f[3];
  out->same_country = strcasecmp(mine.c_str(), f[2].c_str()) == 0 ? 1 : 0;
  out->status = static_cast<int32_t>(status);
  out->pop_worker = static_cast<int32_t>(worker);
  return true;
}

namespace {

struct StatusCtx {
  std::vector<candidate_pop> found;
  const char* cc;
  int answered = 0;
};

void status_query_cb(int index, const sockaddr_storage* addr, int rtt, const dns_answer_rr* answers, int count,
                     void* user, int fd) {
  (void)index;
  auto* sc = static_cast<StatusCtx*>(user);
  if (addr == nullptr) return;
  candidate_pop c{};
  c.addr = *addr;
  c.pop_worker = -1;
  c.rtt = 0xFFFFFFFFu;
  const std::string text = addr_text(*addr);
  const int port = get_port_host_order(addr);
  sc->answered++;
  if (answers == nullptr || count == 0) {
    if (rtt != -1) ZLOG(resolver, 4, "bad dns response from %s:%d", text.c_str(), port);
    sc->found.push_back(c);
    return;
  }
  ZLOG(resolver, 2, "got response from %s:%d (rtt:%3u ms)", text.c_str(), port, static_cast<unsigned>(rtt));
  bool parsed = false;
  for (int i = 0; i < count && !parsed; ++i) {
    const auto& a = answers[i];
    if (a.type != DNS_RR_TYPE__TXT) {
      ZLOG(resolver, 3, "rr type is not TEXT! type=%d, ignoring", a.type);
      continue;
    }
    ZLOG(resolver, 0, "TXT = [%.*s]", static_cast<int>(a.txt_len), a.txt);
    if (a.txt_len > STATUS_TXT_MAX) {
      ZLOG(resolver, 3, "dns txt response length %lld exceeds %d chars, ignoring", static_cast<long long>(a.txt_len),
           STATUS_TXT_MAX);
      continue;
    }
    parsed = handle_status_str(a.txt, a.txt_len, text.c_str(), addr->ss_family == AF_INET6, rtt, sc->cc, &c);
  }
  if (!parsed) {
    ZLOG(resolver, 4, "could not parse the dns response from %s:%d", text.c_str(), port);
    c.rtt = 0xFFFFFFFFu;
  } else if (fd >= 0) {
    sockaddr_storage local{};
    socklen_t l = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) == 0) {
      c.local_port = get_port_host_order(&local);
      ZLOG(resolver, 1, "status query's local port is %d", c.local_port);
    } else {
      ZLOG(resolver, 3, "couldn't get local port for status query");
    }
  }
  sc->found.push_back(c);
}

}  // namespace

int query_pop_status_helper(context* ctx, ConnectState* st, const std::vector<uint32_t>& better, uint16_t connect_port,
                            const char* cc, const char* status_query, list_candidate_pop* list,
                            const DiscoveryHooks& hooks) {
  (void)ctx;
  memset(list->ipv4, 0, sizeof list->ipv4);
  list->num_ipv4 = 0;
  ZLOG(resolver, 2, "[DNS Step 3] querying the status of the following pops:");
  std::vector<sockaddr_storage> targets;
  const uint16_t port = status_port_for(st);
  for (size_t i = 0; i < better.size(); ++i) {
    sockaddr_storage a = ipv4_addr(better[i], port);
    ZLOG(resolver, 1, "%d- 0x%08X -> %s", static_cast<int>(i + 1), ntohl(better[i]), addr_text(a).c_str());
    if (targets.size() >= MAX_CANDIDATE_POPS) {
      ZLOG(resolver, 3, "pop list exceeds the addresses list (over %d pops), ignoring the rest, staying with %d pops",
           MAX_CANDIDATE_POPS, MAX_CANDIDATE_POPS);
      break;
    }
    targets.push_back(a);
  }
  ZLOG(resolver, 2, "num of IPv4 addresses:%d", static_cast<int>(targets.size()));
  if (list->has_ipv6) {
    ZLOG(resolver, 2, "check if needs to convert to IPv6");
    int converted = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (converted >= 9) {
        ZLOG(resolver, 3, "IPv6: pop list exceeds the addresses list (over %d pops), ignoring the rest, staying with %d pops",
             9, 9);
        break;
      }
      std::vector<sockaddr_storage> res;
      const std::string text = addr_text(targets[i]);
      if (hooks.resolve(text.c_str(), "443", res) != 0) {
        ZLOG(resolver, 3, "IPv6: error - cannot resolve addr");
        continue;
      }
      auto it = std::find_if(res.begin(), res.end(), [](const sockaddr_storage& s) { return s.ss_family == AF_INET6; });
      if (it == res.end()) continue;
      sockaddr_storage v6 = *it;
      set_port_network_order(htons(port), &v6);
      ZLOG(resolver, 1, "IPv6 pop ip is %s", addr_text(v6).c_str());
      targets[static_cast<size_t>(converted)] = v6;
      ++converted;
    }
    if (converted > 0) {
      ZLOG(resolver, 2, "num of ipv6 addresses:%d", converted);
      ZLOG(resolver, 1, "the first %d ipv4 addresses (from a total of %d) were overriden by IPv6 addresses", converted,
           static_cast<int>(targets.size()));
    }
  }
  StatusCtx sc;
  sc.cc = cc;
  const int ret = targets.empty() ? -ERR_DNS_QUERY_SEND_FAILED
                                  : zavo_dns_query(targets.data(), static_cast<int>(targets.size()), status_query,
                                                   DNS_RR_TYPE__TXT, 5, status_query_cb, true, nullptr, &sc);
  if (ret != 0) {
    ZLOG(resolver, 4, "[DNS Step 3] zavo_dns_query failed! (query_pop_status_helper) ret=%s", zavo_get_error_string(-ret));
    if (ret == -ERR_USER_INTERRUPTED) return ret;
    ZLOG(resolver, 3, "[DNS Step 3] changing error from %s, to ERR_BLOCKED_PORT", zavo_get_error_string(-ret));
    return -ERR_BLOCKED_PORT;
  }
  if (sc.found.empty()) {
    ZLOG(resolver, 4, "[DNS Step 3] no responses!");
    list->num_ipv4 = 0;
    return -ERR_BLOCKED_PORT;
  }
  if (sc.found.size() == targets.size()) {
    ZLOG(resolver, 2, "[DNS Step 3] got all %d responses!", static_cast<int>(sc.found.size()));
  } else {
    ZLOG(resolver, 3, "[DNS Step 3] got %d responses out of %d queries", static_cast<int>(sc.found.size()),
         static_cast<int>(targets.size()));
  }
  std::stable_sort(sc.found.begin(), sc.found.end(), [](const candidate_pop& a, const candidate_pop& b) {
    if (a.same_country != b.same_country) return a.same_country > b.same_country;
    return a.rtt < b.rtt;
  });
  ZLOG(resolver, 2, "[DNS Step 3] the sorted candidates pops list (%d pops):", static_cast<int>(sc.found.size()));
  for (auto& c : sc.found) {
    ZLOG(resolver, 2, "[DNS Step 3] pop %-15s:%2d status=%d, rtt=%3ums, cc=%s, same_country=%d",
         addr_text(c.addr).c_str(), get_port_host_order(&c.addr), c.status, c.rtt, c.cc, c.same_country);
    set_port_network_order(htons(connect_port), &c.addr);
    if (list->num_ipv4 < MAX_CANDIDATE_POPS) list->ipv4[list->num_ipv4++] = c;
  }
  return 0;
}

int pop_discover(context* ctx, ConnectState* st, connect_arg* args, list_candidate_pop* list,
                 const DiscoveryHooks& hooks) {
  memset(list, 0, sizeof *list);
  pop_query q{};
  if (int rc = prepare_pop_query(args, &q); rc != 0) return rc;
  ZLOG(resolver, 2,
       "pop_discover: pop_address_query=[%s], port=[%s], cc=[%s], choose_best_pop=%d, pop_status_query=[%s], "
       "is_in_tcp_mode:%d",
       q.pop_address_query, q.port, q.cc, q.choose_best_pop, q.pop_status_query, st->is_in_tcp_mode);
  const bool started_in_tcp = st->is_in_tcp_mode != 0;
  const uint16_t connect_port = static_cast<uint16_t>(atoi(q.port));
  int method = DEFAULT;
  st->tunnel_in_tunnel = 0;
  while (true) {
    ZLOG(resolver, 2, "Resolving (OS) address %s", q.pop_address_query);
    on_connecting(ctx, 2, 0);
    std::vector<sockaddr_storage> initial;
    int rc = get_initial_pop_list_using_dns(ctx, st, &q, initial, &method, hooks);
    if (rc != 0) {
      if (rc == -ERR_USER_INTERRUPTED) return rc;
      const bool forbidden =
          args->dest_ip[0] != '\0' || (ctx && ctx->cbs.on_resolver_fallback && ctx->cbs.on_resolver_fallback(ctx) == 0);
      if (forbidden) {
        ZLOG(resolver, 1,
             "Either static IP is set OR fallback to agreed pops is not allowed: don't try fallback, and report failure");
        return -ERR_ADDR_INFO_FAIL;
      }
      if (load_hardcoded_fallback_pop_list(initial) != 0) {
        ZLOG(resolver, 4, "load_hardcoded_fallback_pop_list failed to load initial_pops_list, how strange");
        return -ERR_ADDR_INFO_FAIL;
      }
      method = HARDCODED;
    }
    const bool all_same_inside =
        !initial.empty() && initial[0].ss_family == AF_INET && is_inside_tunnel(get_ipv4_addr(&initial[0])) &&
        std::all_of(initial.begin(), initial.end(), [&](const sockaddr_storage& a) {
          return a.ss_family == AF_INET && get_ipv4_addr(&a) == get_ipv4_addr(&initial[0]);
        });
    if (all_same_inside) {
      ZLOG(resolver, 2, "tunnel in tunnel - no need to query pop");
      q.choose_best_pop = 0;
      st->tunnel_in_tunnel = 1;
      reset_tcp_connection_variables(ctx, st);
    }
    if (!q.choose_best_pop) {
      ZLOG(resolver, 2, "continue without best pop selection");
      for (const auto& a : initial) {
        const bool v6 = a.ss_family == AF_INET6;
        auto& n = v6 ? list->num_ipv6 : list->num_ipv4;
        if (n >= MAX_CANDIDATE_POPS) {
          ZLOG(resolver, 2, "reached max num of max pop (%d), break", MAX_CANDIDATE_POPS);
          break;
        }
        candidate_pop c{};
        c.addr = a;
        c.pop_worker = -1;
        (v6 ? list->ipv6 : list->ipv4)[n++] = c;
        if (v6) list->has_ipv6 = 1;
      }
      break;
    }
    // Step 2.
    ZLOG(resolver, 2, "[DNS Step 2] resolving [%s] from zavo POP", q.pop_address_query);
    std::vector<uint32_t> better;
    bool not_ready = false;
    int step2 = -ERR_ADDR_RESOLVE;
    auto initial_ipv4 = [&] {
      std::vector<uint32_t> v;
      for (const auto& a : initial) {
        if (a.ss_family == AF_INET && v.size() < MAX_CANDIDATE_POPS) v.push_back(get_ipv4_addr(&a));
      }
      return v;
    };
    if (q.cc[0] != '\0') {
      // The country-specific address query already named this country's PoPs:
      // their status is what step 3 asks.
      better = initial_ipv4();
      for (const auto& a : initial) {
        if (a.ss_family == AF_INET6 && list->num_ipv6 < MAX_CANDIDATE_POPS) {
          list->has_ipv6 = 1;
          candidate_pop c{};
          c.addr = a;
          c.pop_worker = -1;
          list->ipv6[list->num_ipv6++] = c;
        }
      }
      step2 = 0;
    } else {
      int failures = 0;
      for (const auto& a : initial) {
        if (a.ss_family == AF_INET6) {
          list->has_ipv6 = 1;
          ZLOG(resolver, 2, "remote_addr of type IPv6");
          if (list->num_ipv6 >= MAX_CANDIDATE_POPS) {
            ZLOG(resolver, 2, "reached max num of max pop ipv6 (%d), break", MAX_CANDIDATE_POPS);
            step2 = -ERR_ADDR_RESOLVE;
            break;
          }
          candidate_pop c{};
          c.addr = a;
          c.pop_worker = -1;
          list->ipv6[list->num_ipv6++] = c;
          continue;
        }
        ZLOG(resolver, 2, "[DNS Step 2] more accurated pop list, resolve directly via pop [%s]", addr_text(a).c_str());
        std::vector<sockaddr_storage> one{a};
        const int r = send_zavo_resolve_request(ctx, st, one, q.pop_address_query, better, &q);
        if (r == 0) {
          step2 = 0;
          break;
        }
        if (r == -ERR_DNS_NOT_READY) {
          not_ready = true;
          continue;
        }
        if (stop_requested(ctx) || r == -ERR_USER_INTERRUPTED) return -ERR_USER_INTERRUPTED;
        if (++failures >= 3) {
          step2 = 0;
          if (better.empty()) {
            ZLOG(resolver, 4, "using pop we got from first query!");
            better = initial_ipv4();
          } else {
            ZLOG(resolver, 3, "[DNS Step 2] *** %d failures in getting better results, skip to the next part", failures);
          }
          break;
        }
      }
    }
    if (step2 != 0 && not_ready) {
      ZLOG(resolver, 3, "waiting %d seconds before another attempt, %d remaining", 5, 3);
      if (!hooks.sleep(5)) return -ERR_USER_INTERRUPTED;
      memset(list, 0, sizeof *list);
      continue;
    }
    ZLOG(resolver, 2, "[DNS STEP 2] pop list from zavod POP: ret:%d, num_better_pop_list:%d (ipv6: %d)", step2,
         static_cast<int>(better.size()), list->num_ipv6);
    if (better.size() == 1 && !q.choose_best_pop) {
      ZLOG(resolver, 2, "tunnel in tunnel (2) - continue without best pop selection");
      candidate_pop c{};
      c.addr = ipv4_addr(better[0], status_port_for(st));
      c.pop_worker = -1;
      list->ipv4[0] = c;
      list->num_ipv4 = 1;
      st->tunnel_in_tunnel = 1;
      break;
    }
    if (better.empty() && list->num_ipv6 > 0) {
      ZLOG(resolver, 2, "only IPv6 pops, no need for best pop");
      break;
    }
    rc = query_pop_status_helper(ctx, st, better, connect_port, q.cc, q.pop_status_query, list, hooks);
    if (rc == 0 && list->num_ipv4 > 0) break;
    if (rc == -ERR_USER_INTERRUPTED) return rc;
    if (rc == 0) rc = -ERR_BLOCKED_PORT;
    if (!(ctx && ctx->disable_tcp_connection) && !st->is_in_tcp_mode) {
      if (list->num_ipv6 > 0) ZLOG(resolver, 2, "there are IPv6 IPs, maybe not we should try it instead of TCP?");
      ZLOG(resolver, 2, "***************** switch to TCP mode *****************");
      st->is_in_tcp_mode = 1;
    }
    ZLOG(resolver, 4, "Could not resolve, error=%s", zavo_get_error_string(-rc));
    if (rc != -ERR_BLOCKED_PORT) return rc;
    if (started_in_tcp) {
      ZLOG(resolver, 4, "connecting with TCP failed, ports are blocked");
      return rc;
    }
    if (!st->is_in_tcp_mode) {
      ZLOG(resolver, 4, "both ports are blocked, no point in trying to connect");
      return rc;
    }
    ZLOG(resolver, 4,
         "connecting with UDP failed (blocked ports), try with TCP immediately (same session, first try with TCP)");
    rc = query_pop_status_helper(ctx, st, better, connect_port, q.cc, q.pop_status_query, list, hooks);
    if (rc != 0 || list->num_ipv4 == 0) {
      if (rc == 0) rc = -ERR_BLOCKED_PORT;
      ZLOG(resolver, 4, "(TCP) Could not resolve, error=%s", zavo_get_error_string(-rc));
      if (rc == -ERR_BLOCKED_PORT) ZLOG(resolver, 4, "(TCP) both ports are blocked, no point in trying to connect");
      return rc;
    }
    break;
  }
  if (list->num_ipv4 >= 1) {
    int m = method;
    sockaddr_storage lit{};
    if (args->dest_ip[0] == '#') {
      m = MANUAL_NAME;
    } else if (ip_string_to_sockaddr(&lit, args->dest_ip, AF_INET) == 0 ||
               ip_string_to_sockaddr(&lit, args->dest_ip, AF_INET6) == 0) {
      m = MANUAL_IP;
    }
    if (ctx != nullptr) reportDnsPopDiscovery(ctx, m, st->tunnel_in_tunnel, *list);
  }
  ZLOG(resolver, 2, "[DNS Step 3] resolving success (%d), num of pops=%d (ipv6:%d)", 0, list->num_ipv4,
       list->num_ipv6);
  return 0;
}

void reportDnsPopDiscovery(context* ctx, int method, int tunnelInTunnel, const list_candidate_pop& list) {
  const int flag = static_cast<uint8_t>(tunnelInTunnel);
  if (ctx->cbs.on_dns_pop_discovery != nullptr) ctx->cbs.on_dns_pop_discovery(method, flag, &list);
  if (ctx->telemetry_cbs.on_dns_pop_discovery == nullptr) return;
  // Telemetry reads its own record: the IPv4 candidates in order, at most 10.
  zavo_sorted_pops sorted{};
  const size_t n = std::min<size_t>(static_cast<uint8_t>(list.num_ipv4), ZAVO_SORTED_POPS_MAX);
  for (size_t i = 0; i < n && i < MAX_CANDIDATE_POPS; ++i) {
    sorted.pops[i].addr = list.ipv4[i].addr;
    sorted.pops[i].rtt_ms = list.ipv4[i].rtt;
    sorted.pops[i].country_code[0] = list.ipv4[i].cc[0];
    sorted.pops[i].country_code[1] = list.ipv4[i].cc[0] != '\0' ? list.ipv4[i].cc[1] : '\0';
    sorted.count = i + 1;
  }
  ctx->telemetry_cbs.on_dns_pop_discovery(method, flag, &sorted);
}

int is_behind_edgelet(context* ctx, ConnectState* st, connect_arg* args, const DiscoveryHooks& hooks) {
  ZLOG(resolver, 1, "Checking if current network is behind a edgelet");
  pop_query q{};
  if (int rc = prepare_pop_query(args, &q); rc != 0) {
    ZLOG(resolver, 4, "Prepare_pop_query returned an error=%s", zavo_get_error_string(-rc));
    return rc;
  }
  ConnectState copy = *st;
  std::vector<sockaddr_storage> list;
  int rc = 0;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ZLOG(resolver, 1, "Calling get_initial_pop_list_using_dns, current try=%d", attempt);
    rc = get_initial_pop_list_using_dns(ctx, &copy, &q, list, nullptr, hooks);
    if (rc == 0) break;
    if ((rc == -ERR_DNS_NOT_READY || rc == -ERR_DNS_STATUS_RESPONSE || rc == -ERR_DNS_NETWORK_UNREACHABLE) &&
        attempt < 4) {
      ZLOG(resolver, 3, "get_initial_pop_list_using_dns returned %s, sleeping before trying again",
           zavo_get_error_string(-rc));
      if (!hooks.sleep(1)) return -ERR_USER_INTERRUPTED;
      continue;
    }
    break;
  }
  if (rc != 0) {
    ZLOG(resolver, 4, "get_initial_pop_list_using_dns returned an error=%s", zavo_get_error_string(-rc));
    return rc;
  }
  const bool behind = list[0].ss_family == AF_INET && is_inside_tunnel(get_ipv4_addr(&list[0])) &&
                      std::all_of(list.begin(), list.end(), [&](const sockaddr_storage& a) {
                        return a.ss_family == AF_INET && get_ipv4_addr(&a) == get_ipv4_addr(&list[0]);
                      });
  ZLOG(resolver, 2, "Network %s behind a edgelet", behind ? "IS" : "IS NOT");
  if (behind) reset_tcp_connection_variables(ctx, st);
  return behind ? 1 : 0;
}

namespace {

struct NameCtx {
  uint32_t addr = 0;
};

void pop_name_cb(int, const sockaddr_storage* addr, int rtt, const dns_answer_rr* answers, int count, void* user,
                 int) {
  auto* nc = static_cast<NameCtx*>(user);
  if (rtt == -1) return;
  if (answers == nullptr || count == 0) {
    ZLOG(resolver, 3, "No response from pop. response is NULL");
    if (addr) ZLOG(resolver, 3, "No answer from pop: %s", addr_text(*addr).c_str());
    return;
  }
  for (int i = 0; i < count; ++i) {
    if (answers[i].type == DNS_RR_TYPE__A) {
      if (nc->addr == 0) {
        uint8_t o[4];
        get_ipv4_octets_from_uint32(answers[i].ipv4, o);
        ZLOG(resolver, 1, "pop name was resolved into: %d.%d.%d.%d", o[0], o[1], o[2], o[3]);
        nc->addr = answers[i].ipv4;
      }
      return;
    }
    ZLOG(resolver, 1, "got %s address answer: %s", answers[i].type == DNS_RR_TYPE__AAAA ? "IPv6" : "non",
         addr ? addr_text(*addr).c_str() : "");
  }
}

}  // namespace

int resolve_pop_name(context* ctx, ConnectState* st, const nat64_args* nat64, const char* name, sockaddr_storage* out,
                     const DiscoveryHooks& hooks) {
  (void)ctx;
  const char* p = name;
  if (*p == '#') ++p;
  if (*p != '\0' && strchr("!@$%^&/*", *p) != nullptr) ++p;
  if (*p == '\0') return ERR_ADDR_RESOLVE;
  const std::string query = std::string(p, strnlen(p, 49)) + "." + discoveryNames().localResolutionSuffix;
  std::vector<std::string> servers;
  const int rc = hooks.segmentDnsServers ? hooks.segmentDnsServers(servers) : -ERR_BAD_STEERING_FILE;
  if (rc != 0) {
    ZLOG(resolver, 4, "Couldn't load dns servers from segment file, error=%s", zavo_get_error_string(-rc));
    return rc;
  }
  int ret = ERR_ADDR_RESOLVE;
  for (int round = 1; round <= 2; ++round) {
    std::vector<sockaddr_storage> targets;
    bool converted = false;
    for (const auto& s : servers) {
      in_addr a{};
      if (inet_pton(AF_INET, s.c_str(), &a) != 1) continue;
      sockaddr_storage t = ipv4_addr(a.s_addr, 443);
      if (test_nat64_and_convert_if_needed(nat64, &t, round == 2, &zavo_log_resolver, "resolve_pop_name")) {
        converted = true;
      }
      targets.push_back(t);
    }
    if (targets.empty()) break;
    ZLOG(resolver, 2, "Resolving the following domain: <%s>", query.c_str());
    NameCtx nc;
    // The answer we want is an A record, so that is what we ask for.
    ret = zavo_dns_query(targets.data(), static_cast<int>(targets.size()), query.c_str(), DNS_RR_TYPE__A, 5,
                         pop_name_cb, true, nullptr, &nc);
    if (ret == 0 && nc.addr != 0) {
      *out = ipv4_addr(nc.addr, 0);
      if (converted) {
        ZLOG(resolver, 2, "resolve_pop_name succeeded with IPv6 address. Setting IPv6 conversion for dual stack");
        if (st) st->ipv6_conversion_for_dual_stack = 1;
      }
      return 0;
    }
    if (ret == 0) ret = ERR_ADDR_RESOLVE;
    if (converted || !can_use_ipv6(nat64)) break;
  }
  return ret;
}

int resolve_pop_address(context* ctx, ConnectState* st, uint32_t formation, const nat64_args* nat64,
                        const char* address, sockaddr_storage* out, const DiscoveryHooks& hooks) {
  *out = sockaddr_storage{};
  if (address == nullptr) return ERR_ADDR_RESOLVE;
  if (ip_string_to_sockaddr(out, address, AF_INET) == 0 || ip_string_to_sockaddr(out, address, AF_INET6) == 0) {
    ZLOG(resolver, 2, "Got IP address: <%s>", address);
    return 0;
  }
  *out = sockaddr_storage{};
  if (address[0] == '#') {
    if (formation >= FORMATION_UNKNOWN) {
      ZLOG(resolver, 4, "Invalid formation, cannot resolve: <%s>", address);
      return ERR_ADDR_RESOLVE;
    }
    ZLOG(resolver, 2, "Got PoP name, resolving: <%s>", address);
    int rc = resolve_pop_name(ctx, st, nat64, address, out, hooks);
    if (rc == 0 && !validate_address(out)) rc = ERR_ADDR_RESOLVE;
    if (rc != 0) {
      ZLOG(resolver, 4, "Resolving pop name <%s> failed with error=%s", address, zavo_get_error_string(rc < 0 ? -rc : rc));
      *out = sockaddr_storage{};
      return rc;
    }
    return 0;
  }
  ZLOG(resolver, 4, "Got bad address, cannot resolve: <%s>", address);
  return ERR_ADDR_RESOLVE;
}

std::string create_dns_servers_list(const char* csv) {
  std::string out;
  if (csv == nullptr) return out;
  std::istringstream in(csv);
  for (std::string tok; std::getline(in, tok, ',');) {
    tok.erase(0, tok.find_first_not_of(" \t"));
    tok.erase(tok.find_last_not_of(" \t") + 1);
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, tok.c_str(), buf) == 1) {
      out += (out.empty() ? "" : ",") + tok;
    } else if (inet_pton(AF_INET6, tok.c_str(), buf) == 1) {
      out += (out.empty() ? "" : ",") + ("[" + tok + "]");
    } else {
      ZLOG(trstnw, 4, "Failed to convert IP address: %s, continue to the next one", tok.c_str());
    }
  }
  return out;
}

void dummy_dns_query_for_pop_ip_with_ipv4(const sockaddr_storage* pop, uint32_t ipv4_net, uint32_t formation,
                                          const char* resolvers) {
  if (pop == nullptr) return;
  uint32_t v4 = ipv4_net;
  if (v4 == 0) {
    if (pop->ss_family == AF_INET) {
      v4 = get_ipv4_addr(pop);
    } else if (pop->ss_family == AF_INET6) {
      v4 = get_ipv4_addr_from_ipv6(pop);
    }
  }
  const auto& names = discoveryNames();
  const DiscoveryNames::Formation* f = names.byChar('\0');
  if (formation >= 1 && formation <= 20) {
    const char* fname = formation_get_formation_str(formation);
    for (const auto& x : names.formations) {
      if (fname && strcasecmp(x.name, fname) == 0) f = &x;
    }
  }
  if (f == nullptr) return;
  uint8_t o[4];
  get_ipv4_octets_from_uint32(v4, o);
  char host[256];
  snprintf(host, sizeof host, "%u-%u-%u-%u.%s", o[0], o[1], o[2], o[3], f->serviceHost.c_str());
  zavo_dns_init();
  zavo::zavolib::ZavoDns dns(false, 5000, 2);
  std::vector<sockaddr_storage> res;
  const int rc = dns.runQuery(resolvers, 0, host, pop->ss_family == AF_INET6 ? AF_INET6 : AF_INET, res);
  if (rc != 0) {
    ZLOG(resolver, 3, "zavo_dns_run_query failed (with error %d) for host name: %s", rc, host);
    return;
  }
  if (res.size() != 1) {
    ZLOG(resolver, 3, "DNS request for %s discovered %zu addresses, expect to discover 1 IP", host, res.size());
    return;
  }
  const std::string got = addr_text(res[0]);
  const std::string want = addr_text(*pop);
  ZLOG(resolver, 2, "DNS query result for %s is %s", host, got.c_str());
  if (got != want) ZLOG(resolver, 3, "Wrong DNS query result (got: %s expected: %s)", got.c_str(), want.c_str());
}

namespace {

// "a,b,c" of numeric IPv4 addresses (blanks around entries allowed); false
// for an empty entry or one that is not such an address.
bool parseIpv4List(const char* text, std::vector<std::string>& out) {
  out.clear();
  std::string s(text);
  if (s.find_first_not_of(" \t") == std::string::npos) return true;
  size_t pos = 0;
  while (true) {
    const size_t comma = s.find(',', pos);
    std::string item = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const size_t b = item.find_first_not_of(" \t");
    const size_t e = item.find_last_not_of(" \t");
    item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
    in_addr a{};
    if (item.empty() || inet_pton(AF_INET, item.c_str(), &a) != 1) return false;
    out.push_back(item);
    if (comma == std::string::npos) return true;
    pos = comma + 1;
  }
}

}  // namespace

extern "C" int zavo_set_discovery_fallbacks(const char* service_resolvers, const char* fallback_pops) {
  std::vector<std::string> resolvers, pops;
  if ((service_resolvers != nullptr && !parseIpv4List(service_resolvers, resolvers)) ||
      (fallback_pops != nullptr && !parseIpv4List(fallback_pops, pops))) {
    ZLOG(resolver, 4, "discovery fallbacks refused: an entry is not a numeric IPv4 address");
    return -ERR_ARG;
  }
  DiscoveryNames names = discoveryNames();
  if (service_resolvers != nullptr) names.serviceResolvers = std::move(resolvers);
  if (fallback_pops != nullptr) names.fallbackPops = std::move(pops);
  ZLOG(resolver, 2, "discovery fallbacks: %zu service resolvers, %zu fallback PoPs", names.serviceResolvers.size(),
       names.fallbackPops.size());
  zavo::zavolib::setDiscoveryNames(std::move(names));
  return 0;
}
