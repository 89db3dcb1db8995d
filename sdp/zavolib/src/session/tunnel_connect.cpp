// Connecting to one chosen PoP and registering the tunnel anonymously; the
// fast-reconnect decisions taken before a tunnel is created.
#include "session/tunnel_connect.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "zavolib/formation.h"
#include "discovery/pop_discovery.hpp"
#include "session/session_driver.hpp"
#include "session/session_status.hpp"
#include "channel/tdt.hpp"
#include "telemetry/time_measure.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"
#include "channel/zavo_ssl.hpp"
#include "base/zavo_utils.h"

namespace zavo::zavolib {

namespace {

constexpr int kDefaultTunnelHandshakeSec = 5;
constexpr uint64_t kFastReconnectMaxIdleSec = 300;
constexpr uint64_t kMultiTunnelMaxIdleSec = 30;
constexpr const char* kUtRegisterUrl = "/unauthenticated_tunnel/ut_register.pb";

std::string addrText(const sockaddr_storage& a) {
  char b[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, b, sizeof b);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, b, sizeof b);
  }
  return b;
}

void setPort(sockaddr_storage& a, uint16_t portNetworkOrder) {
  if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a)->sin_port = portNetworkOrder;
  if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = portNetworkOrder;
}

bool stopOrSleep(const context* ctx) {
  return ctx->suspended.load() || (ctx->interrupt != nullptr && ctx->interrupt->isSet());
}

const char* layerName(int layer) { return layer == SSL_TRANSPORT_TCP ? "TCP" : "UDP"; }

const char* failureName(int code) {
  switch (code) {
    case ERR_SSL: return "ssl_setup_failed";
    case ERR_DTLS_SSL_ERROR: return "dtls_handshake_failed";
    case ERR_OS: return "socket_setup_failed";  // the historic name of code 7
    case ERR_USER_INTERRUPTED: return "user_interrupted_before_handshake";
    case ERR_TUNNEL_HANDSHAKE_WAIT_FAILED: return "tunnel_handshake_wait_failed";
    case ERR_REGISTER_RESPONSE_WAIT_FAILED: return "register_response_wait_failed";
    default: return "tunnel_connect_failed";
  }
}

bool deviceInfoComplete(const device_info& d) {
  return d.device_id != 0 && d.conn_type != 0 && d.visible_device_id[0] != '\0' && d.device_mac_address[0] != '\0';
}

// The post-connect tasks: device identity, then the anonymous registration.
int onConnectedTasks(context* ctx, int32_t* workerId) {
  ctx->is_tcp_mode = ctx->ssl->isTcp() != 0;
  notify<&callbacks::on_connecting>(ctx, 4, ctx->ssl->getSocket(), ctx->args.user_data);
  if (!deviceInfoComplete(ctx->dev_info)) {
    ctx->dev_info = device_info{};
    if (ctx->cbs.get_device_info == nullptr || ctx->cbs.get_device_info(ctx, &ctx->dev_info) != 0) {
      ZLOGF(tunnel, 4, "tunnel_handle_on_connected_tasks", "error getting device info!");
      ctx->dev_info = device_info{};
      return ERR_OS;
    }
    callIfSet(ctx->telemetry_cbs.get_device_info, ctx, &ctx->dev_info);
  }
  ZLOGF(tunnel, 1, "tunnel_handle_on_connected_tasks", "Post connect: registering the tunnel as anonymous using TDT");
  const int r = tunnel_register_anonymous(ctx, workerId);
  if (r != 0) {
    ZLOGF(tunnel, 1, "tunnel_handle_on_connected_tasks", "Failed to register. Aborting");
    return r;
  }
  notify<&callbacks::on_connecting>(ctx, 5, 0, ctx->args.user_data);
  ctx->max_fd = std::max({ctx->pipe_fds[0], ctx->ssl->getSocket(), ctx->local_tunnel_fd});
  flush_worker_pipe(ctx);
  return 0;
}

}  // namespace

int tunnel_register_anonymous(context* ctx, int32_t* workerId, uint32_t waitMs) {
  if (workerId != nullptr) *workerId = -1;
  const uint64_t tp = context_time_measure_get_timepoint(ctx);
  commands::RegistrationRequest req;
  int r = build_registration_request(ctx, deviceInfoFromRecord(ctx->dev_info), req);
  if (r != 0) {
    ZLOGF(tunnel, 4, "tunnel_register", "failed preparing register request");
    return r;
  }
  ZLOGF(tunnel, 1, "tunnel_register", "dispatched register TDT request, waiting for response");
  std::string body;
  r = tdt_exchange(ctx, kUtRegisterUrl, false, req.packed, true, body, waitMs);
  context_time_measure_add_timepoint_duration_to_now(ctx, 9, tp);  // CONNECT_TIME_ID_UT_REGISTER
  if (r == ERR_SERVER_NOT_RESPONDING) {
    ZLOGF(tunnel, 4, "tunnel_register", "registration failed: no answer within %u ms", waitMs);
    return ERR_TIMEOUT;
  }
  if (r != 0) {
    ZLOGF(tunnel, 3, "tunnel_register", "Failed reading register response, tunnel error:%d[%s]", r,
          zavo_get_error_string(r));
    return r;
  }
  ZLOGF(tunnel, 1, "tunnel_register", "tdt_got_register_response, %zu", body.size());
  commands::RegistrationState st;
  r = apply_registration_answer(ctx, {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, st);
  if (r == static_cast<int>(commands::Result::ERR_MEM)) {
    ZLOGF(tunnel, 4, "tunnel_register", "cannot decode the register response: %zu bytes", body.size());
    r = ERR_REG;
  }
  if (r != 0) {
    ZLOGF(tunnel, 4, "tunnel_register", "registration failed");
    return r;
  }
  ctx->worker_id = st.worker_id.value_or(-1);
  if (workerId != nullptr) *workerId = ctx->worker_id;
  ZLOGF(tunnel, 1, "tunnel_register", "Successfully registered");
  return 0;
}

int tunnel_connect_channel(const tunnel_connect_args& a) {
  context* ctx = a.ctx;
  SessionPopTransport t(ctx, {}, 0);
  const bool tcp = a.transport_layer == SSL_TRANSPORT_TCP;
  int result = 0;
  int attempt = 0;
  bool cancelled = false;
  if (a.transport_layer != SSL_TRANSPORT_UDP && a.transport_layer != SSL_TRANSPORT_TCP) {
    ZLOG(tunnel, 4, "Invalid transport layer");
    return ERR_ARG;
  }
  {
    ZLOG(tunnel, 2, "connecting with layer %s", layerName(a.transport_layer));
    const int tries = a.tries < 1 ? 1 : a.tries;
    for (attempt = 0; attempt < tries; ++attempt) {
      // A fresh channel per attempt: a failed handshake leaves its state behind.
      if (t.initClient(tcp) != 0) {
        ZLOG(tunnel, 4, "zavo_ssl_init_client failed with error=%d", ERR_SSL);
        result = ERR_SSL;
        break;
      }
      if (stopOrSleep(ctx)) {
        ZLOG(tunnel, 2, "suspended before handshake");
        cancelled = true;
        break;
      }
      sockaddr_storage pop = a.pop_addr;
      setPort(pop, a.ports[attempt % 2]);
      int fd = -1;
      const int s = t.setupSocket(pop, ntohs(a.local_port), tcp, &fd);
      if (s != 0) {
        result = -s;
        ZLOG(tunnel, 3, "socket_setup failed with error=%s, transport layer=%s, current try=%d",
             zavo_get_error_string(result), layerName(a.transport_layer), attempt);
        continue;
      }
      t.socketReady(fd);
      zavo_socket_info sock{fd, {}, {}, 0};
      socklen_t l = sizeof sock.local_addr;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&sock.local_addr), &l) == 0) {
        ZLOG(tunnel, 1, "connect: local interface ip address is %s, local port is %d", addrText(sock.local_addr).c_str(),
             get_port_host_order(&sock.local_addr));
      } else {
        ZLOG(tunnel, 4, "error getting sockname (my local interface address)");
      }
      l = sizeof sock.server_addr;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&sock.server_addr), &l) == 0) {
        ZLOG(tunnel, 1, "connect: remote ip address is %s, remote port is %d", addrText(sock.server_addr).c_str(),
             get_port_host_order(&sock.server_addr));
      } else if (!tcp) {
        ZLOG(tunnel, 4, "error getting peername (server address)");
      }
      if (stopOrSleep(ctx)) {
        ZLOG(tunnel, 4, "user interrupted before handshake");
        cancelled = true;
        break;
      }
      notify<&callbacks::on_socket_created>(ctx, ctx, &sock);
      if (sock.conn_type != 0) ctx->dev_info.conn_type = sock.conn_type;
      const uint64_t tp = context_time_measure_get_timepoint(ctx);
      ZLOG(tunnel, 1, "socket handshake, layer %d", static_cast<int>(a.transport_layer));
      const int h = t.handshake(a.handshake_timeout_sec > 0 ? a.handshake_timeout_sec : kDefaultTunnelHandshakeSec);
      if (stopOrSleep(ctx) || h == ZSSL_CANCELLED) {
        ZLOG(tunnel, 2, "suspended before handshake");
        cancelled = true;
        break;
      }
      context_time_measure_add_timepoint_duration_to_now(ctx, 8, tp);  // CONNECT_TIME_ID_TUNNEL_HANDSHAKE
      if (h != ZSSL_OK) {
        result = zavo_ssl_error_to_zavo_error(h);
        ZLOG(tunnel, 3, "zavo_ssl_do_handshake failed to connect to %s:%d, with err=%s, current try=%d",
             addrText(pop).c_str(), get_port_host_order(&pop), zavo_get_error_string(result), attempt);
        if (result == ERR_NETWORK_UNREACHABLE) {
          ZLOG(tunnel, 4, "Network unreachable error detected, breaking out of retry loop");
          break;
        }
        continue;
      }
      ZLOG(tunnel, 1, "ssl handshake SUCCESS");
      ctx->pop_addr = pop;
      return 0;
    }
  }
  t.closeClient();
  if (cancelled) result = ERR_USER_INTERRUPTED;
  const std::string text = std::string(failureName(result)) + ": giving up connection to " + addrText(a.pop_addr) +
                           " after " + std::to_string(attempt) + " tries (transport=" + layerName(a.transport_layer) +
                           ", err=" + zavo_get_error_string(result) + ")";
  ZLOG(tunnel, 3, "%s", text.c_str());
  reportStep(ctx, "TunnelConnect", "tunnel_connect", text.c_str(), result);
  if (cancelled || stopOrSleep(ctx)) {
    ZLOG(tunnel, 2, "user interrupted, change error from %s to ERR_SUSPEND_LOOP", zavo_get_error_string(result));
    return ERR_SUSPEND_LOOP;
  }
  return result;
}

int tunnel_connect(const tunnel_connect_args& a, tunnel_info* info) {
  context* ctx = a.ctx;
  notify<&callbacks::on_connecting>(ctx, 3, static_cast<int>(a.pop_ipv4), ctx->args.user_data);
  if (ZavoContext* o = owner(ctx); o != nullptr && o->settings.flag("enable_dummy_dns_for_pop_ip")) {
    dummy_dns_query_for_pop_ip_with_ipv4(&a.pop_addr, a.pop_ipv4, info != nullptr ? info->formation : 0);
  }
  int r = tunnel_connect_channel(a);
  if (r != 0) return r;
  int32_t worker = -1;
  r = onConnectedTasks(ctx, &worker);
  if (r != 0) {
    ZLOG(tunnel, 4, "failed to execute post connect tasks, disconnecting");
    ctx->ssl->closeClient();
    const std::string text = std::string(failureName(r)) + ": giving up connection to " + addrText(a.pop_addr) +
                             " after 0 tries (transport=" + layerName(a.transport_layer) +
                             ", err=" + zavo_get_error_string(r) + ")";
    reportStep(ctx, "TunnelConnect", "tunnel_connect", text.c_str(), r);
    if (stopOrSleep(ctx)) return ERR_SUSPEND_LOOP;
    return r;
  }
  ZLOG(tunnel, 2, "========================== TUNNEL CONNECTED (UNAUTH) ==========================");
  if (info != nullptr) {
    const uint32_t formation = info->formation;
    tunnel_info_set(info, ctx->pop_addr, htons(get_port_host_order(&ctx->pop_addr)),
                    ctx->ssl->isTcp() ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP, worker, ctx->is_in_zavo_env.load(),
                    formation);
    info->pop_id = ctx->pop_id;
    std::snprintf(info->pop_name, sizeof info->pop_name, "%s", ctx->server_name);
  }
  ctx->is_tcp_mode = ctx->ssl->isTcp() != 0;
  return 0;
}

void tunnel_info_set(tunnel_info* info, const sockaddr_storage& addr, uint16_t port, uint32_t transport,
                     int32_t workerId, bool inOfficeMode, uint32_t formation) {
  std::memset(info, 0, sizeof *info);
  info->ip_sa = addr;
  info->port_no = port;
  info->transport_layer = transport;
  info->worker_id = workerId;
  info->in_office_mode = inOfficeMode ? 1 : 0;
  info->formation = formation;
}

bool tunnel_info_validate(const tunnel_info& info) {
  return validate_address(&info.ip_sa) && info.port_no != 0 && info.transport_layer <= 1;
}

void tunnel_info_log(const tunnel_info& i, int level) {
  const char cc[4] = {i.country_code[0], i.country_code[1], i.country_code[2], '\0'};
  ZLOG(tunnel, level, "========== tunnel info ==========");
  ZLOG(tunnel, level, "ip_sa           : %s", addrText(i.ip_sa).c_str());
  ZLOG(tunnel, level, "port_no         : %d", ntohs(i.port_no));
  ZLOG(tunnel, level, "transport_layer : %s", layerName(static_cast<int>(i.transport_layer)));
  ZLOG(tunnel, level, "worker_id       : %d", i.worker_id);
  ZLOG(tunnel, level, "in_office_mode  : %s", i.in_office_mode ? "true" : "false");
  ZLOG(tunnel, level, "pop_name        : %.*s", static_cast<int>(sizeof i.pop_name), i.pop_name);
  ZLOG(tunnel, level, "formation       : %s", formation_get_formation_str(static_cast<formation_t>(i.formation)));
  ZLOG(tunnel, level, "country_code    : %s", cc);
  ZLOG(tunnel, level, "pop_id          : %d", static_cast<int>(i.pop_id));
  ZLOG(tunnel, level, "is_private_pop  : %d", i.is_private_pop);
  ZLOG(tunnel, level, "=================================");
}

bool should_fast_reconnect_to_multi_tunnel(const context* ctx, const tunnel_info& info, std::optional<uint64_t> nowSec) {
  const uint64_t now = nowSec.value_or(zavo_get_monotonic_sec());
  if (ctx->args.fast_reconnection_type != 4) {
    ZLOG(tunnel, 2, "Fast reconnection to multi tunnel: disabled");
    return false;
  }
  if (info.worker_id == -1) {
    ZLOG(tunnel, 2, "Fast reconnection to multi tunnel: no previous worker ID");
    return false;
  }
  if (info.transport_layer == SSL_TRANSPORT_TCP || ctx->force_tcp_connection) {
    ZLOG(tunnel, 2, "Fast reconnection to multi tunnel: is/was connected via TCP");
    return false;
  }
  if (ctx->is_in_zavo_env.load() != (info.in_office_mode != 0)) {
    ZLOG(tunnel, 2, "Fast reconnection to multi tunnel: different office mode");
    return false;
  }
  if (now > ctx->last_read_sec && now - ctx->last_read_sec > kMultiTunnelMaxIdleSec) {
    ZLOG(tunnel, 2, "Fast reconnection to multi tunnel: recent tunnel activity was too long ago");
    return false;
  }
  ZLOG(tunnel, 1, "Fast reconnection to multi tunnel: TRUE");
  return true;
}

bool should_fast_reconnect_pre_tunnel_create(context* ctx, tunnel_info* info, int32_t nat64StateNow,
                                             std::optional<uint64_t> nowSec) {
  ZLOG(tunnel, 1, "Checking if should fast reconnect");
  const uint64_t now = nowSec.value_or(zavo_get_monotonic_sec());
  if (now > ctx->last_read_sec && now - ctx->last_read_sec > kFastReconnectMaxIdleSec) {
    ZLOG(tunnel, 2, "Fast reconnect: recent tunnel activity was too long ago, don't fast reconnect");
    return false;
  }
  const bool wasIpv6Only = ctx->nat64.state == NAT64_STATE_IPV6_ONLY;
  const bool isIpv6Only = nat64StateNow == NAT64_STATE_IPV6_ONLY;
  if (wasIpv6Only != isIpv6Only) {
    auto name = [](bool v6only) { return v6only ? "IPv6 Only" : "IPv4 or dual stack"; };
    ZLOG(tunnel, 2, "Fast reconnect: recent tunnel was on a different IP version (%s) than the current state (%s)",
         name(wasIpv6Only), name(isIpv6Only));
    return false;
  }
  info->worker_id = ctx->worker_id;
  if (!should_fast_reconnect_to_multi_tunnel(ctx, *info, now)) {
    ZLOG(tunnel, 1, "Fast reconnect: cannot fast reconnect to multi tunnel, resetting worker ID & transport layer");
    info->worker_id = -1;
    info->transport_layer =
        ctx->force_tcp_connection && !ctx->disable_tcp_connection ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP;
  }
  ZLOG(tunnel, 1, "Fast reconnect pre tunnel create: TRUE (needs worker id: %d)", info->worker_id);
  return true;
}

}  // namespace zavo::zavolib
