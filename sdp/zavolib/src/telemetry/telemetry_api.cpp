// Telemetry flat interface, the library-event hooks and the manager that
// turns library events into client states and event types.
#include "zavolib/telemetry_api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "dem_endpoint_telemetry.pb-c.h"
#include "telemetry/connect_time_history.hpp"
#include "zavo_rt/rt_time.hpp"
#include "zavo_rt/text.hpp"
#include "telemetry/telemetry_mgr.hpp"

#define TLOG(desc, lvl, ...) zavo_log_emit((desc), (lvl), __func__, __LINE__, __VA_ARGS__)
#define TLOGF(desc, lvl, func, ...) zavo_log_emit((desc), (lvl), (func), __LINE__, __VA_ARGS__)

namespace zavo::zavolib {

namespace {

constexpr ClientState kUnknown = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__UNKNOWN;
constexpr ClientState kIdle = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE;
constexpr ClientState kFailed = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_FAILED;
constexpr ClientState kConnecting = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTING;
constexpr ClientState kUnauth = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTED_UNAUTH;
constexpr ClientState kUnauthInBrowser = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTED_UNAUTH_IN_BROWSER;
constexpr ClientState kEstablished = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTED_ESTABLISHED;
constexpr ClientState kOfficeMode = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTED_OFFICE_MODE;
constexpr ClientState kReauthenticating = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTED_REAUTHENTICATING;
constexpr ClientState kReconnectingSilent = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__RECONNECTING_SILENT;
constexpr ClientState kReconnectingVisible = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__RECONNECTING_VISIBLE;

#define EV(name) PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__##name
#define ERRC(name) PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__##name

pbs::PbClientErrors generalErrorSet() {
  pbs::PbClientErrors e;
  proto__client_notifications__client_errors__init(&e);
  e.has_general_error = true;
  e.general_error = PROTO__CLIENT_NOTIFICATIONS__GENERAL_CLIENT_ERROR__ERR_SET;
  return e;
}

std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
std::shared_ptr<TelemetryMgrCallbacks> g_mgr;  // guarded by g_mutex

log_desc* mgrLog() { return &zavo_log_telem_mgr; }

// Runs fn on the manager under the telemetry mutex, catching what it throws.
template <typename R, typename F>
R guarded(const char* name, R fallback, F&& fn) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (!g_mgr) {
    TLOGF(mgrLog(), 1, name, "%s: telemetry manager is null", name);
    return fallback;
  }
  try {
    return fn(*g_mgr);
  } catch (const std::exception& e) {
    TLOGF(mgrLog(), 4, "safeRunRet", "%s: exception: %s", name, e.what());
  } catch (...) {
    TLOGF(mgrLog(), 4, "safeRunRet", "%s: unexpected exception", name);
  }
  return fallback;
}

template <typename F>
void guardedVoid(const char* name, F&& fn) {
  guarded<bool>(name, false, [&fn](TelemetryMgrCallbacks& m) {
    fn(m);
    return true;
  });
}

int hookGetDeviceInfo(struct context* /*ctx*/, struct device_info* info) {
  telemetry_mgr_set_device_info(info);
  return 0;
}

void hookOnServerInfo(const char* popName, uint32_t popId, const char* /*popGroup*/, void* /*user*/) {
  telemetry_mgr_set_server_info(popName, popId);
}

callbacks buildHookTable() {
  callbacks t{};
  t.get_device_info = hookGetDeviceInfo;
  t.on_connecting = telemetry_mgr_cb_on_connecting;
  t.on_connected = telemetry_mgr_cb_on_connected;
  t.on_disconnected = telemetry_mgr_cb_on_disconnected;
  t.on_ut_connected_reauthentication = telemetry_mgr_cb_on_ut_connected_reauthentication;
  t.in_captive_portal_env = telemetry_mgr_cb_in_captive_portal_env;
  t.on_user_disconnected = telemetry_mgr_cb_on_user_disconnected;
  t.on_tunnel_entered_auth_state = telemetry_mgr_cb_tunnel_entered_auth_state;
  t.on_login_via_browser = telemetry_mgr_cb_on_login_via_browser;
  t.on_login_with_token = telemetry_mgr_cb_on_login_with_token;
  t.on_connection_attempt_failed = telemetry_mgr_cb_on_connection_attempt_failed;
  t.on_register_error = telemetry_mgr_cb_on_register_error;
  t.on_dns_pop_discovery = telemetry_mgr_cb_on_dns_pop_discovery;
  t.on_register_zavod_error = telemetry_mgr_cb_on_register_zavod_error;
  t.on_telemetry_state_update = telemetry_mgr_set_telemetry_state;
  t.on_server_info = hookOnServerInfo;
  t.on_connected_with_unauth_tunnel = telemetry_mgr_cb_on_connected_with_unauth_tunnel;
  t.on_connect_fail = telemetry_mgr_cb_on_connect_fail;
  return t;
}

const callbacks g_hookTable = buildHookTable();

}  // namespace

std::mutex& telemetryMutex() { return g_mutex; }

bool withTelemetryMgr(const std::function<void(TelemetryMgrCallbacks&)>& fn) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (!g_mgr) return false;
  fn(*g_mgr);
  return true;
}

void telemetryContextDestroyed(const context* ctx) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_mgr && g_mgr->forgetContext(ctx)) TLOG(mgrLog(), 1, "%s: context unbound", __func__);
}

// ------------------------------------------------------ TelemetryMgrCallbacks

void TelemetryMgrCallbacks::recordWithLegacyError(ClientState state, EventType type, uint32_t arg, int legacy) {
  pbs::PbClientErrors errors = generalErrorSet();
  errors.has_legacy_errors = true;
  // The record's code is the library's error number; the session driver
  // hands its codes over negated, and a negative value is no code of the
  // record's enumeration.
  errors.legacy_errors = static_cast<Proto__ClientNotifications__ClientErrorCode>(legacy < 0 ? -legacy : legacy);
  handleEvent(state, type, arg, &errors);
}

void TelemetryMgrCallbacks::onProcessInit() {
  TLOG(log_, 1, "onProcessInit");
  handleEvent(kIdle, EV(PROCESS_STARTED), 0, nullptr);
}

void TelemetryMgrCallbacks::setIsInZavoEnv(bool inEnv) {
  TLOG(log_, 1, "zavo env: %d", inEnv ? 1 : 0);
  handleEvent(inEnv ? kOfficeMode : kUnknown, EV(CONNECT_ATTEMPT_WAITING), 0, nullptr);
}

void TelemetryMgrCallbacks::onConnecting(int code, int arg) {
  TLOG(log_, 1, "%s: event: %d", __func__, code);
  auto& r = storage_.record();
  r.has_using_steering = true;
  r.using_steering = context_.isUsingSteering().value_or(false);
  r.has_in_tcp_mode = true;
  r.in_tcp_mode = context_.isTcpMode().value_or(false);
  if (code == 1 || code == 2) pendingPopAddr_ = 0;
  if (code == 3) pendingPopAddr_ = static_cast<uint32_t>(arg);
  if (code != 1 && code != 3) return;
  const ClientState state = context_.wasConnected().value_or(false) ? kReconnectingSilent : kConnecting;
  const EventType type = connectArg_.is_initiated_by_user ? EV(CONNECT_ATTEMPT_START_BY_USER)
                                                          : EV(CONNECT_ATTEMPT_START_BY_OS);
  handleEvent(state, type, static_cast<uint32_t>(code), nullptr);
}

int TelemetryMgrCallbacks::onConnected() {
  TLOG(log_, 1, "onConnected");
  handleEvent(kUnauth, EV(CONNECT_SUCCEED), 0, nullptr);
  return 0;
}

void TelemetryMgrCallbacks::onDisconnected(int errorCode) {
  TLOG(log_, 1, "%s: errorCode: %d", __func__, errorCode);
  if (getCurrState() == kIdle) return;
  recordWithLegacyError(kFailed, errorCode != 0 ? EV(TUNNEL_DISCONNECTED) : EV(USER_DISCONNECTED), 0, errorCode);
}

int TelemetryMgrCallbacks::onUtConnectedReauthentication(int arg) {
  TLOG(log_, 1, "onUtConnectedReauthentication");
  handleEvent(kReauthenticating, EV(CONNECT_AT_USER_LOGIN), static_cast<uint32_t>(arg), nullptr);
  return 0;
}

void TelemetryMgrCallbacks::inCaptivePortalEnv() {
  TLOG(log_, 1, "inCaptivePortalEnv");
  handleEvent(kConnecting, EV(CONNECT_ATTEMPT_WAITING), 0, nullptr);
}

void TelemetryMgrCallbacks::onUserDisconnected() {
  TLOG(log_, 1, "onUserDisconnected");
  ClientState next = kFailed;
  int legacy = ERRC(ERR_UNKNOWN);
  switch (getCurrState()) {
    case kConnecting:
      legacy = ERRC(ERR_USER_ABORTED_ON_CONNECTING);
      break;
    case kUnauth:
      legacy = ERRC(ERR_USER_ABORTED_UNAUTH);
      break;
    case kUnauthInBrowser:
      legacy = ERRC(ERR_USER_ABORTED_IN_BROWSER);
      break;
    case kEstablished:
    case kOfficeMode:
      next = kIdle;
      legacy = 0;
      break;
    case kReauthenticating:
    case kReconnectingSilent:
    case kReconnectingVisible:
      legacy = ERRC(ERR_USER_ABORTED_ON_RECONNECT);
      break;
    default:
      break;
  }
  recordWithLegacyError(next, EV(USER_DISCONNECTED), 0, legacy);
}

pbs::ExtraDataHolder TelemetryMgrCallbacks::getSteeringConnectExtraData() {
  pbs::ExtraDataHolder none(nullptr, pbs::ExtraDataDeleter{true, log_});
  std::unique_ptr<ConnectedSteeringCandidate> candidate = context_.takePendingConnectedSteeringCandidate();
  if (context_.isInOfficeMode().value_or(false) || !candidate) return none;
  auto* result = candidate->buildConnectResultProto(log_);
  if (result == nullptr) return none;
  pbs::ExtraDataHolder extra = pbs::allocExtraData(log_);
  if (!extra) {
    TLOG(log_, 3, "%s: failed to allocate extra data", __func__);
    pbs::telemetryFreeSteeringConnectResult(result);
    return none;
  }
  extra->steering_connect_result = result;
  return extra;
}

void TelemetryMgrCallbacks::tunnelEnteredAuthState() {
  TLOG(log_, 1, "tunnelEnteredAuthState");
  handleEventWithExtraData(kEstablished, EV(CONNECT_SUCCEED), 0, nullptr, getSteeringConnectExtraData());
}

void TelemetryMgrCallbacks::onLoginViaBrowser() {
  TLOG(log_, 1, "onLoginViaBrowser");
  handleEvent(kUnauthInBrowser, EV(CONNECT_ATTEMPT_WAITING), 0, nullptr);
}

void TelemetryMgrCallbacks::onLoginWithToken() {
  TLOG(log_, 1, "onLoginWithToken");
  handleEvent(kUnauth, EV(CONNECT_ATTEMPT_WAITING), 2, nullptr);
}

void TelemetryMgrCallbacks::onConnectionAttemptFailed(int code) {
  TLOG(log_, 1, "%s: error: %d", __func__, code);
  recordWithLegacyError(context_.wasConnected().value_or(false) ? kReconnectingSilent : kConnecting,
                        EV(CONNECT_ATTEMPT_FAILED), 0, code);
}

void TelemetryMgrCallbacks::onRegisterError(int code) {
  TLOG(log_, 1, "%s: register error: %d", __func__, code);
  recordWithLegacyError(getCurrState(), EV(CONNECT_AT_USER_LOGIN), 0, code + (code <= 18 ? 200 : 250));
}

void TelemetryMgrCallbacks::onDnsPopDiscovery(int resolveMethod, bool behindEdgelet,
                                              const zavo_sorted_pops* sortedPops) {
  TLOG(log_, 1, "%s: resolve method: %d, behind edgelet: %s", __func__, resolveMethod,
       behindEdgelet ? "true" : "false");
  pbs::ExtraDataHolder extra = pbs::allocExtraData(log_);
  if (!extra) {
    TLOG(log_, 4, "%s: failed to allocate memory for telemetry extra data", __func__);
    return;
  }
  auto result = pbs::telemetryCreateDnsPopDiscoveryResult(
      log_, static_cast<Proto__ClientNotifications__ClientDnsResolveMethod>(resolveMethod), behindEdgelet,
      sortedPops);
  if (!result) {
    TLOG(log_, 4, "%s: failed to create telemetry DNS POP discovery result", __func__);
    return;
  }
  extra->dns_pop_discovery_result = result.release();
  onClientEventWithExtraData(EV(POP_DISCOVERY), nullptr, std::move(extra));
}

void TelemetryMgrCallbacks::onRegisterZavodError(int value) {
  TLOG(log_, 1, "%s: zavod error: %d", __func__, value);
  pbs::PbClientErrors errors = generalErrorSet();
  errors.has_zavod_errors = true;
  errors.zavod_errors = static_cast<Proto__DtlsCmdV2__VpnUserRegResult>(value);
  handleEvent(getCurrState(), EV(CONNECT_AT_USER_LOGIN), 0, &errors);
}

void TelemetryMgrCallbacks::onDemTelemetry(const uint8_t* bytes, size_t len) {
  TLOG(log_, 1, "onDemTelemetry");
  if (bytes == nullptr) {
    TLOG(log_, 4, "%s: null DEM telemetry data", __func__);
    return;
  }
  auto* decoded = proto__dem_endpoint_telemetry__dem_endpoint_telemetry__unpack(nullptr, len, bytes);
  if (decoded == nullptr) {
    TLOG(log_, 4, "%s: failed to unpack DEM telemetry", __func__);
    return;
  }
  pbs::ExtraDataHolder extra = pbs::allocExtraData(log_);
  if (!extra) {
    TLOG(log_, 4, "%s: failed to allocate telemetry extra data", __func__);
    proto__dem_endpoint_telemetry__dem_endpoint_telemetry__free_unpacked(decoded, nullptr);
    return;
  }
  extra->dem_endpoint_telemetry = decoded;
  onClientEventWithExtraData(EV(DEM_TELEMETRY), nullptr, std::move(extra));
}

void TelemetryMgrCallbacks::onCnnectedWithUnauthTunnel() {
  TLOG(log_, 1, "onCnnectedWithUnauthTunnel");
  handleEvent(kUnauth, EV(CONNECT_AT_USER_LOGIN), 1, nullptr);
}

void TelemetryMgrCallbacks::onConnectFail(int ret) {
  TLOG(log_, 1, "%s: ret: %d", __func__, ret);
  const int code = ret < 0 ? -ret : ret;
  recordWithLegacyError(kFailed, EV(CONNECT_ATTEMPT_FAILED), static_cast<uint32_t>(code), code);
}

void TelemetryMgrCallbacks::setDeviceInfo(const device_info& info) {
  TLOG(log_, 1, "setDeviceInfo");
  if (deviceInfoTaken_ && info.conn_type == deviceInfo_.conn_type) return;
  std::memcpy(&deviceInfo_, &info, sizeof deviceInfo_);
  // The texts are handed over as fixed arrays: make sure each one ends.
  deviceInfo_.client_version_name[sizeof deviceInfo_.client_version_name - 1] = '\0';
  deviceInfo_.device_type[sizeof deviceInfo_.device_type - 1] = '\0';
  deviceInfo_.os_version[sizeof deviceInfo_.os_version - 1] = '\0';
  deviceInfo_.cpu_architecture[sizeof deviceInfo_.cpu_architecture - 1] = '\0';
  deviceInfoTaken_ = true;
  auto& r = storage_.record();
  r.has_device_id = true;
  r.device_id = deviceInfo_.device_id;
  if (deviceInfo_.client_version_name[0] != '\0') {
    r.client_build_num_str = deviceInfo_.client_version_name;
    const std::string text = deviceInfo_.client_version_name;
    const auto parts = zavo::rt::splitKeepEmpty(text, '.');
    if (parts.size() == 4) {
      struct Slot {
        protobuf_c_boolean* has;
        uint32_t* value;
      };
      const Slot slots[4] = {{&r.has_client_build_number_major, &r.client_build_number_major},
                             {&r.has_client_build_number_minor, &r.client_build_number_minor},
                             {&r.has_client_build_number_patch, &r.client_build_number_patch},
                             {&r.has_client_build_number_build, &r.client_build_number_build}};
      for (size_t i = 0; i < 4; ++i) {
        try {
          size_t used = 0;
          const unsigned long v = std::stoul(parts[i], &used, 10);
          if (v > 0xFFFFFFFFul) throw std::out_of_range("more than 32 bits");
          *slots[i].value = static_cast<uint32_t>(v);
          *slots[i].has = true;
        } catch (const std::exception& e) {
          TLOG(log_, 4, "%s: failed to parse: '%s', exception: %s", __func__, text.c_str(), e.what());
          break;
        }
      }
    } else {
      TLOG(log_, 4, "%s: failed to parse: '%s'", __func__, text.c_str());
    }
  }
  r.os_type = deviceInfo_.device_type;
  r.os_version = deviceInfo_.os_version;
  if (deviceInfo_.cpu_architecture[0] != '\0') r.cpu_architecture = deviceInfo_.cpu_architecture;
}

void TelemetryMgrCallbacks::setClientStatsValue(uint32_t id, uint64_t value) { clientStats().items()[id] = value; }

}  // namespace zavo::zavolib

using zavo::zavolib::g_enabled;
using zavo::zavolib::g_mgr;
using zavo::zavolib::g_mutex;
using zavo::zavolib::guarded;
using zavo::zavolib::guardedVoid;
using zavo::zavolib::TelemetryMgrCallbacks;

extern "C" {

bool is_telemetry_mgr_enabled(void) { return g_enabled.load(); }

bool enable_telemetry_mgr(bool enable) {
  g_enabled.store(enable);
  return true;
}

void telemetry_mgr_init(void) {
  register_log_desc(&zavo_log_telem_mgr);
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_mgr) {
    // Replacing it would leave the old upload thread running unjoined.
    zavo_log_emit(&zavo_log_telem_mgr, 4, __func__, __LINE__,
                  "%s: a telemetry manager already exists; call telemetry_mgr_cleanup first", __func__);
    return;
  }
  try {
    g_mgr = std::make_shared<TelemetryMgrCallbacks>(&zavo_log_telem_mgr, g_mutex);
    g_mgr->initTelemetryMgr();
  } catch (const std::exception& e) {
    zavo_log_emit(&zavo_log_telem_mgr, 4, "safeRunRet", __LINE__, "%s: exception: %s", "telemetry_mgr_init",
                  e.what());
  } catch (...) {
    zavo_log_emit(&zavo_log_telem_mgr, 4, "safeRunRet", __LINE__, "%s: unexpected exception", "telemetry_mgr_init");
  }
}

void telemetry_mgr_cleanup(void) {
  std::shared_ptr<TelemetryMgrCallbacks> mgr;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    if (!g_mgr) {
      zavo_log_emit(&zavo_log_telem_mgr, 1, __func__, __LINE__, "%s: telemetry manager is null", __func__);
      return;
    }
    g_mgr->cleanupTelemetryMgr();
    mgr = std::move(g_mgr);
    g_mgr.reset();
  }
  // The upload thread needs the mutex to finish its last pass.
  mgr->joinUploadThread();
  mgr.reset();
  unregister_log_desc(&zavo_log_telem_mgr);
}

void telemetry_mgr_on_process_init(void) { guardedVoid(__func__, [](TelemetryMgrCallbacks& m) { m.onProcessInit(); }); }

void telemetry_mgr_on_context_created(struct context* ctx) {
  guardedVoid(__func__, [ctx](TelemetryMgrCallbacks& m) {
    m.onContextCreated(ctx);
    if (ctx != nullptr) ctx->telemetry_cbs = zavo::zavolib::g_hookTable;
  });
}

void telemetry_mgr_before_context_destroyed(void) {
  guardedVoid(__func__, [](TelemetryMgrCallbacks& m) { m.beforeContextDestroyed(); });
}

void telemetry_mgr_set_account_user_id(uint32_t account_id, uint32_t user_id) {
  guardedVoid(__func__, [=](TelemetryMgrCallbacks& m) { m.setAccountUserId(account_id, user_id); });
}

void telemetry_mgr_set_connection_arg(const struct connect_arg* arg) {
  guardedVoid(__func__, [arg](TelemetryMgrCallbacks& m) { m.setConnectionArg(arg); });
}

void telemetry_mgr_set_is_in_zavo_env(bool in_env) {
  guardedVoid(__func__, [in_env](TelemetryMgrCallbacks& m) { m.setIsInZavoEnv(in_env); });
}

void telemetry_mgr_set_sdp_user_info(const struct zavo_sdp_user_id* id,
                                     const struct zavo_telemetry_sdp_user_info* info) {
  guardedVoid(__func__, [=](TelemetryMgrCallbacks& m) { m.setSdpUserInfo(id, info); });
}

void telemetry_mgr_set_client_stats_value(uint32_t id, uint64_t value) {
  guardedVoid(__func__, [=](TelemetryMgrCallbacks& m) { m.setClientStatsValue(id, value); });
}

void telemetry_mgr_set_device_info(const struct device_info* info) {
  guardedVoid(__func__, [info](TelemetryMgrCallbacks& m) {
    if (info != nullptr) m.setDeviceInfo(*info);
  });
}

void telemetry_mgr_set_server_info(const char* name, uint32_t id) {
  guardedVoid(__func__, [=](TelemetryMgrCallbacks& m) { m.setServerInfo(name, id); });
}

void telemetry_mgr_set_connection_cache_report(const struct zavo_telemetry_connection_cache_report* report) {
  guardedVoid(__func__, [report](TelemetryMgrCallbacks& m) {
    if (report != nullptr) m.setConnectionCacheReport(*report);
  });
}

void telemetry_mgr_set_telemetry_state(int state) {
  guardedVoid(__func__, [state](TelemetryMgrCallbacks& m) { m.setTelemetryState(state); });
}

void telemetry_mgr_set_telemetry_url(const char* url) {
  guardedVoid(__func__, [url](TelemetryMgrCallbacks& m) { m.setTelemetryUrl(std::string(url != nullptr ? url : "")); });
}

void telemetry_mgr_on_client_event(int event_type) {
  guardedVoid(__func__, [event_type](TelemetryMgrCallbacks& m) {
    m.onClientEvent(static_cast<zavo::zavolib::EventType>(event_type));
  });
}

bool telemetry_mgr_on_client_event_with_extra_data(int event_type, Proto__ClientNotifications__ClientErrors* errors,
                                                   Proto__ClientNotifications__ClientEventExtraData* extra,
                                                   bool owner) {
  return guarded<bool>(__func__, false, [&](TelemetryMgrCallbacks& m) {
    zavo::zavolib::pbs::ExtraDataHolder holder(extra,
                                               zavo::zavolib::pbs::ExtraDataDeleter{owner, &zavo_log_telem_mgr});
    struct FreeErrors {
      Proto__ClientNotifications__ClientErrors* p;
      ~FreeErrors() { std::free(p); }
    } release{errors};
    return m.onClientEventWithExtraData(static_cast<zavo::zavolib::EventType>(event_type), errors,
                                        std::move(holder));
  });
}

void telemetry_mgr_on_dem_telemetry(const uint8_t* bytes, size_t len) {
  guardedVoid(__func__, [=](TelemetryMgrCallbacks& m) { m.onDemTelemetry(bytes, len); });
}

void telemetry_mgr_cb_on_connecting(int code, int arg, void* /*user*/) {
  guardedVoid(__func__, [=](TelemetryMgrCallbacks& m) { m.onConnecting(code, arg); });
}

int telemetry_mgr_cb_on_connected(struct context* /*ctx*/) {
  return guarded<int>(__func__, 0, [](TelemetryMgrCallbacks& m) { return m.onConnected(); });
}

void telemetry_mgr_cb_on_disconnected(struct context* /*ctx*/, int err, uint8_t /*will_reconnect*/) {
  guardedVoid(__func__, [err](TelemetryMgrCallbacks& m) { m.onDisconnected(err); });
}

void telemetry_mgr_cb_on_ut_connected_reauthentication(struct context* /*ctx*/, int code, const char* /*url*/,
                                                       size_t /*len*/) {
  guarded<int>(__func__, 0, [code](TelemetryMgrCallbacks& m) { return m.onUtConnectedReauthentication(code); });
}

void telemetry_mgr_cb_in_captive_portal_env(struct context* /*ctx*/, const char* /*url*/, size_t /*len*/,
                                            bool /*first*/) {
  guardedVoid(__func__, [](TelemetryMgrCallbacks& m) { m.inCaptivePortalEnv(); });
}

void telemetry_mgr_cb_on_user_disconnected(void) {
  guardedVoid(__func__, [](TelemetryMgrCallbacks& m) { m.onUserDisconnected(); });
}

void telemetry_mgr_cb_tunnel_entered_auth_state(struct context* /*ctx*/) {
  guardedVoid(__func__, [](TelemetryMgrCallbacks& m) { m.tunnelEnteredAuthState(); });
}

void telemetry_mgr_cb_on_login_via_browser(void) {
  guardedVoid(__func__, [](TelemetryMgrCallbacks& m) { m.onLoginViaBrowser(); });
}

int telemetry_mgr_cb_on_login_with_token(struct context* /*ctx*/, int /*value*/) {
  guardedVoid(__func__, [](TelemetryMgrCallbacks& m) { m.onLoginWithToken(); });
  return 0;
}

void telemetry_mgr_cb_on_connection_attempt_failed(int /*stage*/, int err) {
  guardedVoid(__func__, [err](TelemetryMgrCallbacks& m) { m.onConnectionAttemptFailed(err); });
}

void telemetry_mgr_cb_on_register_error(int err, int /*a*/, int /*b*/) {
  guardedVoid(__func__, [err](TelemetryMgrCallbacks& m) { m.onRegisterError(err); });
}

void telemetry_mgr_cb_on_dns_pop_discovery(int resolve_method, int behind_edgelet, const void* sorted_pops) {
  guardedVoid(__func__, [=](TelemetryMgrCallbacks& m) {
    m.onDnsPopDiscovery(resolve_method, behind_edgelet != 0, static_cast<const zavo_sorted_pops*>(sorted_pops));
  });
}

void telemetry_mgr_cb_on_register_zavod_error(int err) {
  guardedVoid(__func__, [err](TelemetryMgrCallbacks& m) { m.onRegisterZavodError(err); });
}

void telemetry_mgr_cb_on_connected_with_unauth_tunnel(struct context* /*ctx*/, const char* /*auth_server*/,
                                                      size_t /*len*/, int /*type*/, const uint8_t* /*pb*/,
                                                      size_t /*pb_len*/) {
  guardedVoid(__func__, [](TelemetryMgrCallbacks& m) { m.onCnnectedWithUnauthTunnel(); });
}

void telemetry_mgr_cb_on_connect_fail(struct context* /*ctx*/, int err) {
  guardedVoid(__func__, [err](TelemetryMgrCallbacks& m) { m.onConnectFail(err); });
}

const struct callbacks* telemetry_mgr_hook_table(void) { return &zavo::zavolib::g_hookTable; }

}  // extern "C"

bool telemetry_send_client_time_info(const zavo::rt::TimeMeasure* measure, bool include_names) {
  if (measure != nullptr) {
    try {
      zavo::connectTimeHistory().record(*measure);
    } catch (const std::exception& e) {
      zavo_log_emit(&zavo_log_telem_mgr, 4, "safeRun", __LINE__, "%s: exception: %s", "telemetrySendClientTimeInfo",
                    e.what());
    } catch (...) {
      zavo_log_emit(&zavo_log_telem_mgr, 4, "safeRun", __LINE__, "%s: unexpected exception",
                    "telemetrySendClientTimeInfo");
    }
  }
  return guarded<bool>("telemetrySendClientTimeInfo", false, [&](TelemetryMgrCallbacks& m) {
    return m.sendClientTimeInfo(measure, include_names);
  });
}
