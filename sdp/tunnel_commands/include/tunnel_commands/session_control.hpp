#pragma once
// Session control and always-on messages: DisconnectReq (as the tunnel
// command `disconnect` and as the in-tunnel route "logout_notify.pb"),
// ConfigurationUpdateReq and the always-on bypass report.

#include <tunnel_commands/envelope.hpp>
#include <tunnel_commands/result.hpp>

#include "dtls_cmd_v2.pb-c.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavo::zavolib::commands {

// Answer of an in-tunnel route handler (the request server writes it).
struct RouteAnswer {
  int status = 200;
  std::string body;
};

// What a DisconnectReq carried, copied for the library's session handling.
struct DisconnectDetails {
  std::optional<uint32_t> reason;
  std::optional<int64_t> time_to_expire_sec;
  std::optional<uint32_t> sdp_host_confidence_level;
  std::optional<uint32_t> sdp_host_access_level;
  std::optional<uint32_t> sdp_host_access_level_for_high_confidence;
  std::string access_policy_message;
  bool grace_time = false;
};

enum class SessionAction {
  none,            // the message has no further effect
  announceExpiry,  // start the will-expire notice (remaining seconds in details)
  endSession,      // end the authenticated session with the outcome code
};

struct SessionOutcome {
  Result code = Result::ERR_OK;
  SessionAction action = SessionAction::none;
  DisconnectDetails details;
};

// disconnect_reason -> library code; every other value ERR_UNKNOWN.
Result disconnectReasonResult(uint32_t reason);

// Copies the message (nothing without `reason`) and logs it.
DisconnectDetails readDisconnect(const Proto__DtlsCmdV2__DisconnectReq& req);

// The outcome of a DisconnectReq that came as the tunnel command.
SessionOutcome disconnectOutcomeForCommand(const DisconnectDetails& d);

// Whether a tunnel-command disconnect of this reason is recorded as an event.
bool disconnectReasonIsReported(uint32_t reason);

struct LogoutRouteResult {
  RouteAnswer answer;
  std::optional<SessionOutcome> outcome;  // none: nothing to do
};
// Route "logout_notify.pb": the body is a DisconnectReq.
LogoutRouteResult handleLogoutNotify(std::span<const uint8_t> body);

// Always-on flags of every platform as the service pushed them.
struct AlwaysOnFlags {
  std::optional<bool> enabled_generic;  // Windows
  std::optional<bool> enabled_ios;
  std::optional<bool> enabled_macos;
  std::optional<bool> enabled_android;  // Android and ChromeOS
  std::optional<bool> enabled_linux;
};

// The flag of this device's operating-system family (a ClientOsType number);
// false when it is absent or the family has none.
bool alwaysOnEnabledFor(uint32_t osType, const AlwaysOnFlags& flags);

// Always-on settings handed to the host's received-configuration callback.
struct AlwaysOnConfiguration {
  bool enabled = false;
  AlwaysOnFlags flags;
  std::optional<std::string> bypass_seed;  // secret: never logged
  bool connect_on_boot = false;
  bool start_minimized = false;
  bool allow_bypass = false;
  bool has_bypass_policy = false;
  bool bypass_requires_code = true;
  uint32_t bypass_duration_sec = 900;
  bool allow_fail_open = false;
  int dem_hw_enable = -1;  // -1: unset
  int dem_pop_probe_enable = -1;
  int dem_traceroute_enable = -1;
};

struct ConfigurationUpdate {
  std::string text;  // the "always_on" JSON text; the seed is masked in it
  AlwaysOnConfiguration configuration;
};

ConfigurationUpdate readConfigurationUpdate(const Proto__DtlsCmdV2__ConfigurationUpdateReq& req,
                                            uint32_t osType);

// A bypass of always-on that the host reports.
struct BypassEvent {
  int64_t timestamp = 0;
  uint32_t method = 0;  // AlwaysOnBypassMethod
  uint32_t duration_sec = 0;
  std::string reason;  // cut to 199 bytes on a UTF-8 boundary
};
inline constexpr uint32_t kBypassReportTimeoutSec = 5;

// The report_never_off_bypass request with one entry, ready for the worker;
// nullopt when it cannot be packed (the caller keeps it for later).
std::optional<OutgoingRequest> prepareBypassReport(const BypassEvent& event, const Clock& clock);

}  // namespace zavo::zavolib::commands
