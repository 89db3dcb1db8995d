// Legacy telemetry front (see legacy_telemetry.h): the flat telemetry_*
// interface and hook table over one process-wide recorder in legacy mode.
#include "telemetry/legacy_telemetry.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include "telemetry/telemetry_mgr.hpp"
#include "telemetry/telemetry_pbs.hpp"
#include "zavolib/zavo_log.h"

#define TLOGF(desc, lvl, func, ...) zavo_log_emit((desc), (lvl), (func), __LINE__, __VA_ARGS__)

namespace zavo::zavolib {

namespace {

constexpr size_t kMaxWaitingEvents = 512;
constexpr uint64_t kUnknownDeviceId = 100;

log_desc* legacyLog() { return &zavo_log_telemetry; }

// The recorder with the legacy rules.
class LegacyTelemetry final : public TelemetryMgrCallbacks {
 public:
  LegacyTelemetry(std::mutex& mutex, std::shared_ptr<TelemetryClock> clock)
      : TelemetryMgrCallbacks(legacyLog(), mutex, std::move(clock)) {
    maxWaitingEvents_ = kMaxWaitingEvents;
    storage_.record().has_device_id = true;
    storage_.record().device_id = kUnknownDeviceId;
  }
  ~LegacyTelemetry() override {
    // The upload thread packs the record, which points at the report copy.
    {
      std::lock_guard<std::mutex> l(mutex_);
      cleanupTelemetryMgr();
    }
    joinUploadThread();
    storage_.record().steering_report = nullptr;
    releaseReport();
  }

  // Under the lock.
  void startUploadThread() {
    if (uploadThreadRunning() || started_) {
      TLOGF(log_, 1, "telemetry_on_context_created", "telemetry thread already running");
      return;
    }
    started_ = true;
    TLOGF(log_, 1, "telemetry_on_context_created", "telemetry_proc - running thread");
    initTelemetryMgr();
  }

  // Under the lock. The report is deep-copied (packed and read back): the
  // caller hands the same record on inside an event, whose release would
  // otherwise leave the notification pointing at freed memory.
  void setSteeringReport(const Proto__ClientNotifications__ClientSteeringReport* report) {
    if (report == nullptr) return;
    const size_t size = proto__client_notifications__client_steering_report__get_packed_size(report);
    std::vector<uint8_t> bytes(size);
    if (size > 0) proto__client_notifications__client_steering_report__pack(report, bytes.data());
    Proto__ClientNotifications__ClientSteeringReport* copy =
        proto__client_notifications__client_steering_report__unpack(nullptr, bytes.size(), bytes.data());
    if (copy == nullptr) {
      TLOGF(log_, 3, "telemetry_set_steering_report", "Failed to copy the steering report");
      return;
    }
    storage_.record().steering_report = copy;
    releaseReport();
    report_ = copy;
  }

 private:
  void releaseReport() {
    if (report_ != nullptr) proto__client_notifications__client_steering_report__free_unpacked(report_, nullptr);
    report_ = nullptr;
  }

  bool started_ = false;
  Proto__ClientNotifications__ClientSteeringReport* report_ = nullptr;
};

std::mutex g_mutex;
std::unique_ptr<LegacyTelemetry> g_legacy;  // guarded by g_mutex
std::shared_ptr<TelemetryClock> g_clock;     // guarded by g_mutex

template <typename R, typename F>
R guarded(const char* name, R fallback, F&& fn) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (!g_legacy) {
    TLOGF(legacyLog(), 1, name, "%s: telemetry is not initialized", name);
    return fallback;
  }
  try {
    return fn(*g_legacy);
  } catch (const std::exception& e) {
    TLOGF(legacyLog(), 4, name, "%s: exception: %s", name, e.what());
  } catch (...) {
    TLOGF(legacyLog(), 4, name, "%s: unexpected exception", name);
  }
  return fallback;
}

template <typename F>
void guardedVoid(const char* name, F&& fn) {
  guarded<bool>(name, false, [&fn](LegacyTelemetry& t) {
    fn(t);
    return true;
  });
}

// ---- hooks (each takes the arguments of the callback it follows) ----

int hookSetDeviceInfo(struct context*, struct device_info* info) {
  guardedVoid("telemetry_set_device_info", [info](LegacyTelemetry& t) {
    if (info != nullptr) t.setDeviceInfo(*info);
  });
  return 0;
}
void hookOnConnecting(int phase, int data, void*) {
  guardedVoid("telemetry_on_connecting", [=](LegacyTelemetry& t) { t.onConnecting(phase, data); });
}
int hookOnConnected(struct context*) {
  guardedVoid("telemetry_on_connected", [](LegacyTelemetry& t) { t.onConnected(); });
  return 0;
}
void hookOnDisconnected(struct context*, int err, uint8_t) {
  guardedVoid("telemetry_on_disconnected", [err](LegacyTelemetry& t) { t.onDisconnected(err); });
}
void hookOnUtConnectedReauthentication(struct context*, int code, const char*, size_t) {
  guardedVoid("telemetry_on_ut_connected_reauthentication",
              [code](LegacyTelemetry& t) { t.onUtConnectedReauthentication(code); });
}
void hookInCaptivePortalEnv(struct context*, const char*, size_t, bool) {
  guardedVoid("telemetry_in_captive_portal_env", [](LegacyTelemetry& t) { t.inCaptivePortalEnv(); });
}
void hookOnUserDisconnected(void) {
  guardedVoid("telemetry_on_user_disconnected", [](LegacyTelemetry& t) { t.onUserDisconnected(); });
}
void hookTunnelEnteredAuthState(struct context*) {
  guardedVoid("telemetry_tunnel_entered_auth_state", [](LegacyTelemetry& t) { t.tunnelEnteredAuthState(); });
}
void hookOnLoginViaBrowser(void) {
  guardedVoid("telemetry_on_login_via_browser", [](LegacyTelemetry& t) { t.onLoginViaBrowser(); });
}
int hookOnLoginWithToken(struct context*, int) {
  guardedVoid("telemetry_on_login_with_token", [](LegacyTelemetry& t) { t.onLoginWithToken(); });
  return 0;
}
void hookOnConnectionAttemptFailed(int, int err) {
  guardedVoid("telemetry_on_connection_attempt_failed", [err](LegacyTelemetry& t) { t.onConnectionAttemptFailed(err); });
}
void hookOnRegisterError(int err, int, int) {
  guardedVoid("telemetry_on_register_error", [err](LegacyTelemetry& t) { t.onRegisterError(err); });
}
void hookOnDnsPopDiscovery(int method, int behindEdgelet, const void* data) {
  guardedVoid("telemetry_on_dns_pop_discovery", [=](LegacyTelemetry& t) {
    t.onDnsPopDiscovery(method, behindEdgelet != 0, static_cast<const zavo_sorted_pops*>(data));
  });
}
void hookOnRegisterZavodError(int err) {
  guardedVoid("telemetry_on_register_zavod_error", [err](LegacyTelemetry& t) { t.onRegisterZavodError(err); });
}
void hookOnTelemetryStateUpdate(int state) {
  guardedVoid("telemetry_on_telemetry_state_update", [state](LegacyTelemetry& t) {
    TLOGF(legacyLog(), 1, "telemetry_on_telemetry_state_update", "telemetry_on_telemetry_state_update, state:%d", state);
    t.setTelemetryState(state);
  });
}
void hookOnServerInfo(const char* name, uint32_t id, const char*, void*) {
  guardedVoid("telemetry_on_server_info", [=](LegacyTelemetry& t) { t.setServerInfo(name, id); });
}
void hookOnConnectedWithUnauthTunnel(struct context*, const char*, size_t, int, const uint8_t*, size_t) {
  guardedVoid("telemetry_on_connected_with_unauth_tunnel", [](LegacyTelemetry& t) { t.onCnnectedWithUnauthTunnel(); });
}
void hookOnConnectFail(struct context*, int err) {
  guardedVoid("telemetry_on_connect_fail", [err](LegacyTelemetry& t) { t.onConnectFail(err); });
}

callbacks buildHookTable() {
  callbacks t{};
  t.get_device_info = hookSetDeviceInfo;
  t.on_connecting = hookOnConnecting;
  t.on_connected = hookOnConnected;
  t.on_disconnected = hookOnDisconnected;
  t.on_ut_connected_reauthentication = hookOnUtConnectedReauthentication;
  t.in_captive_portal_env = hookInCaptivePortalEnv;
  t.on_user_disconnected = hookOnUserDisconnected;
  t.on_tunnel_entered_auth_state = hookTunnelEnteredAuthState;
  t.on_login_via_browser = hookOnLoginViaBrowser;
  t.on_login_with_token = hookOnLoginWithToken;
  t.on_connection_attempt_failed = hookOnConnectionAttemptFailed;
  t.on_register_error = hookOnRegisterError;
  t.on_dns_pop_discovery = hookOnDnsPopDiscovery;
  t.on_register_zavod_error = hookOnRegisterZavodError;
  t.on_telemetry_state_update = hookOnTelemetryStateUpdate;
  t.on_server_info = hookOnServerInfo;
  t.on_connected_with_unauth_tunnel = hookOnConnectedWithUnauthTunnel;
  t.on_connect_fail = hookOnConnectFail;
  return t;
}

const callbacks g_hookTable = buildHookTable();

}  // namespace

void legacyTelemetrySetClock(std::shared_ptr<TelemetryClock> clock) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_clock = std::move(clock);
}

bool withLegacyTelemetry(const std::function<void(TelemetryMgrCallbacks&)>& fn) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (!g_legacy) return false;
  fn(*g_legacy);
  return true;
}

// Used by the context as it goes: forget it if it is the bound one.
void legacyTelemetryContextDestroyed(const context* ctx) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_legacy) g_legacy->forgetContext(ctx);
}

}  // namespace zavo::zavolib

using zavo::zavolib::g_hookTable;
using zavo::zavolib::g_legacy;
using zavo::zavolib::g_mutex;
using zavo::zavolib::guarded;
using zavo::zavolib::guardedVoid;
using zavo::zavolib::LegacyTelemetry;

extern "C" {

void telemetry_init(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_legacy) {
    TLOGF(zavo::zavolib::legacyLog(), 3, __func__, "%s: telemetry already initialized", __func__);
    return;
  }
  try {
    g_legacy = std::make_unique<LegacyTelemetry>(g_mutex, zavo::zavolib::g_clock);
    const size_t size =
        proto__client_notifications__client_notifications__get_packed_size(&g_legacy->storage().record());
    TLOGF(zavo::zavolib::legacyLog(), 1, __func__, "Notifications size %zu", size);
    TLOGF(zavo::zavolib::legacyLog(), 1, __func__, "%s: telemetry initialized", __func__);
  } catch (const std::exception& e) {
    TLOGF(zavo::zavolib::legacyLog(), 4, __func__, "%s: exception: %s", __func__, e.what());
  }
}

bool telemetry_is_initialized(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_legacy != nullptr;
}

void telemetry_on_process_init(void) {
  guardedVoid(__func__, [](LegacyTelemetry& t) { t.onProcessInit(); });
}

void telemetry_on_context_created(struct context* ctx) {
  guardedVoid(__func__, [ctx](LegacyTelemetry& t) {
    TLOGF(zavo::zavolib::legacyLog(), 1, "telemetry_on_context_created", "telemetry_on_context_created, ctx:%p",
          static_cast<void*>(ctx));
    t.startUploadThread();
    t.onContextCreated(ctx);
    if (ctx != nullptr) ctx->telemetry_cbs = g_hookTable;
  });
}

void telemetry_before_context_destroyed(void) {
  guardedVoid(__func__, [](LegacyTelemetry& t) { t.beforeContextDestroyed(); });
}

void telemetry_close_thread(void) {
  std::unique_ptr<LegacyTelemetry> victim;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    if (!g_legacy) {
      TLOGF(zavo::zavolib::legacyLog(), 1, __func__, "%s: telemetry is not initialized", __func__);
      return;
    }
    if (!g_legacy->uploadThreadRunning())
      TLOGF(zavo::zavolib::legacyLog(), 1, __func__, "telemetry_close_thread() while not running");
    g_legacy->beforeContextDestroyed();
    victim = std::move(g_legacy);
  }
  victim.reset();  // stops and joins the upload thread (it needs the lock), frees every event
}

void telemetry_set_connection_arg(const struct connect_arg* arg) {
  guardedVoid(__func__, [arg](LegacyTelemetry& t) { t.setConnectionArg(arg); });
}

void telemetry_set_sdp_user_info(const struct zavo_sdp_user_id* id, const struct zavo_telemetry_sdp_user_info* info) {
  guardedVoid(__func__, [=](LegacyTelemetry& t) {
    if (id == nullptr) {
      TLOGF(zavo::zavolib::legacyLog(), 3, "telemetry_set_sdp_user_info", "%s: sdp_user_id is NULL",
            "telemetry_set_sdp_user_info");
      return;
    }
    t.setSdpUserInfo(id, info);
  });
}

void telemetry_set_account_user_id(uint32_t account_id, uint32_t user_id) {
  guardedVoid(__func__, [=](LegacyTelemetry& t) {
    if (t.setAccountUserIdInternal(account_id, user_id, false)) t.storage().setSdpUserInfo(nullptr);
  });
}

void telemetry_set_server_info(const char* name, uint32_t id) {
  guardedVoid(__func__, [=](LegacyTelemetry& t) { t.setServerInfo(name, id); });
}

void telemetry_set_is_in_zavo_env(bool in_env) {
  guardedVoid(__func__, [in_env](LegacyTelemetry& t) { t.setIsInZavoEnv(in_env); });
}

void telemetry_set_telemetry_url(const char* url) {
  guardedVoid(__func__, [url](LegacyTelemetry& t) {
    if (url != nullptr && url[0] != '\0') t.setTelemetryUrl(std::string(url));
  });
}

void telemetry_set_steering_report(const Proto__ClientNotifications__ClientSteeringReport* report) {
  guardedVoid(__func__, [report](LegacyTelemetry& t) { t.setSteeringReport(report); });
}

void telemetry_on_client_event(int event_type) {
  guardedVoid(__func__, [event_type](LegacyTelemetry& t) {
    t.onClientEvent(static_cast<zavo::zavolib::EventType>(event_type));
  });
}

bool telemetry_on_client_event_with_extra_data(int event_type, Proto__ClientNotifications__ClientErrors* errors,
                                               Proto__ClientNotifications__ClientEventExtraData* extra) {
  struct FreeErrors {
    Proto__ClientNotifications__ClientErrors* p;
    ~FreeErrors() { std::free(p); }
  } release{errors};
  return guarded<bool>(__func__, false, [&](LegacyTelemetry& t) {
    if (t.telemetryState() == TELEMETRY_STATE_DISABLED) {
      TLOGF(zavo::zavolib::legacyLog(), 1, "telemetry_on_client_event_with_extra_data",
            "Telemetry is disabled, ignoring event %d", event_type);
      return false;
    }
    // Taken only now: a refusal leaves the record with the caller.
    zavo::zavolib::pbs::ExtraDataHolder holder(extra,
                                               zavo::zavolib::pbs::ExtraDataDeleter{true, zavo::zavolib::legacyLog()});
    return t.onClientEventWithExtraData(static_cast<zavo::zavolib::EventType>(event_type), errors, std::move(holder));
  });
}

void telemetry_on_dem_telemetry(const uint8_t* bytes, size_t len) {
  guardedVoid(__func__, [=](LegacyTelemetry& t) {
    if (t.telemetryState() == TELEMETRY_STATE_DISABLED) {
      TLOGF(zavo::zavolib::legacyLog(), 1, "telemetry_on_dem_telemetry",
            "telemetry_on_dem_telemetry: telemetry is disabled, ignoring DEM telemetry");
      return;
    }
    t.onDemTelemetry(bytes, len);
  });
}

const struct callbacks* telemetry_hook_table(void) { return &g_hookTable; }

}  // extern "C"
