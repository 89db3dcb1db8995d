// Connection strategy: from the connect arguments to a registered channel to
// one PoP. Either a fast reconnection to the previous PoP (and, for
// multi-tunnel, to the very worker thread through the worker probes), or
// discovery and a walk over the candidates; each attempt falls back from
// DTLS over UDP to TLS over TCP when UDP looks blocked.
//
// The secure channel, its socket set-up and the registration are reached
// through IPopTransport, so the strategy can run against the real transport
// (the session driver's) or a test double.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "base/context.hpp"
#include "discovery/pop_discovery.hpp"
#include "base/zavo_utils.h"
#include "zavolib/zavolib.h"

namespace zavo::zavolib {

enum fast_reconnection_type : int32_t {
  FR_DISABLED = 1,
  FR_STICKINESS_DURING_CONNECTING_ONLY = 2,
  FR_STICKINESS = 3,
  FR_MULTI_TUNNEL = 4,
};

// Connection-strategy fields of a session (times are wall-clock seconds).
struct ConnectionStrategyState {
  sockaddr_storage previous_connected_pop{};
  bool previous_connected_pop_valid = false;
  sockaddr_storage connected_pop_addr{};
  sockaddr_storage local_interface_addr{};
  int32_t worker_id = -1;
  uint32_t pop_id = 0;
  char pop_name[64] = {};
  char pop_group[16] = {};
  int32_t production = 0;
  uint32_t formation = 0;
  int32_t total_reconnection_attempts = 0;
  fast_reconnection_type assigned_fr = FR_STICKINESS;
  fast_reconnection_type current_fr = FR_STICKINESS;
  int64_t device_enter_sleep_ts = 0;
  int64_t device_exit_sleep_ts = 0;
  int64_t last_tunnel_activity = 0;
  int64_t multi_tunnel_start = 0;
  bool disable_fast_reconnection_to_multi_tunnel = false;
  bool was_connected_using_tcp = false;
  bool enable_dummy_dns_for_pop_ip = false;
  rtt_record rtt{};
  ConnectState conn;  // is_in_tcp_mode and the discovery flags
};

// What one attempt needs from the secure channel and the registration.
// Codes: 0 or negative library codes, except handshake(), which returns the
// channel's own codes (0, or -1..-11) that the strategy maps.
class IPopTransport {
 public:
  virtual ~IPopTransport() = default;
  virtual int initClient(bool tcp) = 0;
  virtual void closeClient() = 0;
  // Opens the channel's socket to `pop` from `local_port` (0: any):
  // 0 and *fd, -ERR_SOCKET or -ERR_NETWORK_UNREACHABLE.
  virtual int setupSocket(const sockaddr_storage& pop, uint16_t local_port, bool tcp, int* fd) = 0;
  // After the socket is up (the largest polled descriptor is recomputed here).
  virtual void socketReady(int fd) = 0;
  virtual int handshake(int timeout_sec) = 0;
  virtual int registerPop() = 0;
  virtual void disconnect() = 0;
};

struct ConnectEnv {
  context* ctx = nullptr;
  ConnectionStrategyState* st = nullptr;
  IPopTransport* transport = nullptr;
  DiscoveryHooks hooks;
  std::function<int64_t()> now;  // wall-clock seconds; default time()
  uint32_t probe_timeout_sec = 4;
};

const char* zavo_get_fast_reconnection_type_string(int type);

int zavo_connect(ConnectEnv& env, connect_arg* args);
void zavo_disconnect(ConnectEnv& env);
void reset_resiliency_parameters(ConnectionStrategyState* st);
void set_previous_connected_pop(ConnectionStrategyState* st, const sockaddr_storage* addr);

bool should_perform_fast_reconnection(ConnectEnv& env, connect_arg* args);
bool validate_device_sleep_ts(const ConnectionStrategyState* st);
bool should_perform_fast_reconnection_to_multi_tunnel(ConnectEnv& env);
int perform_fast_reconnection(ConnectEnv& env);
int perform_discovery_and_connect(ConnectEnv& env, connect_arg* args);
int connect_to_pop_from_list(ConnectEnv& env, list_candidate_pop* list);
int connect_candidate_pop_list(ConnectEnv& env, candidate_pop* entries, int count);
int connect_to_specific_pop(ConnectEnv& env, const sockaddr_storage& pop, int worker);
bool should_fallback_to_tcp(ConnectEnv& env, const sockaddr_storage& pop, int code);
// 0 and *port (the local port whose probe reached the worker, or the least
// loaded one for -1), the probe's error, or -ERR_FRMT_FAILED_PUNCHING_WORKER_ID.
int search_worker_by_id(ConnectEnv& env, const sockaddr_storage& pop, int worker, uint16_t* port);
// Channel code of the handshake -> library code.
int map_handshake_error(int channel_code);

}  // namespace zavo::zavolib
