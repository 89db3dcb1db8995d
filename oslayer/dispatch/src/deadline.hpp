#pragma once
// Deadline arithmetic shared by the real and the virtual timers. Sums
// saturate, so a delay of Duration::max() means "never" instead of wrapping
// round to a deadline in the past.
#include <zavo/dispatch/clock.hpp>

#include <algorithm>

namespace zavo::dispatch::detail {

// a + b for b >= 0, capped at Duration::max().
inline Duration addSaturated(Duration a, Duration b) {
  b = std::max(b, Duration::zero());
  return a > Duration::max() - b ? Duration::max() : a + b;
}

// The first deadline + k * interval (k >= 1) that lies after `now`: runs
// missed while behind collapse into one.
inline Duration nextOnGrid(Duration deadline, Duration interval, Duration now) {
  Duration next = addSaturated(deadline, interval);
  if (next <= now) next = addSaturated(next, ((now - next) / interval + 1) * interval);
  return next;
}

}  // namespace zavo::dispatch::detail
