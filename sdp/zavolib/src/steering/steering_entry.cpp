// The host's steered entry points: the settings and callbacks adapters over a
// context, the session's transport as steering sees it, zavo_tunnel_create,
// zavo_tunnel_loop and the preflight hook.
#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "steering/captive_portal.hpp"
#include "steering/network_preflight.hpp"
#include "discovery/pop_discovery.hpp"
#include "steering/sa_pop_selection.hpp"
#include "session/session_driver.hpp"
#include "session/session_status.hpp"
#include "steering/steering.hpp"
#include "steering/steering_telemetry.hpp"
#include "telemetry/time_measure.hpp"
#include "session/tunnel_connect.hpp"
#include "session/tunnel_loop.hpp"
#include "channel/worker_pipe.hpp"
#include "base/zavo_context.hpp"
#include "discovery/zavo_dtls_query.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"
#include "zavolib/zavo_steering.h"

namespace zavo::zavolib {
namespace {


const char* osName(int32_t os) {
  switch (os) {
    case 1: return "android";
    case 2: return "ios";
    case 3: return "linux";
    case 4: return "windows";
    case 5: return "macOS";
    case 8: return "chrome";
    default: return "unknown";
  }
}

bool interrupted(const context* ctx) { return ctx->interrupt != nullptr && ctx->interrupt->isSet(); }

class InterruptCancel final : public ICancellation {
 public:
  explicit InterruptCancel(const context* ctx) : ctx_(ctx) {}
  bool isCancelled() const override { return interrupted(ctx_); }

 private:
  const context* ctx_;
};

}  // namespace

// The steering settings of one context: the persisted settings and the
// context's arguments.
class ZavoContexSteeringSettings final : public ISteeringSettings {
 public:
  ZavoContexSteeringSettings(context* ctx, formation_t formation) : ctx_(ctx), formation_(formation) {
    ZavoContext* o = owner(ctx);
    if (o != nullptr) {
      o->settings.read(ctx);
      segmentUuid_ = o->settings.text("segment_uuid");
      segmentUrl_ = o->settings.text("steering_segment_url");
      if (segmentUrl_.empty()) segmentUrl_ = o->steeringSegmentUrl;
      geoinfoUrl_ = o->settings.text("steering_geoinfo_url");
      limitationsUrl_ = o->settings.text("steering_country_limitations_url");
      reportPath_ = o->settings.text("steering_report_path");
    }
    fetchDeviceInfo();
  }
  bool fetchDeviceInfo() {
    if (ctx_->dev_info.device_id != 0) return true;
    if (ctx_->cbs.get_device_info == nullptr) return false;
    device_info d{};
    if (notify<&callbacks::get_device_info>(ctx_, ctx_, &d) != 0) return false;
    ctx_->dev_info = d;
    return true;
  }
  formation_t formation() const override { return formation_; }
  const char* workFolder() const override { return owner(ctx_) ? owner(ctx_)->workFolder.c_str() : ""; }
  const char* webpageCaCertPath() const override {
    return owner(ctx_) && !owner(ctx_)->caCertPath.empty() ? owner(ctx_)->caCertPath.c_str() : nullptr;
  }
  bool allowTcpConnection() const override { return ctx_->disable_tcp_connection == 0 || ctx_->force_tcp_connection; }
  bool forceTcpConnection() const override { return ctx_->force_tcp_connection != 0; }
  void getUserAgent(char* buf, size_t size) const override {
    if (buf == nullptr || size == 0 || ctx_->dev_info.device_id == 0) return;
    snprintf(buf, size, "zavo-sdp-client/%s-%s", ctx_->dev_info.client_version_name, osName(ctx_->dev_info.os_type));
  }
  uint32_t segmentId() const override { return u32("segment_id"); }
  const char* segmentUuid() const override { return segmentUuid_.c_str(); }
  const char* segmentUrl() const override { return segmentUrl_.c_str(); }
  const char* geoinfoUrl() const override { return geoinfoUrl_.c_str(); }
  const char* countryLimitationsUrl() const override { return limitationsUrl_.c_str(); }
  bool forceSegmentUpdate() const override { return u32("steering_update_segment") != 0; }
  uint32_t segmentUpdateIntervalMinutes() const override { return u32("steering_segment_update_interval_minutes"); }
  uint32_t geoinfoUpdateIntervalMinutes(bool adaptive) const override {
    if (adaptive) {
      ZLOG(steering, 1, "Using adaptive geoinfo update interval for network type: %d", ctx_->dev_info.conn_type);
      if (ctx_->dev_info.conn_type == 1) return u32("steering_geoinfo_update_interval_minutes_wifi");
      if (ctx_->dev_info.conn_type == 2) return u32("steering_geoinfo_update_interval_minutes_cell");
    }
    return u32("steering_geoinfo_update_interval_minutes");
  }
  uint32_t countryLimitationsUpdateIntervalMinutes() const override {
    return u32("steering_country_limitations_update_interval_minutes");
  }
  uint32_t fixedRtt() const override { return u32("steering_fixed_rtt"); }
  uint32_t countryPrioritiseMaxRtt() const override { return u32("steering_country_prioritise_max_rtt"); }
  uint32_t countryPreferredMaxRttDiff() const override { return u32("steering_country_preferred_max_rtt_diff"); }
  uint32_t candidatesPerLocation() const override { return u32("steering_candidates_per_location"); }
  uint32_t numCandidates() const override { return u32("steering_n_candidates"); }
  uint32_t numCandidatesUSA() const override { return u32("steering_n_candidates_usa"); }
  int8_t distanceWeight0to100() const override {
    return static_cast<int8_t>(std::min<uint32_t>(u32("steering_distance_weight_0_to_100"), 127));
  }
  uint32_t penaltyMsToDistanceKm() const override { return u32("steering_penalty_ms_to_distance_km"); }
  bool enableExternalGeoinfoServer() const override { return u32("steering_enable_external_geoinfo_server") == 1; }
  bool checkPopGeoResponse() const override { return u32("steering_check_pop_geo_response") != 0; }
  uint8_t probeRetries() const override { return static_cast<uint8_t>(u32("steering_probe_retries")); }
  uint8_t udpCandidatesBeforeTcpFallback() const override {
    return static_cast<uint8_t>(u32("steering_udp_candidates_before_tcp_fallback"));
  }
  uint32_t reconnectDistanceKm() const override { return u32("steering_reconnect_distance_km"); }
  uint64_t getDeviceId() const override { return ctx_->dev_info.device_id; }
  uint32_t connectionType() const override { return static_cast<uint32_t>(ctx_->dev_info.conn_type); }
  bool testOnly() const override { return u32("steering_test_only") != 0; }
  const char* reportPath() const override { return reportPath_.c_str(); }
  nat64_args* getNat64ArgsPtr() const override { return &ctx_->nat64; }
  std::set<std::string> getUseAltDtlsPortAsPrimaryCountries() const override { return altPortCountries; }
  bool isSaPopSelectionFlow() const override { return false; }

  std::set<std::string> altPortCountries;

 private:
  uint32_t u32(const char* key) const {
    ZavoContext* o = owner(ctx_);
    return o != nullptr ? static_cast<uint32_t>(o->settings.number(key)) : 0;
  }
  context* ctx_;
  formation_t formation_;
  std::string segmentUuid_, segmentUrl_, geoinfoUrl_, limitationsUrl_, reportPath_;
};

// Phases and the interruptible sleep of one context.
class ZavoContextSteeringCallbacks final : public IPhaseReport, public ICancellableSleep {
 public:
  explicit ZavoContextSteeringCallbacks(context* ctx) : ctx_(ctx) {}
  bool cancellableSleep(uint32_t seconds) override { return zavo_sleep(ctx_, seconds) == 0; }
  void onPhaseBegin(const char* phase) override {
    notify<&callbacks::on_phase_begin>(ctx_, ctx_->args.user_data, phase);
  }
  void onPhaseEnd() override { notify<&callbacks::on_phase_end>(ctx_, ctx_->args.user_data); }

 private:
  context* ctx_;
};

class ConnectArgRuntime final : public ISteeringRuntimeArgs {
 public:
  explicit ConnectArgRuntime(const connect_arg& a) : a_(a) {}
  uint32_t accountId() const override { return a_.account_id; }
  std::optional<uint32_t> userId() const override {
    return a_.is_user_id_set ? std::optional<uint32_t>(a_.user_id) : std::nullopt;
  }
  uint16_t primaryPort() const override { return static_cast<uint16_t>(a_.dest_port); }
  uint16_t secondaryPort() const override { return 0; }
  std::optional<sockaddr_storage> localAddress() const override { return std::nullopt; }

 private:
  const connect_arg& a_;
};

// The steered connect's transport: tunnel_connect (channel on the primary and
// secondary ports in turn, then the anonymous registration), the same code a
// connect to one chosen PoP runs everywhere else.
class SessionSteeringTransport final : public ISteeringTransport {
 public:
  SessionSteeringTransport(context* ctx, formation_t formation) : ctx_(ctx), formation_(formation) {}

  int tunnelConnect(const steering_transport_args& a, steering_tunnel_info& out) override {
    tunnel_connect_args t;
    t.ctx = ctx_;
    t.tries = a.attempts;
    t.skip_dead = a.skip_dead ? 1 : 0;
    t.handshake_timeout_sec = a.handshake_timeout > 0 ? a.handshake_timeout : ctx_->handshake_timeout;
    t.server_name = a.server_name.c_str();
    t.ports[0] = htons(a.primary_port);
    t.ports[1] = htons(a.secondary_port != 0 ? a.secondary_port : a.primary_port);
    t.transport_layer = a.transport == SSL_TRANSPORT_TCP ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP;
    t.pop_addr = a.pop;
    t.pop_ipv4 = a.pop_ipv4;
    t.local_port = htons(a.local_port);
    tunnel_info info{};
    info.formation = formation_;
    const int rc = tunnel_connect(t, &info);
    if (rc != 0) return -rc;
    out.ip_sa = info.ip_sa;
    out.transport_layer = static_cast<int>(info.transport_layer);
    out.worker_id = info.worker_id;
    return 0;
  }
  int searchWorker(const sockaddr_storage& pop, int32_t worker, uint16_t* port) override {
    // The probes go to the port the tunnel will use: the PoP hands a local
    // port's datagrams to the same worker whatever they carry.
    const uint16_t popPort = get_port_host_order(&pop) != 0 ? get_port_host_order(&pop) : 443;
    uint16_t local = 0;
    const int rc = tunnel_search_worker(pop, htons(popPort), worker, &local);
    if (rc != 0) return -rc;
    *port = ntohs(local);
    return 0;
  }
  void cleanup() override { SessionPopTransport(ctx_, {}, 0).closeClient(); }

 private:
  context* ctx_;
  formation_t formation_;
};

namespace {

struct WorkerSearch {
  int32_t wanted;
  int32_t bestLoad = INT32_MAX;
  uint16_t port = 0;  // network order
  bool found = false;
};

void searchWorkerAnswer(int, const sockaddr_storage* addr, int, const hello_verify_answer* a, int answered, void* user,
                        int fd) {
  auto* s = static_cast<WorkerSearch*>(user);
  ZLOG(steering, 1, "at steering_search_worker_cb");
  if (a == nullptr || !answered) {
    ZLOG(steering, 1, "dtls resp cb - no answers");
    return;
  }
  sockaddr_storage local{};
  socklen_t l = sizeof local;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0) {
    ZLOG(steering, 3, "error in getsockname - can't get info on socket");
    return;
  }
  char lt[INET6_ADDRSTRLEN] = "", pt[INET6_ADDRSTRLEN] = "";
  get_ip_string(&local, lt, sizeof lt);
  if (addr != nullptr) get_ip_string(addr, pt, sizeof pt);
  const int32_t load = a->has_load ? a->load : 0xFFFF + 1;  // no load told: after every worker that told one
  ZLOG(steering, 2, "%s (%d.%d.%d.%d):%d->%s:%d worker:%d load:%d", lt, a->client_addr[0], a->client_addr[1],
       a->client_addr[2], a->client_addr[3], get_port_host_order(&local), pt,
       addr != nullptr ? get_port_host_order(addr) : 0, a->thread_id, load);
  if (a->thread_id != s->wanted) {
    ZLOG(steering, 0, "irrelevant worker: %d != %d", a->thread_id, s->wanted);
    return;
  }
  if (load < s->bestLoad) {
    s->bestLoad = load;
    s->port = htons(get_port_host_order(&local));
    s->found = true;
    ZLOG(steering, 2, "pop worker is: %d, matched to local port %d", a->thread_id, ntohs(s->port));
  } else {
    ZLOG(steering, 0, "worker %d with load %d, but we have better one (%d) ", a->thread_id, load, s->bestLoad);
  }
}

}  // namespace

int tunnel_search_worker(const sockaddr_storage& pop, uint16_t portNet, int32_t worker, uint16_t* localPortNet) {
  constexpr int kProbes = 30;
  constexpr uint32_t kProbeTimeoutSec = 4;
  if (localPortNet != nullptr) *localPortNet = 0;
  sockaddr_storage target = pop;
  set_port_network_order(portNet, &target);
  std::vector<sockaddr_storage> targets(kProbes, target);
  WorkerSearch s{worker};
  const int rc = zavo_dtls_query(targets.data(), kProbes, kProbeTimeoutSec, searchWorkerAnswer, true, &s, 1, worker);
  if (rc != 0) {
    ZLOG(steering, 3, "zavo_dtls_query returned an error=%s", zavo_get_error_string(-rc));
    return -rc;
  }
  if (!s.found) {
    ZLOG(steering, 3, "Failed to find port for worker %d (but zavo_dtls_query returned ERR_OK, how strange)", worker);
    return ERR_FRMT_FAILED_PUNCHING_WORKER_ID;
  }
  ZLOG(steering, 2, "Successfully found port for worker %d - selected port %d", worker, ntohs(s.port));
  if (localPortNet != nullptr) *localPortNet = s.port;
  return 0;
}

namespace {

std::mutex g_preflightMu;
int builtinPreflight(context* ctx, connect_arg* arg, zavo_tunnel_info* info, void*);
zavo_preflight_checks_fn g_preflight = builtinPreflight;
void* g_preflightUser = nullptr;

void flushPipe(context* ctx) {
  ctx->reasserting = true;
  WorkerPipeReader r;
  r.flush(ctx->pipe_fds[0]);
  if (ctx->ring != nullptr) ctx->ring->discardAll();
  ctx->reasserting = false;
}

void setState(context* ctx, int s) {
  ctx->state = s;
  ZLOG(zavoapi, 1, "state=%s", zavo_get_state_str(ctx));
}

steering_tunnel_info toSteering(const zavo_tunnel_info& t) {
  steering_tunnel_info s;
  s.valid = t.valid != 0;
  s.ip_sa = t.ip_sa;
  s.transport_layer = t.transport_layer;
  s.worker_id = t.worker_id;
  memcpy(s.country_code, t.country_code, sizeof s.country_code);
  s.is_private_pop = t.is_private_pop != 0;
  s.is_office_mode = t.is_office_mode != 0;
  s.formation = t.formation;
  return s;
}

void fromSteering(const steering_tunnel_info& s, zavo_tunnel_info& t) {
  t.valid = s.valid ? 1 : 0;
  t.ip_sa = s.ip_sa;
  t.transport_layer = s.transport_layer;
  t.worker_id = s.worker_id;
  memcpy(t.country_code, s.country_code, sizeof t.country_code);
  t.country_code[2] = '\0';
  t.is_private_pop = s.is_private_pop ? 1 : 0;
  t.is_office_mode = s.is_office_mode ? 1 : 0;
  t.formation = s.formation;
}

// The connection cache keeps the geolocation when its setting (the override,
// or the service's value when the override is -1) is 1.
bool connectionCacheGeoinfoEnabled(ZavoContext& o) {
  int64_t v = o.settings.number("enable_connection_cache_geoinfo");
  if (v == -1) v = o.settings.number("enable_connection_cache_geoinfo_gp");
  return v == 1;
}

int builtinPreflight(context* ctx, connect_arg* arg, zavo_tunnel_info* info, void*) {
  if (info == nullptr) return network_preflight_checks(ctx, arg, static_cast<preflight_tunnel_fields*>(nullptr));
  preflight_tunnel_fields f{info->is_office_mode != 0, info->api_ip_private != 0,
                            info->tunnelless_office_mode_enabled != 0, info->office_mode_detect_failure != 0,
                            info->formation};
  const int rc = network_preflight_checks(ctx, arg, &f);
  info->is_office_mode = f.in_office_mode ? 1 : 0;
  info->api_ip_private = f.api_ip_private ? 1 : 0;
  info->tunnelless_office_mode_enabled = f.tunnelless_office_mode_enabled ? 1 : 0;
  info->office_mode_detect_failure = f.office_mode_detect_failure ? 1 : 0;
  info->formation = f.formation;
  return rc;
}

// Stores the location the host learnt in the work folder (and the
// connection cache) when it differs from the stored one.
int updateGeoinfo(context* ctx, const char* cc, double latitude, double longitude, bool* changed, bool* reconnect) {
  ZLOG(steering, 0, "zavo_update_geoinfo");
  *changed = false;
  GeoInfo g(cc != nullptr ? cc : "", latitude, longitude);
  if (!g.valid) {
    ZLOG(steering, 1, "Invalid geoinfo data");
    return 0;
  }
  ZavoContexSteeringSettings settings(ctx, static_cast<formation_t>(contextFormation(ctx)));
  SteeringTelemetry telemetry(settings.segmentId(), settings.segmentUuid());
  bool again = false;
  const int rc = g.update(settings.workFolder(), settings.geoinfoUpdateIntervalMinutes(true),
                          settings.reconnectDistanceKm(), changed, &again, &telemetry);
  if (reconnect != nullptr) *reconnect = again;
  ZavoContext* o = owner(ctx);
  if (rc == 0 && *changed && o != nullptr && o->connectionCache && o->connectionCache->enabled() &&
      connectionCacheGeoinfoEnabled(*o)) {
    o->connectionCache->saveGeoInfo(g.toJson(true));
  }
  return rc;
}

// A failed creation: the connection cache forgets this network's facts.
void cacheCreationFailed(context* ctx) {
  ZavoContext* o = owner(ctx);
  if (o != nullptr && o->connectionCache && o->connectionCache->enabled()) o->connectionCache->onTunnelCreationFailed();
}

// A destination the host named: a numeric address or a host name (IPv4).
int resolveDestination(const char* dest, sockaddr_storage& out) {
  if (parsePopAddress(dest, 443, out)) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(dest, "443", &hints, &res) != 0 || res == nullptr) return ERR_ADDR_RESOLVE;
  memset(&out, 0, sizeof out);
  memcpy(&out, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return 0;
}

}  // namespace

int tunnelCreate(context* ctx, connect_arg* arg, zavo_tunnel_info* info) {
  srand(static_cast<unsigned>(time(nullptr)));
  ZLOG(zavoapi, 1, "zavo_tunnel_create: call flush_worker_pipe");
  flushPipe(ctx);
  const std::string dest(arg->dest_ip, strnlen(arg->dest_ip, sizeof arg->dest_ip));
  const formation_t formation = formation_get_formation_by_address_str(dest.c_str());
  info->formation = formation;
  ZLOG(zavoapi, 1, "%s: POP '%s' formation: %s", "zavo_tunnel_create", dest.c_str(),
       formation_get_formation_str(formation));
  if (ctx->state != STATE_DISCONNECTED) {
    ZLOG(zavoapi, 4, "expecting state DISCONNECTED, while current state:%s", zavo_get_state_str(ctx));
    return -ERR_INTERNAL;
  }
  // Each attempt starts a fresh ring: the previous session's end freed it.
  restartTrafficHistory(ctx);
  const bool reevaluate = ctx->steering_reevaluation.exchange(false);
  if (reevaluate) ZLOG(zavoapi, 1, "Consuming one-shot steering reevaluation for this tunnel attempt");

  ZavoContexSteeringSettings settings(ctx, formation);
  ConnectArgRuntime runtime(*arg);
  SteeringConfig cfg = SteeringConfig::fromSettings(settings, &runtime);
  SteeringTelemetry telemetry(cfg.segmentId, cfg.segmentUuid);
  Steering steering(std::move(cfg), &telemetry);
  InterruptCancel stop(ctx);
  ZavoContextSteeringCallbacks cbs(ctx);
  steering.setStopRequestPtr(&stop);
  steering.setPhaseReport(&cbs);
  steering.setSleeper(&cbs);
  if (owner(ctx) != nullptr) steering.setCallbacks(owner(ctx)->steeringCallbacks.get());
  steering.setMaxCandidatesPerSweep(arg->candidate_limit);

  // Office mode (found by the preflight's office check or told by the
  // service): the office gateway is the PoP.
  const office_info office = contextOfficeInfo(ctx);
  ctx->is_in_zavo_env = office.in_office_mode;
  if (office.in_office_mode) {
    ZLOG(zavoapi, 1, "Connecting in OFFICE MODE");
    zavo_tunnel_info o{};
    o.valid = 1;
    o.is_office_mode = 1;
    o.worker_id = -1;
    o.formation = formation;
    o.api_ip_private = office.api_ip_private;
    o.tunnelless_office_mode_enabled = office.tunnelless_office_mode_enabled;
    convert_ipv4_to_sockaddr(office.gw_ip, htons(443), &o.ip_sa);
    *info = o;
  }
  if (ZavoContext* o = owner(ctx); o != nullptr && o->connectionCache && o->connectionCache->enabled() &&
                                   connectionCacheGeoinfoEnabled(*o)) {
    steering.setGeoInfoStorage(o->connectionCache.get());
  }

  // Static input: the office gateway or a previous tunnel, or a named destination.
  steering_tunnel_info fixed;
  bool haveFixed = false;
  if (info->valid && (info->is_office_mode || !reevaluate)) {
    fixed = toSteering(*info);
    if (!validate_address(&fixed.ip_sa)) {
      ZLOG(zavoapi, 3, "Invalid previous tunnel info, ignoring");
      ZLOG(zavoapi, 4, "FAILED parsing static input (error=%s), aborting", zavo_get_error_string(ERR_ADDR_RESOLVE));
      cacheCreationFailed(ctx);
      dropTrafficHistory(ctx);
      return -ERR_ADDR_RESOLVE;
    }
    ZLOG(zavoapi, 1, info->is_office_mode ? "Connecting in OFFICE MODE" : "Reconnecting according to previous tunnel");
    haveFixed = true;
  } else if (dest.size() > 1) {
    ZLOG(zavoapi, 1, "Connecting to given static address: <%s>", dest.c_str());
    fixed = steering_tunnel_info{};
    const int r = resolveDestination(dest.c_str(), fixed.ip_sa);
    if (r != 0) {
      ZLOG(zavoapi, 4, "Failed resolving input address");
      ZLOG(zavoapi, 4, "FAILED parsing static input (error=%s), aborting", zavo_get_error_string(r));
      cacheCreationFailed(ctx);
      dropTrafficHistory(ctx);
      return -r;
    }
    char t[INET6_ADDRSTRLEN];
    ZLOG(zavoapi, 1, "Resolved address: %s", get_ip_string(&fixed.ip_sa, t, sizeof t));
    steering_telemetry_send_manual_pop_event(arg);
    haveFixed = true;
  } else if (formation >= 24) {
    ZLOG(resolver, 4, "invalid formation, cannot resolve: <%s>", dest.c_str());
    cacheCreationFailed(ctx);
    return -ERR_ADDR_RESOLVE;
  } else {
    ZLOG(zavoapi, 0, "No manual pop IP or name, connecting as usual");
  }
  if (haveFixed) steering.setStaticConnectInfo(&fixed);

  setState(ctx, STATE_CONNECTING);
  if (ctx->tdt != nullptr) ctx->tdt->init();
  ctx->using_steering = true;
  SessionSteeringTransport transport(ctx, formation);
  SteeringConnectHooks hooks;
  hooks.onConnecting = [ctx](int phase) { notify<&callbacks::on_connecting>(ctx, phase, 0, ctx->args.user_data); };
  hooks.onConnectFail = [ctx](int err) { notify<&callbacks::on_connect_fail>(ctx, ctx, -err); };
  hooks.userInterrupted = [ctx] { return interrupted(ctx); };
  hooks.cancellableWait = [ctx](uint64_t ms) {
    return ctx->cbs.cancellable_wait != nullptr && ctx->cbs.cancellable_wait(ctx, static_cast<uint32_t>(ms));
  };
  hooks.stashConnectedCandidate = [ctx](const steering_candidate& c, uint32_t index, uint32_t total) {
    auto p = std::make_unique<ConnectedSteeringCandidate>();
    p->candidateIndex = index;
    p->totalCandidates = total;
    char t[INET_ADDRSTRLEN] = {};
    in_addr a{c.ip};
    inet_ntop(AF_INET, &a, t, sizeof t);
    p->address = t;
    p->name.assign(c.pop_name, strnlen(c.pop_name, sizeof c.pop_name));
    p->countryCode.assign(c.pop_cc, strnlen(c.pop_cc, 2));
    p->rtt = c.rtt;
    p->popPenalty = static_cast<uint32_t>(c.pop_penalty);
    p->popLoadPenalty = static_cast<uint32_t>(c.pop_load_penalty);
    p->locationBonus = c.location != nullptr ? c.location->bonus_rtt : 0;
    p->finalPenalty = c.penalty;
    p->popStatus = static_cast<uint32_t>(c.pop_status);
    p->weightedPenalty = c.weighted_penalty;
    p->isPrivate = c.is_private != 0;
    if (c.probe_retry_count >= 2)
      p->probeRttPerRetry.assign(c.probe_rtt_per_retry, c.probe_rtt_per_retry + std::min<int>(c.probe_retry_count, 8));
    ctx->pending_steering_candidate = std::move(p);
  };
  hooks.setTcpMode = [ctx](bool tcp) { ctx->is_tcp_mode = tcp; };
  hooks.updateRtt = [ctx](uint32_t ms) {
    rtt_record r{ctx->rtt[0].load(), ctx->rtt[1].load(), ctx->rtt[2].load(), ctx->rtt[3].load(), ctx->rtt[4].load()};
    update_rtt(&r, ms);
    ctx->rtt[0] = r.count, ctx->rtt[1] = r.min, ctx->rtt[2] = r.avg, ctx->rtt[3] = r.max, ctx->rtt[4] = r.last;
  };
  hooks.addProbingDuration = [ctx](uint64_t ms) {
    if (ctx->time_measure == nullptr) return;
    constexpr uint32_t kDnsProbing = 22;  // CONNECT_TIME_ID_DNS_PROBING
    static_cast<zavo::rt::TimeMeasure*>(ctx->time_measure)
        ->addTimepointWithDuration(kDnsProbing, std::chrono::milliseconds(ms));
  };
  ctx->pending_steering_candidate.reset();
  steering_tunnel_info out;
  int rc = steering.connect(transport, hooks, out);
  if (rc != 0) {
    ZLOG(zavoapi, 4, "FAILED establishing a tunnel with error=%s, aborting", zavo_get_error_string(rc));
    clearSaPopSelectionSession(ctx);
    cacheCreationFailed(ctx);
    setState(ctx, STATE_DISCONNECTED);
    if (ctx->tdt != nullptr) ctx->tdt->destroy();
    dropTrafficHistory(ctx);
    return -rc;
  }
  if (ZavoContext* o = owner(ctx)) {
    // Kept for the periodic PoP selection while this tunnel is up.
    o->saPopSelectionSnapshot = std::make_unique<SaPopSelectionConnectParams>(makeSAPopSelectionConnectParams(*arg));
    o->saPopSelectionFormation = formation;
  }
  out.formation = formation;
  out.is_office_mode = haveFixed && fixed.is_office_mode;
  fromSteering(out, *info);
  setState(ctx, STATE_CONNECTED_UNAUTH);
  char t[INET6_ADDRSTRLEN];
  ZLOG(zavoapi, 2, "Successfully established a tunnel: %s:%u over %s", get_ip_string(&out.ip_sa, t, sizeof t),
       get_port_host_order(&out.ip_sa), out.transport_layer == SSL_TRANSPORT_TCP ? "TCP" : "UDP");
  if (ZavoContext* o = owner(ctx); o != nullptr && o->connectionCache) {
    if (o->connectionCache->enabled()) {
      o->connectionCache->onTunnelCreationSucceed();
      o->connectionCache->update();
    } else {
      o->connectionCache->sendTelemetry();
    }
  }
  publish_tunnel_facts(ctx);
  note_session_start(ctx, ctx->session_count == 0);
  ++ctx->session_count;
  return 0;
}

}  // namespace zavo::zavolib

using namespace zavo::zavolib;

extern "C" {

int zavo_tunnel_create(struct context* ctx, struct connect_arg* arg, struct zavo_tunnel_info* info) {
  if (ctx == nullptr || arg == nullptr || info == nullptr) return -ERR_INTERNAL;
  return tunnelCreate(ctx, arg, info);
}

int zavo_tunnel_loop(struct context* ctx, uint8_t* again) {
  if (ctx == nullptr) return -ERR_INTERNAL;
  bool a = false;
  int ret = ERR_INTERNAL;
  {
    notify<&callbacks::on_loop_started>(ctx, ctx);
    TunnelLoop loop(ctx);
    ret = loop.run(&a);
    ctx->counters[2] += loop.keepalivesSent();
  }
  if (again != nullptr) *again = a ? 1 : 0;
  destroySaPopSelection(ctx);
  print_session_end(ctx);
  dropTrafficHistory(ctx);
  ZLOG(zavoapi, 3, "Tunnel disconnect error code is %s", zavo_get_error_string(ret));
  return ret > 0 ? -ret : ret;
}

void zavo_lib_disconnect(struct context* ctx) {
  ZLOG(zavoapi, 1, "zavo_lib_disconnect");
  if (ctx != nullptr) tunnel_disconnect(ctx);
}

void zavo_context_request_steering_reevaluation(struct context* ctx) {
  if (ctx != nullptr) ctx->steering_reevaluation = true;
}

bool zavo_should_fast_reconnect(struct context* ctx, struct zavo_tunnel_info* info) {
  using namespace zavo::zavolib;
  if (ctx == nullptr || info == nullptr) return false;
  tunnel_info t{};
  t.ip_sa = info->ip_sa;
  t.port_no = info->ip_sa.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&info->ip_sa)->sin6_port
                                                : reinterpret_cast<const sockaddr_in*>(&info->ip_sa)->sin_port;
  t.transport_layer = static_cast<uint32_t>(info->transport_layer);
  t.worker_id = info->worker_id;
  t.in_office_mode = info->is_office_mode;
  t.formation = info->formation;
  const bool fast = should_fast_reconnect_pre_tunnel_create(ctx, &t, detect_nat64_state_now(ctx));
  info->worker_id = t.worker_id;
  info->transport_layer = static_cast<int32_t>(t.transport_layer);
  return fast;
}

bool zavo_dest_ip_is_static(const char* dest) {
  return dest != nullptr && is_static_ip_or_address_is_set(dest) != 0;
}

void zavo_set_network_preflight_checks(zavo_preflight_checks_fn fn, void* user) {
  std::lock_guard lk(g_preflightMu);
  g_preflight = fn != nullptr ? fn : builtinPreflight;
  g_preflightUser = fn != nullptr ? user : nullptr;
}

int zavo_network_preflight_checks(struct context* ctx, struct connect_arg* arg, struct zavo_tunnel_info* info) {
  zavo_preflight_checks_fn fn = nullptr;
  void* user = nullptr;
  {
    std::lock_guard lk(g_preflightMu);
    fn = g_preflight;
    user = g_preflightUser;
  }
  return fn(ctx, arg, info, user);
}

int zavo_captive_portal_check_after_connect_failure(struct context* ctx, const struct connect_arg* arg) {
  if (ctx == nullptr || arg == nullptr) {
    ZLOG(network, 4, "context or connect_arg is NULL");
    return 0;
  }
  try {
    switch (network_captive_portal_check_after_connect_failure(ctx, arg)) {
      case NETWORK__RET_VAL__SUCCESS: return 1;
      case NETWORK__RET_VAL__CAPTIVE_PORTAL: return 2;
      case NETWORK__RET_VAL__NO_CONNECTIVITY: return 3;
      case NETWORK__RET_VAL__USER_INTERRUPTED: return 4;
      default: return 0;
    }
  } catch (const std::exception& e) {
    ZLOG(network, 4, "captive portal check failed with an exception: %s", e.what());
  } catch (...) {
    ZLOG(network, 4, "captive portal check failed with an unknown exception");
  }
  return 0;
}

uint8_t zavo_stop_captive_portal_request(void) {
  stop_captive_portal_request();
  return captivePortalStopFlag().isCancelled() ? 1 : 0;
}

void zavo_reset_stop_captive_portal_request(struct context* ctx) {
  ZLOG(network, 1, "zavo_reset_stop_captive_portal_request");
  if (ctx != nullptr && ctx->suspended.load()) {
    ZLOG(network, 3, "at zavo_reset_stop_captive_portal_request but zavo is in suspend mode, return");
    return;
  }
  reset_stop_captive_portal_request();
}

int zavo_geoinfo_update_and_check_if_allowed(struct context* ctx, const char* country_code, const char* pop_location,
                                             bool* allowed, bool* reconnect, double latitude, double longitude) {
  ZLOG(steering, 0, "zavo_geoinfo_update_and_check_if_allowed");
  ZavoContext* o = ctx != nullptr ? owner(ctx) : nullptr;
  if (o == nullptr || allowed == nullptr) {
    ZLOG(steering, 4, "Invalid params");
    return ERR_INTERNAL;
  }
  *allowed = false;
  if (reconnect != nullptr) *reconnect = false;
  bool changed = false;
  int rc = updateGeoinfo(ctx, country_code, latitude, longitude, &changed, reconnect);
  if (rc == ERR_OS) {
    ZLOG(steering, 3, "OS error during geoinfo update, will validate using existing geo-info (error=%s)",
         zavo_get_error_string(rc));
  } else if (rc != 0) {
    return rc;
  } else if (!changed) {
    *allowed = true;
    return 0;
  }
  // The connected PoP's location is checked against the client's (new) country.
  ZLOG(steering, 0, "zavo_geoinfo_is_connection_allowed");
  ZavoContexSteeringSettings settings(ctx, static_cast<formation_t>(contextFormation(ctx)));
  InterruptCancel stop(ctx);
  std::unique_ptr<LocationRestrictions> limits;
  const std::string cc = country_code != nullptr ? std::string(country_code, strnlen(country_code, 2)) : std::string();
  rc = LocationRestrictions::get(settings.workFolder(), settings.formation(), settings.countryLimitationsUrl(),
                                 cc.c_str(), settings.countryLimitationsUpdateIntervalMinutes(), &stop,
                                 settings.webpageCaCertPath(), false, limits);
  if (rc != 0) return rc;
  bool ok = false;
  rc = limits->isLocationAllowed(pop_location != nullptr ? pop_location : "", &ok);
  if (rc != 0) return rc;
  *allowed = ok;
  if (!ok) {
    ZLOG(steering, 4, "New geoinfo is not allowed due to country limitations");
    steering_telemetry_send_location_prohibited_event(cc.c_str(), pop_location, ctx->server_name);
  }
  return 0;
}

struct nat64_args* zavoCreateNat64(void) {
  auto* n = static_cast<nat64_args*>(std::calloc(1, sizeof(nat64_args)));
  if (n == nullptr) ZLOG(nat64detection, 4, "error creating Nat64Args: %s", strerror(errno));
  return n;
}

void zavo_delete_nat64(struct nat64_args* args) { std::free(args); }

int zavo_detect_nat64(struct nat64_args* args) {
  if (args == nullptr) return NAT64_STATE_NONE;
  return detect_nat64_and_set_prefix(&args->prefix, args->dns_servers != nullptr ? args->dns_servers : "");
}

}  // extern "C"
