// Periodic log upload timer and thread (see loop_timers.hpp).
#include "session/loop_timers.hpp"

#include <ctime>
#include <random>

#include "base/context.hpp"
#include "intunnel/periodic_logs.hpp"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_timer.h"

namespace zavo::zavolib {

namespace {

constexpr uint64_t kMaxFirstDelaySec = 300;  // spreads the uploads of many devices

uint64_t randomDelaySec() {
  thread_local std::minstd_rand rng(static_cast<uint32_t>(std::random_device{}()));
  return rng() % kMaxFirstDelaySec;
}

void periodicLogsTimerCb(timer_set*, void* arg) {
  auto* ctx = static_cast<context*>(arg);
  ZLOG(tunnel, 0, "Starting periodic logs thread");
  start_upload_logs_thread(ctx);
  ctx->args.last_periodic_logs_time = static_cast<int64_t>(std::time(nullptr));
  ctx->periodic_logs_timer = 0;
  const uint64_t interval = static_cast<uint64_t>(ctx->periodic_logs_interval_min) * 60;
  if (interval == 0) return;
  ZLOG(tunnel, 1, "Scheduling a recurring timer to send periodic logs to %llu seconds from now",
       static_cast<unsigned long long>(interval));
  ctx->periodic_logs_timer = timer_add(ctx->timers, &periodicLogsTimerCb, ctx, interval, 0, false);
  if (ctx->periodic_logs_timer == TIMER_INVALID_ID) ZLOG(tunnel, 3, "Could not set periodic logs timer");
}

}  // namespace

int set_recurring_tunnel_timer_periodic_logs(context* ctx, std::optional<int64_t> nowSec) {
  if (ctx->periodic_logs_timer != 0) {
    timer_cancel(ctx->timers, ctx->periodic_logs_timer);
    ctx->periodic_logs_timer = 0;
  }
  if (ctx->periodic_logs_interval_min <= 0) return 0;
  const int64_t interval = static_cast<int64_t>(ctx->periodic_logs_interval_min) * 60;
  uint64_t delay = randomDelaySec();
  const int64_t last = ctx->args.last_periodic_logs_time;
  const int64_t now = nowSec.value_or(static_cast<int64_t>(std::time(nullptr)));
  if (last > 0 && now >= last && now - last < interval) {
    ZLOG(tunnel, 2, "Recently sent logs, updating the timeout");
    delay = static_cast<uint64_t>(interval - (now - last));
  }
  ZLOG(tunnel, 1, "Scheduling a recurring periodic logs timer to %llu seconds from now",
       static_cast<unsigned long long>(delay));
  ctx->periodic_logs_timer = timer_add(ctx->timers, &periodicLogsTimerCb, ctx, delay, 0, false);
  if (ctx->periodic_logs_timer == TIMER_INVALID_ID) {
    ctx->periodic_logs_timer = 0;
    return -1;
  }
  return 0;
}

void cancel_periodic_logs(context* ctx) {
  if (ctx->periodic_logs_timer != 0) {
    ZLOG(tunnel, 2, "Cancelling periodic logs recurring timer & thread");
    timer_cancel(ctx->timers, ctx->periodic_logs_timer);
    ctx->periodic_logs_timer = 0;
  }
  stop_upload_logs_thread(ctx);
}

void apply_periodic_logs_interval(context* ctx, int32_t minutes) {
  const int32_t old = ctx->periodic_logs_interval_min;
  ctx->periodic_logs_interval_min = minutes;
  if (old == minutes) return;
  ZLOG(zavoapi, 2, "Update periodic_logs interval: old=%d | new=%d", old, minutes);
  if (minutes > 0) {
    ZLOG(zavoapi, 1, "Setting new periodic logs timer");
    if (set_recurring_tunnel_timer_periodic_logs(ctx) != 0) ZLOG(zavoapi, 3, "Could not set periodic logs timer");
  } else {
    ZLOG(zavoapi, 1, "Cancelling old periodic logs timer & thread");
    cancel_periodic_logs(ctx);
  }
}

void start_upload_logs_thread(context* ctx) {
  if (ctx->stop_periodic_logs != nullptr) ctx->stop_periodic_logs->clear();
  if (zavo_start_thread(&ctx->periodic_logs_thread, &send_logs_proc, ctx, "periodic logs") != 0) {
    ZLOG(tunnel, 3, "Failed to start periodic logs thread");
    return;
  }
  ZLOG(tunnel, 2, "Started periodic logs thread with id=%i", static_cast<int>(ctx->periodic_logs_thread.id));
}

void stop_upload_logs_thread(context* ctx) {
  if (!ctx->periodic_logs_thread.has_handle) return;
  ZLOG(tunnel, 2, "Stopping periodic logs thread");
  // The context's own flag cuts its upload short; the process-wide curl stop
  // would also cut other contexts' uploads.
  if (ctx->stop_periodic_logs != nullptr) ctx->stop_periodic_logs->set();
  zavo_close_thread(&ctx->periodic_logs_thread, false);
  if (ctx->stop_periodic_logs != nullptr) ctx->stop_periodic_logs->clear();
}

}  // namespace zavo::zavolib
