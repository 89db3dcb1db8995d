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

#include "zavolib/sa_pop_selection.hpp"
#include "zavolib/session_driver.hpp"
#include "zavolib/session_status.hpp"
#include "zavolib/steering.hpp"
#include "zavolib/time_measure.hpp"
#include "zavolib/tunnel_loop.hpp"
#include "zavolib/worker_pipe.hpp"
#include "zavolib/zavo_context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"
#include "zavolib/zavo_steering.h"

namespace zavo::zavolib {
namespace {

constexpr int kDefaultHandshakeSec = 7;
constexpr int kRegisterTimeoutSec = 10;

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

// One secure-channel attempt over the requested transport, on the primary
// port and then the secondary one.
class SessionSteeringTransport final : public ISteeringTransport {
 public:
  explicit SessionSteeringTransport(context* ctx) : ctx_(ctx), pop_(ctx, {}, kRegisterTimeoutSec) {}

  int tunnelConnect(const steering_transport_args& a, steering_tunnel_info& out) override {
    const bool tcp = a.transport == SSL_TRANSPORT_TCP;
    const uint16_t ports[2] = {a.primary_port, a.secondary_port};
    int last = -ERR_SSL;
    for (int i = 0; i < 2; ++i) {
      if (i == 1 && (ports[1] == 0 || ports[1] == ports[0])) break;
      if (interrupted(ctx_)) return -ERR_USER_INTERRUPTED;
      sockaddr_storage addr = a.pop;
      set_port_network_order(htons(ports[i]), &addr);
      if (pop_.initClient(tcp) != 0) return -ERR_SSL;
      int fd = -1;
      int r = pop_.setupSocket(addr, a.local_port, tcp, &fd);
      if (r != 0) {
        pop_.closeClient();
        last = r;
        if (r == -ERR_NETWORK_UNREACHABLE) return r;
        continue;
      }
      pop_.socketReady(fd);
      if (ctx_->cbs.on_socket_created != nullptr) {
        zavo_socket_info info{fd, {}, addr, 0};
        ctx_->cbs.on_socket_created(ctx_, &info);
      }
      const int h = pop_.handshake(ctx_->handshake_timeout > 0 ? ctx_->handshake_timeout : kDefaultHandshakeSec);
      if (h == 0) {
        out.ip_sa = addr;
        out.transport_layer = a.transport;
        return 0;
      }
      pop_.closeClient();
      last = map_handshake_error(h);
      if (last == -ERR_USER_INTERRUPTED || last == -ERR_NETWORK_UNREACHABLE) return last;
    }
    return last;
  }
  int searchWorker(const sockaddr_storage&, int32_t, uint16_t*) override { return -ERR_FRMT_FAILED_PUNCHING_WORKER_ID; }
  void cleanup() override { pop_.closeClient(); }

 private:
  context* ctx_;
  SessionPopTransport pop_;
};

namespace {

std::mutex g_preflightMu;
zavo_preflight_checks_fn g_preflight = nullptr;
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
  const bool reevaluate = ctx->steering_reevaluation.exchange(false);
  if (reevaluate) ZLOG(zavoapi, 1, "Consuming one-shot steering reevaluation for this tunnel attempt");

  ZavoContexSteeringSettings settings(ctx, formation);
  ConnectArgRuntime runtime(*arg);
  SteeringConfig cfg = SteeringConfig::fromSettings(settings, &runtime);
  Steering steering(std::move(cfg));
  InterruptCancel stop(ctx);
  ZavoContextSteeringCallbacks cbs(ctx);
  steering.setStopRequestPtr(&stop);
  steering.setPhaseReport(&cbs);
  steering.setSleeper(&cbs);
  if (owner(ctx) != nullptr) steering.setCallbacks(owner(ctx)->steeringCallbacks.get());
  steering.setMaxCandidatesPerSweep(arg->candidate_limit);

  // Static input: the office gateway or a previous tunnel, or a named destination.
  steering_tunnel_info fixed;
  bool haveFixed = false;
  if (info->valid && (info->is_office_mode || !reevaluate)) {
    fixed = toSteering(*info);
    if (!validate_address(&fixed.ip_sa)) {
      ZLOG(zavoapi, 3, "Invalid previous tunnel info, ignoring");
      ZLOG(zavoapi, 4, "FAILED parsing static input (error=%s), aborting", zavo_get_error_string(ERR_ADDR_RESOLVE));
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
      return -r;
    }
    char t[INET6_ADDRSTRLEN];
    ZLOG(zavoapi, 1, "Resolved address: %s", get_ip_string(&fixed.ip_sa, t, sizeof t));
    haveFixed = true;
  } else if (formation >= 24) {
    ZLOG(resolver, 4, "invalid formation, cannot resolve: <%s>", dest.c_str());
    return -ERR_ADDR_RESOLVE;
  } else {
    ZLOG(zavoapi, 0, "No manual pop IP or name, connecting as usual");
  }
  if (haveFixed) steering.setStaticConnectInfo(&fixed);

  setState(ctx, STATE_CONNECTING);
  if (ctx->tdt != nullptr) ctx->tdt->init();
  ctx->using_steering = true;
  SessionSteeringTransport transport(ctx);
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
  if (rc == 0) {
    rc = pop_register(ctx, deviceInfoFromHost(ctx), kRegisterTimeoutSec);
    if (rc != 0) {
      ZLOG(zavoapi, 4, "pop_register failed with error=%s", zavo_get_error_string(rc));
      notify<&callbacks::on_connect_fail>(ctx, ctx, -rc);
      tunnel_disconnect(ctx);
    }
  }
  if (rc != 0) {
    ZLOG(zavoapi, 4, "FAILED establishing a tunnel with error=%s, aborting", zavo_get_error_string(rc));
    clearSaPopSelectionSession(ctx);
    setState(ctx, STATE_DISCONNECTED);
    if (ctx->tdt != nullptr) ctx->tdt->destroy();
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
  ctx->traffic = traffic_history{};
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

void zavo_set_network_preflight_checks(zavo_preflight_checks_fn fn, void* user) {
  std::lock_guard lk(g_preflightMu);
  g_preflight = fn;
  g_preflightUser = user;
}

int zavo_network_preflight_checks(struct context* ctx, struct connect_arg* arg, uint32_t options) {
  zavo_preflight_checks_fn fn = nullptr;
  void* user = nullptr;
  {
    std::lock_guard lk(g_preflightMu);
    fn = g_preflight;
    user = g_preflightUser;
  }
  if (fn == nullptr) {
    ZLOG(zavoapi, 2, "zavo_network_preflight_checks: no checks registered");
    return 0;
  }
  return fn(ctx, arg, options, user);
}

}  // extern "C"
