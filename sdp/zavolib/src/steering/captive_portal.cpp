// Captive-portal detection (see captive_portal.hpp).
#include "steering/captive_portal.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "steering/connection_cache.hpp"
#include "base/context.hpp"
#include "steering/network_preflight.hpp"
#include "base/zavo_context.hpp"
#include "base/zavo_curl.hpp"
#include "zavolib/zavo_log.h"
#include "base/zavo_process.hpp"
#include "zavolib/zavo_session.h"

namespace zavo::zavolib {
namespace {

constexpr const char* kMaybeInPortal = "maybe_in_captive_portal";
constexpr const char* kPortalUrl = "captive_portal_url";

class StopFlag final : public ICancellation {
 public:
  bool isCancelled() const override { return stopCaptivePortalFlag().load(std::memory_order_acquire); }
};
const StopFlag g_stop;

bool stopRequested() { return g_stop.isCancelled(); }

const char* probeStatusName(int s) {
  switch (s) {
    case ZAVO_CP_NONE: return "CONNECTIVITY__SUCCESS";
    case ZAVO_CP_ERROR: return "CONNECTIVITY__FAILURE";
    case ZAVO_CP_UNREACHABLE: return "CONNECTIVITY__NO_NETWORK";
    case ZAVO_CP_DNS_ERROR: return "CONNECTIVITY__PARTIAL_NO_DNS";
    case ZAVO_CP_PORTAL: return "CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL";
    default: return "CONNECTIVITY_STATUS_ERROR";
  }
}

ConnectionCacheManager* cacheOf(context* ctx) {
  ZavoContext* z = owner(ctx);
  return z != nullptr ? z->connectionCache.get() : nullptr;
}

int64_t setting(context* ctx, const char* key) {
  ZavoContext* z = owner(ctx);
  return z != nullptr ? z->settings.number(key) : 0;
}

// Remembers what a probe of `url` found on the current network.
void storeOutcome(context* ctx, int result, const char* url) {
  ConnectionCacheManager* c = cacheOf(ctx);
  if (c == nullptr || !c->enabled()) return;
  const std::string net = c->network();
  if (result == NETWORK__RET_VAL__SUCCESS || result == NETWORK__RET_VAL__CAPTIVE_PORTAL) {
    c->data().setBool(net, kMaybeInPortal, true);
    c->data().setString(net, kPortalUrl, std::string(url));
  } else if (result != NETWORK__RET_VAL__USER_INTERRUPTED && result != NETWORK__RET_VAL__HAS_CONNECTIVITY) {
    c->data().setBool(net, kMaybeInPortal, std::nullopt);
    c->data().setString(net, kPortalUrl, std::nullopt);
  }
}

void notifyPortal(context* ctx, const char* url, size_t len, bool first) {
  notify<&callbacks::in_captive_portal_env>(ctx, ctx, url, len, first);
}

}  // namespace

const ICancellation& captivePortalStopFlag() { return g_stop; }

bool isAcceptableSignInUrl(const char* url) {
  if (url == nullptr || *url == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p != 0; ++p) {
    if (*p <= 0x20 || *p == 0x7f) return false;
  }
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  // No default scheme: a relative or scheme-less text is refused.
  bool ok = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  ok = ok && scheme != nullptr && host != nullptr && *host != '\0' &&
       (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

size_t captive_portal_ensure_redirect_url(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  size_t len = strnlen(buf, size);
  if (len == size) {
    buf[size - 1] = '\0';
    len = size - 1;
  }
  if (len > 0 && !isAcceptableSignInUrl(buf)) {
    // The text came from the network we are on; the host would open it.
    ZLOG(network, 3, "sign-in URL is not an http(s) URL (%zu characters), using the probe URL instead", len);
    len = 0;
  }
  if (len == 0) {
    len = std::min(std::strlen(kCaptivePortalProbeUrl1), size - 1);
    std::memcpy(buf, kCaptivePortalProbeUrl1, len);
    buf[len] = '\0';
  }
  return len;
}

void stop_captive_portal_request() {
  ZLOG(network, 2, "stop_captive_portal_request");
  stopCaptivePortalFlag().store(true, std::memory_order_release);
}

void reset_stop_captive_portal_request() {
  ZLOG(network, 2, "reset_stop_captive_portal_request");
  if (!stopCaptivePortalFlag().exchange(false)) ZLOG(network, 2, "stop_captive_portal is already false, return");
}

int run_captive_portal_probe(const char* url, const char* expected, char* redirect_url, const char* ifname,
                             const ICancellation* cancel, long* http_status, const char* caller) {
  if (redirect_url != nullptr) std::memset(redirect_url, 0, kRedirectUrlSize);
  long code = 0;
  const int status =
      zavo_curl_is_in_captive_portal(url, expected, redirect_url, kRedirectUrlSize, &code, cancel, ifname);
  ZLOG(network, 1,
       "Captive portal probe: caller=<%s> | url=<%s> | interface=<%s> | connectivity_status=%s | http_resp_code=%ld",
       caller != nullptr ? caller : "", url, (ifname != nullptr && *ifname != '\0') ? ifname : "default",
       probeStatusName(status), code);
  if (http_status != nullptr) *http_status = code;
  return status;
}

int captive_portal_run_single_test(context* ctx, const char* url, const char* expected, char* redirect_url,
                                   bool was_in_portal) {
  if (stopRequested()) return NETWORK__RET_VAL__USER_INTERRUPTED;
  long code = 0;
  const int status = run_captive_portal_probe(url, expected, redirect_url, nullptr, &g_stop, &code,
                                              "captive_portal_run_single_test");
  if (stopRequested()) {
    ZLOG(network, 2, "Captive portal test aborted by a stop request");
    return NETWORK__RET_VAL__USER_INTERRUPTED;
  }
  switch (status) {
    case ZAVO_CP_NONE:
      if (was_in_portal) {
        ZLOG(network, 2, "Was in captive portal and managed to log in");
        return NETWORK__RET_VAL__SUCCESS;
      }
      ZLOG(network, 2, "Was not in captive portal and connectivity is available");
      return NETWORK__RET_VAL__HAS_CONNECTIVITY;
    case ZAVO_CP_UNREACHABLE:
      if (!was_in_portal && (code < 500 || code > 599)) {
        ZLOGF(zavoapi, 4, "captive_portal_handle_no_connectivity", "No connectivity, stopping captive portal detection");
        return NETWORK__RET_VAL__NO_CONNECTIVITY;
      }
      ZLOGF(zavoapi, 2, "captive_portal_handle_no_connectivity", "No connectivity, got server error:%ld", code);
      captive_portal_ensure_redirect_url(redirect_url, kRedirectUrlSize);
      return NETWORK__RET_VAL__CAPTIVE_PORTAL;
    case ZAVO_CP_DNS_ERROR:
      if (setting(ctx, "dns_error_as_cp_enable") == 0) {
        ZLOG(network, 2, "CONNECTIVITY__PARTIAL_NO_DNS, will not continue as captive portal");
        return NETWORK__RET_VAL__ERR_DNS;
      }
      ZLOG(network, 2, "CONNECTIVITY__PARTIAL_NO_DNS, continue as captive portal");
      [[fallthrough]];
    case ZAVO_CP_PORTAL:
      if (!was_in_portal) {
        ZLOG(network, 2, "====== Probably in captive portal ======");
        ZLOG(network, 2, "Unreachable URL = <%s>", url);
        ZLOG(network, 2, "Redirect URL = <%s>", redirect_url != nullptr ? redirect_url : "");
        ZLOG(network, 2, "========================================");
      }
      return NETWORK__RET_VAL__CAPTIVE_PORTAL;
    default:
      ZLOG(network, 4, "zavo_curl_is_in_captive_portal returned a bad value=%d", status);
      return NETWORK__RET_VAL__FAILURE;
  }
}

int captive_portal_detect_and_handle(context* ctx, bool no_wait) {
  char redirect[kRedirectUrlSize] = {};
  if (ctx->suspended.load()) {
    ZLOG(network, 1, "suspended, aborting");
    return NETWORK__RET_VAL__USER_INTERRUPTED;
  }
  int r = captive_portal_run_single_test(ctx, kCaptivePortalProbeUrl1, kCaptivePortalProbeText1, redirect, false);
  if (r == NETWORK__RET_VAL__USER_INTERRUPTED) return r;
  if (r == NETWORK__RET_VAL__CAPTIVE_PORTAL) {
    if (ctx->suspended.load()) {
      ZLOGF(network, 1, "captive_portal_detect", "suspended before the second captive portal test, aborting");
      return NETWORK__RET_VAL__USER_INTERRUPTED;
    }
    r = captive_portal_run_single_test(ctx, kCaptivePortalProbeUrl2, kCaptivePortalProbeText2, redirect, false);
    if (r == NETWORK__RET_VAL__USER_INTERRUPTED) return r;
    storeOutcome(ctx, r, kCaptivePortalProbeUrl2);
  } else {
    storeOutcome(ctx, r, kCaptivePortalProbeUrl1);
  }
  if (r != NETWORK__RET_VAL__CAPTIVE_PORTAL) return r;

  ZLOG(network, 3, ">>>>>>>>>>>>>>>>>>>> IN CAPTIVE PORTAL");
  if (no_wait) {
    preflightReportSetCaptivePortalTest(TEST_AVOIDED);
    return NETWORK__RET_VAL__NO_CONNECTIVITY;
  }
  size_t len = captive_portal_ensure_redirect_url(redirect, sizeof redirect);
  const uint32_t retries = ctx->captive_portal_max_wait * 60 / kCaptivePortalProbePauseSec;
  notifyPortal(ctx, redirect, len, true);

  int result = NETWORK__RET_VAL__CAPTIVE_PORTAL;
  for (uint32_t left = retries; left > 0; --left) {
    r = captive_portal_run_single_test(ctx, kCaptivePortalProbeUrl2, kCaptivePortalProbeText2, redirect, true);
    if (r != NETWORK__RET_VAL__CAPTIVE_PORTAL) {
      result = r;
      break;
    }
    len = captive_portal_ensure_redirect_url(redirect, sizeof redirect);
    notifyPortal(ctx, redirect, len, false);
    ZLOG(network, 1, "Sleep %dsec before testing again, %d retries left", static_cast<int>(kCaptivePortalProbePauseSec),
         static_cast<int>(left - 1));
    if (ctx->suspended.load()) {
      ZLOG(network, 1, "suspended, aborting");
      result = NETWORK__RET_VAL__USER_INTERRUPTED;
      break;
    }
    if (networkCheckSeams().sleep(ctx, kCaptivePortalProbePauseSec) != 0) {
      ZLOG(network, 1, "User interrupted, aborting");
      result = NETWORK__RET_VAL__USER_INTERRUPTED;
      break;
    }
  }
  notify<&callbacks::in_captive_portal_env_ended>(ctx, ctx, -network_return_value_to_zavo_error(result));
  return result;
}

int captive_portal_check(context* ctx, bool wait_for_login, bool force_check) {
  if (ctx->nat64.state != NAT64_STATE_NONE) {
    ZLOG(network, 3, "NAT64 is detected, skipping captive portal detection");
    return NETWORK__RET_VAL__SUCCESS;
  }
  const uint64_t started = context_time_measure_get_timepoint(ctx);
  const bool noWait = !wait_for_login;
  int r = NETWORK__RET_VAL__SUCCESS;
  ConnectionCacheManager* c = cacheOf(ctx);
  if (c != nullptr && c->useForCaptivePortal() && !c->tunnelCreationFailed.load()) {
    const std::string net = c->network();
    const std::optional<bool> maybe = c->data().getBool(net, kMaybeInPortal);
    if (!force_check && !maybe.value_or(false)) {
      ZLOG(network, 2, "Skip captive portal check.");
      c->addCheckToTelemetryReport(CAPTIVE_PORTAL_CHECK, UNKNOWN_STATE, UNKNOWN_STATE);
      c->usedCacheForConnection = true;
      context_time_measure_add_timepoint_duration_to_now(ctx, 6, started);  // CONNECT_TIME_ID_CAPTIVE_PORTAL_DETECT
      return NETWORK__RET_VAL__SUCCESS;
    }
    const std::optional<std::string> url = c->data().getString(net, kPortalUrl);
    if (url) {
      ZLOG(network, 2, "Use cached data - might be behind a captive portal, URL test: %s", url->c_str());
      const char* expected = *url == kCaptivePortalProbeUrl1   ? kCaptivePortalProbeText1
                             : *url == kCaptivePortalProbeUrl2 ? kCaptivePortalProbeText2
                                                               : nullptr;
      if (expected != nullptr) {
        char redirect[kRedirectUrlSize] = {};
        r = captive_portal_run_single_test(ctx, url->c_str(), expected, redirect, noWait);
        c->usedCacheForConnection = true;
      } else {
        if (!force_check) ZLOG(network, 3, "Unexpected URL discovered in cache - run full check. URL=%s", url->c_str());
        r = captive_portal_detect_and_handle(ctx, noWait);
      }
    } else {
      r = captive_portal_detect_and_handle(ctx, noWait);
    }
    const ConnCacheCheckResult actual = r == NETWORK__RET_VAL__SUCCESS          ? MAYBE_CAPTIVE_PORTAL
                                        : r == NETWORK__RET_VAL__CAPTIVE_PORTAL ? CAPTIVE_PORTAL
                                                                                : UNKNOWN_STATE;
    c->addCheckToTelemetryReport(CAPTIVE_PORTAL_CHECK, MAYBE_CAPTIVE_PORTAL, actual);
  } else {
    ZLOG(network, 2, "Don't use connection cache - run captive portal checks.");
    r = captive_portal_detect_and_handle(ctx, noWait);
  }
  context_time_measure_add_timepoint_duration_to_now(ctx, 6, started);  // CONNECT_TIME_ID_CAPTIVE_PORTAL_DETECT
  if (r != NETWORK__RET_VAL__SUCCESS && r != NETWORK__RET_VAL__USER_INTERRUPTED &&
      r != NETWORK__RET_VAL__HAS_CONNECTIVITY && r != NETWORK__RET_VAL__NO_CONNECTIVITY) {
    preflightReportSetCaptivePortalTest(TEST_FAILURE);
  }
  return r;
}

int network_captive_portal_check_after_connect_failure(context* ctx, const connect_arg* arg) {
  if (ctx == nullptr || arg == nullptr) {
    ZLOG(network, 4, "context or connect_arg is NULL");
    return NETWORK__RET_VAL__ERR_GENERAL;
  }
  if (arg->isCellularNetwork || ctx->nat64.state != NAT64_STATE_NONE) {
    ZLOG(network, 2, "Cellular or NAT64 network, skip the captive portal check after the connect failure");
    return NETWORK__RET_VAL__HAS_CONNECTIVITY;
  }
  if (ctx->interrupt != nullptr && ctx->interrupt->isSet()) {
    ZLOG(network, 2, "Interrupted before the captive portal check after the connect failure");
    return NETWORK__RET_VAL__USER_INTERRUPTED;
  }
  ZLOG(network, 2, "Tunnel connect failed on a usable network path, checking for a captive portal");
  preflightReportClear();
  notify<&callbacks::on_phase_begin>(ctx, ctx->args.user_data, "CaptivePortalCheck");
  const int r = captive_portal_check(ctx, arg->captive_portal_detection != 0, true);
  notify<&callbacks::on_phase_end>(ctx, ctx->args.user_data);
  network_preflight_checks_send_telemetry();
  ZLOG(network, 2, "Captive portal check after the connect failure returned %s", network_get_return_value_string(r));
  return r;
}

}  // namespace zavo::zavolib
