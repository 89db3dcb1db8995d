// The routes the PoP calls on the in-tunnel HTTP server: status and
// statistics (JSON and protobuf), user notifications, the logout notice and
// the speed test. Registered at library load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tunnel_commands/session_control.hpp>

#include "zavolib/zavo_http.h"
#include "intunnel/http_server.hpp"
#include "intunnel/speed_test.hpp"


namespace zavo::zavolib {

// A logout notice the PoP delivered through logout_notify.pb goes to the
// context's session state machine, as a disconnect command does. A host or a
// test may install these instead (the session will expire, or expired now);
// the details are the decoded notice, code the negative library code of its
// reason.
struct LogoutNoticeHandlers {
  void (*willExpire)(context* ctx, const commands::DisconnectDetails& details, int code) = nullptr;
  void (*expired)(context* ctx, const commands::DisconnectDetails& details, int code) = nullptr;
};
void setLogoutNoticeHandlers(const LogoutNoticeHandlers& h);

// The speed-test parameters of a run_iperf.json query (defaults and ranges
// applied; a value out of range keeps the default).
iperf_params iperfParamsFromQuery(const std::vector<zavo_http_url_arg>& args);

// Registers the library's routes on the root index (once; the context
// does it when it is created, before it serves requests).
void registerLibraryRoutes();

// "HH:MM:SS" of a whole-second difference (hours not wrapped).
std::string hhmmss(uint64_t seconds);

}  // namespace zavo::zavolib
