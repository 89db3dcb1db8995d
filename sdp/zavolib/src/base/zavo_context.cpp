// Context construction and destruction.
#include "base/zavo_context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "intunnel/http_routes.hpp"
#include "intunnel/http_server.hpp"
#include "intunnel/speed_test.hpp"
#include "channel/tdt.hpp"
#include "telemetry/legacy_telemetry.h"
#include "steering/sa_pop_selection.hpp"
#include "zavolib/telemetry_api.h"
#include "telemetry/telemetry_mgr.hpp"
#include "zavolib/zavo_log.h"
#include "steering/pop_black_list_mgr.hpp"
#include "zavolib/zavo_dev_posture_config.h"
#include "base/zavo_os.h"

namespace zavo::zavolib {

namespace {

constexpr uint64_t kDefaultQueueSize = 0x500000;

std::string copyText(const char* s, size_t max) {
  if (s == nullptr || s[0] == '\0') return {};
  return std::string(s, strnlen(s, max));
}

const char* textOrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

int transportFd(const context* ctx) { return (ctx != nullptr && ctx->ssl != nullptr) ? ctx->ssl->getSocket() : -1; }

void reportStep(context* ctx, const char* category, const char* func, const char* event, int code) {
  if (ctx == nullptr) return;
  callIfSet(ctx->cbs.report_step, ctx->args.user_data, category, func, event, code);
}

ZavoContext::ZavoContext(const create_context_args& a, const callbacks& cbs, const platform_services* ps,
                         ISecureClientFactory* factory) {
  ctx.owner = this;
  ctx.interrupt = &interrupt;
  ctx.stop_periodic_logs = &stopPeriodicLogs;
  // 1. Copies of the table and the arguments (texts are re-pointed below).
  ctx.cbs = cbs;
  ctx.args = a;
  ctx.state = STATE_DISCONNECTED;
  ZLOG(zavoapi, 1, "state=%s", "STATE_DISCONNECTED");

  // 3. Worker pipe.
  if (pipe2(ctx.pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ZLOG(zavoapi, 4, "error creating pipe %s", std::strerror(errno));
    throw std::runtime_error("error creating pipe");
  }
  // 4. Packet ring size (the ring itself belongs to the data path).
  if (ctx.args.msg_queue_size == 0) ctx.args.msg_queue_size = kDefaultQueueSize;
  ZLOG(zavoapi, 1, "init msg queue size=%zu", static_cast<size_t>(ctx.args.msg_queue_size));
  ring = std::make_unique<PacketRing>(ctx.args.msg_queue_size < 64 ? 64 : ctx.args.msg_queue_size);
  ctx.ring = ring.get();
  tdt = std::make_unique<Tdt>(&ctx);
  ctx.tdt = tdt.get();
  // The PoP's requests go to the in-tunnel HTTP server.
  registerLibraryRoutes();
  tdt->setAsyncServerHandler([c = &ctx](uint64_t session, const std::string& request) {
    return zavo_http_server_handle_request(c, session, request.data(), request.size());
  });
  // 5. Timers.
  ctx.timers = timer_init();
  if (ctx.timers == nullptr) {
    ZLOG(zavoapi, 4, "error initializing timer");
    throw std::runtime_error("error initializing timer");
  }
  // 6. TCP options.
  ctx.disable_tcp_connection = a.disable_tcp_connection;
  ctx.force_tcp_connection = a.force_tcp_connection;
  ctx.tcp_socket_non_block = a.tcp_socket_non_block;
  if (ctx.force_tcp_connection && ctx.disable_tcp_connection) {
    ZLOG(zavoapi, 2, "both disable_tcp_connection and force_tcp_connection are set! ignoring disable_tcp_connection");
    ctx.disable_tcp_connection = 0;
  }
  if (ctx.disable_tcp_connection) ZLOG(zavoapi, 2, "add to context disable TCP connections!");
  if (ctx.force_tcp_connection) ZLOG(zavoapi, 2, "add to context force TCP connections!");
  ZLOG(zavoapi, 1, "TCP socket non-block activated: %d", ctx.tcp_socket_non_block);
  // 7. Telemetry URL and state.
  telemetryUrl = copyText(a.telemetry_server_url, ZAVO_URL_MAX);
  if (!telemetryUrl.empty()) ZLOG(zavoapi, 1, "telemetry server url:%s", telemetryUrl.c_str());
  ctx.telemetry_state = a.telemetry_state == 0 ? 3 : a.telemetry_state;
  // 8. Identity and folders.
  ctx.account_id = a.account_id;
  ctx.user_id = a.user_id_valid == 1 ? static_cast<int32_t>(a.user_id) : -1;
  workFolder = copyText(a.work_folder_path, ZAVO_PATH_MAX);
  caCertPath = copyText(a.web_page_ca_cert_path, ZAVO_PATH_MAX);
  logsUrl = copyText(a.logs_upload_url, ZAVO_URL_MAX);
  steeringSegmentUrl = copyText(a.steering_segment_url, ZAVO_SEGMENT_URL_MAX);
  ctx.args.telemetry_server_url = textOrNull(telemetryUrl);
  ctx.args.work_folder_path = textOrNull(workFolder);
  ctx.args.web_page_ca_cert_path = textOrNull(caCertPath);
  ctx.args.logs_upload_url = textOrNull(logsUrl);
  ctx.args.steering_segment_url = textOrNull(steeringSegmentUrl);
  // The args keep the host's URLs; the current ones may be replaced by a
  // configuration update.
  ctx.service_urls.telemetry = telemetryUrl;
  ctx.service_urls.logsUpload = logsUrl;
  ctx.handshake_timeout = a.handshake_timeout;
  // 9. Persisted settings.
  if (a.use_steering) {
    ZAVO_ASSERT(!workFolder.empty(), "using steering but work_folder_path is null");
    if (settings.read(&ctx) != 0) ZLOG(zavoapi, 3, "Could not read settings");
  } else if (!workFolder.empty()) {
    if (settings.readEnableTdtLogin(&ctx) != 0) ZLOG(zavoapi, 3, "Could not read EnableTDTLogin setting");
    if (settings.readCaptivePortalMaxWait(&ctx) != 0) ZLOG(zavoapi, 3, "Could not read captive portal maximum wait setting");
  }
  // 10. Captive-portal wait: persisted value, else the argument, else 2 minutes.
  const uint32_t persisted = settings.captivePortalMaxWaitMinutes();
  if (ZavoSettings::isValidCaptivePortalMaxWaitMinutes(persisted)) {
    ctx.captive_portal_max_wait = persisted;
  } else if (a.captive_portal_max_wait > 0 &&
             ZavoSettings::isValidCaptivePortalMaxWaitMinutes(static_cast<uint32_t>(a.captive_portal_max_wait))) {
    ctx.captive_portal_max_wait = static_cast<uint32_t>(a.captive_portal_max_wait);
  } else {
    ctx.captive_portal_max_wait = 2;
  }
  // 11. Connection cache and PoP black list hooks.
  {
    ConnectionCacheManager::Options o;
    o.workFolder = workFolder;
    o.enabled = settings.connectionCacheEnabled();
    o.validitySec = settings.connectionCacheValidityPeriod();
    o.accountId = a.account_id;
    o.telemetry = [](const ConnectionCacheReport& r) {
      if (!is_telemetry_mgr_enabled()) return;
      std::vector<zavo_telemetry_connection_cache_check> checks;
      for (const ConnCacheCheck& c : r.checks)
        checks.push_back({static_cast<uint32_t>(c.type), static_cast<uint32_t>(c.cached), static_cast<uint32_t>(c.actual)});
      const zavo_telemetry_connection_cache_report report{r.enabled, r.known_network, r.data_is_up_to_date,
                                                          checks.empty() ? nullptr : checks.data(), checks.size()};
      telemetry_mgr_set_connection_cache_report(&report);
    };
    connectionCache = ConnectionCacheManager::create(std::move(o));
    const int64_t cp = settings.number("enable_connection_cache_cp");
    connectionCache->useForCaptivePortalSetting = (cp != -1 ? cp : settings.number("enable_connection_cache_cp_gp")) == 1;
  }
  steeringCallbacks = PopBlackListMgr::getCallbacks();
  ctx.ssl_want_write_retry_tcp = settings.sslWantWriteRetryTcp();
  ctx.ssl_want_write_retry_udp = settings.sslWantWriteRetryUdp();
  restartTrafficHistory(&ctx);
  // 14. Secure client.
  ssl = factory != nullptr ? factory->create() : std::make_unique<ZavoSSLClientOpenSSL>();
  if (!ssl) throw std::runtime_error("no secure client");
  ctx.ssl = ssl.get();
  // 15. Platform services (copied; the host may free its record).
  if (ps != nullptr) {
    ZLOG(zavoapi, 2, "Creating ApplePlatformServicesAPI with provided platform services");
    platformServices = std::make_shared<ApplePlatformServicesAPI>(*ps);
    ctx.has_platform_services = true;
  } else {
    ZLOG(zavoapi, 3, "Creating GeneralPlatformServicesAPI instead ApplePlatformServicesAPI.");
    platformServices = std::make_shared<GeneralPlatformServicesAPI>();
  }
  ctx.max_fd = std::max(ctx.pipe_fds[0], ctx.pipe_fds[1]);
  ZLOG(zavoapi, 2, "Zavo context created, using Zavo SSL: %s", ssl->sslClientName());
  // Authentication state: it takes the account and user ids set above.
  auth = std::make_unique<AuthSession>(&ctx);
  ctx.auth = auth.get();
  // 16. Telemetry: bind the manager and take its hook table.
  if (is_telemetry_mgr_enabled()) {
    telemetry_mgr_on_context_created(&ctx);
  } else if (telemetry_is_initialized()) {
    telemetry_on_context_created(&ctx);
  }
}

ZavoContext::~ZavoContext() {
  clearSaPopSelectionSession(&ctx);
  // Never leave the telemetry manager holding this context.
  if (is_telemetry_mgr_enabled()) telemetry_mgr_before_context_destroyed();
  telemetryContextDestroyed(&ctx);
  legacyTelemetryContextDestroyed(&ctx);
  if (connectionCache) connectionCache->shutdown();
  // The posture thread no longer reaches this context; its timers go.
  auth.reset();
  ctx.auth = nullptr;
  // The posture thread must not outlive its run of this context unbounded.
  stop_device_posture_thread(&ctx);
  // A speed test of this context must not post to its pipe any more.
  zavo_iperf_context_gone(&ctx);
  if (ctx.pipe_fds[0] >= 0) close(ctx.pipe_fds[0]);
  if (ctx.pipe_fds[1] >= 0) close(ctx.pipe_fds[1]);
  if (ctx.args.free_user_data != nullptr && ctx.args.user_data != nullptr) ctx.args.free_user_data(ctx.args.user_data);
  dropTrafficHistory(&ctx);
  if (tdt) tdt->destroy();  // its timers live in the set destroyed next
  zavo_http_server_context_gone(&ctx);  // after the transport: no continuation runs any more
  timer_destroy(ctx.timers);
  ctx.timers = nullptr;
  if (ssl) ssl->closeClient();
  ZLOG(zavoapi, 1, "context destroyed");
}

context* zavoCreateContext(const create_context_args* args, const callbacks* cbs, const platform_services* ps,
                           ISecureClientFactory* factory) {
  if (args == nullptr || cbs == nullptr) {
    ZLOG(zavoapi, 4, "error creating context: %s", "missing arguments or callback table");
    return nullptr;
  }
  try {
    auto* z = new ZavoContext(*args, *cbs, ps, factory);
    return &z->ctx;
  } catch (const std::exception& e) {
    ZLOG(zavoapi, 4, "error creating context: %s", e.what());
    return nullptr;
  }
}

}  // namespace zavo::zavolib

extern "C" {

struct context* zavo_create_context(const struct create_context_args* args, const struct callbacks* cbs,
                                    const struct platform_services* ps) {
  zavo::zavolib::apiGuard(__func__, __LINE__);
  return zavo::zavolib::zavoCreateContext(args, cbs, ps, nullptr);
}

void zavo_delete_context(struct context* ctx) {
  zavo::zavolib::apiGuard(__func__, __LINE__);
  if (ctx == nullptr) return;
  delete ctx->owner;
}

}  // extern "C"
