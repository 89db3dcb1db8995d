#include "zavolib/zavo_auth_hooks.h"

#include <cstdint>

#include "base/context.hpp"
#include "telemetry/legacy_telemetry.h"
#include "telemetry/time_measure.hpp"
#include "zavolib/zavo_log.h"

using zavo::zavolib::apiGuard;
using zavo::zavolib::notify;

extern "C" {

void zavo_on_unauth_login_via_browser(struct context* ctx) {
  apiGuard(__func__, __LINE__);
  if (ctx == nullptr) return;
  // A connect that waits for the user is not a connect-time sample.
  if (ctx->time_measure != nullptr)
    static_cast<zavo::rt::TimeMeasure*>(ctx->time_measure)->setIncludesUserInteraction(true);
  notify<&callbacks::on_login_via_browser>(ctx);
}

int zavo_on_unauth_login_with_token(struct context* ctx, int value) {
  apiGuard(__func__, __LINE__);
  if (ctx == nullptr) return value;
  const bool hostSet = ctx->cbs.on_login_with_token != nullptr;
  const int answer = notify<&callbacks::on_login_with_token>(ctx, ctx, value);
  return hostSet ? answer : value;
}

void zavo_on_dns_pop_discovery(struct context* ctx, int a, int b, const void* data) {
  apiGuard(__func__, __LINE__);
  if (ctx == nullptr) return;
  notify<&callbacks::on_dns_pop_discovery>(ctx, a, static_cast<int>(static_cast<uint8_t>(b)), data);
}

void zavo_on_register_error(struct context* ctx, int err, int value) {
  apiGuard(__func__, __LINE__);
  if (ctx == nullptr) return;
  notify<&callbacks::on_register_error>(ctx, err, value, 0);
}

void zavo_on_dem_telemetry(struct context* /*ctx*/, const uint8_t* payload, size_t len) {
  if (is_telemetry_mgr_enabled()) telemetry_mgr_on_dem_telemetry(payload, len);
  else telemetry_on_dem_telemetry(payload, len);
}

void zavo_telemetry_set_account_user_id(uint32_t account_id, uint32_t user_id) {
  if (is_telemetry_mgr_enabled()) telemetry_mgr_set_account_user_id(account_id, user_id);
  else telemetry_set_account_user_id(account_id, user_id);
}

void zavo_telemetry_set_is_in_zavo_env(bool in_env) {
  if (is_telemetry_mgr_enabled()) telemetry_mgr_set_is_in_zavo_env(in_env);
  else telemetry_set_is_in_zavo_env(in_env);
}

void zavo_telemetry_set_sdp_user_info(const struct zavo_sdp_user_id* id,
                                      const struct zavo_telemetry_sdp_user_info* info) {
  if (is_telemetry_mgr_enabled()) telemetry_mgr_set_sdp_user_info(id, info);
  else telemetry_set_sdp_user_info(id, info);
}

void zavo_telemetry_set_telemetry_url(const char* url) {
  if (is_telemetry_mgr_enabled()) telemetry_mgr_set_telemetry_url(url);
  else telemetry_set_telemetry_url(url);
}

}  // extern "C"
