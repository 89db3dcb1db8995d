// Monotonic clocks (counting through suspend) and the fixed-size time series.
#include <ctime>
#include <time.h>

#include <cfloat>

#include "zavolib/zavo_log.h"
#include "base/zavo_timeseries.h"
#include "zavolib/zavolib.h"

namespace {
timespec boottime() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts;
}
}  // namespace

extern "C" {

uint64_t zavo_get_monotonic_sec(void) { return static_cast<uint64_t>(boottime().tv_sec); }

uint64_t zavo_get_monotonic_msec(void) {
  const timespec ts = boottime();
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t zavo_get_monotonic_usec(void) {
  const timespec ts = boottime();
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void zavo_timeseries_init(struct zavo_timeseries* ts, uint64_t* storage, uint16_t series, uint16_t slots,
                          uint8_t resolution, bool replace) {
  ts->storage = storage;
  ts->series = series;
  ts->slots = slots;
  ts->resolution = resolution == 0 ? 1 : resolution;
  ts->replace = replace ? 1u : 0u;
  if (ts->current >= slots) ts->current = 0;
}

void zavo_timeseries_update(struct zavo_timeseries* ts, const uint64_t* values, uint64_t t) {
  const size_t stride = static_cast<size_t>(ts->series) + 1;
  uint64_t* row = ts->storage + static_cast<size_t>(ts->current) * stride;
  const uint64_t rounded = t - t % ts->resolution;
  if (row[0] == 0) {
    row[0] = rounded;
  } else if (rounded != row[0]) {
    if (rounded < row[0]) return;
    ts->current = static_cast<uint16_t>((ts->current + 1) % ts->slots);
    row = ts->storage + static_cast<size_t>(ts->current) * stride;
    row[0] = rounded;
    for (size_t i = 1; i < stride; ++i) row[i] = 0;
  }
  for (size_t i = 0; i < ts->series; ++i) {
    if (ts->replace) {
      row[i + 1] = values[i];
    } else {
      row[i + 1] += values[i];
    }
  }
}

}  // extern "C"

void zavo_timeseries_jsonprint(nlohmann::json& array, const struct zavo_timeseries* ts, const char* const* labels,
                               bool extra_row) {
  const size_t stride = static_cast<size_t>(ts->series) + 1;
  const uint16_t next = static_cast<uint16_t>((ts->current + 1) % ts->slots);
  const bool wrapped = ts->storage[static_cast<size_t>(next) * stride] != 0;
  const size_t first = wrapped ? next : 0;
  size_t count = wrapped ? ts->slots : static_cast<size_t>(ts->current) + 1;
  if (extra_row) ++count;
  constexpr uint64_t kExact = 1ull << DBL_MANT_DIG;
  for (size_t s = 0; s < ts->series; ++s) {
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < count; ++i) {
      const uint64_t* row = ts->storage + ((first + i) % ts->slots) * stride;
      const uint64_t time = row[0];
      const uint64_t rate = (row[s + 1] + ts->resolution / 2) / ts->resolution;
      ZAVO_ASSERT(time < kExact, "time < (1llu << DBL_MANT_DIG)");
      ZAVO_ASSERT(rate < kExact, "rate < (1llu << DBL_MANT_DIG)");
      data.push_back(nlohmann::json::array({time, rate}));
    }
    array.push_back({{"label", labels[s]}, {"data", std::move(data)}});
  }
}
