/* Legacy telemetry front: what records client events when a host asks for
 * the telemetry feature (bit 3 of zavo_init) without enabling the telemetry
 * manager. It is the same recorder and uploader as the manager, with the
 * legacy rules: at most 512 events wait for an upload (a later event is not
 * stored, its state still counts), the device id reads 100 until the device
 * information arrives, the upload thread starts with the first context, and
 * the notification carries the last steering report.
 *
 * Every function logs "<name>: telemetry is not initialized" and does nothing
 * (false where a result is due) before telemetry_init and after
 * telemetry_close_thread. Log module "telemetry". */
#ifndef ZAVOLIB_LEGACY_TELEMETRY_H
#define ZAVOLIB_LEGACY_TELEMETRY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "client_notifications.pb-c.h"
#include "zavolib/telemetry_api.h"
#include "zavolib/zavolib.h"

#ifdef __cplusplus
extern "C" {
#endif

void telemetry_init(void);
bool telemetry_is_initialized(void);
void telemetry_on_process_init(void);
/* Binds the context, starts the upload thread unless it runs, and copies
 * the legacy hook table into the context. */
void telemetry_on_context_created(struct context* ctx);
void telemetry_before_context_destroyed(void);
/* Stops and joins the upload thread and drops everything recorded. */
void telemetry_close_thread(void);

void telemetry_set_connection_arg(const struct connect_arg* arg);
void telemetry_set_sdp_user_info(const struct zavo_sdp_user_id* id, const struct zavo_telemetry_sdp_user_info* info);
void telemetry_set_account_user_id(uint32_t account_id, uint32_t user_id);
void telemetry_set_server_info(const char* name, uint32_t id);
void telemetry_set_is_in_zavo_env(bool in_env);
void telemetry_set_telemetry_url(const char* url);
/* A copy of the report is kept (the caller keeps its own). */
void telemetry_set_steering_report(const Proto__ClientNotifications__ClientSteeringReport* report);
void telemetry_on_client_event(int event_type);
/* errors: malloc'ed or NULL, always released here. extra: becomes the
 * event's on true; on false (telemetry disabled or not initialised) it stays
 * the caller's. */
bool telemetry_on_client_event_with_extra_data(int event_type, Proto__ClientNotifications__ClientErrors* errors,
                                               Proto__ClientNotifications__ClientEventExtraData* extra);
void telemetry_on_dem_telemetry(const uint8_t* bytes, size_t len);

/* The legacy hook table. */
const struct callbacks* telemetry_hook_table(void);

#ifdef __cplusplus
}

#include <functional>
#include <memory>

namespace zavo::zavolib {
class TelemetryClock;
class TelemetryMgrCallbacks;
/* Tests: the clock of the next telemetry_init (NULL: the library's). */
void legacyTelemetrySetClock(std::shared_ptr<TelemetryClock> clock);
/* Runs fn on the legacy recorder under its lock; false when there is none. */
bool withLegacyTelemetry(const std::function<void(TelemetryMgrCallbacks&)>& fn);
/* A context going: the recorder forgets it when it is the bound one. */
void legacyTelemetryContextDestroyed(const context* ctx);
}  // namespace zavo::zavolib
#endif
#endif
