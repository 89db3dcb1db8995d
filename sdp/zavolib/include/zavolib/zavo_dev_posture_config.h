/* Device-posture configuration store and periodic posture report: flat
 * interface. The store keeps the last posture configuration pushed by the
 * service per posture type (0 and 1; the library uses 0) and hands out
 * copies. The periodic report runs on a timer of the tunnel loop that starts
 * a short-lived "device posture" thread. Log modules "posture" (store) and
 * "zavoloop" (periodic report). */
#ifndef ZAVOLIB_ZAVO_DEV_POSTURE_CONFIG_H
#define ZAVOLIB_ZAVO_DEV_POSTURE_CONFIG_H

#include <stdbool.h>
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
