/* The records the bridge fills must compile as C. */
#include "zavolib/always_on_bypass.h"

int bridge_c_header_check(void) {
  varnel_event_always_on_bypass_data_t data = {0};
  return (int)sizeof data.bypass_reason;
}
