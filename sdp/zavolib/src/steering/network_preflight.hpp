// Network preflight checks, run on the host's connection thread before a
// connection attempt: NAT64 discovery (ipv4only.arpa, RFC 7050), the
// captive-portal check (captive_portal.hpp) and the office-mode check through
// the tunnelless collector. Also the table of network check results and
// their library error codes, and the process-wide preflight telemetry report.
// Log modules "network" and "nat64detection".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "client_notifications.pb-c.h"
#include "steering/connection_cache.hpp"  // office_info
#include "zavolib/tunnelless.h"
#include "base/zavo_utils.h"  // nat64_args
#include "zavolib/zavolib.h"

// Results of the network checks.
enum network_ret_val : int {
  NETWORK__RET_VAL__SUCCESS = 0,
  NETWORK__RET_VAL__FAILURE = 1,
  NETWORK__RET_VAL__ERR_UNKNOWN = 2,
  NETWORK__RET_VAL__USER_INTERRUPTED = 3,
  NETWORK__RET_VAL__HAS_CONNECTIVITY = 4,
  NETWORK__RET_VAL__NO_CONNECTIVITY = 5,
  NETWORK__RET_VAL__CAPTIVE_PORTAL = 6,
  NETWORK__RET_VAL__ERR_DNS = 7,
  NETWORK__RET_VAL__ERR_GENERAL = 8,
  NETWORK__RET_VAL__COUNT = 9,
};

extern "C" {
// Name of a value (a negative value by its absolute value); 9 and above give
// "BAD_NETWORK__RET_VAL".
const char* network_get_return_value_string(int value);
// The library error code (zavo_errors.h, positive) of a value.
int network_return_value_to_zavo_error(int value);
// True when every value has its name (checked by zavo_init).
bool network_verify_total_return_value_strings(void);
}

namespace zavo::zavolib {

// Outcome of each preflight test in the telemetry report.
enum PreflightTestResult : int { TEST_SUCCESS = 0, TEST_FAILURE = 1, TEST_AVOIDED = 2 };

// The process-wide preflight report; a member counts only when set.
struct PreflightReport {
  std::optional<int> captive_portal_test;
  std::optional<int> office_mode_test;
  std::optional<uint32_t> edgelet_account_id;
  std::optional<bool> in_office_mode;
  bool operator==(const PreflightReport&) const = default;
};
PreflightReport preflightReport();
void preflightReportClear();
void preflightReportSetCaptivePortalTest(PreflightTestResult r);
// Sends the report as event PREFLIGHT_CHECKS when the portal test failed or
// an Edgelet account was seen, and empties it in every case. True when sent.
bool network_preflight_checks_send_telemetry();

// The members of the tunnel record that the preflight writes.
struct preflight_tunnel_fields {
  bool in_office_mode = false;
  bool api_ip_private = false;
  bool tunnelless_office_mode_enabled = false;
  bool office_mode_detect_failure = false;
  uint32_t formation = 24;  // FORMATION_UNKNOWN
};

// Runs the preflight and returns a library error code (0 to go on).
int network_preflight_checks(context* ctx, const connect_arg* arg, preflight_tunnel_fields* info);

// Same for any tunnel record with those members (the connect's tunnel_info).
template <class TunnelInfo>
int network_preflight_checks(context* ctx, const connect_arg* arg, TunnelInfo* info) {
  if (info == nullptr) return network_preflight_checks(ctx, arg, static_cast<preflight_tunnel_fields*>(nullptr));
  preflight_tunnel_fields f{static_cast<bool>(info->in_office_mode), static_cast<bool>(info->api_ip_private),
                            static_cast<bool>(info->tunnelless_office_mode_enabled),
                            static_cast<bool>(info->office_mode_detect_failure),
                            static_cast<uint32_t>(info->formation)};
  const int rc = network_preflight_checks(ctx, arg, &f);
  info->in_office_mode = f.in_office_mode;
  info->api_ip_private = f.api_ip_private;
  info->tunnelless_office_mode_enabled = f.tunnelless_office_mode_enabled;
  info->office_mode_detect_failure = f.office_mode_detect_failure;
  info->formation = f.formation;
  return rc;
}

// NAT64: resolves ipv4only.arpa through `dns_servers` (comma-separated, empty
// or null: the system's) and returns the NAT64 state (NAT64_STATE_*);
// `prefix` receives the last synthesised address with its low 32 bits zeroed.
int detect_nat64_and_set_prefix(sockaddr_storage* prefix, const char* dns_servers);
// Detects and stores state (and prefix when NAT64 was found) in `n`.
int test_and_set_nat64_prefix(nat64_args* n, const char* dns_servers);
// The network's NAT64 state now, through the resolvers the preflight uses; the
// context's recorded state is left as it is.
int32_t detect_nat64_state_now(context* ctx);

// Office mode.
int get_office_config(tunnelless_collector_instance* collector, bool clone, tunnelless_config_t* config);
void fill_office_info_from_config(uint32_t account_id, uint32_t formation, const tunnelless_config_t& config,
                                  office_info* info);
int office_mode_detect_and_handle(tunnelless_collector_instance* collector, uint32_t account_id,
                                  uint32_t formation, bool clone, office_info* info);

// The context's office facts and connection formation (kept by the
// ZavoContext; other threads read them through these).
office_info contextOfficeInfo(context* ctx);
void setContextOfficeInfo(context* ctx, const office_info& info);
uint32_t contextFormation(context* ctx);

// What the checks call outside the library's own code, replaceable by tests.
struct TunnellessApi {
  int (*create)(const tunnelless_collector_args_t*, tunnelless_collector_instance**);
  int (*clone)(tunnelless_collector_instance*, tunnelless_collector_instance**);
  int (*add_ref)(tunnelless_collector_instance*);
  void (*release)(tunnelless_collector_instance*);
  void (*set_detect_private_ip)(tunnelless_collector_instance*);
  void (*set_office_detect_mode)(tunnelless_collector_instance*);
  int (*fetch)(tunnelless_collector_instance*);
  int (*get)(tunnelless_collector_instance*, tunnelless_config_t*);
  int (*set)(tunnelless_collector_instance*, const tunnelless_config_t*);
};
struct NetworkCheckSeams {
  TunnellessApi tnls;
  // The pause between sign-in probes: 1 when interrupted (zavo_sleep).
  std::function<int(context*, uint32_t)> sleep;
  // Receives the preflight telemetry event and owns `extra`.
  std::function<void(int event_type, Proto__ClientNotifications__ClientEventExtraData* extra)> telemetry;
};
NetworkCheckSeams defaultNetworkCheckSeams();
// Installs `seams` until the object goes (tests; not thread-safe against
// checks running meanwhile).
class ScopedNetworkCheckSeams {
 public:
  explicit ScopedNetworkCheckSeams(NetworkCheckSeams seams);
  ~ScopedNetworkCheckSeams();
  ScopedNetworkCheckSeams(const ScopedNetworkCheckSeams&) = delete;
  ScopedNetworkCheckSeams& operator=(const ScopedNetworkCheckSeams&) = delete;
};
const NetworkCheckSeams& networkCheckSeams();

}  // namespace zavo::zavolib
