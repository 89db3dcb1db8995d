// The tunnelless collector: one reference-counted instance with its own lock,
// the arguments that say how to reach the tunnel API, the last configuration
// and two callback tables.
//
// Linux notes: the system libcurl resolves without c-ares, so when the caller
// names DNS servers the API host is resolved here with c-ares (queries sent
// from the adapter) and pinned into the transfer with CURLOPT_RESOLVE. A
// source address alone does not choose the outgoing interface on Linux, so a
// transfer bound to an adapter address is also bound to that address's
// interface (SO_BINDTODEVICE). The lock is released while the transfer (and
// the name resolution that belongs to it) runs and during the pause between
// attempts, so that getters and setters never wait on the network.
#include "zavolib/tunnelless.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/deployment_config.hpp"
#include "discovery/dns_pin.hpp"
#include "base/rt.hpp"
#include "office/tunnelless_config.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_pb.h"
#include "base/zavo_utils.h"
#include "proto.pb-c.h"

namespace {

struct RejectedSlot {
  tunnelless_on_rejected_report_ids_cb fn = nullptr;
  void* ctx = nullptr;
};
struct EdgeletSlot {
  tunnelless_on_edgelet_changed_cb fn = nullptr;
  void* ctx = nullptr;
};

void freeArgs(tunnelless_collector_args_t& a) {
  std::free(const_cast<char*>(a.adapter_ip));
  std::free(const_cast<char*>(a.adapter_dns_servers));
  std::free(const_cast<char*>(a.resolved_api_ip));
  std::memset(&a, 0, sizeof a);
}

bool hasText(const char* s) { return s != nullptr && s[0] != '\0'; }

}  // namespace

// Deep copy of the collection arguments (texts only when present and non-empty).
static int tunnelless_args_copy(tunnelless_collector_args_t* dst, const tunnelless_collector_args_t* src) {
  if (dst == nullptr) {
    ZLOG(tnlss, 4, "%s: dst is null", __func__);
    return ERR_INTERNAL;
  }
  std::memset(dst, 0, sizeof *dst);
  if (src == nullptr) return 0;
  struct {
    const char* text;
    const char** field;
    const char* err;
  } texts[] = {{src->adapter_ip, &dst->adapter_ip, "Can't allocate Adapter IP string"},
               {src->adapter_dns_servers, &dst->adapter_dns_servers, "Can't allocate Adapter DNS string"},
               {src->resolved_api_ip, &dst->resolved_api_ip, "Can't allocate Resolved IP string"}};
  for (auto& t : texts) {
    if (!hasText(t.text)) continue;
    *t.field = strdup(t.text);
    if (*t.field == nullptr) {
      ZLOG(tnlss, 4, "%s", t.err);
      freeArgs(*dst);
      return ERR_MEM;
    }
  }
  dst->use_get_request = src->use_get_request;
  dst->single_attempt = src->single_attempt;
  dst->require_private_api_ip = src->require_private_api_ip;
  dst->detect_private_api_ip = src->detect_private_api_ip;
  dst->attempts = src->attempts;
  dst->timeout_sec = src->timeout_sec;
  dst->connect_timeout_sec = src->connect_timeout_sec;
  dst->office_detect_mode = src->office_detect_mode;
  dst->parse_vdi_split_config = src->parse_vdi_split_config;
  dst->use_system_network = src->use_system_network;
  return 0;
}

struct tunnelless_collector {
  pthread_mutex_t lock;
  tunnelless_collector_args_t args{};
  tunnelless_config_t config{};
  bool config_valid = false;
  int32_t dp_report_id = 0;
  int32_t ua_report_id = 0;
  int32_t cert_report_id = 0;
  uint64_t* allowed_account_ids = nullptr;
  size_t allowed_account_ids_count = 0;
  RejectedSlot rejected_report_ids_callbacks[TUNNELLESS_REJECTED_CALLBACKS];
  EdgeletSlot edgelet_changed_callbacks[TUNNELLESS_EDGELET_CALLBACKS];
  bool last_is_internal = false;
  bool in_sleep_mode = false;
  bool woke_from_sleep = false;
  uint32_t os_type = 0;
  std::string client_version;
  tunnelless_split_tunnel_config_t split{};
  uint32_t refcount = 1;
  // Serialises fetches on one instance (the instance lock is let go during a
  // transfer, so it alone would let two fetches interleave).
  std::mutex fetch_mutex;

  tunnelless_collector() {
    zavo_os_lock_init(&lock);
    zavo::zavolib::tunnellessConfigDefaults(config);
  }
  ~tunnelless_collector() {
    freeArgs(args);
    delete[] allowed_account_ids;
    zavo_free_subnet_array(split.excluded_ranges, split.excluded_ranges_count);
    zavo_os_lock_destroy(&lock);
  }
  tunnelless_collector(const tunnelless_collector&) = delete;
  tunnelless_collector& operator=(const tunnelless_collector&) = delete;

  int fetchConfiguration();
  int tryFetchConfigurationUnderLock();
  void invokeEdgelet(bool isInternal);
  void invokeRejected();
  bool inOffice() const;
};

namespace {

class Guard {
 public:
  explicit Guard(pthread_mutex_t* m) : m_(m) { zavo_os_lock_lock(m_); }
  ~Guard() { zavo_os_lock_unlock(m_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Releases a held lock for a scope (the transfer, the pause between attempts).
class Unguard {
 public:
  explicit Unguard(pthread_mutex_t* m) : m_(m) { zavo_os_lock_unlock(m_); }
  ~Unguard() { zavo_os_lock_lock(m_); }
  Unguard(const Unguard&) = delete;
  Unguard& operator=(const Unguard&) = delete;

 private:
  pthread_mutex_t* m_;
};

struct tunnelless_curl_buffer {
  uint64_t len = 0;
  char data[TUNNELLESS_RESPONSE_BUFFER] = {0};
};

struct tunnelless_curl_context {
  CURL* handle = nullptr;
  std::string post_body;
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  bool require_private_api_ip = false;
  bool api_ip_public = false;
  std::string bind_ifname;  // interface of the adapter address, bound with SO_BINDTODEVICE

  void reset() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
    handle = nullptr;
    resolve = nullptr;
    headers = nullptr;
    post_body.clear();
  }
  ~tunnelless_curl_context() { reset(); }
};

size_t writeCallback(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* buf = static_cast<tunnelless_curl_buffer*>(user);
  const size_t n = size * nmemb;
  if (buf->len + n > TUNNELLESS_RESPONSE_BUFFER - 1) {
    ZLOG(tnlss, 4, "Configuration response is unexpectedly large");
    return 0;
  }
  std::memcpy(buf->data + buf->len, ptr, n);
  buf->len += n;
  return n;
}

curl_socket_t socket_if_private(void* clientp, curlsocktype, struct curl_sockaddr* addr) {
  auto* ctx = static_cast<tunnelless_curl_context*>(clientp);
  if (addr->family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    if (!zavo::rt::isPrivateIpAddr(sin->sin_addr.s_addr)) {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      ctx->api_ip_public = true;
      if (ctx->require_private_api_ip) {
        ZLOG(tnlss, 2, "resolved IP address (%s) not private, aborting query", text);
        return CURL_SOCKET_BAD;
      }
      ZLOG(tnlss, 2, "resolved IP address (%s) not private, continue", text);
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int bindToAdapter(void* clientp, curl_socket_t fd, curlsocktype) {
  auto* ctx = static_cast<tunnelless_curl_context*>(clientp);
  if (!ctx->bind_ifname.empty() && zavo_bind_to_device(fd, ctx->bind_ifname.c_str()) != 0)
    ZLOG(tnlss, 3, "could not bind the request to interface %s", ctx->bind_ifname.c_str());
  return CURL_SOCKOPT_OK;
}

double nonNeg(double v) { return v < 0 ? 0 : v; }

void logTiming(CURL* h, unsigned attempt, int res) {
  double dns = 0, conn = 0, tls = 0, first = 0, total = 0;
  curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME, &dns);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &conn);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME, &tls);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME, &first);
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total);
  const double tlsPhase = tls > 0 ? nonNeg(tls - conn) : 0;
  const double serverPhase = nonNeg(first - (tls > 0 ? tls : conn));
  ZLOG(tnlss, 2,
       "office_info curl timing (retry %u, res %d, per-phase sec): dns=%.3f connect=%.3f tls=%.3f server=%.3f "
       "total=%.3f",
       attempt, res, nonNeg(dns), nonNeg(conn - dns), tlsPhase, serverPhase, nonNeg(total));
}

// Client OS type number of the tunnel commands for the library's OS type
// (the library uses the same numbering).
int protoOsType(uint32_t osType) { return osType < PROTO__CLIENT_OS_TYPE__OS_LAST ? static_cast<int>(osType) : 0; }

void sleepOneSecond() {
  struct timespec ts{1, 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void tunnelless_collector::invokeEdgelet(bool isInternal) {
  ZLOG(tnlss, 1, "tunnelless_invoke_on_edgelet_changed_callback");
  for (size_t i = 0; i < TUNNELLESS_EDGELET_CALLBACKS; ++i) {
    if (edgelet_changed_callbacks[i].fn == nullptr) continue;
    ZLOG(tnlss, 1, "invoking callback at index %zu", i);
    edgelet_changed_callbacks[i].fn(edgelet_changed_callbacks[i].ctx, isInternal);
  }
}

void tunnelless_collector::invokeRejected() {
  for (size_t i = 0; i < TUNNELLESS_REJECTED_CALLBACKS; ++i) {
    if (rejected_report_ids_callbacks[i].fn == nullptr) continue;
    ZLOG(tnlss, 1, "invoking callback at index %zu", i);
    rejected_report_ids_callbacks[i].fn(rejected_report_ids_callbacks[i].ctx);
  }
}

bool tunnelless_collector::inOffice() const {
  if (!config_valid || !config.is_internal || config.is_vpn) return false;
  if (allowed_account_ids == nullptr) return true;
  for (size_t i = 0; i < allowed_account_ids_count; ++i)
    if (allowed_account_ids[i] == config.account_id) return true;
  return false;
}

int tunnelless_collector::fetchConfiguration() {
  std::lock_guard<std::mutex> serial(fetch_mutex);
  Guard g(&lock);
  const int rc = tryFetchConfigurationUnderLock();
  if (rc != 0 && in_sleep_mode) {
    ZLOG(tnlss, 3, "Ignoring tunnelless_fetch_configuration error, is in Sleep Mode");
  } else {
    config_valid = rc == 0;
  }
  return rc;
}

int tunnelless_collector::tryFetchConfigurationUnderLock() {
  ZLOG(tnlss, 1, "tryFetchConfigurationUnderLock");
  auto buffer = std::make_unique<tunnelless_curl_buffer>();
  const unsigned attempts = args.single_attempt ? 1u : (args.attempts == 0 ? 2u : args.attempts);
  if (args.use_system_network)
    ZLOG(tnlss, 2, "Using system default adapter and DNS servers to fetch tunnelless configuration");
  const auto& deploy = zavo::zavolib::deploymentConfig();
  const std::string host = deploy.tunnelApiHost;
  const std::string base = "https://" + host + "/office_info";
  const bool privateFlags = args.require_private_api_ip || args.detect_private_api_ip;
  const bool pinned = !args.use_system_network && hasText(args.resolved_api_ip);

  tunnelless_curl_context cc;
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    cc.reset();
    buffer->len = 0;
    std::memset(buffer->data, 0, sizeof buffer->data);
    cc.require_private_api_ip = args.require_private_api_ip;
    cc.api_ip_public = false;
    cc.bind_ifname.clear();

    cc.handle = curl_easy_init();
    if (cc.handle == nullptr) {
      ZLOG(tnlss, 4, "curl_easy_init failed to initialize curl");
      return ERR_INTERNAL;
    }
    CURL* h = cc.handle;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PORT, 443L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!deploy.httpsCaFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, deploy.httpsCaFile.c_str());
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, buffer.get());

    bool resolveWithAres = false;
    if (args.use_system_network) {
      if (privateFlags) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, socket_if_private);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &cc);
      }
    } else {
      if (hasText(args.adapter_ip)) {
        curl_easy_setopt(h, CURLOPT_INTERFACE, args.adapter_ip);
        cc.bind_ifname = zavo::zavolib::interfaceOfAddress(args.adapter_ip);
        if (!cc.bind_ifname.empty()) {
          curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, bindToAdapter);
          curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &cc);
        }
      }
      if (hasText(args.adapter_dns_servers)) {
        if (!hasText(args.adapter_ip))
          ZLOG(tnlss, 3, "received IPv4 DNS server list but no adapter IPv4 address. DNS list: %s",
               args.adapter_dns_servers);
        resolveWithAres = !pinned;
      }
      if (pinned) {
        char entry[512];
        snprintf(entry, sizeof entry, "%s:%u:%s", host.c_str(), 443u, args.resolved_api_ip);
        cc.resolve = curl_slist_append(cc.resolve, entry);
        curl_easy_setopt(h, CURLOPT_RESOLVE, cc.resolve);
      } else if (privateFlags) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, socket_if_private);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &cc);
      }
    }

    long total = 15, connect = 10;
    if (args.office_detect_mode) {
      total = pinned ? 3 : 5;
      connect = pinned ? 2 : 4;
    } else if (pinned) {
      connect = 2;
    }
    if (args.timeout_sec != 0) total = args.timeout_sec;
    if (args.connect_timeout_sec != 0) connect = args.connect_timeout_sec;
    curl_easy_setopt(h, CURLOPT_TIMEOUT, total);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect);

    std::string url;
    if (args.use_get_request) {
      char buf[1024];
      snprintf(buf, sizeof buf, "%s?os_type=%s&client_ver=%s&ua_report_id=%d&dp_report_id=%d&cert_report_id=%d",
               base.c_str(), pb_cstr_from_enum(protoOsType(os_type), &proto__client_os_type__descriptor),
               client_version.c_str(), ua_report_id, dp_report_id, cert_report_id);
      url = buf;
      ZLOG(tnlss, 1, "Tunnelless API GET URL: %s", buf);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      ZLOG(tnlss, 1, "tunnelless office info API send GET request");
    } else {
      try {
        nlohmann::json body = {{"report_keepalive",
                                {{"cert_report_id", cert_report_id},
                                 {"dp_report_id", dp_report_id},
                                 {"ua_report_id", ua_report_id}}}};
        cc.post_body = body.dump();
      } catch (const std::exception& e) {
        ZLOG(tnlss, 4, "Exception creating JSON: %s", e.what());
        return ERR_INTERNAL;
      }
      url = base;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_slist* hdr = curl_slist_append(cc.headers, "Content-Type: application/json");
      if (hdr == nullptr)
        ZLOG(tnlss, 4, "Failed to set POST request header");
      else
        cc.headers = hdr;
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, cc.headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, cc.post_body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(cc.post_body.size()));
      ZLOG(tnlss, 1, "tunnelless office info API send POST request");
    }

    ZLOG(tnlss, 1, "calling curl_easy_perform() before lock. retry: %d", static_cast<int>(attempt));
    CURLcode res = CURLE_OK;
    {
      Unguard u(&lock);
      if (resolveWithAres) {
        const auto addrs = zavo::zavolib::resolveThroughServers(&zavo_log_tnlss, host, args.adapter_dns_servers,
                                                                 args.adapter_ip, connect * 1000);
        if (addrs.empty())
          res = CURLE_COULDNT_RESOLVE_HOST;
        else if (!zavo::zavolib::pinResolvedHost(h, &cc.resolve, host, 443u, addrs))
          res = CURLE_OUT_OF_MEMORY;
      }
      if (res == CURLE_OK) res = curl_easy_perform(h);
    }
    ZLOG(tnlss, 1, "curl_easy_perform() returned after lock. retry: %d res %d", static_cast<int>(attempt),
         static_cast<int>(res));

    if (args.require_private_api_ip && res == CURLE_COULDNT_CONNECT && cc.api_ip_public) return ERR_EXCEPTION;
    if (res != CURLE_OK && res != CURLE_HTTP_RETURNED_ERROR) {
      ZLOG(tnlss, 4, "curl_easy_perform() retry: %d failed: res: %d %s", static_cast<int>(attempt + 1),
           static_cast<int>(res), curl_easy_strerror(res));
      logTiming(h, attempt, static_cast<int>(res));
      if (attempt + 1 >= attempts) return ERR_INTERNAL;
      Unguard u(&lock);
      sleepOneSecond();
      continue;
    }

    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && (status < 200 || status > 299)) {
      ZLOG(tnlss, 2, "curl_easy_perform() returned HTTP code of %ld", status);
      config_valid = false;
      return ERR_INTERNAL;
    }
    const char* ctype = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype) == CURLE_OK && ctype != nullptr &&
        std::strstr(ctype, "application/json") == nullptr) {
      ZLOG(tnlss, 3, "curl_easy_perform() returned unexpected content type: %s", ctype);
      return ERR_TYPE;
    }

    zavo::zavolib::TunnellessParseState st;
    st.config = &config;
    st.split = &split;
    st.parseVdiSplitConfig = args.parse_vdi_split_config;
    st.lastIsInternal = &last_is_internal;
    st.wokeFromSleep = &woke_from_sleep;
    st.onEdgeletChanged = [this](bool internal) { invokeEdgelet(internal); };
    st.onRejectedReportIds = [this] { invokeRejected(); };
    const int rc = zavo::zavolib::parseTunnellessConfiguration(
        std::string_view(buffer->data, static_cast<size_t>(buffer->len)), st);
    if (rc != 0) return rc;
    if (args.detect_private_api_ip) config.api_ip_private = !cc.api_ip_public;
    return 0;
  }
  return ERR_INTERNAL;
}

/* ------------------------------------------------------------ flat API */

extern "C" {

int tunnelless_create(const tunnelless_collector_args_t* args, tunnelless_collector_instance** out) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (out == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return ERR_INTERNAL;
  }
  *out = nullptr;
  tunnelless_collector* t = nullptr;
  try {
    t = new tunnelless_collector();
  } catch (const std::exception& e) {
    ZLOG(tnlss, 4, "Failed to create tunnelless collector instance, exception: %s", e.what());
    return ERR_MEM;
  }
  if (tunnelless_args_copy(&t->args, args) != 0) {
    delete t;
    return ERR_MEM;
  }
  *out = t;
  return 0;
}

int tunnelless_clone(tunnelless_collector_instance* src, tunnelless_collector_instance** out) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (src == nullptr || out == nullptr) {
    ZLOG(tnlss, 4, "Bad parameters");
    return ERR_INTERNAL;
  }
  *out = nullptr;
  tunnelless_collector_args_t tmp{};
  int rc = 0;
  {
    Guard g(&src->lock);
    rc = tunnelless_args_copy(&tmp, &src->args);
  }
  if (rc != 0) return ERR_MEM;
  tunnelless_collector* t = nullptr;
  try {
    t = new tunnelless_collector();
  } catch (const std::exception& e) {
    ZLOG(tnlss, 4, "Failed to create/clone tunnelless collector instance, exception: %s", e.what());
    freeArgs(tmp);
    return ERR_MEM;
  }
  t->args = tmp;  // takes the copied texts
  *out = t;
  return 0;
}

int tunnelless_add_ref(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return ERR_INTERNAL;
  }
  Guard g(&t->lock);
  if (t->refcount == 0) {
    ZLOG(tnlss, 4, "Adding reference to object with refcount of 0");
    return ERR_INTERNAL;
  }
  ++t->refcount;
  return 0;
}

void tunnelless_release(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return;
  }
  bool destroy = false;
  {
    Guard g(&t->lock);
    if (t->refcount == 0) {
      ZLOG(tnlss, 4, "Trying to release object that is already at 0 refcount");
      return;
    }
    destroy = --t->refcount == 0;
  }
  if (destroy) delete t;
}

void tunnelless_set_detect_private_ip(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return;
  }
  Guard g(&t->lock);
  t->args.require_private_api_ip = false;
  t->args.detect_private_api_ip = true;
}

void tunnelless_set_office_detect_mode(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return;
  }
  Guard g(&t->lock);
  t->args.office_detect_mode = true;
}

// The setters below take the lock: a fetch reads these fields under it.
int tunnelless_set_not_behind_edgelet(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return ERR_INTERNAL;
  }
  Guard g(&t->lock);
  t->config_valid = false;
  return 0;
}

int tunnelless_fetch_configuration(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return ERR_INTERNAL;
  }
  try {
    return t->fetchConfiguration();
  } catch (const std::exception& e) {
    ZLOG(tnlss, 4, "%s: exception: %s", __func__, e.what());
  } catch (...) {
    ZLOG(tnlss, 4, "%s: unexpected exception", __func__);
  }
  return ERR_EXCEPTION;
}

int tunnelless_set_configuration(tunnelless_collector_instance* t, const tunnelless_config_t* cfg) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return ERR_INTERNAL;
  }
  Guard g(&t->lock);
  if (cfg != nullptr) {
    std::memcpy(&t->config, cfg, sizeof t->config);
    t->config_valid = true;
  } else {
    t->config_valid = false;
  }
  return 0;
}

int tunnelless_get_configuration(tunnelless_collector_instance* t, tunnelless_config_t* out) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr || out == nullptr) {
    ZLOG(tnlss, 4, "Bad parameters");
    return ERR_INTERNAL;
  }
  Guard g(&t->lock);
  if (!t->config_valid) {
    ZLOG(tnlss, 1, "no valid configuration to return");
    return ERR_NO_MORE_DATA;
  }
  std::memcpy(out, &t->config, sizeof *out);
  return 0;
}

void tunnelless_set_ua_report_id(tunnelless_collector_instance* t, int32_t id) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) return;
  Guard g(&t->lock);
  t->ua_report_id = id;
}

void tunnelless_set_dp_report_id(tunnelless_collector_instance* t, int32_t id) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) return;
  Guard g(&t->lock);
  t->dp_report_id = id;
}

void tunnelless_set_cert_report_id(tunnelless_collector_instance* t, int32_t id) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) return;
  Guard g(&t->lock);
  t->cert_report_id = id;
}

int tunnelless_register_on_rejected_report_ids_callback(tunnelless_collector_instance* t,
                                                        tunnelless_on_rejected_report_ids_cb fn, void* ctx) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return ERR_INTERNAL;
  }
  Guard g(&t->lock);
  for (size_t i = 0; i < TUNNELLESS_REJECTED_CALLBACKS; ++i) {
    if (t->rejected_report_ids_callbacks[i].fn != nullptr) continue;
    ZLOG(tnlss, 1, "storing callback at index %zu", i);
    t->rejected_report_ids_callbacks[i] = {fn, ctx};
    return 0;
  }
  ZLOG(tnlss, 4, "Failed to store on-rejected-report-id callback, the list is full");
  return ERR_INTERNAL;
}

int tunnelless_unregister_on_rejected_report_ids_callback(tunnelless_collector_instance* t,
                                                          tunnelless_on_rejected_report_ids_cb fn) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameter");
    return ERR_INTERNAL;
  }
  Guard g(&t->lock);
  for (size_t i = 0; i < TUNNELLESS_REJECTED_CALLBACKS; ++i) {
    if (fn == nullptr || t->rejected_report_ids_callbacks[i].fn != fn) continue;
    ZLOG(tnlss, 1, "removing callback at index %zu", i);
    t->rejected_report_ids_callbacks[i] = {};
    return 0;
  }
  ZLOG(tnlss, 3, "Failed to remove on-rejected-report-id callback, not found");
  return ERR_INTERNAL;
}

int tunnelless_register_on_edgelet_changed_callback(tunnelless_collector_instance* t,
                                                    tunnelless_on_edgelet_changed_cb fn, void* ctx) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameters for registering edgelet state change");
    return ERR_INTERNAL;
  }
  Guard g(&t->lock);
  for (size_t i = 0; i < TUNNELLESS_EDGELET_CALLBACKS; ++i) {
    if (t->edgelet_changed_callbacks[i].fn != nullptr) continue;
    ZLOG(tnlss, 1, "storing callback at index %zu", i);
    t->edgelet_changed_callbacks[i] = {fn, ctx};
    ZLOG(tnlss, 2, "successfully registered user/app to edgelet change events.");
    return 0;
  }
  ZLOG(tnlss, 4, "Failed to store on_edgelet_change callback, the list is full");
  return ERR_INTERNAL;
}

int tunnelless_unregister_on_edgelet_changed_callback(tunnelless_collector_instance* t, void* ctx) {
  ZLOG(tnlss, 1, "%s", __func__);
  if (t == nullptr) {
    ZLOG(tnlss, 4, "Bad parameters for unregistering edgelet state change");
    return ERR_INTERNAL;
  }
  Guard g(&t->lock);
  for (size_t i = 0; i < TUNNELLESS_EDGELET_CALLBACKS; ++i) {
    if (t->edgelet_changed_callbacks[i].fn == nullptr || t->edgelet_changed_callbacks[i].ctx != ctx) continue;
    ZLOG(tnlss, 1, "removing callback at index %zu", i);
    t->edgelet_changed_callbacks[i] = {};
    return 0;
  }
  ZLOG(tnlss, 3, "Failed to remove on_edgelet_change callback, not found");
  return ERR_INTERNAL;
}

bool tunnelless_get_ua_enabled(tunnelless_collector_instance* t, bool* ua_prt_for_hybrid) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return false;
  Guard g(&t->lock);
  if (ua_prt_for_hybrid != nullptr) *ua_prt_for_hybrid = t->config.gprops.enable_ua_prt_for_hybrid;
  return t->inOffice() && t->config.enable_ua;
}

bool tunnelless_get_dp_enabled(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return false;
  Guard g(&t->lock);
  return t->inOffice() && t->config.enable_dp;
}

bool tunnelless_get_cert_enabled(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return false;
  Guard g(&t->lock);
  return t->inOffice() && t->config.enable_cert;
}

uint64_t tunnelless_get_dp_collect_period(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return 0;
  Guard g(&t->lock);
  return t->inOffice() && t->config.enable_dp ? t->config.dp_collect_period : 0;
}

bool tunnelless_get_dp_cache_enabled(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return false;
  Guard g(&t->lock);
  return t->inOffice() && t->config.enable_dp && t->config.device_posture_cache_enabled;
}

uint32_t tunnelless_get_account_id(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return 0;
  Guard g(&t->lock);
  return t->inOffice() ? static_cast<uint32_t>(t->config.account_id & 0xFFFFFFFFu) : 0;
}

formation_t tunnelless_get_pop_group(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return FORMATION_UNKNOWN;
  Guard g(&t->lock);
  return t->config.pop_group;
}

uint32_t tunnelless_get_dev_posture_rtp_policy(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return DEV_POSTURE_RTP_POLICY_1;
  Guard g(&t->lock);
  return t->config.gprops.dev_posture_anti_malware_rtp_policy;
}

bool tunnelless_get_posture_spawn_process(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return false;
  Guard g(&t->lock);
  return t->config.gprops.posture_spawn_process;
}

uint32_t tunnelless_get_dp_max_wait_on_running_collection_sec(tunnelless_collector_instance* t) {
  ZLOG(tnlss, 0, "%s", __func__);
  if (t == nullptr) return 60;
  Guard g(&t->lock);
  return t->config.gprops.dp_max_wait_on_running_collection_sec;
}

}  // extern "C"
