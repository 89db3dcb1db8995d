// Connection strategy: fast reconnection, discovery walk, per-PoP retries
// with the UDP-to-TCP fallback, and the worker search.
#include "session/connect_strategy.hpp"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "discovery/zavo_dtls_query.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"

namespace zavo::zavolib {

namespace {

constexpr int kPopRetries = 3;
constexpr int kWorkerProbes = 30;
constexpr int64_t kStickinessWindowSec = 60;
constexpr int64_t kMultiTunnelWindowSec = 30;

int64_t now_sec(ConnectEnv& env) { return env.now ? env.now() : static_cast<int64_t>(time(nullptr)); }

bool stop_requested(const ConnectEnv& env) {
  return env.ctx && env.ctx->interrupt && env.ctx->interrupt->isSet();
}

std::string addr_text(const sockaddr_storage& a) {
  char t[INET6_ADDRSTRLEN];
  return get_ip_string(&a, t, sizeof t);
}

void attempt_failed(ConnectEnv& env, int stage, int code) {
  if (env.ctx) notify<&callbacks::on_connection_attempt_failed>(env.ctx, stage, -code);
}

bool inside_tunnel(const sockaddr_storage& a) { return a.ss_family == AF_INET && is_inside_tunnel(get_ipv4_addr(&a)); }

void log_connection_arguments(const context* ctx, const connect_arg* a) {
  ZLOG(connect, 1, "connection arguments:");
  ZLOG(connect, 1, "dest_ip : %s", a->dest_ip);
  ZLOG(connect, 1, "dest_port : %d", static_cast<int>(a->dest_port));
  ZLOG(connect, 1, "dns_status_port : %d", a->dns_status_port);
  ZLOG(connect, 1, "id : <%s>", a->id);
  ZLOG(connect, 1, "country_code: <%s>", a->country_code);
  ZLOG(connect, 1, "disable_office_connectivity_detection : %d", a->disable_office_connectivity_detection);
  ZLOG(connect, 1, "captive_portal_detection :%d", a->captive_portal_detection);
  ZLOG(connect, 1, "is_initiated_by_user : %s", a->is_initiated_by_user ? "TRUE" : "FALSE");
  ZLOG(connect, 1, "disable_tcp_connection : %s", ctx != nullptr && ctx->disable_tcp_connection ? "TRUE" : "FALSE");
  ZLOG(connect, 1, "force_tcp_connection : %s", ctx != nullptr && ctx->force_tcp_connection ? "TRUE" : "FALSE");
}

bool is_interrupting_office_mode(ConnectEnv& env, connect_arg* args) {
  ZLOG(connect, 0, "Fast reconnection: testing if previous & current network was/is behind a edgelet");
  const int now_behind = is_behind_edgelet(env.ctx, &env.st->conn, args, env.hooks);
  if (now_behind < 0) {
    ZLOG(connect, 4, "Fast reconnection: is_behind_edgelet returned with an error=%s", zavo_get_error_string(-now_behind));
    return true;
  }
  const bool was = inside_tunnel(env.st->connected_pop_addr);
  ZLOG(connect, 1, "Network %s behind a edgelet", was ? "WAS" : "WAS NOT");
  if ((now_behind == 1) == was) return false;
  ZLOG(connect, 2, "Fast reconnection: a network change occured where the client was_behind_edgelet=%d and now is_behind_edgelet=%d",
       was ? 1 : 0, now_behind);
  return true;
}

struct WorkerSearch {
  int wanted;
  int32_t best_load = INT32_MAX;
  uint16_t port = 0;
  bool found = false;
};

void search_worker_dtls_resp_cb(int, const sockaddr_storage*, int, const hello_verify_answer* a, int answered,
                                void* user, int fd) {
  auto* s = static_cast<WorkerSearch*>(user);
  ZLOG(connect, 1, "at search_worker_dtls_resp_cb");
  if (a == nullptr || !answered) {
    ZLOG(connect, 1, "dtls resp cb - no answers");
    return;
  }
  const int worker = a->thread_id;
  // A 22-byte cookie carries no load: rank it after every worker that told us its load.
  const int32_t load = a->has_load ? a->load : 0xFFFF + 1;
  if (s->wanted == -1) {
    if (load >= s->best_load) {
      ZLOG(connect, 1, "worker %d with load %d - we have better one", worker, load);
      return;
    }
    ZLOG(connect, 2, "worker %d with minimal load %d till now - remember", worker, load);
  } else if (worker != s->wanted) {
    ZLOG(connect, 1, "irrelevant worker: %d != %d", worker, s->wanted);
    return;
  }
  sockaddr_storage local{};
  socklen_t l = sizeof local;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0) {
    ZLOG(connect, 4, "error getting sockname, fd:%d", fd);
    return;
  }
  s->best_load = load;
  s->port = get_port_host_order(&local);
  s->found = true;
  ZLOG(connect, 1, "pop worker is: %d, matched to local port %d", worker, s->port);
}

}  // namespace

const char* zavo_get_fast_reconnection_type_string(int type) {
  switch (type) {
    case FR_DISABLED: return "FR_DISABLED";
    case FR_STICKINESS_DURING_CONNECTING_ONLY: return "FR_STICKINESS_DURING_CONNECTING_ONLY";
    case FR_STICKINESS: return "FR_STICKINESS";
    case FR_MULTI_TUNNEL: return "FR_MULTI_TUNNEL";
    case 0: return "";
    default: return "non existing fast reconnection type";
  }
}

void set_previous_connected_pop(ConnectionStrategyState* st, const sockaddr_storage* addr) {
  if (addr != nullptr) {
    st->previous_connected_pop = *addr;
    st->previous_connected_pop_valid = true;
    ZLOG(connect, 2, "Set previous connected PoP to %s", addr_text(*addr).c_str());
  } else {
    st->previous_connected_pop = sockaddr_storage{};
    st->previous_connected_pop_valid = false;
    ZLOG(connect, 2, "Reset previous connected PoP");
  }
}

void reset_resiliency_parameters(ConnectionStrategyState* st) {
  ZLOG(connect, 0, "reset_resiliency_parameters");
  st->total_reconnection_attempts = 0;
  st->current_fr = st->assigned_fr;
  st->device_enter_sleep_ts = 0;
  st->device_exit_sleep_ts = 0;
  st->last_tunnel_activity = 0;
  st->multi_tunnel_start = 0;
}

void zavo_disconnect(ConnectEnv& env) {
  ZLOG(connect, 1, "at zavo_disconnect");
  if (env.transport) env.transport->disconnect();
  if (env.ctx) {
    env.ctx->state.store(STATE_DISCONNECTED);
    ZLOG(zavoapi, 1, "state=%s", "STATE_DISCONNECTED");
  }
}

bool validate_device_sleep_ts(const ConnectionStrategyState* st) {
  const int64_t enter = st->device_enter_sleep_ts;
  const int64_t exit = st->device_exit_sleep_ts;
  if (exit < enter) {
    ZLOG(connect, 3, "Fast reconnection: device_exit_sleep_ts wasn't updated, can't tell how long the device slept, don't fast reconnect");
    return false;
  }
  if (enter == 0 && exit != 0) {
    ZLOG(connect, 3, "Fast reconnection: device_enter_sleep_ts wasn't updated, can't tell how long the device slept, don't fast reconnect");
    return false;
  }
  if (exit - enter >= kStickinessWindowSec + 1) {
    ZLOG(connect, 2, "Fast reconnection: device was asleep for too long, don't fast reconnect");
    return false;
  }
  return true;
}

bool should_perform_fast_reconnection(ConnectEnv& env, connect_arg* args) {
  auto* st = env.st;
  if (st->assigned_fr == FR_DISABLED) {
    ZLOG(connect, 2, "Fast reconnection: disabled");
    return false;
  }
  if (st->current_fr == FR_DISABLED) {
    ZLOG(connect, 2, "Fast reconnection: currently disabled, probably already tried and failed");
    return false;
  }
  if (!st->previous_connected_pop_valid) {
    ZLOG(connect, 2, "Fast reconnection: no previous PoP was found, can't perform fast reconnection");
    return false;
  }
  if (now_sec(env) - st->last_tunnel_activity > kStickinessWindowSec) {
    ZLOG(connect, 2, "Fast reconnection: recent tunnel activity was too long ago, don't fast reconnect");
    return false;
  }
  if (!validate_device_sleep_ts(st)) {
    st->device_enter_sleep_ts = 0;
    st->device_exit_sleep_ts = 0;
    return false;
  }
  if (is_interrupting_office_mode(env, args)) {
    ZLOG(connect, 2, "Fast reconnection: avoiding stickiness to support office mode");
    return false;
  }
  ZLOG(connect, 1, "Fast reconnection: should perform fast reconnection");
  return true;
}

bool should_perform_fast_reconnection_to_multi_tunnel(ConnectEnv& env) {
  auto* st = env.st;
  const int64_t now = now_sec(env);
  if (st->assigned_fr != FR_MULTI_TUNNEL) {
    ZLOG(connect, 2, "Fast reconnection to multi tunnel: disabled");
    return false;
  }
  if (st->current_fr != FR_MULTI_TUNNEL) {
    ZLOG(connect, 2, "Fast reconnection to multi tunnel: currently disabled, probably already tried and failed");
    return false;
  }
  if (st->disable_fast_reconnection_to_multi_tunnel) {
    ZLOG(connect, 2, "Fast reconnection to multi tunnel: disable_fast_reconnection_to_multi_tunnel is set, can't fast reconnect to multi tunnel");
    return false;
  }
  if (st->worker_id == -1) {
    ZLOG(connect, 2, "Fast reconnection to multi tunnel: don't have previous worker ID, can't fast reconnect to multi tunnel");
    return false;
  }
  if (st->was_connected_using_tcp || (env.ctx && env.ctx->force_tcp_connection)) {
    ZLOG(connect, 2, "Fast reconnection to multi tunnel: is/was connected using TCP, can't fast reconnect to multi tunnel");
    return false;
  }
  if (st->multi_tunnel_start != 0 && now - st->multi_tunnel_start > kMultiTunnelWindowSec) {
    ZLOG(zavoapi, 3, "Fast reconnection to multi tunnel: reconnection attempts took too long, the multi tunnel is probably down. Returning to regular stickiness attempts...");
    return false;
  }
  if (now - st->last_tunnel_activity > kMultiTunnelWindowSec) {
    ZLOG(connect, 2, "Fast reconnection: recent tunnel activity was too long ago, don't fast reconnect to multi tunnel");
    return false;
  }
  if (st->device_exit_sleep_ts - st->device_enter_sleep_ts > kMultiTunnelWindowSec) {
    ZLOG(connect, 2, "Fast reconnection: device was asleep for too long, don't fast reconnect to multi tunnel");
    return false;
  }
  return true;
}

namespace {

int perform_fast_reconnection_to_multi_tunnel(ConnectEnv& env) {
  auto* st = env.st;
  const std::string pop = addr_text(st->connected_pop_addr);
  ZLOG(connect, 2, "Fast reconnection to multi tunnel: pop_ip=%s | worker_id=%d", pop.c_str(), st->worker_id);
  if (st->multi_tunnel_start == 0) {
    st->multi_tunnel_start = now_sec(env);
    ZLOG(zavoapi, 2, "Fast reconnection to multi tunnel: starting");
  }
  const sockaddr_storage target = st->connected_pop_addr;
  const int rc = connect_to_specific_pop(env, target, st->worker_id);
  if (rc != 0) {
    ZLOG(connect, 3, "Fast reconnection to multi tunnel: tried to reconnect to previous pop & worker, and failed. err: %s",
         zavo_get_error_string(-rc));
    attempt_failed(env, ERR_LAST_WORKER, rc);
  } else {
    ZLOG(connect, 2, "Fast reconnection to multi tunnel: SUCCESS - managed to reconnected to recent pop=%s & worker=%d in less than %ld seconds",
         pop.c_str(), st->worker_id, static_cast<long>(now_sec(env) - st->multi_tunnel_start + 1));
  }
  return rc;
}

}  // namespace

int perform_fast_reconnection(ConnectEnv& env) {
  auto* st = env.st;
  if (should_perform_fast_reconnection_to_multi_tunnel(env)) {
    const int rc = perform_fast_reconnection_to_multi_tunnel(env);
    if (rc != -ERR_FRMT_FAILED_PUNCHING_WORKER_ID) return rc;
    if (st->total_reconnection_attempts < 2) return rc;
    ZLOG(connect, 3, "Fast reconnection to multi tunnel: tried maximum number of attempts and failed, aborting to perform regular stickiness");
    st->multi_tunnel_start = 0;
    st->total_reconnection_attempts = 0;
    st->current_fr = FR_STICKINESS;
  }
  const sockaddr_storage prev = st->previous_connected_pop;
  const std::string pop = addr_text(prev);
  ZLOG(connect, 2, "Fast reconnection - stickiness: try to reconnect to previous pop=%s (without worker ID)", pop.c_str());
  const int rc = connect_to_specific_pop(env, prev, -1);
  if (rc == 0) {
    ZLOG(connect, 2, "Fast reconnection - stickiness: SUCCESS - managed to reconnected to recent pop=%s", pop.c_str());
    return 0;
  }
  ZLOG(connect, 3, "Fast reconnection - stickiness: tried to reconnect to previous pop=%s, and failed with err=%s",
       pop.c_str(), zavo_get_error_string(-rc));
  attempt_failed(env, ERR_LAST_POP, rc);
  if (st->total_reconnection_attempts > 1) {
    st->total_reconnection_attempts = 0;
    st->current_fr = FR_DISABLED;
    ZLOG(connect, 3, "Fast reconnection - stickiness: tried maximum number of attempts and failed, aborting to perform slow reconnection");
  }
  return rc;
}

int perform_discovery_and_connect(ConnectEnv& env, connect_arg* args) {
  auto* st = env.st;
  st->connected_pop_addr = sockaddr_storage{};
  st->pop_name[0] = '\0';
  st->pop_group[0] = '\0';
  st->pop_id = 0;
  st->worker_id = -1;
  st->production = 0;
  set_previous_connected_pop(st, nullptr);
  list_candidate_pop list{};
  const int rc = pop_discover(env.ctx, &st->conn, args, &list, env.hooks);
  if (rc != 0) {
    ZLOG(connect, 1, "pop discovery proccess failed");
    attempt_failed(env, ERR_POP_DISCOVERY, rc);
    if (!list.has_ipv6) return rc;
  }
  if (list.has_ipv6) ZLOG(connect, 2, "got some IPv6 pops, try to connect");
  return connect_to_pop_from_list(env, &list);
}

int connect_to_pop_from_list(ConnectEnv& env, list_candidate_pop* list) {
  int rc = connect_candidate_pop_list(env, list->ipv4, list->num_ipv4);
  if (rc != 0 && list->num_ipv6 != 0) {
    ZLOG(connect, 2, "socket error - try connecting to pops with IPv6 (%d)", list->num_ipv6);
    rc = connect_candidate_pop_list(env, list->ipv6, list->num_ipv6);
  }
  if (rc != 0) {
    ZLOG(connect, 4, "Could not connect, error=%s", zavo_get_error_string(-rc));
  } else {
    ZLOG(connect, 1, "Connected!!!");
  }
  return rc;
}

int connect_candidate_pop_list(ConnectEnv& env, candidate_pop* entries, int count) {
  auto* st = env.st;
  if (count <= 0) {
    ZLOG(connect, 2, "invalid num of pops:%d", count);
    return -ERR_ADDR_INFO_FAIL;
  }
  int rc = -ERR_ADDR_INFO_FAIL;
  for (int i = 0; i < count; ++i) {
    const candidate_pop& c = entries[i];
    const std::string text = addr_text(c.addr);
    if (st->previous_connected_pop_valid && count != 1 && c.addr.ss_family == AF_INET &&
        st->previous_connected_pop.ss_family == AF_INET &&
        get_ipv4_addr(&c.addr) == get_ipv4_addr(&st->previous_connected_pop)) {
      ZLOG(connect, 1, "resiliency: skip pop %s, try connecting next pop at the list", text.c_str());
      continue;
    }
    rc = connect_to_specific_pop(env, c.addr, -1);
    if (rc == 0) {
      if (c.rtt != 0) {
        update_rtt(&st->rtt, c.rtt);
      } else {
        ZLOG(connect, 3, "RTT value is invalid: %u", c.rtt);
      }
      return 0;
    }
    if (rc == -ERR_NETWORK_UNREACHABLE) {
      ZLOG(connect, 4, "Network unreachable error detected, breaking out of POP iteration loop");
      return rc;
    }
    if (rc == -ERR_USER_INTERRUPTED || rc == -ERR_DTLS_TIMEOUT_SERVER_FINISHED) return rc;
    ZLOG(connect, 1, "resiliency: skip pop %s, try connecting next pop at the list", text.c_str());
  }
  return rc;
}

int map_handshake_error(int c) {
  switch (c) {
    case -1: return -ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST;
    case -2: return -ERR_DTLS_TIMEOUT_SERVER_HELLO_DONE;
    case -3: return -ERR_DTLS_TIMEOUT_SERVER_FINISHED;
    case -4: return -ERR_DTLS_SSL_ERROR;
    case -5: return -ERR_OS;
    case -6: return -ERR_USER_INTERRUPTED;
    case -7: return -ERR_UNKNOWN;
    case -8: return -ERR_DTLS_RESET;
    case -9: return -ERR_SSL;
    case -10: return -ERR_NETWORK_UNREACHABLE;
    case -11: return -ERR_TUNNEL_HANDSHAKE_WAIT_FAILED;
    default: return -ERR_DTLS_SSL_ERROR;
  }
}

bool should_fallback_to_tcp(ConnectEnv& env, const sockaddr_storage& pop, int code) {
  if (code != -ERR_SOCKET && code != -ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST) {
    ZLOG(connect, 2, "Fallback to TCP: UDP is probably not blocked, avoid connecting using TCP");
    return false;
  }
  if (inside_tunnel(pop)) {
    ZLOG(connect, 2, "Fallback to TCP: network is behind edgelet, avoid connecting using TCP");
    return false;
  }
  if (env.ctx && env.ctx->disable_tcp_connection) {
    ZLOG(connect, 2, "Fallback to TCP: TCP is disabled, avoid connecting using TCP");
    return false;
  }
  ZLOG(connect, 2, "Fallback to TCP: should try connecting using TCP");
  return true;
}

int search_worker_by_id(ConnectEnv& env, const sockaddr_storage& pop, int worker, uint16_t* port) {
  uint16_t probe_port = get_dns_status_port();
  if (env.st->conn.is_in_tcp_mode) {
    probe_port = 53;
    ZLOG(connect, 1, "TCP mode - send queries to pop on port %d", probe_port);
  }
  sockaddr_storage target = pop;
  set_port_network_order(htons(probe_port), &target);
  std::vector<sockaddr_storage> targets(kWorkerProbes, target);
  WorkerSearch s{worker};
  const int rc = zavo_dtls_query(targets.data(), kWorkerProbes, env.probe_timeout_sec, search_worker_dtls_resp_cb, true,
                                 &s, 1, worker);
  ZLOG(connect, 2, "dtls query result %d, selected port %d, found_port %d", rc, s.port, s.found ? 1 : 0);
  if (rc != 0) return rc;
  if (!s.found) return -ERR_FRMT_FAILED_PUNCHING_WORKER_ID;
  *port = s.port;
  return 0;
}

int connect_to_specific_pop(ConnectEnv& env, const sockaddr_storage& pop, int worker) {
  auto* st = env.st;
  context* ctx = env.ctx;
  const std::string text = addr_text(pop);
  if (ctx) {
    notify<&callbacks::on_connecting>(ctx, 3, pop.ss_family == AF_INET ? static_cast<int>(get_ipv4_addr(&pop)) : 0,
                                      ctx->args.user_data);
  }
  if (st->enable_dummy_dns_for_pop_ip) dummy_dns_query_for_pop_ip_with_ipv4(&pop, 0, st->formation);
  int retries_left = kPopRetries;
  while (true) {
    const bool tcp = st->conn.is_in_tcp_mode != 0;
    ZLOGF(connect, 2, "perform_connect", "Trying to connect to pop=%s, retries_left=%d", text.c_str(), retries_left);
    ZLOGF(connect, 2, "perform_connect", "[CONNECT]: %s", text.c_str());
    int code = 0;
    uint16_t local_port = 0;
    if (inside_tunnel(pop)) {
      ZLOGF(connect, 2, "perform_connect", "[CONNECT]: behind a edgelet, connecting to rand worker (skip workers search)");
    } else if (worker != -1) {
      ZLOGF(connect, 2, "perform_connect", "[CONNECT]: %s to worker %d", text.c_str(), worker);
      uint16_t port = 0;
      const int rc = search_worker_by_id(env, pop, worker, &port);
      if (rc != 0) {
        ZLOGF(connect, 4, "perform_connect", "[CONNECT]: failed to find worker %d of POP %s, err=%s", worker,
              text.c_str(), zavo_get_error_string(-rc));
        code = rc;
      } else {
        ZLOGF(connect, 2, "perform_connect", "[CONNECT]: binding port %d to reach worker %d of POP %s", port, worker,
              text.c_str());
        local_port = port;
      }
    }
    if (code == 0 && env.transport->initClient(tcp) != 0) {
      ZLOG(connect, 4, "zavo_ssl_init_client failed");
      env.transport->closeClient();
      code = -ERR_SSL;
    }
    if (code == 0) {
      int fd = -1;
      const int rc = env.transport->setupSocket(pop, local_port, tcp, &fd);
      if (rc != 0) {
        ZLOG(connect, 4, "socket setup error!");
        env.transport->closeClient();
        code = rc;
      } else {
        ZLOG(connect, 2, "*** socket setup success!");
        env.transport->socketReady(fd);
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t l = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) == 0) {
          ZLOG(connect, 2, "my local interface ip address is %s, local port is %d", addr_text(local).c_str(),
               get_port_host_order(&local));
          st->local_interface_addr = local;
        } else {
          ZLOG(connect, 4, "error getting sockname (my local interface address)");
        }
        l = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l) == 0) {
          ZLOG(connect, 2, "remote ip address is %s, remote port is %d", addr_text(peer).c_str(),
               get_port_host_order(&peer));
          st->connected_pop_addr = peer;
        } else {
          ZLOG(connect, 4, "error getting peername (server address)");
        }
        if (stop_requested(env)) {
          ZLOG(connect, 4, "user interrupted before handshake!");
          env.transport->closeClient();
          code = -ERR_USER_INTERRUPTED;
        } else {
          if (ctx) {
            zavo_socket_info info{fd, local, peer, 0};
            notify<&callbacks::on_socket_created>(ctx, ctx, &info);
          }
          const int h = env.transport->handshake(ctx ? ctx->handshake_timeout : 0);
          if (h == 0) {
            ZLOG(connect, 2, "*** do_handshake success! (dtls channel is established)");
            set_previous_connected_pop(st, &pop);
            ZLOG(connect, 2, "Successfully connected to pop=%s", text.c_str());
            return 0;
          }
          ZLOG(connect, 4, "do_handshake error (%d)", h);
          env.transport->closeClient();
          code = map_handshake_error(h);
        }
      }
    }
    ZLOG(connect, 2, "Failed to connect to pop=%s got err=%s", text.c_str(), zavo_get_error_string(-code));
    if (code == -ERR_USER_INTERRUPTED) return code;
    if (code == -ERR_NETWORK_UNREACHABLE) {
      ZLOG(connect, 4, "Network unreachable error detected, breaking out of authentication retry loop");
      return code;
    }
    if (should_fallback_to_tcp(env, pop, code)) {
      if (!tcp) {
        ZLOG(connect, 2, "**** try connecting to same pop in TCP mode ****");
        st->conn.is_in_tcp_mode = 1;
        if (--retries_left <= 0) return code;
        continue;
      }
      if (!(ctx && ctx->force_tcp_connection) && retries_left < kPopRetries) {
        ZLOG(connect, 4, "Both UDP and TCP connection attempts failed, aborting");
        return code;
      }
      // TCP from the start (forced, or chosen by discovery): retry on TCP.
      ZLOG(connect, 1, "TCP connection failed, TCP is forced");
      if (--retries_left <= 0) return code;
      continue;
    }
    if (code != -ERR_SOCKET && code != -ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST) {
      ZLOG(connect, 2, "Fast reconnection: PoP responded, sticking to it for next reconnection attempts");
      if (!st->previous_connected_pop_valid) set_previous_connected_pop(st, &pop);
    }
    if (code == -ERR_DTLS_TIMEOUT_SERVER_FINISHED) {
      if (--retries_left <= 0) return code;
      continue;
    }
    if (code == -ERR_FRMT_FAILED_PUNCHING_WORKER_ID) return code;
    ZLOG(connect, 3, "failed to authenticate (probably not related to keys), no point in trying this pop again");
    return code;
  }
}

int zavo_connect(ConnectEnv& env, connect_arg* args) {
  ZAVO_ASSERT(env.ctx != nullptr && env.ctx->cbs.get_device_info != nullptr, "get_device_info callback is required");
  ZAVO_ASSERT(env.st != nullptr && env.transport != nullptr, "connection state and transport are required");
  log_connection_arguments(env.ctx, args);
  int rc = 0;
  if (should_perform_fast_reconnection(env, args)) {
    rc = perform_fast_reconnection(env);
    if (rc != 0) {
      if (env.st->total_reconnection_attempts != 0 || env.st->current_fr != FR_DISABLED) return rc;
      ZLOG(connect, 3, "Fast reconnection: tried to fast reconnect and failed, performing regular slow reconnection");
      rc = perform_discovery_and_connect(env, args);
      if (rc != 0) return rc;
    }
  } else {
    rc = perform_discovery_and_connect(env, args);
    if (rc != 0) return rc;
  }
  rc = env.transport->registerPop();
  if (rc == 0) return 0;
  ZLOG(connect, 4, "pop_register failed with error=%s", zavo_get_error_string(-rc));
  attempt_failed(env, ERR_REGISTER, rc);
  return rc;
}

}  // namespace zavo::zavolib
