// Device-posture configuration store and the periodic posture report.
#include "posture/zavo_dev_posture_config.hpp"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <tunnel_commands/posture.hpp>

#include "base/context.hpp"
#include "zavolib/zavo_dev_posture_cache.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "base/zavo_timer.h"
#include "base/zavo_utils.h"

namespace {

// ------------------------------------------------------- configuration store

pthread_mutex_t g_slot_lock[ZAVO_DEV_POSTURE_CONFIG_TYPES] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
zavo_dev_posture_config_t g_slot[ZAVO_DEV_POSTURE_CONFIG_TYPES] = {};

char* dupText(const char* s) { return s == nullptr ? nullptr : strdup(s); }

}  // namespace

extern "C" {

bool parse_dev_posture_config(const struct cJSON* json, zavo_dev_posture_config_t* config) {
  if (json == nullptr) {
    ZLOG(posture, 4, "%s: json is null", __func__);
    return false;
  }
  if (config == nullptr) {
    ZLOG(posture, 4, "%s: config is null", __func__);
    return false;
  }
  if (!cJSON_IsObject(json)) {
    ZLOG(posture, 4, "%s: json is not a JSON object", __func__);
    return false;
  }
  config->posture_config_version = json_get_uint32_field_optional(json, "posture_config_version", 0);
  std::free(config->posture_checks_json_str);
  config->posture_checks_json_str = json_get_field_as_json_str_optional(json, "posture_configs", nullptr, 0);
  if (config->posture_checks_json_str != nullptr && config->posture_checks_json_str[0] == '\0') {
    std::free(config->posture_checks_json_str);
    config->posture_checks_json_str = nullptr;
  }
  config->posture_products_bitmask =
      json_get_uint64_field_optional(json, "posture_products_bitmask", config->posture_products_bitmask);
  return true;
}

bool copy_dev_posture_config(zavo_dev_posture_config_t* dst, const zavo_dev_posture_config_t* src) {
  if (dst == nullptr || src == nullptr) return false;
  if (dst == src) return true;
  char* checks = dupText(src->posture_checks_json_str);
  if (src->posture_checks_json_str != nullptr && checks == nullptr) std::abort();  // out of memory
  std::free(dst->posture_checks_json_str);
  dst->posture_config_version = src->posture_config_version;
  dst->posture_products_bitmask = src->posture_products_bitmask;
  dst->posture_spawn_process = src->posture_spawn_process;
  dst->posture_checks_json_str = checks;
  return true;
}

zavo_dev_posture_config_t* dev_posture_config_dup(const zavo_dev_posture_config_t* config) {
  if (config == nullptr) return nullptr;
  auto* out = static_cast<zavo_dev_posture_config_t*>(std::calloc(1, sizeof(zavo_dev_posture_config_t)));
  if (out == nullptr) std::abort();  // out of memory
  copy_dev_posture_config(out, config);
  return out;
}

void clean_dev_posture_config(zavo_dev_posture_config_t* config) {
  if (config == nullptr) return;
  std::free(config->posture_checks_json_str);
  *config = zavo_dev_posture_config_t{};
}

void delete_dev_posture_config(zavo_dev_posture_config_t* config) {
  if (config == nullptr) return;
  std::free(config->posture_checks_json_str);
  std::free(config);
}

uint32_t get_dev_posture_config_version(const zavo_dev_posture_config_t* config) {
  return config == nullptr ? 0 : config->posture_config_version;
}

void store_dev_posture_config_dup(uint32_t type, const zavo_dev_posture_config_t* c) {
  if (type >= ZAVO_DEV_POSTURE_CONFIG_TYPES || c == nullptr) return;
  ZLOG(posture, 1, "%s: type: %d, posture_products_bitmask: %llu posture_config_version: %u, posture_checks_json_str: %s",
       __func__, static_cast<int>(type), static_cast<unsigned long long>(c->posture_products_bitmask),
       c->posture_config_version, c->posture_checks_json_str ? c->posture_checks_json_str : "null");
  zavo_os_lock_lock(&g_slot_lock[type]);
  zavo_dev_posture_config_t& s = g_slot[type];
  if (s.posture_products_bitmask != c->posture_products_bitmask) {
    ZLOG(posture, 2, "%s: type: %d, products bitmap changed %llu => %llu", __func__, static_cast<int>(type),
         static_cast<unsigned long long>(s.posture_products_bitmask),
         static_cast<unsigned long long>(c->posture_products_bitmask));
    s.posture_products_bitmask = c->posture_products_bitmask;
  }
  if (s.posture_spawn_process != c->posture_spawn_process) {
    ZLOG(posture, 2, "%s: type: %d, posture_spawn_process changed %d => %d", __func__, static_cast<int>(type),
         s.posture_spawn_process ? 1 : 0, c->posture_spawn_process ? 1 : 0);
    s.posture_spawn_process = c->posture_spawn_process;
  }
  if (c->posture_config_version == 0) {
    ZLOG(posture, 1, "%s: type: %d, incoming version is 0 (no posture info in this update) - keeping stored version %u",
         __func__, static_cast<int>(type), s.posture_config_version);
  } else if (c->posture_config_version != s.posture_config_version) {
    ZLOG(posture, 2, "%s: type: %d, version changed %u => %u", __func__, static_cast<int>(type),
         s.posture_config_version, c->posture_config_version);
    copy_dev_posture_config(&s, c);
    ZLOG(posture, 2, "%s: new config: %s", __func__, s.posture_checks_json_str ? s.posture_checks_json_str : "null");
  }
  zavo_os_lock_unlock(&g_slot_lock[type]);
}

zavo_dev_posture_config_t* get_dev_posture_config_dup(uint32_t type) {
  if (type >= ZAVO_DEV_POSTURE_CONFIG_TYPES) return nullptr;
  zavo_os_lock_lock(&g_slot_lock[type]);
  zavo_dev_posture_config_t* out = dev_posture_config_dup(&g_slot[type]);
  zavo_os_lock_unlock(&g_slot_lock[type]);
  return out;
}

void reset_dev_posture_config(uint32_t type) {
  if (type >= ZAVO_DEV_POSTURE_CONFIG_TYPES) return;
  zavo_os_lock_lock(&g_slot_lock[type]);
  ZLOG(posture, 2, "%s: type: %d", __func__, static_cast<int>(type));
  clean_dev_posture_config(&g_slot[type]);
  zavo_os_lock_unlock(&g_slot_lock[type]);
}

bool zavo_device_posture_runtime_enabled(void) { return true; }

namespace {
std::atomic<zavo_dev_posture_collector_fn> g_collector{nullptr};
}  // namespace

void zavo_set_device_posture_collector(zavo_dev_posture_collector_fn collector) { g_collector.store(collector); }

bool zavo_device_posture_collector_available(void) { return g_collector.load() != nullptr; }

int zavo_dev_posture_run(const zavo_dev_posture_collect_args* args, uint8_t* out, size_t* len) {
  const zavo_dev_posture_collector_fn fn = g_collector.load();
  if (fn == nullptr || args == nullptr || out == nullptr || len == nullptr) {
    if (len != nullptr) *len = 0;
    return 3;  // DEVICE_POSTURE_COLLECTION_RESULT_CODE_NOT_SUPPORTED
  }
  return fn(args, out, len);
}

}  // extern "C"

// -------------------------------------------------------- periodic posture

namespace zavo::zavolib {

namespace {

// What one run of the posture thread works with: copies, so that the run
// never reaches into the context.
struct PostureRun {
  std::shared_ptr<DevicePostureContext> state;
  bool (*get_mock)(char*, size_t) = nullptr;
  int (*get_pb)(uint8_t*, size_t*, const zavo_dev_posture_config*, int) = nullptr;
  void (*notify)(int, const char*, void*) = nullptr;
  void* user = nullptr;
};

// The posture lock and what it guards.
std::mutex g_posture_lock;
bool g_abort = false;
bool g_report_ready = false;
char g_mock_path[ZAVO_POSTURE_MOCK_PATH_MAX];
std::atomic<uint8_t> g_network_failures{0};

// The posture thread ("device posture"): at most one per process.
std::mutex g_thread_mu;
std::condition_variable g_thread_cv;
std::thread g_thread;
bool g_thread_running = false;
std::atomic<int64_t> g_stop_wait_ms{5000};
std::atomic<int> g_runs{0};

void finishThread() {
  {
    std::lock_guard l(g_thread_mu);
    g_thread_running = false;
  }
  g_thread_cv.notify_all();
}

bool abortedLocked() {
  if (!g_abort) return false;
  ZLOGF(zavoloop, 3, "device_posture_thread_loop", "device_posture_thread_loop, posture thread aborted");
  return true;
}

void device_posture_thread_loop(const PostureRun& run) {
  ZLOGF(zavoloop, 1, "device_posture_thread_loop", "device_posture_thread_loop");
  DevicePostureContext* p = run.state.get();
  IPostureLoop* loop = p != nullptr ? p->loop.get() : nullptr;
  bool forced = false;
  zavo_dev_posture_config_t* config = nullptr;
  bool proceed = false;
  if (p == nullptr || loop == nullptr) {
    ZLOGF(zavoloop, 3, "device_posture_thread_loop", "device_posture_thread_loop, empty data");
  } else {
    std::lock_guard l(g_posture_lock);
    if (!abortedLocked()) {
      forced = p->forced.exchange(false);
      if (!loop->isAuthenticated()) {
        ZLOGF(zavoloop, 2, "device_posture_thread_loop", "device_posture_thread_loop, user is unauthenticated, return");
      } else {
        g_report_ready = false;
        const uint64_t products = p->productsBitmask.load();
        const bool interrupted = loop->isInterrupted();
        if (products == 0 || interrupted) {
          ZLOGF(zavoloop, 3, "device_posture_thread_loop",
                "device_posture_thread_loop invalid parameters posture_products_bitmask[%llu] is_interrupted[%d]",
                static_cast<unsigned long long>(products), interrupted ? 1 : 0);
        } else {
          proceed = true;
        }
      }
    }
  }
  if (proceed) {
    config = get_dev_posture_config_dup(0);
    std::vector<uint8_t> buf(ZAVO_PERIODIC_POSTURE_BUFFER);
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string mock;
      {
        std::lock_guard l(g_posture_lock);
        if (abortedLocked()) break;
        g_mock_path[0] = '\0';
      }
      if (!p->mockDisabled.load() && !p->productionPop.load() && run.get_mock != nullptr) {
        char path[ZAVO_POSTURE_MOCK_PATH_MAX] = {0};
        run.get_mock(path, sizeof path);
        path[sizeof path - 1] = '\0';
        mock = path;
        std::lock_guard l(g_posture_lock);
        std::memcpy(g_mock_path, path, sizeof path);
      }
      loop->initPeriodicReport();
      if (mock.empty() && (p->cacheEnabled.load() || run.get_pb != nullptr)) {
        if (p->cacheEnabled.load()) {
          int32_t len = 0;
          read_dp_from_cache(buf.data(), buf.size(), &len, get_dev_posture_config_version(config), p->productsBitmask.load());
          if (len > 0) {
            loop->setPeriodicReport(buf.data(), static_cast<size_t>(len));
            std::lock_guard l(g_posture_lock);
            g_report_ready = true;
            ZLOGF(zavoloop, 2, "device_posture_thread_loop", "device_posture_thread_loop, got data from cache");
            break;
          }
        }
        if (run.get_pb != nullptr) {
          size_t len = buf.size();  // in: the capacity; out: the report's length
          run.get_pb(buf.data(), &len, config, 1);
          std::lock_guard l(g_posture_lock);
          if (abortedLocked()) break;
          if (len == 0 || len > buf.size()) {
            ZLOGF(zavoloop, 3, "device_posture_thread_loop", "device_posture_thread_loop, failed to get device posture");
          } else {
            loop->setPeriodicReport(buf.data(), len);
            g_report_ready = true;
            ZLOGF(zavoloop, 2, "device_posture_thread_loop", "device_posture_thread_loop, got data from cb");
          }
          break;
        }
      }
      // A mock file, or nothing from the cache and no host callback: the
      // library collects the posture itself.
      PostureCollectRequest req;
      req.periodSec = p->periodSec.load();
      req.spawnProcess = config != nullptr && config->posture_spawn_process;
      req.mockPath = mock;
      req.config = config;
      req.forced = forced;
      const int r = loop->collect(req);
      std::lock_guard l(g_posture_lock);
      if (r == 0) {
        g_report_ready = true;
        break;
      }
      if (abortedLocked()) break;
    }
  }
  ZLOGF(zavoloop, 1, "device_posture_thread_loop", "device_posture_thread_loop - finish");
  delete_dev_posture_config(config);
  if (p != nullptr && loop != nullptr) {
    bool notifyFailure = false;
    {
      std::lock_guard l(g_posture_lock);
      if (g_abort) {
        ZLOGF(zavoloop, 4, "device_posture_thread_loop", "device_posture_thread_loop - posture thread was aborted");
      } else if (loop->isInterrupted()) {
        ZLOGF(zavoloop, 4, "device_posture_thread_loop",
              "device_posture_thread_loop - Failed collecting periodic device posture - can't notify");
      } else if (g_report_ready) {
        g_report_ready = false;
        loop->postPeriodicSend();
      } else if (proceed) {
        ZLOGF(zavoloop, 4, "device_posture_thread_loop",
              "device_posture_thread_loop - Failed collecting periodic device posture - notifying");
        notifyFailure = true;
      }
    }
    if (notifyFailure && run.notify != nullptr)
      run.notify(-ERR_POSTURE_COLLECT_FAILED, "device_posture_thread_loop - Failed collecting periodic device posture",
                 run.user);
  }
  ZLOGF(zavoloop, 2, "device_posture_thread_loop", "device_posture_thread_loop - DONE");
}

bool startPostureThread(context* ctx) {
  std::lock_guard l(g_thread_mu);
  if (g_thread_running) {
    ZLOG(zavoos, 3, "Thread is still running");
    return false;
  }
  if (g_thread.joinable()) g_thread.join();  // finished: reclaim it
  PostureRun run;
  run.state = ctx->posture;
  run.get_mock = ctx->cbs.get_device_posture_mock;
  run.get_pb = ctx->cbs.get_device_posture_pb_data;
  run.notify = ctx->cbs.on_zavod_notification_message;
  run.user = ctx->args.user_data;
  g_thread_running = true;
  try {
    g_thread = std::thread([run] {
      zavo_set_current_thread_name("device posture");
      device_posture_thread_loop(run);
      finishThread();
    });
  } catch (const std::exception&) {
    g_thread_running = false;
    return false;
  }
  return true;
}

// Sets the abort flag and waits for the thread within the stop bound; a
// thread still busy then (a host callback or collection that does not
// return) is left to end on its own: it only holds its own copies.
void stopThread() {
  {
    std::lock_guard l(g_posture_lock);
    g_abort = true;
  }
  std::unique_lock l(g_thread_mu);
  const bool ended = g_thread_cv.wait_for(l, std::chrono::milliseconds(g_stop_wait_ms.load()),
                                          [] { return !g_thread_running; });
  if (!g_thread.joinable()) return;
  if (ended) {
    g_thread.join();
  } else {
    ZLOGF(zavoloop, 4, "stop_device_posture_thread", "device posture thread did not stop in time, leaving it to end");
    g_thread.detach();
  }
}

void send_periodic_device_posture_cb(timer_set* set, void* arg);

int armTimer(context* ctx, uint64_t seconds) {
  const uint32_t id = timer_add(ctx->timers, send_periodic_device_posture_cb, ctx, seconds, 0, false);
  if (id == TIMER_INVALID_ID) return -1;
  ctx->posture->timerId = id;
  return static_cast<int>(id);
}

void send_periodic_device_posture_cb(timer_set*, void* arg) {
  auto* ctx = static_cast<context*>(arg);
  DevicePostureContext& p = *ctx->posture;
  if (p.periodSec.load() == 0 && !p.forced.load()) {
    ZLOGF(zavoloop, 1, "send_periodic_device_posture_cb", "disabling device posture periodic timer");
    p.timerId = 0;
    return;
  }
  ZLOGF(zavoloop, 0, "send_periodic_device_posture_cb", "Starting periodic device posture thread");
  {
    std::lock_guard l(g_posture_lock);
    g_abort = false;
  }
  if (startPostureThread(ctx)) {
    ZLOGF(zavoloop, 2, "send_periodic_device_posture_cb", "Started periodic device posture thread with id=%i", ++g_runs);
  } else {
    ZLOGF(zavoloop, 3, "send_periodic_device_posture_cb", "Failed to start periodic device posture thread");
  }
  p.timerId = 0;
  // A forced run with no period is a single run.
  const uint32_t period = p.periodSec.load();
  if (period == 0) return;
  ZLOGF(zavoloop, 2, "send_periodic_device_posture_cb", "Scheduling a device posture timer to %llu seconds from now",
        static_cast<unsigned long long>(period));
  if (armTimer(ctx, period) < 0) {
    ZLOGF(zavoloop, 3, "send_periodic_device_posture_cb", "Could not set periodic device posture timer");
  } else {
    ZLOGF(zavoloop, 2, "send_periodic_device_posture_cb", "device_posture_timer_id is set to %u", p.timerId.load());
  }
}

}  // namespace

void setPostureThreadStopWait(std::chrono::milliseconds wait) { g_stop_wait_ms = wait.count(); }

bool postureThreadRunning() {
  std::lock_guard l(g_thread_mu);
  return g_thread_running;
}

int zavo_device_posture_apply_configuration(context* ctx, const PostureConfigurationUpdate& u) {
  if (ctx == nullptr) return -ERR_INTERNAL;
  DevicePostureContext& p = *ctx->posture;
  const uint32_t previous = p.periodSec.exchange(u.dev_posture_periodic_report_secs);
  int r = 0;
  if (previous != u.dev_posture_periodic_report_secs || p.forced.load()) {
    ZLOG(zavoloop, 2, "Setting periodic device posture timer");
    r = set_recurring_tunnel_timer_periodic_device_posture(ctx);
    if (r < 0) {
      ZLOG(zavoloop, 3, "Could not set recurring periodic device posture timer");
    } else {
      ZLOG(zavoloop, 2, "device_posture_timer_id is set to %u", p.timerId.load());
    }
  }
  if (p.loop) {
    p.loop->setAntiMalwareRtpPolicy(u.dev_posture_anti_malware_rtp_policy);
    p.loop->setMaxWaitOnRunningCollection(u.dp_max_wait_on_running_collection_sec);
  }
  ZLOG(zavoloop, 1, "cb func received_conf ended");
  return r;
}

}  // namespace zavo::zavolib

using zavo::zavolib::DevicePostureContext;

extern "C" {

int set_recurring_tunnel_timer_periodic_device_posture(struct context* ctx) {
  if (ctx == nullptr || ctx->timers == nullptr) return -1;
  DevicePostureContext& p = *ctx->posture;
  const uint32_t period = p.periodSec.load();
  if (period == 0 || p.forced.load()) {
    if (const uint32_t id = p.timerId.exchange(0)) timer_cancel(ctx->timers, id);
    zavo::zavolib::stopThread();
    ZLOG(zavoloop, 1, "Disabled periodic device posture timer");
    if (!p.forced.load()) return 0;
    ZLOG(zavoloop, 2, "Scheduling a recurring device posture timer to %llu seconds from now", 1ULL);
    return zavo::zavolib::armTimer(ctx, 1);
  }
  if (p.timerId.load() != 0) {
    ZLOG(zavoloop, 1, "Periodic device posture timer is ongoing, the timeout was updated to %u seconds", period);
    return 0;
  }
  ZLOG(zavoloop, 2, "Scheduling a recurring device posture timer to %llu seconds from now",
       static_cast<unsigned long long>(period));
  return zavo::zavolib::armTimer(ctx, period);
}

void zavo_device_posture_cancel_periodic(struct context* ctx) {
  if (ctx == nullptr) return;
  ZLOG(zavoloop, 2, "Cancelling device posture recurring timer");
  // The identity goes back to 0 so that the next scheduling arms a new timer.
  if (const uint32_t id = ctx->posture->timerId.exchange(0); id != 0 && ctx->timers != nullptr)
    timer_cancel(ctx->timers, id);
  stop_device_posture_thread(ctx);
}

void stop_device_posture_thread(struct context* ctx) {
  (void)ctx;
  ZLOG(zavoloop, 2, "Stopping device posture thread");
  zavo::zavolib::stopThread();
}

void zavo_device_posture_abort_periodic_thread(void) {
  std::lock_guard l(zavo::zavolib::g_posture_lock);
  zavo::zavolib::g_abort = true;
}

bool get_force_periodic_posture(struct context* ctx) { return ctx != nullptr && ctx->posture->forced.load(); }

void set_force_periodic_posture(struct context* ctx, bool force) {
  if (ctx == nullptr) return;
  const bool was = ctx->posture->forced.exchange(force);
  if (was != force) ZLOG(zavoloop, 2, "%s: %s => %s", __func__, was ? "true" : "false", force ? "true" : "false");
}

void zavo_device_posture_handle_state(struct context* ctx, int result, int type) {
  using zavo::zavolib::g_network_failures;
  if (ctx == nullptr) return;
  DevicePostureContext& p = *ctx->posture;
  if (result != -ERR_TDT_NETWORK_FAILED || p.productsBitmask.load() == 0) {
    g_network_failures = 0;
    return;
  }
  const int failures = ++g_network_failures;
  if (!p.loop || !p.loop->isTunnelConnected()) return;
  const char* step = nullptr;
  int code = 0;
  if (failures > 5) {
    g_network_failures = 0;
    ZLOG(zavoloop, 3, "posture (%d) failure too many times (network issue) --> reconnect", type);
    step = type == ZAVO_POSTURE_TYPE_REPORT ? "posture_report_network_retries_exhausted_reconnect_requested"
                                            : "posture_policy_network_retries_exhausted_reconnect_requested";
    code = ERR_TDT_NETWORK_FAILED;
  } else {
    ZLOG(zavoloop, 2, "posture_periodic_send, network failed (retry: %d)", failures);
    if (type != ZAVO_POSTURE_TYPE_REPORT) return;
    const int r = p.loop->sendPeriodicReport();
    if (r == 0) return;
    g_network_failures = 0;
    ZLOG(zavoloop, 3, "posture (%d) failure, reconnect (error: %d)", type, r);
    step = "posture_report_resend_failed_reconnect_requested";
    code = r;
  }
  zavo::zavolib::reportStep(ctx, "DevicePosture", "zavo_device_posture_handle_state", step, code);
  p.loop->reconnect();
}

}  // extern "C"

namespace zavo::posture {

std::string dump_pb_report_to_string(const proto::dtls_cmd_v2::DevicePostureReportReq& report) {
  try {
    std::string out = zavo::zavolib::commands::posture::toJson(report, false);
    if (out.empty()) ZLOG(posture, 4, "Failed to serialize posture report to JSON: %s", "incomplete report");
    return out;
  } catch (const std::exception& e) {
    ZLOG(posture, 4, "Failed to serialize posture report to JSON: %s", e.what());
    return {};
  }
}

}  // namespace zavo::posture
