/* The configuration record's header compiles as C. */
#include "zavolib/zavo_config.h"

int zavolib_config_c_check(void) {
  zavo_configuration_update c = {0};
  c.split_tunnel = 0;
  zavo_redact_config_json(0);
  return (int)(sizeof c > 0 ? 0 : 1) + c.worker_thread_id;
}
