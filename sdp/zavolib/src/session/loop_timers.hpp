// Periodic log upload of a running tunnel: the recurring timer that starts
// the "periodic logs" thread (send_logs_proc) once per interval, and the
// thread's start and stop. Worker thread only (the timer runs on the
// context's timer set, which only the worker advances).
#pragma once

#include <cstdint>
#include <optional>

struct context;

namespace zavo::zavolib {

// Arms (again) the periodic-logs timer for ctx->periodic_logs_interval_min
// (nothing when 0): a random wait of 0..299 s, or only the rest of the
// interval when the last upload (args.last_periodic_logs_time, wall-clock
// seconds) is more recent than one interval. 0, or -1 when no timer could be
// added. `nowSec` is the wall clock (time() when absent).
int set_recurring_tunnel_timer_periodic_logs(context* ctx, std::optional<int64_t> nowSec = std::nullopt);

// Cancels the periodic-logs timer and stops the upload thread (loop end, or an
// interval that became 0).
void cancel_periodic_logs(context* ctx);

// A pushed interval (minutes): a changed non-zero value re-arms the timer, a
// change to 0 cancels it and stops the thread; the same value changes nothing.
void apply_periodic_logs_interval(context* ctx, int32_t minutes);

// Starts the upload thread unless it still runs; stops it (the context's stop
// flag cuts an upload in progress short) and joins it.
void start_upload_logs_thread(context* ctx);
void stop_upload_logs_thread(context* ctx);

}  // namespace zavo::zavolib
