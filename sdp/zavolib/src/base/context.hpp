// The library context: the plain `context` record that the C functions take,
// and the C++ object that owns it (ZavoContext).
//
// Members that later modules add (packet ring, block transport, connection
// cache, steering adapters, headless session) belong here too; keep the
// construction order documented in zavo_context.cpp.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "steering/connected_steering_candidate.hpp"
#include "channel/tunnel_xfer.h"
#include "posture/zavo_dev_posture_config.hpp"
#include "base/zavo_os.h"
#include "base/zavo_timer.h"
#include "base/zavo_utils.h"
#include "zavolib/zavolib.h"
#include "zavolib/zavo_session.h"  // zavo_state

namespace zavo::zavolib {

class ZavoSslBase;
class PacketRing;
class TunnelCapture;
class Tdt;
class AuthSession;
class IPlatformServicesAPI;
class ZavoSettings;
struct ZavoContext;
struct DetectedNetworksCore;
struct ConnectionStrategyState;

// The managed-network detector the host registered: set from the host's
// thread, read by the worker, so it is guarded.
struct ManagedNetworksSlot {
  std::mutex mutex;
  std::shared_ptr<DetectedNetworksCore> detector;
};

// Service URLs a configuration update may replace (worker) while upload
// threads read them, so they are guarded. Empty means none.
struct ServiceUrls {
  mutable std::mutex mutex;
  std::string telemetry;
  std::string logsUpload;
};

// Stop flag shared between the thread that asks to stop and the worker.
class AtomicStopFlag {
 public:
  virtual ~AtomicStopFlag() = default;
  virtual bool isSet() const { return flag_.load(std::memory_order_acquire); }
  void set() { flag_.store(true, std::memory_order_release); }
  void clear() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// Creates the secure channel of a context (tests and other transports).
class ISecureClientFactory {
 public:
  virtual ~ISecureClientFactory() = default;
  virtual std::unique_ptr<ZavoSslBase> create() = 0;
};

}  // namespace zavo::zavolib

struct context {
  zavo::zavolib::ZavoContext* owner = nullptr;
  std::atomic<int> state{STATE_DISCONNECTED};

  // Copies of what the host handed over. Text members of `args` point into
  // strings owned by ZavoContext (or are NULL).
  create_context_args args{};
  callbacks cbs{};
  bool has_platform_services = false;

  int32_t disable_tcp_connection = 0;
  int32_t force_tcp_connection = 0;
  int32_t tcp_socket_non_block = 0;
  uint32_t captive_portal_max_wait = 2;  // minutes
  int32_t telemetry_state = 3;
  uint32_t account_id = 0;
  int32_t user_id = -1;
  int32_t handshake_timeout = 0;

  // Worker pipe (read end 0) and the descriptors of the readiness wait.
  // local_tunnel_fd is 0 when there is none (a host's get_tunnel_fd answers
  // -1 for none: store 0 then); zavo_os_poll ignores values of 0 or less.
  int pipe_fds[2] = {-1, -1};
  int local_tunnel_fd = 0;
  int max_fd = -1;

  // Datagram socket and PoP address recorded at connect (staleness check).
  int udp_skt = -1;
  sockaddr_storage pop_addr{};
  // NAT64 state of the network the PoP was reached over.
  nat64_args nat64{};

  timer_set* timers = nullptr;
  // Written by the worker without a lock; other threads read it while the
  // worker replaces it between sessions, so the replacement and the read
  // hold traffic_lock (use the two helpers below).
  traffic_history traffic{};
  std::mutex traffic_lock;

  // Transfer counters (read by the status getters without locks).
  uint64_t rx_bytes = 0, rx_wire_bytes = 0, tx_bytes = 0, tx_wire_bytes = 0;
  uint32_t rx_pkts = 0, tx_pkts = 0;
  uint32_t counter_err_ssl_write = 0;
  uint32_t consecutive_membuf_errors = 0;
  uint32_t counter_packet_drop = 0;

  // Message being read (kept across reads while a TCP message is partial).
  tunnel_read_state read_state{};

  std::atomic<bool> suspended{false};
  // Rollout switches: retry a TLS write that wants to write (per transport).
  bool ssl_want_write_retry_tcp = false;
  bool ssl_want_write_retry_udp = false;

  // Data path and session (owned by ZavoContext; see session_driver.hpp).
  zavo::zavolib::PacketRing* ring = nullptr;
  zavo::zavolib::TunnelCapture* pcap = nullptr;  // worker thread only
  zavo::zavolib::Tdt* tdt = nullptr;             // worker thread only
  zavo::zavolib::AuthSession* auth = nullptr;    // owned by ZavoContext (zavo_auth_state.hpp)
  void* time_measure = nullptr;  // zavo::rt::TimeMeasure of the host (not owned)
  std::atomic<bool> reasserting{false};
  std::atomic<bool> local_disconnect_requested{false};
  uint64_t counters[6] = {};  // zavo_get_counters
  uint64_t last_read_sec = 0;  // monotonic
  // Sequence numbers of the messages the PoP sends (worker thread; the loop
  // starts it and feeds it, the in-tunnel statistics routes read it).
  zavo_seq_tracker seq_tracker{};
  uint32_t seq_tracker_timer = 0;
  // What the registration answer told (read by the getters without locks).
  uint32_t internal_ip = 0, dns_server1 = 0, dns_server2 = 0, pop_id = 0;
  char server_name[64] = {};
  int32_t worker_id = -1;  // PoP worker of the last registration or configuration (-1: unknown)
  // zavo_run's connection strategy (previous PoP and worker, fast-reconnection
  // type, last activity): kept across its sessions and runs, worker thread.
  std::shared_ptr<zavo::zavolib::ConnectionStrategyState> strategy;
  // Wall-clock seconds the device went to sleep and woke (0: not noted); the
  // sleep notifications write them, the strategy reads them before a connect.
  std::atomic<int64_t> device_enter_sleep_ts{0};
  std::atomic<int64_t> device_exit_sleep_ts{0};
  // DNS domains of the tunnel (at most 32; registration and configuration,
  // worker thread).
  std::vector<std::string> dns_domains;
  // Pushed switches: resiliency off (0 or 1), packets through the host's
  // direct descriptor (read by the host's threads through the getters).
  int32_t disable_vpn_clnt_resiliency = 0;
  std::atomic<bool> use_direct_tunnel_fd{false};
  uint32_t session_count = 0;
  // Round trips of the session's keepalives in ms: count, min, avg, max, last
  // (written by the worker, read by zavo_get_rtt from any thread).
  std::atomic<uint32_t> rtt[5] = {};
  // Wall-clock seconds: start and end of the current (or last) session.
  std::atomic<uint64_t> session_start_time{0};
  std::atomic<uint64_t> session_end_time{0};
  uint8_t keepalive_timeout_sec = 1;
  uint8_t keepalive_total_tries = 6;
  // Periodic device posture: period, timer, forced flag, products, cache switch.
  std::shared_ptr<zavo::zavolib::DevicePostureContext> posture = std::make_shared<zavo::zavolib::DevicePostureContext>();

  zavo::zavolib::ZavoSslBase* ssl = nullptr;                 // owned by ZavoContext
  zavo::zavolib::AtomicStopFlag* interrupt = nullptr;        // raised by zavo_stop
  zavo::zavolib::AtomicStopFlag* stop_periodic_logs = nullptr;
  // Periodic log upload (worker thread only): the timer (0: none), the
  // interval in minutes (0: off; set by the configuration), the upload
  // thread. The last upload time is args.last_periodic_logs_time.
  uint32_t periodic_logs_timer = 0;
  int32_t periodic_logs_interval_min = 0;
  zavo_thread periodic_logs_thread{};

  // Names of the current connection's account and user (set before the
  // periodic-logs timer is armed) and the device information fetched once per
  // context (device_id 0: not fetched yet).
  std::string account_name, user_name;
  device_info dev_info{};

  // Telemetry: the hook table (copied in by telemetry_mgr_on_context_created;
  // the session calls an entry right after the host's entry of the same
  // slot), and the connection facts the telemetry manager reads.
  callbacks telemetry_cbs{};
  sockaddr_storage prev_connected_pop_addr{};
  std::atomic<bool> prev_connected_pop_valid{false};
  std::atomic<bool> using_steering{false};
  std::atomic<bool> is_tcp_mode{false};
  std::atomic<bool> was_connected{false};
  std::atomic<bool> is_in_zavo_env{false};
  // Taken (and so consumed) by the telemetry manager.
  std::unique_ptr<zavo::zavolib::ConnectedSteeringCandidate> pending_steering_candidate;

  // Current telemetry and logs upload URLs: the host's, replaced by pushed
  // ones (contextTelemetryUrl, contextLogsUploadUrl).
  zavo::zavolib::ServiceUrls service_urls;

  // Managed-network detection (zavo_set_managed_networks_detector).
  zavo::zavolib::ManagedNetworksSlot managed_networks;
  // One-shot request that the next steered tunnel evaluates steering afresh.
  std::atomic<bool> steering_reevaluation{false};

  // JSON text of the last registration request (empty: none built yet); each
  // new request replaces it. Written by the session, read by the in-tunnel
  // route zavolib/register_message.json.
  std::mutex register_message_mutex;
  std::string register_message;
};

namespace zavo::zavolib {

// A fresh, empty traffic ring for a tunnel attempt.
inline void restartTrafficHistory(context* ctx) {
  std::lock_guard<std::mutex> l(ctx->traffic_lock);
  init_traffic_history(&ctx->traffic, TRAFFIC_HISTORY_SLOTS, TRAFFIC_HISTORY_SLOT_SECONDS);
}
// The ring freed: the session ended or its attempt failed.
inline void dropTrafficHistory(context* ctx) {
  std::lock_guard<std::mutex> l(ctx->traffic_lock);
  reset_traffic_history(&ctx->traffic);
}

// Calls a callback slot when the host set it.
template <typename Fn, typename... A>
inline bool callIfSet(Fn fn, A&&... a) {
  if (fn == nullptr) return false;
  fn(std::forward<A>(a)...);
  return true;
}

// Calls the host's entry of a callback slot, then the telemetry hook of the
// same slot (ctx->telemetry_cbs); the host's answer is the result.
template <auto Slot, typename... A>
inline auto notify(context* ctx, A... a) {
  const auto host = ctx->cbs.*Slot;
  const auto hook = ctx->telemetry_cbs.*Slot;
  using R = decltype(host(a...));
  if constexpr (std::is_void_v<R>) {
    if (host != nullptr) host(a...);
    if (hook != nullptr) hook(a...);
  } else {
    R r{};
    if (host != nullptr) r = host(a...);
    if (hook != nullptr) hook(a...);
    return r;
  }
}

// Initialisation guard of the context-level entry points: a call before
// zavo_init is a contract violation (logged, then the process stops).
void apiGuard(const char* entry, int line);

// Descriptor of the context's secure channel, -1 without one (a C getter
// that must answer 0 for "none" converts it).
int transportFd(const context* ctx);

// The context's current service URLs (any thread).
inline std::string contextTelemetryUrl(const context* ctx) {
  std::lock_guard l(ctx->service_urls.mutex);
  return ctx->service_urls.telemetry;
}
inline std::string contextLogsUploadUrl(const context* ctx) {
  std::lock_guard l(ctx->service_urls.mutex);
  return ctx->service_urls.logsUpload;
}

// report_step on the host's table.
void reportStep(context* ctx, const char* category, const char* func, const char* event, int code);

}  // namespace zavo::zavolib
