// The session driver (zavo_run and its control entry points), connecting to
// one PoP address with the TCP fallback, the registration over the fresh
// tunnel, the data path into the packet ring and the status getters.
#include "session/session_driver.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "base/deployment_config.hpp"
#include "channel/packet_ring.hpp"
#include "session/session_status.hpp"
#include "channel/tdt.hpp"
#include "session/tunnel_connect.hpp"
#include "auth/zavo_auth_state.hpp"
#include "auth/zavo_config_pull.hpp"
#include "telemetry/time_measure.hpp"
#include "session/tunnel_loop.hpp"
#include "channel/worker_pipe.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/formation.h"
#include "zavolib/zavo_dev_posture_config.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"
#include "channel/zavo_ssl.hpp"

namespace zavo::zavolib {

namespace {

constexpr int kDefaultHandshakeSec = 7;
constexpr int kRegisterTimeoutSec = 10;
constexpr uint32_t kTdtSource = 0x0301FEA9;  // 169.254.1.3 in memory order

const char* stateName(int s) {
  static const char* const names[] = {"STATE_DISCONNECTED", "STATE_CONNECTING", "STATE_CONNECTED_UNAUTH",
                                      "STATE_AUTHENTICATED", "STATE_WAITING_FOR_RECONNECT"};
  return s >= 0 && s < 5 ? names[s] : "BAD_STATE_CODE";
}

void setState(context* ctx, int s) {
  ctx->state = s;
  ZLOG(zavoapi, 1, "state=%s", stateName(s));
}

class InterruptCancel final : public ICancellation {
 public:
  explicit InterruptCancel(const context* ctx) : ctx_(ctx) {}
  bool isCancelled() const override { return ctx_->interrupt != nullptr && ctx_->interrupt->isSet(); }

 private:
  const context* ctx_;
};

std::string text(const char* s, size_t max) { return std::string(s, strnlen(s, max)); }

// Registration answer consumers: the host's callbacks.
class HostRegistration final : public commands::RegistrationHost {
 public:
  explicit HostRegistration(context* ctx) : ctx_(ctx) {}
  void serviceMessage(commands::Result code, const std::string& msg) override {
    notify<&callbacks::on_zavod_notification_message>(ctx_, static_cast<int>(code), msg.c_str(), ctx_->args.user_data);
  }
  void serverInfo(const std::string& name, uint32_t id, const std::optional<std::string>& group) override {
    notify<&callbacks::on_server_info>(ctx_, name.c_str(), id, group ? group->c_str() : nullptr, ctx_->args.user_data);
  }
  void chinaPop() override { notify<&callbacks::on_zavod_sso_china_message>(ctx_, ctx_); }

 private:
  context* ctx_;
};

struct RegistrationWait {
  bool answered = false;
  bool undecodable = false;
  std::vector<uint8_t> payload;
  int timeoutSec = 0;
};

int registrationReadHandler(context*, void* state, tunnel_read_state* rs) {
  auto* w = static_cast<RegistrationWait*>(state);
  tunnel_msg_header h;
  std::memcpy(&h, rs->msg, sizeof h);
  if (h.type != TUNNEL_MSG_TYPE_COMMAND) return 0;  // data before the answer is dropped
  auto reply = commands::checkRegistrationReply({rs->msg + TUNNEL_HEADER_SIZE, h.length});
  if (reply.kind == commands::RegistrationReplyKind::answer) {
    w->answered = true;
    w->payload = std::move(reply.payload);
  } else if (reply.kind == commands::RegistrationReplyKind::undecodable) {
    w->undecodable = true;
  }
  return 0;
}

bool registrationStop(context*, void* state, long, long, long totalSec, long) {
  auto* w = static_cast<RegistrationWait*>(state);
  return w->answered || totalSec >= w->timeoutSec;
}

// The answer of a TDT request made during registration (before the loop).
struct TdtWait {
  context* ctx = nullptr;
  bool done = false;
  bool failed = false;
  std::string body;
  uint32_t timeoutMs = 10000;
  std::chrono::steady_clock::time_point tick;
};

int tdtReadHandler(context* ctx, void* state, tunnel_read_state* rs) {
  tunnel_msg_header h;
  std::memcpy(&h, rs->msg, sizeof h);
  const uint8_t* p = rs->msg + TUNNEL_HEADER_SIZE;
  if (h.type == TUNNEL_MSG_TYPE_DATA && Tdt::route(p, h.length) == Tdt::Route::client) {
    ctx->tdt->handleClient(p, h.length);
  } else {
    ZLOG(register, 1, "ignoring a tunnel message of type %d while waiting for a TDT answer", h.type);
  }
  (void)state;
  return 0;
}

bool tdtStop(context* ctx, void* state, long, long, long totalSec, long totalUsec) {
  auto* w = static_cast<TdtWait*>(state);
  // The block transport's timers run here while the worker loop is not up.
  const auto now = std::chrono::steady_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - w->tick).count();
  w->tick = now;
  if (timer_is_pending(ctx->timers)) {
    timer_update(ctx->timers, static_cast<uint64_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
  }
  return w->done || w->failed || totalSec * 1000 + totalUsec / 1000 >= static_cast<long>(w->timeoutMs);
}

bool fastReconnectEnded(int ret) {
  switch (ret) {
    case 0: case -ERR_FAST_RECONNECTION_FAILED: case -ERR_POSTURE_CRITICAL_FAILED: case -ERR_POSTURE_REPORT_FAILED:
    case -ERR_CERT_FAILED: case -ERR_SSO_NOT_ALLOWED: case -ERR_SSO_LOGIN_NEEDED: case -ERR_ROUTE_LOOP_DETECTED:
    case -ERR_SITE_IN_BLACKLIST: case -ERR_OS_IN_BLACKLIST: case -ERR_SSO_COOKIE_EXPIRED: case -ERR_SSO_COOKIE_INVALID:
    case -ERR_MFA_DEVICE_REVOKED: case -ERR_MFA_COOKIE_EXPIRED: case -ERR_MFA_PIN_CODE_MISMATCH:
    case -ERR_MFA_COOKIE_INVALID: case -ERR_USER_INTERRUPTED:
      ZLOG(zavoapi, 2, "Fast reconnection: ENDED, err: %s", zavo_get_error_string(-ret));
      return true;
    default:
      return false;
  }
}

bool interrupted(const context* ctx) { return ctx->interrupt != nullptr && ctx->interrupt->isSet(); }

void logIp(const char* label, uint32_t ip) {
  char b[INET_ADDRSTRLEN] = "";
  in_addr a{ip};
  inet_ntop(AF_INET, &a, b, sizeof b);
  ZLOG(zavoapi, 2, "%s: %s", label, b);
}

// The resiliency reset of the strategy; the sleep times it clears live on the
// context, where the sleep notifications write them.
void resetResiliency(context* ctx, ConnectionStrategyState& st) {
  reset_resiliency_parameters(&st);
  ctx->device_enter_sleep_ts = 0;
  ctx->device_exit_sleep_ts = 0;
}

// Wall-clock second of the last read from the tunnel (the loop stamps reads
// on the monotonic clock).
int64_t lastActivityWallSec(const context* ctx) {
  if (ctx->last_read_sec == 0) return 0;
  const uint64_t mono = zavo_get_monotonic_sec();
  const uint64_t ago = mono > ctx->last_read_sec ? mono - ctx->last_read_sec : 0;
  return static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(ago);
}

}  // namespace

int tdt_exchange(context* ctx, const std::string& url, bool isGet, const std::vector<uint8_t>& data, bool upload,
                 std::string& body, uint32_t timeoutMs) {
  TdtWait w;
  w.ctx = ctx;
  w.timeoutMs = timeoutMs;
  w.tick = std::chrono::steady_clock::now();
  auto onAnswer = [](void* u, const char* b, size_t n) {
    auto* x = static_cast<TdtWait*>(u);
    x->body.assign(b, n);
    x->done = true;
  };
  auto onFail = [](void* u) { static_cast<TdtWait*>(u)->failed = true; };
  if (ctx->tdt->sendRequest(0, url, isGet, data.data(), data.size(), upload, false, &w, onAnswer, onFail) == 0) {
    return ERR_TDT_NETWORK_FAILED;
  }
  const int r = tunnel_read_blocking_until(ctx, &w, &tdtReadHandler, &tdtStop, 100000);
  // What the wait saw, before closing calls the failure handler of an
  // unfinished request.
  const bool done = w.done;
  const bool failed = w.failed;
  ctx->tdt->closeAll();  // nothing of the exchange survives into the loop
  if (r != 0) return r;
  if (done) {
    body = std::move(w.body);
    return 0;
  }
  return failed ? ERR_TDT_NETWORK_FAILED : ERR_SERVER_NOT_RESPONDING;
}

void flush_worker_pipe(context* ctx) {
  ZLOG(zavoloop, 1, "on flush_worker_pipe (clear worker pipe and queue)");
  ctx->reasserting = true;
  WorkerPipeReader r;
  r.flush(ctx->pipe_fds[0]);
  ctx->ring->discardAll();
  ctx->reasserting = false;
  ZLOG(zavoloop, 1, "cleaned worker read pipe, reset msg queue");
}

bool parsePopAddress(const char* t, uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, t, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, t, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return true;
  }
  return false;
}

int SessionPopTransport::initClient(bool tcp) {
  tunnel_read_reset(ctx_);
  return ctx_->ssl->initClient(tcp ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP) == 0 ? 0 : -ERR_SSL;
}

void SessionPopTransport::closeClient() { ctx_->ssl->closeClient(); }

int SessionPopTransport::setupSocket(const sockaddr_storage& pop, uint16_t local_port, bool tcp, int* fd) {
  const int r = ctx_->ssl->setupSocket(tcp ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP, pop, local_port, ctx_);
  if (r != 0) return r > 0 ? -r : -ERR_SOCKET;
  pop_ = pop;
  ctx_->pop_addr = pop;
  if (fd != nullptr) *fd = ctx_->ssl->getSocket();
  return 0;
}

void SessionPopTransport::socketReady(int fd) {
  ctx_->max_fd = std::max({ctx_->pipe_fds[0], ctx_->pipe_fds[1], fd});
}

int SessionPopTransport::handshake(int timeout_sec) {
  InterruptCancel cancel(ctx_);
  const int r = ctx_->ssl->handshake(pop_, timeout_sec > 0 ? timeout_sec : kDefaultHandshakeSec, &cancel);
  if (r == ZSSL_OK) {
    ZLOG(connect, 2, "connected to the PoP over %s", ctx_->ssl->isTcp() ? "TLS/TCP" : "DTLS/UDP");
    ctx_->ssl->logSocketEndpoints();
  }
  return r;
}

int SessionPopTransport::registerPop() {
  const int r = pop_register(ctx_, device_, registerTimeoutSec_);
  return r > 0 ? -r : r;
}

void SessionPopTransport::disconnect() { tunnel_disconnect(ctx_); }

int tunnel_connect_direct(context* ctx, const sockaddr_storage& pop) {
  int last = ERR_SSL;
  const bool tryUdp = !ctx->force_tcp_connection;
  const bool tryTcp = !ctx->disable_tcp_connection;
  const uint16_t port = static_cast<uint16_t>(htons(get_port_host_order(&pop)));
  for (int pass = 0; pass < 2; ++pass) {
    const bool tcp = pass == 1;
    if ((tcp && !tryTcp) || (!tcp && !tryUdp)) continue;
    if (tcp && tryUdp) ZLOG(connect, 2, "DTLS failed (%s), falling back to TLS over TCP", zavo_get_error_string(last));
    tunnel_connect_args a;
    a.ctx = ctx;
    a.tries = 1;
    a.handshake_timeout_sec = ctx->handshake_timeout > 0 ? ctx->handshake_timeout : kDefaultHandshakeSec;
    a.ports[0] = a.ports[1] = port;
    a.transport_layer = tcp ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP;
    a.pop_addr = pop;
    if (pop.ss_family == AF_INET) a.pop_ipv4 = reinterpret_cast<const sockaddr_in*>(&pop)->sin_addr.s_addr;
    last = tunnel_connect_channel(a);
    if (last == 0) return 0;
    if (interrupted(ctx)) return ERR_USER_INTERRUPTED;
    if (last == ERR_SUSPEND_LOOP) return last;
    // Any other DTLS failure tries TCP: a firewall that drops UDP locally
    // makes the DTLS send fail the same way a broken handshake does.
  }
  return last;
}

commands::DeviceInfo deviceInfoFromRecord(const device_info& in) {
  commands::DeviceInfo d;
  d.device_id = in.device_id;
  d.conn_type = static_cast<uint32_t>(in.conn_type);
  d.os_type = static_cast<uint32_t>(in.os_type);
  d.device_category = static_cast<uint32_t>(in.device_category);
  d.client_version_number = in.client_version_number;
  d.device_uptime = in.device_uptime;
  d.os_version = text(in.os_version, sizeof in.os_version);
  d.device_type = text(in.device_type, sizeof in.device_type);
  d.cpu_architecture = text(in.cpu_architecture, sizeof in.cpu_architecture);
  d.client_version_name = text(in.client_version_name, sizeof in.client_version_name);
  d.visible_device_id = text(in.visible_device_id, sizeof in.visible_device_id);
  d.visible_device_name = text(in.visible_device_name, sizeof in.visible_device_name);
  d.device_mac_address = text(in.device_mac_address, sizeof in.device_mac_address);
  d.device_uuid = text(in.device_uuid, sizeof in.device_uuid);
  d.client_release_group = static_cast<uint32_t>(in.client_release_group);
  for (uint32_t i = 0; i < in.num_all_mac_addresses && i < ZAVO_MAX_MAC_ADDRESSES; ++i) {
    d.all_mac_addresses.push_back(text(in.all_mac_addresses[i], ZAVO_MAC_ADDRESS_TEXT));
  }
  const auto& o = in.os_info;
  constexpr size_t n = ZAVO_OS_INFO_TEXT;
  d.os_info = {text(o.os_full_version, n), text(o.os_name, n), text(o.computer_type, n), text(o.os_architecture, n),
               text(o.host_name, n), text(o.os_build_version, n), text(o.os_build, n), text(o.major, n),
               text(o.minor, n), text(o.patch, n), text(o.build_num, n)};
  return d;
}

commands::DeviceInfo deviceInfoFromHost(context* ctx) {
  device_info in{};
  if (ctx->cbs.get_device_info == nullptr || ctx->cbs.get_device_info(ctx, &in) != 0) {
    // Without the host's record the device is what this library runs on.
    commands::DeviceInfo d;
    d.os_type = 3;  // OS_LINUX
    if (ctx->dev_info.os_type == 0) ctx->dev_info.os_type = 3;
    return d;
  }
  ctx->dev_info = in;  // the tunnel loop and posture read the device record
  // Telemetry learns the device only from what the host filled in.
  callIfSet(ctx->telemetry_cbs.get_device_info, ctx, &in);
  return deviceInfoFromRecord(in);
}

int build_registration_request(context* ctx, const commands::DeviceInfo& device, commands::RegistrationRequest& req) {
  commands::CapabilityOptions opts;
  opts.receivedConfigurationCallback = ctx->cbs.received_conf != nullptr;
  opts.confidenceLevels = ctx->args.confidence_levels_capability != 0;
  opts.userNotifications = ctx->args.user_notifications_capability != 0;
  opts.devicePosture = zavo_device_posture_runtime_enabled();
  const auto built = commands::buildRegistrationRequest(device, ctx->ssl->isTcp() != 0, opts, req);
  if (built != commands::Result::ERR_OK) {
    ZLOG(register, 4, "cannot build the registration request: %d", static_cast<int>(built));
    return ERR_REGISTER;
  }
  {
    std::lock_guard<std::mutex> l(ctx->register_message_mutex);
    ctx->register_message = req.json;
  }
  return 0;
}

int apply_registration_answer(context* ctx, std::span<const uint8_t> answer, commands::RegistrationState& st) {
  HostRegistration host(ctx);
  const auto rr = commands::readRegistrationResponse(answer, st, host);
  if (rr != commands::Result::ERR_OK) {
    ZLOG(register, 4, "registration refused or invalid: %d", static_cast<int>(rr));
    return static_cast<int>(rr);
  }
  ctx->internal_ip = st.tunnel_ip;
  ctx->dns_server1 = st.dns_server1;
  ctx->dns_server2 = st.dns_server2;
  ctx->dns_domains = st.dns_domains;  // at most 32 (the reader cuts)
  ctx->pop_id = st.pop_id;
  ctx->worker_id = st.worker_id.value_or(-1);
  ctx->posture->productionPop = st.production_pop;
  std::snprintf(ctx->server_name, sizeof ctx->server_name, "%s", st.pop_name.c_str());
  if (ctx->strategy != nullptr) {
    // What the next fast reconnection sticks to.
    ConnectionStrategyState& cs = *ctx->strategy;
    cs.worker_id = ctx->worker_id;
    cs.pop_id = st.pop_id;
    std::snprintf(cs.pop_name, sizeof cs.pop_name, "%s", st.pop_name.c_str());
    std::snprintf(cs.pop_group, sizeof cs.pop_group, "%s", st.pop_group.c_str());
    cs.production = st.production_pop ? 1 : 0;
  }
  logIp(" my_internal_ip          ", st.tunnel_ip);
  logIp(" my_dns_server1          ", st.dns_server1);
  logIp(" my_dns_server2          ", st.dns_server2);
  return 0;
}

int pop_register(context* ctx, const commands::DeviceInfo& device, int timeoutSec) {
  commands::RegistrationRequest req;
  if (const int b = build_registration_request(ctx, device, req); b != 0) return b;
  std::vector<uint8_t> answer;
  if (ctx->ssl->isTcp()) {
    // Over TLS: anonymous authentication, then the request over the TDT.
    const std::string q = "username=guest_user.anonymous&pass=" + deploymentConfig().anonymousPassword;
    std::string body;
    int r = tdt_exchange(ctx, "/unauthenticated_tunnel/authenticate", true, std::vector<uint8_t>(q.begin(), q.end()),
                         false, body, static_cast<uint32_t>(timeoutSec) * 1000);
    // A text with a NUL inside is no answer.
    const char* authText = body.find('\0') == std::string::npos ? body.c_str() : nullptr;
    if (r == 0 && authenticationResult(authText) != 0) r = ERR_DTLS_TIMEOUT_SERVER_FINISHED;
    if (r != 0) {
      ZLOG(register, 4, "auth failed");
      return r;
    }
    r = tdt_exchange(ctx, "/api_v1/register.pb", false, req.packed, true, body, static_cast<uint32_t>(timeoutSec) * 1000);
    if (r != 0) {
      ZLOG(register, 4, "register failed ret:%d", -r);
      return r;
    }
    answer.assign(body.begin(), body.end());
  } else {
    auto msg = commands::prepareRegistrationCommand(req.packed);
    if (!msg) return ERR_REGISTER;
    int r = tunnel_send_raw(ctx, msg->data(), static_cast<uint32_t>(msg->size()));
    if (r != 0) return r;
    RegistrationWait w;
    w.timeoutSec = timeoutSec;
    r = tunnel_read_blocking_until(ctx, &w, &registrationReadHandler, &registrationStop, 200000);
    if (r != 0) return r;
    if (!w.answered) {
      ZLOG(register, 4, "no registration answer within %d seconds", timeoutSec);
      return ERR_REGISTER_RESPONSE_WAIT_FAILED;
    }
    answer = std::move(w.payload);
  }
  commands::RegistrationState st;
  return apply_registration_answer(ctx, answer, st);
}

void tunnel_disconnect(context* ctx) {
  ZLOG(zavoapi, 1, "tunnel_disconnect");
  if (ctx->tdt != nullptr) ctx->tdt->destroy();
  if (ctx->ssl != nullptr) ctx->ssl->closeClient();
  setState(ctx, STATE_DISCONNECTED);
  flush_worker_pipe(ctx);
}

}  // namespace zavo::zavolib

using namespace zavo::zavolib;

extern "C" {

int zavo_sleep(struct context* ctx, uint32_t seconds) {
  if (interrupted(ctx)) {
    ZLOG(zavoapi, 2, "zavo_sleep: user interrupted before entering to sleep, return");
    return 1;
  }
  flush_worker_pipe(ctx);
  ZLOG(zavoapi, 1, "zavo_sleep: prepare to sleep %d seconds", static_cast<int>(seconds));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  WorkerPipeReader reader;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ZLOG(zavoapi, 1, "zavo_sleep timeout! (good, finished sleep)");
      return 0;
    }
    pollfd p{ctx->pipe_fds[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return interrupted(ctx) ? 1 : 0;
    if (interrupted(ctx)) {
      ZLOG(zavoapi, 1, "interrupted by user! while sleep - stop waiting and return (b)");
      return 1;
    }
    if (r <= 0) continue;
    // The stop check: a STOP or RESUME ends the wait, anything else is dropped.
    bool stop = false;
    ctx->reasserting = true;
    reader.read(ctx->pipe_fds[0], [&](uint32_t type, std::span<const uint8_t> pl) {
      uint32_t kind = ~0u;
      if (type == INTERNAL_MSG_LOCAL && pl.size() >= 4) std::memcpy(&kind, pl.data(), 4);
      if (kind == LOCAL_MSG_STOP || kind == LOCAL_MSG_RESUME) stop = true;
      drop_worker_message(type, pl);
      return 0;
    });
    ctx->ring->discardAll();
    ctx->reasserting = false;
    if (stop) {
      ZLOG(zavoapi, 1, "interrupted by user! while sleep - stop waiting and return (c)");
      return 1;
    }
  }
}

int zavo_run(struct context* ctx, struct connect_arg* arg, int retry_session_sec) {
  ZAVO_ASSERT(ctx != nullptr && arg != nullptr, "zavo_run without a context or connect argument");
  ZAVO_ASSERT(ctx->cbs.on_connected != nullptr && ctx->cbs.on_disconnected != nullptr,
              "on_connected and on_disconnected must be set");
  // The worker reads a TLS stream until it has no more: it must never block.
  ctx->tcp_socket_non_block = 1;
  const std::string dest = text(arg->dest_ip, sizeof arg->dest_ip);
  const uint16_t port = static_cast<uint16_t>(arg->dest_port == 0 ? 443 : arg->dest_port);
  // A numeric address is connected to directly; an empty destination, a
  // "#name" or a host name goes through discovery and the connection strategy.
  sockaddr_storage pop{};
  const bool direct = parsePopAddress(dest.c_str(), port, pop);
  if (!direct) ZLOG(zavoapi, 2, "zavo_run: destination '%s' goes through PoP discovery", dest.c_str());
  // The token is copied only when it fits its 4,096-byte buffer with its end.
  if (strnlen(arg->unauth_tun_token, MAX_UNAUTH_TUN_TOKEN_LEN) >= MAX_UNAUTH_TUN_TOKEN_LEN) {
    ZLOG(zavoapi, 3, "unauthenticated-tunnel token of %d bytes or more refused", MAX_UNAUTH_TUN_TOKEN_LEN);
    arg->unauth_tun_token[0] = '\0';
  }
  {
    // The connection's formation: from the destination, else the one the
    // host remembered.
    const std::string last = text(arg->last_formation_str, sizeof arg->last_formation_str);
    const formation_t f = formation_get_formation_by_address_str_ex(dest.c_str(), last.c_str());
    if (ZavoContext* o = owner(ctx); o != nullptr) {
      std::lock_guard l(o->officeMu);
      o->formation = f;
    }
    ZLOG(zavoapi, 1, "%s: POP '%s' formation: %s", "zavo_run", dest.c_str(), formation_get_formation_str(f));
  }
  const int frType = ctx->args.fast_reconnection_type;
  ZLOG(zavoapi, 1, "zavo_run: assigned fast reconnection type=%s, retry_session_sec(longer reconnections):%d",
       zavo_get_fast_reconnection_type_string(frType), retry_session_sec);
  std::minstd_rand rng(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  bool everConnected = false;
  int suspendCount = 0;
  const commands::DeviceInfo device = deviceInfoFromHost(ctx);
  if (ctx->strategy == nullptr) ctx->strategy = std::make_shared<ConnectionStrategyState>();
  ConnectionStrategyState& strategy = *ctx->strategy;
  if (frType >= FR_DISABLED && frType <= FR_MULTI_TUNNEL) {
    strategy.assigned_fr = static_cast<fast_reconnection_type>(frType);
  }
  strategy.disable_fast_reconnection_to_multi_tunnel = ctx->args.disable_fast_reconnection_to_multi_tunnel != 0;
  SessionPopTransport transport(ctx, device, kRegisterTimeoutSec);
  ConnectEnv env;
  env.ctx = ctx;
  env.st = &strategy;
  env.transport = &transport;
  env.hooks = defaultDiscoveryHooks(ctx);
  if (ctx->time_measure != nullptr) static_cast<zavo::rt::TimeMeasure*>(ctx->time_measure)->addTimepoint(5);
  for (;;) {  // one round per slow reconnection
    int ret = 0;
    int attempts = 0;
    resetResiliency(ctx, strategy);
    for (;;) {  // one round per connect attempt
      const int prev = ret;
      ctx->local_disconnect_requested = false;
      ctx->reasserting = false;
      setState(ctx, STATE_CONNECTING);
      if (prev == -ERR_SUSPEND_LOOP) {
        notify<&callbacks::on_enter_suspended_mode_legacy>(ctx, ctx);
        ZLOG(zavoapi, 1, "device entered suspended mode, wait till getting a resume message, or timeout");
        zavo_sleep(ctx, 30);
      } else if (attempts > 0) {
        const int wait = static_cast<int>(rng() % 5) + 5 * attempts - 4;
        ZLOG(zavoapi, 1, "sleep between reconnection attempts (%d seconds)", wait);
        if (zavo_sleep(ctx, static_cast<uint32_t>(wait)) != 0 || interrupted(ctx)) {
          ZLOG(zavoapi, 4, "sleep between reconnection attempts was interrupted by the user");
          ret = -ERR_USER_INTERRUPTED;
          setState(ctx, STATE_DISCONNECTED);
          notify<&callbacks::on_connect_fail>(ctx, ctx, ret);
          break;
        }
      }
      ctx->tdt->init();
      flush_worker_pipe(ctx);
      notify<&callbacks::on_connecting>(ctx, 1, 0, ctx->args.user_data);
      uint64_t tp = context_time_measure_get_timepoint(ctx);
      if (direct) {
        int r = tunnel_connect_direct(ctx, pop);  // records each handshake's duration
        if (r == 0) {
          tp = context_time_measure_get_timepoint(ctx);
          r = pop_register(ctx, device, kRegisterTimeoutSec);
          context_time_measure_add_timepoint_duration_to_now(ctx, 9, tp);  // CONNECT_TIME_ID_UT_REGISTER
          if (r != 0) tunnel_disconnect(ctx);
        }
        ret = r == 0 ? 0 : -r;
      } else {
        strategy.total_reconnection_attempts = attempts;
        strategy.conn.is_in_tcp_mode = 0;
        if (ctx->force_tcp_connection) {
          ZLOG(zavoapi, 1, "force TCP connection is set, connect with TCP");
          strategy.conn.is_in_tcp_mode = 1;
        }
        strategy.device_enter_sleep_ts = ctx->device_enter_sleep_ts.load();
        strategy.device_exit_sleep_ts = ctx->device_exit_sleep_ts.load();
        if (ZavoContext* o = owner(ctx); o != nullptr) {
          strategy.enable_dummy_dns_for_pop_ip = o->settings.flag("enable_dummy_dns_for_pop_ip");
        }
        const int r = zavo_connect(env, arg);
        context_time_measure_add_timepoint_duration_to_now(ctx, 8, tp);  // CONNECT_TIME_ID_TUNNEL_HANDSHAKE
        ret = r > 0 ? -r : r;
      }
      notify<&callbacks::on_connecting>(ctx, 5, ret, ctx->args.user_data);
      ++attempts;
      ZLOG(zavoapi, 1, "total_reconnection_attempts=%d, current fast reconnection type=%s", attempts,
           zavo_get_fast_reconnection_type_string(strategy.current_fr));
      if (ret == 0 && interrupted(ctx)) {
        ZLOG(zavoapi, 1, "user interrupted connection flow after connection is established");
        tunnel_disconnect(ctx);
        ret = -ERR_USER_INTERRUPTED;
      }
      if (ret == 0) {
        attempts = 0;
        resetResiliency(ctx, strategy);
        strategy.was_connected_using_tcp = ctx->ssl->isTcp() != 0;
        publish_tunnel_facts(ctx);
        note_session_start(ctx, ctx->session_count == 0);
        ++ctx->session_count;
        const int c = notify<&callbacks::on_connected>(ctx, ctx);
        if (c != 0) {
          ZLOG(zavoapi, 4, "client on_connected returned error %d", c);
          tunnel_disconnect(ctx);
          ret = c < 0 ? c : -c;
          notify<&callbacks::on_connect_fail>(ctx, ctx, ret);
          break;
        }
        everConnected = true;
        setState(ctx, STATE_CONNECTED_UNAUTH);
        if (ctx->auth != nullptr) ctx->auth->onTunnelUp();
        bool again = false;
        if (interrupted(ctx)) {
          ret = -ERR_USER_INTERRUPTED;
        } else if (ctx->suspended) {
          ZLOG(zavoapi, 1, "user is in sleep mode");
          if (++suspendCount > 5) {
            ZLOG(zavoapi, 1, "after %d suspend loop attempt, return os error", 5);
            ctx->suspended = false;
            suspendCount = 0;
            ret = -ERR_OS;
          } else {
            ret = -ERR_SUSPEND_LOOP;
          }
        } else {
          ZLOG(zavoapi, 1, "tunnel is unauthenticated");
          notify<&callbacks::on_loop_started>(ctx, ctx);
          TunnelLoop loop(ctx);
          ret = -loop.run(&again);
          ctx->counters[2] += loop.keepalivesSent();
          strategy.last_tunnel_activity = lastActivityWallSec(ctx);
          ZLOG(zavoapi, 2, "disconnected:[%s], reconnect? [%s]", zavo_get_error_string(-ret), again ? "yes" : "no");
          notify<&callbacks::on_disconnected>(ctx, ctx, ret, static_cast<uint8_t>(again ? 1 : 0));
        }
        tunnel_disconnect(ctx);
        if (!fastReconnectEnded(ret) && frType != 1 && frType != 2) continue;
        ZLOG(zavoapi, 2, "Fast reconnection: don't fast reconnect after exiting zavo_loop(), ret=%s | assigned fast reconnection type is %s",
             zavo_get_error_string(ret < 0 ? -ret : ret), zavo_get_fast_reconnection_type_string(frType));
        break;
      }
      ZLOG(zavoapi, 4, "zavo_connect returned with error=%s", zavo_get_error_string(-ret));
      if (attempts > 2) {
        ZLOG(zavoapi, 4,
             "Tried to fast reconnect maximum amount of times, recent error is %s, exiting fast reconnection loop",
             zavo_get_error_string(-ret));
        setState(ctx, STATE_DISCONNECTED);
        notify<&callbacks::on_connect_fail>(ctx, ctx, ret);
        break;
      }
      if (fastReconnectEnded(ret) || frType == 1 || ret == -ERR_DTLS_TIMEOUT_SERVER_FINISHED) {
        setState(ctx, STATE_DISCONNECTED);
        notify<&callbacks::on_connect_fail>(ctx, ctx, ret);
        break;
      }
      ZLOG(zavoapi, 1, "Fast reconnection: try again");
    }
    if (!everConnected) {
      ZLOG(zavoapi, 1, "error in initial connect. don't try (slow) reconnection");
      ZLOG(zavoapi, 1, "finish zavo_run loop");
      return ret;
    }
    if (ctx->session_count > 0) print_session_end(ctx);
    notify<&callbacks::on_session_ended>(ctx, ctx, ret);
    if (retry_session_sec == 0 || fastReconnectEnded(ret) || frType == 1) {
      ZLOG(zavoapi, 1, "do not try to reconnect (slow) ret=%d retry_session_sec:%d", ret, retry_session_sec);
      ZLOG(zavoapi, 1, "finish zavo_run loop");
      return ret;
    }
    setState(ctx, STATE_WAITING_FOR_RECONNECT);
    ZLOG(zavoapi, 1, "start waiting %d seconds for (slow) reconnect...", retry_session_sec);
    if (zavo_sleep(ctx, static_cast<uint32_t>(retry_session_sec)) != 0) {
      setState(ctx, STATE_DISCONNECTED);
      return -ERR_USER_INTERRUPTED;
    }
  }
}

int zavo_stop(struct context* ctx) {
  if (ctx == nullptr) {
    ZLOG(zavoapi, 3, "zavo_stop called with no context! returning");
    return -99;
  }
  const int st = ctx->state.load();
  if (st >= 5 || st < 0) {
    ZLOG(zavoapi, 3, "zavo_stop called with invalid state:%d, returning", st);
    return -99;
  }
  ZLOG(zavoapi, 2, "zavo_stop, set is_interrupted");
  notify<&callbacks::on_user_disconnected>(ctx);
  ctx->interrupt->set();
  if (st == STATE_DISCONNECTED) {
    ZLOG(zavoapi, 2, "zavo_stop while disonnected");
    return 0;
  }
  ZLOG(zavoapi, 2, "zavo_stop_loop, set local disconnect requested");
  ctx->local_disconnect_requested = true;
  return dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_STOP);
}

int zavo_reconnect(struct context* ctx) {
  if (ctx == nullptr) return -1;
  const int st = ctx->state.load();
  ZLOG(zavoapi, 2, "Current state is %s", stateName(st));
  if (st != STATE_CONNECTED_UNAUTH && st != STATE_AUTHENTICATED) {
    ZLOG(zavoapi, 1, "not connected, do nothing");
    return 0;
  }
  ZLOG(zavoapi, 1, "calling zavo_reconnect_loop");
  return dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_RECONNECT);
}

int zavo_suspend(struct context* ctx) {
  if (ctx == nullptr) return -1;
  ZLOG(zavoapi, 1, "zavo_suspend: calling zavo_suspend_loop, ctx state:%d", ctx->state.load());
  ctx->suspended = true;
  if (ctx->time_measure != nullptr) static_cast<zavo::rt::TimeMeasure*>(ctx->time_measure)->sleepStart();
  ZLOG(zavoapi, 2, "zavo_suspend_loop, set local suspend requested");
  return dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_SUSPEND);
}

int zavo_resume(struct context* ctx) {
  if (ctx == nullptr) return -1;
  ctx->interrupt->clear();
  if (!ctx->suspended.exchange(false)) ZLOG(zavoapi, 3, "zavo_resume: not in suspend mode");
  ZLOG(zavoapi, 2, "zavo_resume: ctx state:%d", ctx->state.load());
  // The measure's own accounting: a wake it did not see the sleep of counts
  // the whole measure so far as asleep.
  if (ctx->time_measure != nullptr) static_cast<zavo::rt::TimeMeasure*>(ctx->time_measure)->sleepEnd();
  return dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_RESUME);
}

int zavo_send_data(struct context* ctx, const uint8_t* packet, size_t len) {
  if (ctx == nullptr || packet == nullptr) return -ERR_ARG;
  if (len == 0 || len > MAX_DATA_MSG_SIZE) return -ERR_ARG;
  if (len >= 20) {
    uint32_t src;
    std::memcpy(&src, packet + 12, 4);
    if (src == kTdtSource) {
      ZLOG(zavoapi, 3, "TDT IP only - can't send other packets");
      return 0;
    }
  }
  if (ctx->reasserting) {
    ZLOG(zavoapi, 1, "reasserting");
    return 0;
  }
  bool wake = false;
  if (ctx->ring->put({packet, len}, wake) == PacketRing::Put::full) {
    ZLOG(zavoapi, 1, "put_msg failed, err:%d", ERR_BUFFER_SPACE);
    return -ERR_BUFFER_SPACE;
  }
  // The packet is queued. A full pipe already holds wake-ups for the worker,
  // so a failed wake-up write loses nothing.
  if (wake) dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_DATA_FOR_REMOTE);
  return 0;
}

size_t get_tunnel_overhead(void) {
  ZLOG(zavoapi, 1, "get_tunnel_overhead:%zu", static_cast<size_t>(141));
  return 141;
}

void zavo_get_counters(struct context* ctx, struct zavo_counters* out) {
  if (ctx == nullptr || out == nullptr) return;
  out->err_ssl_write = ctx->counter_err_ssl_write;
  out->err_ssl_read = ctx->counters[1];
  out->keepalives = ctx->counters[2];
  out->wrn_keepalive_timeout = ctx->counters[3];
  out->err_unknown_tun_cmd_v2 = ctx->counters[4];
  out->err_unsupported_tun_cmd_v2 = ctx->counters[5];
}

void zavo_get_internal_ip(struct context* ctx, uint32_t* ip) {
  if (ctx != nullptr && ip != nullptr) *ip = ctx->internal_ip;
}
void zavo_get_dns_server1(struct context* ctx, uint32_t* ip) {
  if (ctx != nullptr && ip != nullptr) *ip = ctx->dns_server1;
}
void zavo_get_dns_server2(struct context* ctx, uint32_t* ip) {
  if (ctx != nullptr && ip != nullptr) *ip = ctx->dns_server2;
}
uint32_t zavo_get_pop_id(struct context* ctx) { return ctx != nullptr ? ctx->pop_id : 0; }
int zavo_get_server_name(struct context* ctx, char* buf, size_t size) {
  if (ctx == nullptr || buf == nullptr || size == 0) return 0;
  const size_t n = strnlen(ctx->server_name, sizeof ctx->server_name);
  const size_t c = n < size ? n : size - 1;
  std::memcpy(buf, ctx->server_name, c);
  buf[c] = '\0';
  return c < n ? 1 : 0;
}
uint32_t zavo_get_rx_pkts(struct context* ctx) { return ctx != nullptr ? ctx->rx_pkts : 0; }
uint32_t zavo_get_tx_pkts(struct context* ctx) { return ctx != nullptr ? ctx->tx_pkts : 0; }
uint32_t zavo_get_sessions_num(struct context* ctx) { return ctx != nullptr ? ctx->session_count : 0; }
const char* zavo_get_state_str(struct context* ctx) { return ctx != nullptr ? stateName(ctx->state.load()) : "BAD_STATE_CODE"; }
int zavo_get_state(struct context* ctx) { return ctx != nullptr ? ctx->state.load() : -1; }

int zavo_send_inactivity_timeout(struct context* ctx, uint32_t seconds) {
  if (ctx == nullptr) return -ERR_ARG;
  auto req = commands::prepareInactivityTimeout(seconds, commands::SystemClock::instance());
  if (!req) {
    ZLOG(zavoapi, 4, "error packing set inactivity timeout request protobuf");
    return -ERR_UNKNOWN;
  }
  return dispatch_tun_cmd_v2_msg_to_worker_thread(ctx->pipe_fds[1], *req, 0, nullptr);
}

void zavo_set_time_measure(struct context* ctx, void* measure) {
  if (ctx != nullptr) ctx->time_measure = measure;
}

uint64_t context_time_measure_get_timepoint(struct context* ctx) {
  if (ctx == nullptr || ctx->time_measure == nullptr) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(zavo::rt::TimeMeasure::now()).count());
}

void context_time_measure_add_timepoint_duration_to_now(struct context* ctx, uint32_t id, uint64_t tp_ms) {
  if (ctx == nullptr || ctx->time_measure == nullptr) return;
  const auto d = zavo::rt::TimeMeasure::now() - std::chrono::milliseconds(tp_ms);
  static_cast<zavo::rt::TimeMeasure*>(ctx->time_measure)->addTimepointWithDuration(id, d);
}

void zavo_tunnel_start_pcap_recording(struct context* ctx, int capture_id, uint32_t max_packet_size) {
  if (ctx == nullptr || capture_id < 0) return;
  uint8_t d[3];
  const uint16_t size = static_cast<uint16_t>(max_packet_size);
  std::memcpy(d, &size, 2);
  d[2] = static_cast<uint8_t>(capture_id);
  dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_START_PCAP_REC, d);
}

void zavo_tunnel_stop_pcap_recording(struct context* ctx) {
  if (ctx == nullptr) return;
  dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_STOP_PCAP_REC);
}

}  // extern "C"
