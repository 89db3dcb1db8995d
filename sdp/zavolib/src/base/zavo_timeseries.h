/* Fixed-size time series for per-second statistics. The caller owns the
 * record and its storage (slots * (series + 1) values, zeroed). */
#ifndef ZAVOLIB_ZAVO_TIMESERIES_H
#define ZAVOLIB_ZAVO_TIMESERIES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zavo_timeseries {
  uint16_t slots;
  uint16_t series;
  uint16_t current;
  uint8_t resolution; /* seconds per row */
  unsigned replace : 1;
  uint64_t* storage; /* per row: row time, then one value per series */
};

void zavo_timeseries_init(struct zavo_timeseries* ts, uint64_t* storage, uint16_t series, uint16_t slots,
                          uint8_t resolution, bool replace);
/* values: one per series; t: time in the unit of the resolution (seconds). */
void zavo_timeseries_update(struct zavo_timeseries* ts, const uint64_t* values, uint64_t t);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <nlohmann/json.hpp>
/* Appends {"label": ..., "data": [[time, rate], ...]} per series to |array|. */
void zavo_timeseries_jsonprint(nlohmann::json& array, const struct zavo_timeseries* ts, const char* const* labels,
                               bool extra_row);
#endif
#endif
