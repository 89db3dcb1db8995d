// Connecting to one already chosen PoP (the steered and static connects): the
// secure channel on one or two ports, then the anonymous registration of the
// tunnel over the block transport, described in a tunnel_info record. Also
// the fast-reconnect decisions a caller takes before creating a tunnel.
//
// The channel calls are those of the session's transport (SessionPopTransport)
// and the registration request and answer are those of pop_register, so the
// zavo_run path and this one share one copy of each.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "base/context.hpp"
#include "channel/zavo_ssl.hpp"

namespace zavo::zavolib {

struct tunnel_connect_args {
  context* ctx = nullptr;
  int32_t tries = 1;                 // at least 1
  uint8_t skip_dead = 0;             // the steering caller's
  int32_t handshake_timeout_sec = 0;  // per attempt; 0: 5
  const char* server_name = nullptr;  // carried for the caller, not used here
  uint16_t ports[2] = {0, 0};        // network order; attempt i uses ports[i % 2]
  ssl_transport_layer transport_layer = SSL_TRANSPORT_UDP;
  sockaddr_storage pop_addr{};  // its port is replaced per attempt
  uint32_t pop_ipv4 = 0;        // network order
  uint16_t local_port = 0;      // network order; 0: any
};

struct tunnel_info {
  sockaddr_storage ip_sa;
  uint16_t port_no;  // network order
  uint32_t transport_layer;
  int32_t worker_id;  // -1: unknown
  uint8_t in_office_mode;
  uint8_t api_ip_private;
  uint8_t tunnelless_office_mode_enabled;
  uint8_t office_mode_detect_failure;
  uint32_t formation;
  char pop_name[64];
  uint32_t pop_id;
  char country_code[3];
  uint8_t is_private_pop;
};

// The anonymous registration waits this long for its answer.
inline constexpr uint32_t kUtRegisterWaitMs = 2000;

// Channel, then registration: 0 (the context is connected and registered, not
// yet authenticated; `info` filled when given) or a positive library code:
// ERR_SUSPEND_LOOP when the context was suspended or stopped meanwhile,
// ERR_NETWORK_UNREACHABLE stops the attempts at once, ERR_TIMEOUT when the
// registration was not answered in time, ERR_TDT_NETWORK_FAILED when its
// transport failed. The channel is closed on failure.
int tunnel_connect(const tunnel_connect_args& args, tunnel_info* info);

// The attempts of tunnel_connect without the registration (the zavo_run
// direct path registers on its own). 0 leaves the channel open.
int tunnel_connect_channel(const tunnel_connect_args& args);

// The anonymous registration over a fresh channel (POST
// /unauthenticated_tunnel/ut_register.pb on the block transport): 0 and the
// PoP worker (-1 when the answer names none), or a positive code.
int tunnel_register_anonymous(context* ctx, int32_t* worker_id, uint32_t waitMs = kUtRegisterWaitMs);

void tunnel_info_set(tunnel_info* info, const sockaddr_storage& addr, uint16_t port, uint32_t transport,
                     int32_t worker_id, bool in_office_mode, uint32_t formation);
bool tunnel_info_validate(const tunnel_info& info);
void tunnel_info_log(const tunnel_info& info, int level);

// Before creating a tunnel to the PoP of `info` (the previous tunnel's): true
// when a fast reconnection is worth it; sets info->worker_id to the context's
// worker, or to -1 (and the transport to what the context allows) when the
// multi-tunnel form is not possible. `nat64StateNow` is the network's NAT64
// state detected now (NAT64_STATE_*): a network that became IPv6-only, or
// stopped being so, since the last connection gets a full connect. `nowSec` is
// the monotonic clock (zavo_get_monotonic_sec when absent), compared with
// ctx->last_read_sec.
bool should_fast_reconnect_pre_tunnel_create(context* ctx, tunnel_info* info, int32_t nat64StateNow,
                                             std::optional<uint64_t> nowSec = std::nullopt);
bool should_fast_reconnect_to_multi_tunnel(const context* ctx, const tunnel_info& info,
                                           std::optional<uint64_t> nowSec = std::nullopt);

}  // namespace zavo::zavolib
