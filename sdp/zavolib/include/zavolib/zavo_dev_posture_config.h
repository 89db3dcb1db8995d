/* Device-posture configuration store and periodic posture report: flat
 * interface. The store keeps the last posture configuration pushed by the
 * service per posture type (0 and 1; the library uses 0) and hands out
 * copies. The periodic report runs on a timer of the tunnel loop that starts
 * a short-lived "device posture" thread. Log modules "posture" (store) and
 * "zavoloop" (periodic report). */
#ifndef ZAVOLIB_ZAVO_DEV_POSTURE_CONFIG_H
#define ZAVOLIB_ZAVO_DEV_POSTURE_CONFIG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct context;
struct cJSON;

typedef struct zavo_dev_posture_config {
  uint32_t posture_config_version; /* 0: the update carries no posture information */
  char* posture_checks_json_str;   /* owned (malloc), may be NULL */
  uint64_t posture_products_bitmask;
  bool posture_spawn_process;
} zavo_dev_posture_config_t;

#define ZAVO_DEV_POSTURE_CONFIG_TYPES 2
/* Posture type of the periodic report in zavo_device_posture_handle_state;
 * any other type is a posture policy request. */
#define ZAVO_POSTURE_TYPE_REPORT 2
/* Buffer the periodic report reads cached or host reports into. */
#define ZAVO_PERIODIC_POSTURE_BUFFER 8192
#define ZAVO_POSTURE_MOCK_PATH_MAX 256

bool parse_dev_posture_config(const struct cJSON* json, zavo_dev_posture_config_t* config);
void store_dev_posture_config_dup(uint32_t type, const zavo_dev_posture_config_t* config);
/* A new copy of the slot (free it with delete_dev_posture_config); NULL for a
 * type above 1. */
zavo_dev_posture_config_t* get_dev_posture_config_dup(uint32_t type);
zavo_dev_posture_config_t* dev_posture_config_dup(const zavo_dev_posture_config_t* config);
bool copy_dev_posture_config(zavo_dev_posture_config_t* dst, const zavo_dev_posture_config_t* src);
void reset_dev_posture_config(uint32_t type);
void clean_dev_posture_config(zavo_dev_posture_config_t* config);
void delete_dev_posture_config(zavo_dev_posture_config_t* config);
uint32_t get_dev_posture_config_version(const zavo_dev_posture_config_t* config);

bool zavo_device_posture_runtime_enabled(void);

/* The in-process posture collector. A host plugs its collector in with
 * zavo_set_device_posture_collector (NULL removes it); without one a run
 * yields no report and result 3 (not supported). The collector writes a
 * packed DevicePostureReportReq of at most *len bytes into out and sets *len;
 * a *len above the capacity says the report did not fit. Results are
 * DevicePostureCollectionResultCode values: 0 complete, 1 usable partial
 * report, 3 not supported, 5 and 6 timed out waiting for a running
 * collection. */
typedef struct zavo_dev_posture_collect_args {
  bool anti_malware_rtp_required; /* policy 2 */
  bool production_pop;
  const char* mock_path; /* NULL: none */
  const zavo_dev_posture_config_t* config;
  int initiator;
  uint32_t max_wait_sec; /* on a collection already running */
} zavo_dev_posture_collect_args;
typedef int (*zavo_dev_posture_collector_fn)(const zavo_dev_posture_collect_args* args, uint8_t* out, size_t* len);
void zavo_set_device_posture_collector(zavo_dev_posture_collector_fn collector);
bool zavo_device_posture_collector_available(void);
int zavo_dev_posture_run(const zavo_dev_posture_collect_args* args, uint8_t* out, size_t* len);
/* Schedules, re-schedules or stops the posture timer; negative when the
 * timer could not be armed. Runs on the tunnel loop thread. */
int set_recurring_tunnel_timer_periodic_device_posture(struct context* ctx);
void zavo_device_posture_cancel_periodic(struct context* ctx);
void stop_device_posture_thread(struct context* ctx);
void zavo_device_posture_abort_periodic_thread(void);
/* Network-failure handling of a posture request's result (-49 counts). */
void zavo_device_posture_handle_state(struct context* ctx, int result, int type);
bool get_force_periodic_posture(struct context* ctx);
void set_force_periodic_posture(struct context* ctx, bool force);

#ifdef __cplusplus
}
#endif
#endif
