// Flat functions over zavo::rt::TimeMeasure.
#include <climits>
#include <exception>
#include <new>
#include <sstream>
#include <string>

#include "client_time.pb-c.h"
#include "zavolib/time_measure.h"
#include "telemetry/time_measure.hpp"
#include "zavolib/zavo_log.h"

using zavo::rt::TimeMeasure;

extern "C" {

void* time_measure_create_context(void) {
  try {
    return new TimeMeasure();
  } catch (const std::exception& e) {
    ZLOG(zavoapi, 4, "error creating time measure context: %s", e.what());
    return nullptr;
  }
}

void time_measure_init_context(void* measure) {
  if (measure == nullptr) return;
  static_cast<TimeMeasure*>(measure)->setNameFunction(connect_time_event_name_fn);
}

void time_measure_destroy_context(void* measure) { delete static_cast<TimeMeasure*>(measure); }

void time_measure_add_timepoint(void* measure, uint32_t id) {
  if (measure == nullptr) return;
  static_cast<TimeMeasure*>(measure)->addTimepoint(id);
}

void time_measure_print(void* measure) {
  if (measure == nullptr) {
    ZLOG(zavoapi, 4, "time measure context in null");
    return;
  }
  std::istringstream text(static_cast<TimeMeasure*>(measure)->toString());
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty()) ZLOG(zavoapi, 2, " *** CONNECT TIMES ***: %s", line.c_str());
  }
}

const char* connect_time_event_name_fn(uint32_t id) {
  if (id > static_cast<uint32_t>(INT_MAX)) return nullptr;
  const ProtobufCEnumValue* v =
      protobuf_c_enum_descriptor_get_value(&proto__client_time__connect_time_ids__descriptor, static_cast<int>(id));
  return v != nullptr ? v->name : nullptr;
}

}  // extern "C"
