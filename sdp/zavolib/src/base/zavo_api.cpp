// Process-wide initialisation and clean-up of the library.
#include <ares.h>
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "base/zavo_curl.hpp"
#include "base/context.hpp"
#include "zavolib/formation.h"
#include "telemetry/legacy_telemetry.h"
#include "steering/network_preflight.hpp"
#include "zavolib/telemetry_api.h"
#include "zavolib/pop_black_list.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_process.hpp"
#include "channel/zavo_ssl.hpp"
#include "zavolib/zavolib.h"

namespace {

uint8_t g_initialized = 0;
uint32_t g_features = 0;
std::atomic<bool> g_stop_captive_portal{false};
pthread_mutex_t g_bypass_lock;
pthread_cond_t g_bypass_cv;

}  // namespace

namespace zavo::zavolib {
std::atomic<bool>& stopCaptivePortalFlag() { return g_stop_captive_portal; }
pthread_mutex_t* bypassReportLock() { return (g_features & ZAVO_FEATURE_BYPASS_REPORT) ? &g_bypass_lock : nullptr; }
pthread_cond_t* bypassReportCondition() { return (g_features & ZAVO_FEATURE_BYPASS_REPORT) ? &g_bypass_cv : nullptr; }

void apiGuard(const char* entry, int line) {
  if (!g_initialized) zavo_assert_failed("initialized", entry, line, "API call but zavolib isn't initialized");
}
}  // namespace zavo::zavolib

extern "C" {

uint8_t zavo_is_initialized(void) { return g_initialized; }
uint32_t zavo_get_features(void) { return g_features; }
const char* zavo_get_build_date(void) { return "0.0"; }
const char* zavo_get_pbs_git_revision(void) { return "0.0"; }

void zavo_init(uint32_t features) {
  if (features & ZAVO_FEATURE_TELEMETRY) features |= ZAVO_FEATURE_HTTPS;  // telemetry needs the HTTPS client
  if (g_initialized) {
    if (features == g_features) {
      ZLOG(zavoapi, 3,
           "zavo_init called while already initialized \u2014 ignoring re-init (caller must zavo_cleanup() first)");
    } else {
      ZLOG(zavoapi, 4,
           "zavo_init called while already initialized, with different set of features \u2014 ignoring re-init "
           "(caller must zavo_cleanup() first)");
    }
    return;
  }
  g_initialized = 1;
  g_features = features;
  g_stop_captive_portal = false;

  int count = 0;
  struct log_desc* const* mods = zavo_init_log_modules(&count);
  for (int i = 0; i < count; ++i) register_log_desc(mods[i]);

  if (!error_verify_total_error_strings() || !formation_verify_total_formation_strs_and_chars() ||
      !formation_verify_total_environment_strs() || !network_verify_total_return_value_strings()) {
    zavo_assert_failed("built-in tables", __func__, __LINE__, "a built-in table does not match its code list");
  }

  if (features & ZAVO_FEATURE_TLS) {
    zavo::zavolib::zavo_openssl_init();
    if (!zavo::zavolib::cryptoInstalled()) {
      zavo_log_emit(&zavo_log_ssl, 4, __func__, __LINE__, "ASSERT FAILED: '%s' (%s:%d): %s", "g_cryptoServices != nullptr",
                    __func__, __LINE__, "Crypto services not initialized !!!");
      std::abort();
    }
    // A peer that closes a TLS stream must not kill the host with SIGPIPE.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  }
  if (features & ZAVO_FEATURE_POP_BLACKLIST) init_pop_black_list_mgr();
  zavo_os_init();
  if (features & ZAVO_FEATURE_HTTPS) zavo_curl_init();
  if (features & ZAVO_FEATURE_ASYNC_DNS) ares_library_init(ARES_LIB_INIT_ALL);
  if (features & ZAVO_FEATURE_BYPASS_REPORT) {
    zavo_os_lock_init(&g_bypass_lock);
    zavo_cv_init(&g_bypass_cv);
  }
  // The telemetry manager when the host enabled it before zavo_init, else
  // the legacy telemetry.
  if (features & ZAVO_FEATURE_TELEMETRY) {
    if (is_telemetry_mgr_enabled()) {
      telemetry_mgr_init();
      telemetry_mgr_on_process_init();
    } else {
      telemetry_init();
      telemetry_on_process_init();
    }
  }
  // Device posture (bit 4) and the PoP blacklist (bit 6) are set up here by
  // their modules once they are part of the library.
}

void zavo_cleanup(void) {
  zavo::zavolib::apiGuard(__func__, __LINE__);
  ZLOG(gcfg, 1, "zavo_cleanup");
  if (g_features & ZAVO_FEATURE_TELEMETRY) {
    if (telemetry_is_initialized()) {
      telemetry_before_context_destroyed();
      telemetry_close_thread();
    } else {
      telemetry_mgr_before_context_destroyed();
      telemetry_mgr_cleanup();
    }
  }
  if (g_features & ZAVO_FEATURE_HTTPS) zavo_curl_cleanup();  // libcurl stays initialised for the process
  if (g_features & ZAVO_FEATURE_BYPASS_REPORT) {
    zavo_cv_destroy(&g_bypass_cv);
    zavo_os_lock_destroy(&g_bypass_lock);
  }
  if (g_features & ZAVO_FEATURE_TLS) zavo::zavolib::zavo_openssl_cleanup();
  int count = 0;
  struct log_desc* const* mods = zavo_cleanup_log_modules(&count);
  for (int i = 0; i < count; ++i) unregister_log_desc(mods[i]);
  g_features = 0;
  g_initialized = 0;
}

}  // extern "C"
