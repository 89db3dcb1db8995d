/* The flat interface must compile as C. */
#include "zavolib/formation.h"
#include "zavolib/telemetry_api.h"
#include "zavolib/time_measure.h"
#include "zavolib/pop_black_list.h"
#include "channel/tunnel_xfer.h"
#include "zavolib/zavo_dev_posture_cache.h"
#include "zavolib/zavo_dev_posture_config.h"
#include "discovery/pop_services.h"
#include "zavolib/session_status.h"
#include "zavolib/zavo_auth_hooks.h"
#include "discovery/zavo_dns.h"
#include "discovery/zavo_dtls_query.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_http.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_pb.h"
#include "zavolib/zavo_steering.h"
#include "base/zavo_timer.h"
#include "base/zavo_utils.h"
#include "zavolib/zavolib.h"

static int on_connected(struct context* ctx) {
  (void)ctx;
  return 0;
}

int zavolib_c_header_check(void) {
  struct callbacks cbs = {0};
  struct create_context_args args = {0};
  struct device_info info = {0};
  cbs.on_connected = on_connected;
  args.msg_queue_size = 0;
  info.os_type = 3;
  if (sizeof(struct callbacks) != ZAVO_CALLBACK_SLOTS * sizeof(void (*)(void))) return 1;
  if (sizeof(struct tunnel_msg_header) != TUNNEL_HEADER_SIZE) return 2;
  if (formation_get_formation_by_address_str("!") != 10) return 3;
  if (zavo_get_error_string(-ERR_SOCKET)[4] != 'S') return 4;
  {
    struct zavo_sorted_pops pops = {0};
    struct zavo_telemetry_connection_cache_report report = {0};
    if (pops.count != 0 || report.n_checks != 0 || ZAVO_SORTED_POPS_MAX != 10) return 5;
    if (telemetry_mgr_hook_table()->on_connect_fail != telemetry_mgr_cb_on_connect_fail) return 6;
  }
  {
    void* tm = time_measure_create_context();
    const char* name = connect_time_event_name_fn(1);
    time_measure_init_context(tm);
    time_measure_add_timepoint(tm, 1);
    time_measure_destroy_context(tm);
    if (tm == 0 || name == 0 || name[0] != 'C') return 7;
  }
  return cbs.on_connected(0) + (int)args.msg_queue_size + info.os_type - 3;
}
