#include "auth/zavo_auth_state.hpp"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <tunnel_commands/certificate.hpp>
#include <tunnel_commands/posture.hpp>
#include <tunnel_commands/registration.hpp>

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <map>

#include "session/loop_timers.hpp"
#include "steering/sa_pop_selection.hpp"
#include "zavolib/telemetry_api.h"
#include "zavolib/zavo_auth_hooks.h"
#include "session/session_driver.hpp"
#include "zavolib/session_status.h"
#include "channel/tdt.hpp"
#include "discovery/pop_services.h"
#include "channel/worker_pipe.hpp"
#include "auth/zavo_bypass_report.hpp"
#include "auth/zavo_config.hpp"
#include "auth/zavo_config_pull.hpp"
#include "steering/network_preflight.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_dev_posture_cache.h"
#include "zavolib/zavo_dev_posture_config.h"
#include "posture/zavo_dev_posture_config.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"

namespace zavo::zavolib {

namespace {

constexpr size_t kLoginBuffer = 8192;
constexpr size_t kMaxNameLength = 112;
// Client statistic that carries the pushed direct-descriptor switch.
constexpr uint32_t kStatDirectTunnelFd = 7;

const char* stateName(int s) {
  static const char* const names[] = {"STATE_DISCONNECTED", "STATE_CONNECTING", "STATE_CONNECTED_UNAUTH",
                                      "STATE_AUTHENTICATED", "STATE_WAITING_FOR_RECONNECT"};
  return s >= 0 && s < 5 ? names[s] : "STATE_ERROR";
}

// A queued request is sent only by the loop of a tunnel that is up; without
// one the caller learns at once that nothing goes out (no answer would come).
bool tunnelUp(const context* ctx) {
  const int s = ctx->state.load();
  return s == STATE_CONNECTED_UNAUTH || s == STATE_AUTHENTICATED;
}

int64_t wallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

AuthSession* authOf(context* ctx) { return ctx != nullptr ? ctx->auth : nullptr; }

std::string addrText(uint32_t netOrder) {
  in_addr a{netOrder};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// A request path from the host goes into the request line: it must be a
// plain absolute path (no spaces, no control characters) so that it cannot
// add header lines or a second request.
bool safeRequestPath(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  for (const char* p = path; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return std::strlen(path) < kTdtBlockPayload;
}

// The always-on entry selected by an operating-system type; none for types
// without one.
std::optional<int32_t> alwaysOnEntry(const zavo_always_on_config& a, uint32_t osType) {
  switch (osType) {
    case 1: case 8: return a.enabled_android;
    case 2: return a.enabled_ios;
    case 3: return a.enabled_linux;
    case 4: return a.enabled;
    case 5: return a.enabled_macos;
    default: return std::nullopt;
  }
}

// Adds the device's OS information to a packed posture report.
bool addOsInfo(context* ctx, std::vector<uint8_t>& packed) {
  commands::posture::Report report;
  if (!report.ParseFromArray(packed.data(), static_cast<int>(packed.size()))) {
    ZLOG(posture, 4, "Failed to parse periodic posture protobuf before adding OS info");
    return false;
  }
  commands::DeviceInfo device = deviceInfoFromHost(ctx);
  if (device.os_type == 0) {
    ZLOG(posture, 2, "OS type detection: unknown OS detected, defaulting to OSX");
    device.os_type = 5;
  }
  commands::posture::setDevice(report, device);
  auto bytes = commands::posture::packReport(report);
  if (bytes.empty()) return false;
  packed = std::move(bytes);
  return true;
}

// The host's certificate and challenge callbacks as the certificate step's
// provider. Certificate bytes and the decrypted challenge are secrets.
class HostCertificateProvider final : public commands::CertificateProvider {
 public:
  explicit HostCertificateProvider(context* ctx) : ctx_(ctx) {}
  Certificate certificateFor(const std::string& hint) override {
    Certificate c;
    ZLOG(posture, 1, "handle_device_certificate: CERT_NEEDED");
    std::vector<uint8_t> buf(commands::kMaxDeviceCertificateSize);
    size_t len = buf.size();
    int err = 0;
    bool restart = false;
    if (ctx_->cbs.get_device_certificate != nullptr) {
      notify<&callbacks::get_device_certificate>(ctx_, hint.c_str(), buf.data(), &len, &err, &restart, 0);
    } else {
      len = 0;
    }
    c.status = err;
    if (len == 0 || len > buf.size()) {
      ZLOG(posture, 4, "Failed to get certificate");
    } else {
      ZLOG(posture, 1, "cert_len (%d)", static_cast<int>(len));
      c.bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    }
    explicit_bzero(buf.data(), buf.size());
    return c;
  }
  Challenge decryptChallenge(std::span<const uint8_t> encrypted) override {
    Challenge c;
    char text[commands::kMaxChallengeLength + 1] = {};
    int err = 0;
    if (ctx_->cbs.get_certificate_challenge != nullptr)
      notify<&callbacks::get_certificate_challenge>(ctx_, encrypted.data(), encrypted.size(), static_cast<char*>(text),
                                                    &err, 0);
    text[sizeof text - 1] = '\0';
    c.text.assign(text, strnlen(text, sizeof text));
    c.status = err;
    // Only its length is ever logged.
    ZLOG(posture, 1, "challenge string: <%zu bytes hidden>", c.text.size());
    explicit_bzero(text, sizeof text);
    return c;
  }

 private:
  context* ctx_;
};

}  // namespace

// ------------------------------------------------------------ posture loop

// The library core's side of the periodic posture. The posture thread may
// outlive the context: every call checks that the context is still there.
class ContextPostureLoop final : public IPostureLoop {
 public:
  explicit ContextPostureLoop(context* ctx) : ctx_(ctx) {}
  void detach() {
    std::lock_guard l(mu_);
    ctx_ = nullptr;
  }
  bool isAuthenticated() override {
    std::lock_guard l(mu_);
    return ctx_ != nullptr && ctx_->auth != nullptr && ctx_->auth->authenticated();
  }
  bool isInterrupted() override {
    std::lock_guard l(mu_);
    return ctx_ == nullptr || (ctx_->interrupt != nullptr && ctx_->interrupt->isSet()) || ctx_->suspended.load();
  }
  bool isTunnelConnected() override {
    std::lock_guard l(mu_);
    if (ctx_ == nullptr) return false;
    const int s = ctx_->state.load();
    return s == STATE_CONNECTED_UNAUTH || s == STATE_AUTHENTICATED;
  }
  void initPeriodicReport() override {
    std::lock_guard l(mu_);
    report_.clear();
  }
  void setPeriodicReport(const uint8_t* pb, size_t len) override {
    if (len == 0 || pb == nullptr) return;
    if (len > ZAVO_PERIODIC_POSTURE_BUFFER) {
      // A cut report would be a wrong one: it is refused whole.
      ZLOG(posture, 4, "Posture report with OS info exceeds the maximum allowed size");
      return;
    }
    std::lock_guard l(mu_);
    report_.assign(pb, pb + len);
  }
  // posture_periodic_collect: the in-process collector, skipped while the
  // last collection is younger than the interval and of the same
  // configuration version, unless forced.
  int collect(const PostureCollectRequest& req) override {
    const uint32_t version = get_dev_posture_config_version(req.config);
    const int64_t start = static_cast<int64_t>(std::time(nullptr));
    {
      std::lock_guard l(collectMu_);
      if (!req.forced && req.periodSec == 0) {
        ZLOG(posture, 2, "%s called with posture_periodic_interval=0. Posture data will not be collected.",
             "posture_periodic_collect");
        return 0;
      }
      if (!req.forced && lastAt_ != 0 && start - lastAt_ < static_cast<int64_t>(req.periodSec) &&
          lastVersion_ == version) {
        ZLOG(posture, 2, "%s skip periodic check - data was collected less than %u seconds ago: %uand force is false",
             "posture_periodic_collect", req.periodSec, static_cast<unsigned>(start - lastAt_));
        return 0;
      }
    }
    ZLOG(posture, 2, "%s starting device posture periodic collection force is %s", "posture_periodic_collect",
         req.forced ? "true" : "false");
    zavo_dev_posture_collect_args a{};
    a.anti_malware_rtp_required = rtpPolicy_.load() == 2;
    {
      std::lock_guard l(mu_);
      a.production_pop = ctx_ == nullptr || ctx_->posture->productionPop.load();
    }
    a.mock_path = req.mockPath.empty() ? nullptr : req.mockPath.c_str();
    a.config = req.config;
    a.initiator = 1;
    a.max_wait_sec = maxWait_.load();
    std::vector<uint8_t> out(ZAVO_PERIODIC_POSTURE_BUFFER);
    size_t len = out.size();
    const int rc = zavo_dev_posture_run(&a, out.data(), &len);
    std::vector<uint8_t> got;
    if (rc == 0 || rc == 1) {
      if (rc == 1) ZLOG(posture, 2, "Device posture collection completed with a usable partial report");
      if (len == 0) {
        ZLOG(posture, 4, "Critical error: posture collection returned null report");
      } else if (len > out.size()) {
        ZLOG(posture, 4, "Posture report with OS info exceeds the maximum allowed size");
      } else {
        got.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len));
      }
    } else if (rc == 5 || rc == 6) {
      ZLOG(posture, 4,
           "Device posture collection timed out waiting for running collection to complete. This may indicate system "
           "resource constraints or another long-running collection process.");
    } else {
      ZLOG(posture, 4, "Device posture collection failed with result code %d", rc);
    }
    const bool ok = !got.empty();
    {
      std::lock_guard l(collectMu_);
      lastReport_ = std::move(got);
      lastAt_ = start;
      lastVersion_ = version;
    }
    if (!ok) {
      ZLOG(posture, 4, "Periodic collection failed with status: %d (duration: %ld seconds)", rc,
           static_cast<long>(std::time(nullptr) - start));
      ZLOG(posture, 3,
           "Device posture collection completed with errors (error code: %d) - check logs for specific failure details",
           ERR_POSTURE_COLLECT_FAILED);
      return ERR_POSTURE_COLLECT_FAILED;
    }
    ZLOG(posture, 2, "Device posture collection completed successfully");
    return 0;
  }
  // posture_report_prepare_cached_pb_request: the last collected report.
  std::vector<uint8_t> lastCollected() {
    std::lock_guard l(collectMu_);
    if (lastReport_.empty()) ZLOG(posture, 3, "%s failed: no report collected", "posture_report_prepare_cached_pb_request");
    return lastReport_;
  }
  void postPeriodicSend() override {
    std::lock_guard l(mu_);
    if (ctx_ == nullptr || ctx_->auth == nullptr) return;
    context* ctx = ctx_;
    ctx_->auth->post([ctx] {
      const int r = posture_periodic_send(ctx);
      if (r != 0) {
        ZLOG(posture, 4,
             "Critical error: Failed to send periodic device posture report (error: %d) - tunnel will be stopped", r);
        dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_POSTURE_REPORT_FAILED);
      }
    });
  }
  int sendPeriodicReport() override {
    context* ctx;
    {
      std::lock_guard l(mu_);
      ctx = ctx_;
    }
    return ctx != nullptr ? posture_periodic_send(ctx) : -ERR_UNKNOWN;
  }
  int reconnect() override {
    std::lock_guard l(mu_);
    return ctx_ != nullptr ? zavo_reconnect(ctx_) : -1;
  }
  void setAntiMalwareRtpPolicy(uint32_t policy) override {
    const uint32_t old = rtpPolicy_.exchange(policy);
    if (old != policy) ZLOG(posture, 2, "Setting device posture anti malware rtp policy: old=%u | new=%u", old, policy);
  }
  void setMaxWaitOnRunningCollection(uint32_t seconds) override {
    const uint32_t old = maxWait_.exchange(seconds);
    if (old != seconds)
      ZLOG(posture, 2, "Setting device posture max wait on running collection: old=%u seconds| new=%u seconds", old,
           seconds);
  }
  std::vector<uint8_t> takeReport() {
    std::lock_guard l(mu_);
    return report_;
  }

 private:
  std::mutex mu_;
  context* ctx_;
  std::vector<uint8_t> report_;
  // The posture lock's share: the last collected report and when.
  std::mutex collectMu_;
  std::vector<uint8_t> lastReport_;
  int64_t lastAt_ = 0;
  uint32_t lastVersion_ = 0;
  std::atomic<uint32_t> rtpPolicy_{0};
  std::atomic<uint32_t> maxWait_{0};
};

// ------------------------------------------------------------ session info

zavo_session_info SessionInfo::record() const {
  zavo_session_info r{};
  r.error = error;
  r.confidence_level = confidenceLevel;
  r.access_level = accessLevel;
  r.access_level_for_high_confidence = accessLevelForHighConfidence;
  r.remaining_time = remainingTime;
  r.access_policy_message = accessPolicyMessage.empty() ? nullptr : const_cast<char*>(accessPolicyMessage.c_str());
  r.grace_time = graceTime;
  return r;
}

namespace {
SessionInfo fromRecord(const zavo_session_info* info) {
  SessionInfo s;
  if (info == nullptr) return s;
  s.error = info->error;
  s.confidenceLevel = info->confidence_level;
  s.accessLevel = info->access_level;
  s.accessLevelForHighConfidence = info->access_level_for_high_confidence;
  s.remainingTime = info->remaining_time;
  if (info->access_policy_message != nullptr) s.accessPolicyMessage = info->access_policy_message;
  s.graceTime = info->grace_time;
  return s;
}
}  // namespace

SessionInfo sessionInfoFromDisconnect(const commands::DisconnectDetails& d) {
  SessionInfo s;
  if (!d.reason) {
    s.error = -ERR_UNKNOWN;
    return s;
  }
  s.error = commands::toLibraryCode(commands::disconnectReasonResult(*d.reason));
  s.confidenceLevel = static_cast<int>(d.sdp_host_confidence_level.value_or(0));
  s.accessLevel = static_cast<int>(d.sdp_host_access_level.value_or(0));
  s.accessLevelForHighConfidence = static_cast<int>(d.sdp_host_access_level_for_high_confidence.value_or(0));
  s.accessPolicyMessage = d.access_policy_message;
  s.graceTime = d.grace_time;
  if (d.time_to_expire_sec) {
    s.remainingTime = *d.time_to_expire_sec;
    ZLOG(zavoapi, 1, "logout notification: %lld", static_cast<long long>(s.remainingTime));
  }
  return s;
}

// ------------------------------------------------------------ the session

AuthSession::AuthSession(context* ctx)
    : ctx_(ctx),
      accountId_(ctx->account_id),
      userId_(static_cast<uint32_t>(ctx->user_id)),
      postureLoop_(std::make_shared<ContextPostureLoop>(ctx)) {
  ctx_->posture->loop = postureLoop_;
}

AuthSession::~AuthSession() {
  postureLoop_->detach();
  onLoopEnd();
  explicit_bzero(token_, sizeof token_);
}

void AuthSession::onTunnelUp() {
  {
    std::lock_guard l(opsMu_);
    ops_.clear();
  }
  ++generation_;
  ConfigPullState::process().reset();
  logoutRetry_.onAnswer();
  // The device as the host describes it, once per tunnel (host threads read
  // the OS type too).
  const commands::DeviceInfo d = deviceInfoFromHost(ctx_);
  osType_ = d.os_type > 0 ? d.os_type : 3u;
  clientVersion_ = d.client_version_name;
  zavo_tunnel_entered_unauth_state(ctx_, 0, nullptr, 0);
}

void AuthSession::cancelTimer(uint32_t& id, const char* name) {
  if (id == 0) return;
  ZLOG(tunnel, 2, "Cancelling %s timer", name);
  if (ctx_->timers != nullptr) timer_cancel(ctx_->timers, id);
  id = 0;
}

void AuthSession::onLoopEnd() {
  // Without a loop nothing can be sent: reports made now are stored.
  authenticated_ = false;
  cancelTimer(pullTimer_, "configuration pull");
  cancelTimer(earlyReauthTimer_, "early browser reauth");
}

bool AuthSession::post(std::function<void()> op) {
  {
    std::lock_guard l(opsMu_);
    ops_.push_back(std::move(op));
  }
  if (dispatch_callback_to_worker_thread(ctx_->pipe_fds[1], &AuthSession::drainCb, this) != 0) {
    // A full pipe already holds wake-ups; the operation runs with the next.
    ZLOG(zavoapi, 3, "worker wake-up not written; the operation waits for the next one");
  }
  return true;
}

void AuthSession::drainCb(void* self) { static_cast<AuthSession*>(self)->drain(); }

void AuthSession::drain() {
  for (;;) {
    std::function<void()> op;
    {
      std::lock_guard l(opsMu_);
      if (ops_.empty()) return;
      op = std::move(ops_.front());
      ops_.pop_front();
    }
    op();
  }
}

uint32_t AuthSession::authServer() const { return get_pop_service_addr(POP_SERVICE_AUTH); }

void AuthSession::criticalError(int code) {
  const int32_t c = code;
  dispatch_local_msg_to_worker_thread(ctx_->pipe_fds[1], LOCAL_MSG_UT_CRITICAL_CONNECT_ERROR,
                                      {reinterpret_cast<const uint8_t*>(&c), sizeof c});
}

// ------------------------------------------------- authenticated state

void AuthSession::enterAuthState(const std::string* token) {
  ZLOG(zavoapi, 1, "at zavo_tunnel_entered_auth_state");
  if (!authenticated_.load()) authSince_ = wallSeconds();
  authenticated_ = true;
  session_.remainingTime = 0;
  reauthInProgress_ = false;
  if (token != nullptr) {
    if (token->size() >= MAX_UNAUTH_TUN_TOKEN_LEN) {
      ZLOG(zavoapi, 3, "authentication token of %zu bytes refused (at most %d)", token->size(),
           MAX_UNAUTH_TUN_TOKEN_LEN - 1);
    } else {
      explicit_bzero(token_, sizeof token_);
      std::memcpy(token_, token->data(), token->size());
    }
  }
  const int st = ctx_->state.load();
  if (st != STATE_CONNECTED_UNAUTH && st != STATE_AUTHENTICATED)
    ZLOG(zavoapi, 3, "Current state is %s but changing to STATE_AUTHENTICATED, how strange...", stateName(st));
  ctx_->state = STATE_AUTHENTICATED;
  ZLOG(zavoapi, 2, "state=%s", "STATE_AUTHENTICATED");
  notify<&callbacks::on_tunnel_entered_auth_state>(ctx_, ctx_);
  if (ctx_->args.use_steering == 1) onSaPopSelectionTunnelAuthenticated(ctx_);
  // The recurring timers of an authenticated tunnel: the configuration pull.
  ZLOG(tunnel, 1, "Setting recurring auth tunnel timers");
  if (pullTimer_ == 0) {
    sendRevisionRequest();
    ZLOG(tunnel, 2, "Scheduling a recurring configuration pull timer to %d seconds from now", kConfigPullIntervalSec);
    pullTimer_ = timer_add(ctx_->timers, &AuthSession::pullTimerCb, this, kConfigPullIntervalSec, 0, false);
    if (pullTimer_ == TIMER_INVALID_ID) ZLOG(zavoapi, 4, "Could not set recurring configuration update timer");
  }
  sendPendingBypassReports();
}

void AuthSession::pullTimerCb(timer_set*, void* self) {
  auto* a = static_cast<AuthSession*>(self);
  a->pullTimer_ = 0;
  a->sendRevisionRequest();
  ZLOG(tunnel, 0, "Scheduling configuration pull timer to %d seconds from now", kConfigPullIntervalSec);
  a->pullTimer_ = timer_add(a->ctx_->timers, &AuthSession::pullTimerCb, a, kConfigPullIntervalSec, 0, false);
  if (a->pullTimer_ == TIMER_INVALID_ID) ZLOG(tunnel, 3, "Could not set configuration pull timer");
}

// ------------------------------------------------------ expiry

void AuthSession::onCommandOutcome(const commands::SessionOutcome& o) {
  if (o.action == commands::SessionAction::none) return;
  session_ = sessionInfoFromDisconnect(o.details);
  if (o.action == commands::SessionAction::announceExpiry) {
    if (session_.remainingTime > 0 && !session_.graceTime) sessionWillExpire(session_);
    return;
  }
  ZLOG(zavoloop, 3, "result from handling command v2 is %s",
       zavo_get_error_string(session_.error < 0 ? -session_.error : session_.error));
  sessionExpired(session_);
}

void AuthSession::sessionWillExpire(const SessionInfo& info) {
  ZLOG(zavoapi, 2, "error:%d, timeout:%lld", info.error, static_cast<long long>(info.remainingTime));
  const std::string ev = "session_will_expire_in_" + std::to_string(info.remainingTime) + "s";
  reportStep(ctx_, "SessionExpiry", "zavo_unauth_tunnel_session_will_expire", ev.c_str(),
             info.error < 0 ? -info.error : info.error);
  const zavo_session_info rec = info.record();
  if (ctx_->cbs.ut_session_will_expire != nullptr) {
    notify<&callbacks::ut_session_will_expire>(ctx_, ctx_, &rec);
  } else if (ctx_->cbs.on_ut_session_will_expire != nullptr) {
    notify<&callbacks::on_ut_session_will_expire>(ctx_, ctx_, static_cast<int64_t>(info.error), info.remainingTime);
  } else {
    ZLOG(zavoapi, 3, "Callback not implemented");
  }
  if (ctx_->cbs.early_reauth_browser == nullptr || !earlyReauth_.load() || info.remainingTime <= 0) return;
  cancelTimer(earlyReauthTimer_, "early browser reauth");
  const int64_t margin = earlyReauthMargin_.load() <= 0 ? 60 : earlyReauthMargin_.load();
  if (margin >= info.remainingTime) {
    ZLOG(zavoapi, 2, "%s: remaining time %llds <= margin %us, triggering early browser reauth immediately", __func__,
         static_cast<long long>(info.remainingTime), static_cast<unsigned>(margin));
    fireEarlyReauth();
    return;
  }
  const uint64_t delay = static_cast<uint64_t>(info.remainingTime - margin);
  ZLOG(zavoapi, 2, "%s: scheduling early browser reauth in %llds (%us before expiry)", __func__,
       static_cast<long long>(delay), static_cast<unsigned>(margin));
  earlyReauthTimer_ = timer_add(ctx_->timers, &AuthSession::earlyReauthCb, this, delay, 0, false);
  if (earlyReauthTimer_ == TIMER_INVALID_ID)
    ZLOG(zavoapi, 3, "%s: failed to schedule early browser reauth timer", __func__);
}

void AuthSession::earlyReauthCb(timer_set*, void* self) {
  auto* a = static_cast<AuthSession*>(self);
  a->earlyReauthTimer_ = 0;
  a->fireEarlyReauth();
}

void AuthSession::fireEarlyReauth() {
  if (ctx_->cbs.early_reauth_browser == nullptr) {
    ZLOG(zavoapi, 3, "early_reauth_browser_timer_cb: callback not registered");
    return;
  }
  ZLOG(zavoapi, 2, "early_reauth_browser_timer_cb: triggering early browser reauth");
  notify<&callbacks::early_reauth_browser>(ctx_, ctx_);
}

void AuthSession::setEarlyReauthBrowser(bool enabled, int marginSec) {
  earlyReauth_ = enabled;
  earlyReauthMargin_ = marginSec <= 0 ? 60 : marginSec;
  ZLOG(zavoapi, 2, "%s: %s, interval=%us", "zavo_set_early_reauth_browser", enabled ? "enabled" : "disabled",
       static_cast<unsigned>(earlyReauthMargin_.load()));
  if (!enabled) cancelTimer(earlyReauthTimer_, "early browser reauth");
}

void AuthSession::sessionExpired(const SessionInfo& info) {
  ZLOG(zavoapi, 2, "%s, error:%d", "zavo_unauth_tunnel_session_expired", info.error);
  if (info.error == -ERR_POSTURE_CONFIG_VERSION_CHANGED && postureConfigChangeReportOnly_.load()) {
    reportStep(ctx_, "SessionExpiry", "zavo_unauth_tunnel_session_expired",
               "posture_config_version_changed_reporting_posture", ERR_POSTURE_CONFIG_VERSION_CHANGED);
    ZLOG(zavoapi, 2,
         "zavo_unauth_tunnel_session_expired: posture config version changed - forcing fresh posture collection, "
         "staying authenticated");
    set_force_periodic_posture(ctx_, true);
    zavo_check_for_new_configuration(ctx_, false);
    return;
  }
  cancelTimer(earlyReauthTimer_, "early browser reauth");
  const int code = info.error < 0 ? -info.error : info.error;
  const std::string ev = std::string("session_expired_error=") + zavo_get_error_string(code);
  reportStep(ctx_, "SessionExpiry", "zavo_unauth_tunnel_session_expired", ev.c_str(), code);
  const std::string server = addrText(authServer());
  ZLOG(zavoapi, 1, "server_ip_str:%s", server.c_str());
  // The host may take the re-authentication over. Both slots are void in
  // this interface, so a set slot counts as taking over.
  const zavo_session_info rec = info.record();
  if (ctx_->cbs.ut_connected_reauthentication != nullptr) {
    notify<&callbacks::ut_connected_reauthentication>(ctx_, ctx_, &rec, server.c_str(), server.size());
    return;
  }
  if (ctx_->cbs.on_ut_connected_reauthentication != nullptr) {
    notify<&callbacks::on_ut_connected_reauthentication>(ctx_, ctx_, info.error, server.c_str(), server.size());
    return;
  }
  reportStep(ctx_, "SessionExpiry", "zavo_unauth_tunnel_session_expired", "reauth_failed_logging_out", code);
  authenticated_ = false;
  ctx_->state = STATE_CONNECTED_UNAUTH;
  ZLOG(zavoapi, 2, "state=%s", "STATE_CONNECTED_UNAUTH");
  ZLOG(zavoapi, 3, "tunnel state changed to unauthenticated!");
  cancelTimer(pullTimer_, "configuration pull");
  sendLogout();
}

// ------------------------------------------------------ requests

uint64_t AuthSession::sendRevisionRequest() {
  ZLOG(zavotdt, 1, "tdt_create_revision_file_request (with git support)");
  if (!authenticated_.load() || ctx_->state.load() != STATE_AUTHENTICATED) {
    ZLOG(zavotdt, 0, "tunnel is unauth, don't request conf updates");
    return 0;
  }
  ConfigPullState& st = ConfigPullState::process();
  const std::string url = st.revisionRequestPath();
  const size_t q = url.find('?');
  const std::string path = url.substr(0, q);
  const std::string query = url.substr(q + 1);
  auto onAnswer = [](void* self, const char* body, size_t) {
    auto* a = static_cast<AuthSession*>(self);
    if (!ConfigPullState::process().needsDownload(body)) return;
    auto onFile = [](void* s, const char* text, size_t len) {
      static_cast<AuthSession*>(s)->onConfigurationText(std::string(text != nullptr ? text : "", len));
    };
    auto onFileFail = [](void*) { ZLOG(zavotdt, 3, "ZavoConfigFileRequest::onFailure"); };
    a->ctx_->tdt->sendRequest(0, kConfigurationPath, true, nullptr, 0, false, false, a, onFile, onFileFail);
  };
  auto onFail = [](void*) { ZLOG(zavotdt, 3, "ZavoConfigRevisionRequest::onFailure"); };
  const uint64_t id = ctx_->tdt->sendRequest(0, path, true, reinterpret_cast<const uint8_t*>(query.data()),
                                             query.size(), false, false, this, onAnswer, onFail);
  if (id != 0) st.markRevisionCheckSent(wallSeconds());
  return id;
}

uint64_t AuthSession::sendLogout() {
  ZLOG(zavotdt, 1, "auth_server_addr %s", addrText(authServer()).c_str());
  auto onAnswer = [](void* self, const char* text, size_t) {
    auto* a = static_cast<AuthSession*>(self);
    a->logoutRetry_.onAnswer();
    if (text == nullptr) {
      ZLOG(zavotdt, 3, "text is null");
      return;
    }
    auto r = unauth_tun_parse_register_json(text);
    if (!r) {
      ZLOG(zavotdt, 3, "reg_response is null");
      return;
    }
    ZLOG(zavotdt, 1, "update client with register response");
    zavo_update_pop_services_addresses(r->record()->service_range);
    notify<&callbacks::on_auth_tun_logout>(a->ctx_, a->ctx_, r->record());
  };
  auto onFail = [](void* self) {
    auto* a = static_cast<AuthSession*>(self);
    if (a->logoutRetry_.onFailure()) {
      a->sendLogout();
      return;
    }
    ZLOG(zavotdt, 3, "logout failed twice, disconnecting");
    ZLOG(zavotdt, 3, "register response is NULL, do nothing");
  };
  return ctx_->tdt->sendRequest(authServer(), kLogoutPath, true, reinterpret_cast<const uint8_t*>(kLogoutQuery),
                                std::strlen(kLogoutQuery), false, false, this, onAnswer, onFail);
}

uint64_t AuthSession::sendPostureReport(const uint8_t* data, size_t len) {
  auto onAnswer = [](void* self, const char* body, size_t n) {
    auto* a = static_cast<AuthSession*>(self);
    const int r = a->handlePostureAnswer(body, n);
    zavo_device_posture_handle_state(a->ctx_, r, ZAVO_POSTURE_TYPE_REPORT);
  };
  auto onFail = [](void* self) {
    zavo_device_posture_handle_state(static_cast<AuthSession*>(self)->ctx_, -ERR_TDT_NETWORK_FAILED,
                                     ZAVO_POSTURE_TYPE_REPORT);
  };
  return ctx_->tdt->sendRequest(0, kPostureReportPath, false, data, len, true, false, this, onAnswer, onFail);
}

bool AuthSession::sendReauth(const std::string& path, const std::string& body, bool form, uint32_t finalMs) {
  if (authenticated_.load())
    ZLOG(zavotdt, 2,
         "tdt_create_reauth_with_token_request: send request reauth even though the tunnel is already authenticated");
  tdt_timeouts to{};
  to.final_block_timeout_ms = finalMs;
  auto onAnswer = [](void* self, const char* text, size_t len) {
    auto* a = static_cast<AuthSession*>(self);
    notify<&callbacks::on_auth_tun_token_login_response>(a->ctx_, a->ctx_, text, len);
  };
  auto onFail = [](void* self) {
    auto* a = static_cast<AuthSession*>(self);
    notify<&callbacks::on_auth_tun_token_login_response>(a->ctx_, a->ctx_, static_cast<const char*>(nullptr),
                                                         static_cast<size_t>(0));
  };
  return ctx_->tdt->sendRequest(authServer(), path, false, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                true, form, this, onAnswer, onFail, &to) != 0;
}

// ------------------------------------------------------ configuration

void AuthSession::onConfigurationText(const std::string& body) {
  // The local merge file is honoured for test environments' formations only.
  std::string merge;
  if (ZavoContext* o = owner(ctx_); o != nullptr && !o->workFolder.empty()) {
    merge = manualMergeTextFor(contextFormation(ctx_), o->workFolder);
    if (!merge.empty()) ZLOG(zavotdt, 2, "merging manual_config_merge.json (%zu bytes) into the configuration", merge.size());
  }
  std::optional<zavo::platform::GPValueParser> parser;
  try {
    parser = makeRolloutParser(osType_.load(), clientVersion_.empty() ? nullptr : clientVersion_.c_str(),
                               ctx_->user_id < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ctx_->user_id));
  } catch (const std::exception& e) {
    ZLOG(zavotdt, 4, "tdt_got_full_configuration_file - failed to parse JSON: %s", e.what());
    return;
  }
  auto cfg = ConfigPullState::process().onConfiguration(body, merge, std::move(parser), wallSeconds());
  if (!cfg) return;
  applyContextSettings(*cfg->record());
  onConfUpdate(cfg->text(), *cfg->record());
}

void AuthSession::applyContextSettings(const zavo_configuration_update& c) {
  if (c.dns != nullptr) {
    const uint32_t d1 = c.dns->num_servers > 0 ? c.dns->servers[0].num : 0;
    ctx_->dns_server1 = d1;
    ctx_->dns_server2 = c.dns->num_servers > 1 ? c.dns->servers[1].num : d1;
    ctx_->dns_domains.clear();
    const size_t n = std::min<size_t>(c.dns->domains.count > 0 ? static_cast<size_t>(c.dns->domains.count) : 0,
                                      commands::kMaxDnsDomains);
    for (size_t i = 0; i < n; ++i) {
      const char* d = c.dns->domains.items != nullptr ? c.dns->domains.items[i] : nullptr;
      ctx_->dns_domains.emplace_back(d != nullptr ? d : "");
    }
  }
  if (c.revision_account != 0 && c.revision_site != 0) {
    ctx_->disable_vpn_clnt_resiliency = c.disable_vpn_clnt_resiliency != 0 ? 1 : 0;
    // -1 is the document's "not set": taken as is it would force TCP on
    // every connect (any non-zero value does).
    if (c.force_tcp_connection >= 0) ctx_->force_tcp_connection = c.force_tcp_connection != 0 ? 1 : 0;
  }
  if (c.telemetry_state != 0) {
    ZLOG(zavoapi, 1, "update conf for telemetry_state:%d", c.telemetry_state);
    ctx_->telemetry_state = c.telemetry_state;
    notify<&callbacks::on_telemetry_state_update>(ctx_, c.telemetry_state);
  }
  auto bounded = [](const char* t) { return std::string(t, strnlen(t, ZAVO_URL_MAX)); };
  if (c.telemetry_url != nullptr && c.telemetry_url[0] != '\0') {
    const std::string fresh = bounded(c.telemetry_url);
    std::lock_guard l(ctx_->service_urls.mutex);
    std::string& cur = ctx_->service_urls.telemetry;
    if (cur.empty() || fresh.compare(0, cur.size(), cur) != 0) {
      ZLOG(zavoapi, 1, "update conf for telemetry url: %s", fresh.c_str());
      cur = fresh;
    }
  }
  if (const char* logs = c.region_config.client_logs_upload_url; logs != nullptr && logs[0] != '\0') {
    const std::string fresh = bounded(logs);
    std::lock_guard l(ctx_->service_urls.mutex);
    if (ctx_->service_urls.logsUpload != fresh) {
      ctx_->service_urls.logsUpload = fresh;
      ZLOG(zavoapi, 1, "update conf for multi regional logs upload url: %s", fresh.c_str());
    }
  }
  zavo_dev_posture_config_t pc{};
  copy_dev_posture_config(&pc, &c.posture_config);
  pc.posture_spawn_process = ctx_->posture->mockDisabled.load() ? false : pc.posture_spawn_process;
  ctx_->posture->spawnProcess = pc.posture_spawn_process;
  if (zavo_dev_posture_config_t* cur = get_dev_posture_config_dup(0); cur != nullptr) {
    // Version 0 carries no posture information of its own: it keeps the
    // current version and, without checks of its own, the current checks.
    if (pc.posture_config_version == 0) pc.posture_config_version = cur->posture_config_version;
    if (pc.posture_products_bitmask == 0) pc.posture_products_bitmask = cur->posture_products_bitmask;
    if (pc.posture_checks_json_str == nullptr && cur->posture_checks_json_str != nullptr)
      pc.posture_checks_json_str = strdup(cur->posture_checks_json_str);
    delete_dev_posture_config(cur);
  }
  if (pc.posture_config_version != 0) store_dev_posture_config_dup(0, &pc);
  clean_dev_posture_config(&pc);
}

int AuthSession::onConfUpdate(const std::string& text, zavo_configuration_update& c) {
  if (c.worker_thread_id == -1) {
    ZLOG(zavoapi, 2, "No thread ID information in configuration update");
  } else {
    ZLOG(zavoapi, 2, "Updating the worker thread ID in context to %d", c.worker_thread_id);
    ctx_->worker_id = c.worker_thread_id;
  }
  if (c.always_on != nullptr) {
    if (auto e = alwaysOnEntry(*c.always_on, osType_.load())) alwaysOn_ = *e != 0;
  }
  // Always-on on Windows blocks IPv6 unless the user chose otherwise.
  if (c.block_ipv6 == 0 && osType_.load() == 4 && alwaysOn_.load() && c.default_block_ipv6_for_always_on == 1) {
    c.block_ipv6 = 2;
    if (!c.block_ipv6_permit_localhost_set_by_gp) c.block_ipv6_permit_localhost = true;
  }
  postureCache_ = c.device_posture_cache_enabled;
  ctx_->posture->cacheEnabled = c.device_posture_cache_enabled;
  notify<&callbacks::received_conf>(ctx_, text.c_str(), text.size(), &c, ctx_->args.user_data);
  apply_periodic_logs_interval(ctx_, c.periodic_logs);
  ZLOG(zavoapi, 4, "Got tunnel_fd GP: %d", c.use_direct_tunnel_fd ? 1 : 0);
  ctx_->use_direct_tunnel_fd = c.use_direct_tunnel_fd;
  if (is_telemetry_mgr_enabled()) telemetry_mgr_set_client_stats_value(kStatDirectTunnelFd, c.use_direct_tunnel_fd);
  PostureConfigurationUpdate pu;
  pu.dev_posture_periodic_report_secs =
      c.dev_posture_periodic_report_secs > 0 ? static_cast<uint32_t>(c.dev_posture_periodic_report_secs) : 0;
  pu.dev_posture_anti_malware_rtp_policy = static_cast<uint32_t>(c.dev_posture_anti_malware_rtp_policy);
  zavo_device_posture_apply_configuration(ctx_, pu);
  if (ZavoContext* o = owner(ctx_); o != nullptr && ctx_->args.work_folder_path != nullptr) {
    if (o->settings.updateEnableTdtLoginAndSave(ctx_, c.enable_tdt_login) != 0)
      ZLOG(zavoapi, 3, "Could not update EnableTDTLogin setting");
    if (o->settings.updateCaptivePortalMaxWaitAndSave(ctx_, c.captive_portal_max_wait_minutes) != 0)
      ZLOG(zavoapi, 3, "Could not update captive portal maximum wait setting");
  }
  postureConfigChangeReportOnly_ = c.posture_config_change_report_only;
  if (ZavoContext* o = owner(ctx_); o != nullptr && ctx_->args.use_steering) {
    if (o->settings.updateAndSave(ctx_, settingsUpdateFromConfig(c)) != 0) ZLOG(zavoapi, 3, "Could not update settings");
    applySaPopSelectionConfiguration(ctx_, c.sa_pop_selection_enabled, c.sa_pop_selection_interval_mins);
  }
  setEarlyReauthBrowser(c.early_reauth_browser, c.early_reauth_before_expiry_sec);
  return 0;
}

// ------------------------------------------------------ posture

int AuthSession::handlePostureAnswer(const char* body, size_t len) {
  const bool connected = ctx_->state.load() == STATE_CONNECTED_UNAUTH || ctx_->state.load() == STATE_AUTHENTICATED;
  const auto v = commands::posture::readVerdict({reinterpret_cast<const uint8_t*>(body), body ? len : 0}, connected,
                                                alwaysOn_.load(), "posture_report_handle_response");
  if (v.message) notify<&callbacks::on_zavod_notification_message>(ctx_, -ERR_POSTURE_REPORT_FAILED,
                                                                    v.message->c_str(), ctx_->args.user_data);
  if (v.reportToHost) notify<&callbacks::on_connect_fail>(ctx_, ctx_, -ERR_POSTURE_REPORT_FAILED);
  if (v.stopTunnel) zavo_stop(ctx_);
  if (v.reconnect) zavo_reconnect(ctx_);
  if (v.forceFreshCollection) set_force_periodic_posture(ctx_, true);
  if (v.askConfigurationRevision) zavo_check_for_new_configuration(ctx_, false);
  return v.postureState ? commands::toLibraryCode(*v.postureState) : 0;
}

int AuthSession::sendPeriodicPosture() {
  std::vector<uint8_t> pb = postureLoop_->takeReport();
  if (pb.empty()) {
    pb = postureLoop_->lastCollected();
    if (!pb.empty()) ZLOG(posture, 1, "finished preparing posture protobuf request");
  }
  if (pb.empty()) {
    if (postureCache_.load()) clear_dp_cache();
    ZLOG(posture, 4, "No cached posture data available for periodic report - cache may be corrupted or empty");
    return -ERR_UNKNOWN;
  }
  if (!addOsInfo(ctx_, pb)) ZLOG(posture, 4, "Critical error: Failed to add OS info to periodic posture request");
  ctx_->posture->lastState = -ERR_SERVER_NOT_RESPONDING;  // a report in flight
  return sendPostureReport(pb.data(), pb.size()) != 0 ? 0 : -ERR_UNKNOWN;
}

// ------------------------------------------------------ login answers

int AuthSession::handleUnauthenticatedResponse(const char* json) {
  ZLOG(posture, 1, "zavo_handle_unauthenticated_response");
  auto parsed = unauth_tun_parse_register_json(json);
  if (!parsed) {
    ZLOG(posture, 4, "received invalid authenticate json from zavod");
    return -ERR_UNKNOWN;
  }
  const zavo_unauth_tunnel_register_response& r = *parsed->record();
  auto name = [](const char* s, const char* what) {
    std::string v = s != nullptr ? s : "";
    if (v.size() > kMaxNameLength) {
      ZLOG(posture, 3, "%s name is too long, trimming!", what);
      v.resize(kMaxNameLength);
    }
    return v;
  };
  std::string account = name(r.account, "account"), user = name(r.user, "user");
  const uint32_t accountId = r.account_id, userId = r.site_id;
  const bool office = r.in_office_mode != 0;
  accountId_ = accountId;
  userId_ = userId;
  // Context fields belong to the worker.
  post([this, account, user, accountId, userId, office] {
    accountName_ = account;
    userName_ = user;
    ctx_->account_name = account;
    ctx_->user_name = user;
    ctx_->account_id = accountId;
    ctx_->user_id = static_cast<int32_t>(userId);
    ctx_->is_in_zavo_env = office;
    // Steering reads the office flag from the office facts.
    if (ZavoContext* o = owner(ctx_)) {
      std::lock_guard l(o->officeMu);
      o->officeInfo.in_office_mode = office;
    }
  });
  zavo_telemetry_sdp_user_info info{};
  const zavo_sdp_user_id ids{accountId, userId};
  const bool filled = notify<&callbacks::get_telemetry_sdp_user_info>(ctx_, ctx_, accountId, userId, &info);
  zavo_telemetry_set_sdp_user_info(&ids, filled ? &info : nullptr);

  const char* fn = "zavo_handle_unauthenticated_response";
  auto critical = [&](int code, const char* text, int level) {
    ZLOG(posture, level, "%s: %s", fn, text);
    criticalError(code);
    return -code;
  };
  switch (r.vpn_reg_result) {
    case 0:
      ZLOG(posture, 2, "%s: SUCCESS", fn);
      cachedPostureUsed_ = false;
      return 0;
    case 1: return critical(ERR_MFA_COOKIE_INVALID, "invalid mfa cookie", 3);
    case 2: return critical(ERR_REG_ACCESS_DENIED, "USER_NOT_ALLOWED", 2);
    case 3: return critical(ERR_MFA_DEVICE_REVOKED, "DEVICE_REVOKED", 2);
    case 5: return critical(ERR_OS_IN_BLACKLIST, "OS_IN_BLACKLIST", 2);
    case 7: return critical(ERR_SSO_NOT_ALLOWED, "Login with SSO is not allowed", 2);
    case 10: return critical(ERR_CERT_FAILED, "CERT_FAILED", 2);
    case 37: return critical(ERR_POP_NOT_ALLOWED_FOR_ACCOUNT, "POP_NOT_ALLOWED_FOR_ACCOUNT", 2);
    case 14: {
      if (postureCache_.load()) clear_dp_cache();
      if (!(postureCache_.load() && cachedPostureUsed_.load())) {
        ZLOG(posture, 2, "%s: POSTURE_FAILED", fn);
        criticalError(ERR_POSTURE_REPORT_FAILED);
        return -ERR_POSTURE_REPORT_FAILED;
      }
      ZLOG(posture, 2, "%s: POSTURE_FAILED with cached dp retrying", fn);
      zavo_unauth_tunnel_register_response again = r;
      again.vpn_reg_result = 11;
      // Collected afresh (the cache was cleared and is not read twice), and
      // handled as a posture request: configuration stored, failures reported.
      return certPostureStep(again);
    }
    case 8: case 9: case 11:
      return certPostureStep(r);
    default:
      ZLOG(posture, 4, "%s: unknown: %d", fn, static_cast<int>(r.vpn_reg_result));
      return -ERR_UNKNOWN;
  }
}

// Login statuses 8, 9 and 11: the certificate, challenge and posture steps.
int AuthSession::certPostureStep(const zavo_unauth_tunnel_register_response& r) {
  postureCache_ = r.device_posture_cache_enabled != 0;
  ctx_->posture->cacheEnabled = postureCache_.load();
  if (r.vpn_reg_result == 11) {
    ZLOG(posture, 2, "device posture cache is %s", postureCache_.load() ? "enabled" : "disabled");
    zavo_dev_posture_config_t pc{};
    copy_dev_posture_config(&pc, &r.posture_config);
    pc.posture_spawn_process = ctx_->posture->spawnProcess.load();
    store_dev_posture_config_dup(0, &pc);
    clean_dev_posture_config(&pc);
  }
  const int res = handleCertPostureLogin(r);
  if (res == -ERR_POSTURE_CRITICAL_FAILED || res == -ERR_POSTURE_COLLECT_FAILED || res == -ERR_CERT_FAILED)
    criticalError(-res);
  return res;
}

int AuthSession::handleCertPostureLogin(const zavo_unauth_tunnel_register_response& r) {
  std::vector<uint8_t> out;
  int built = 0;
  const uint64_t tp = context_time_measure_get_timepoint(ctx_);
  const uint32_t osType = osType_.load();
  switch (r.vpn_reg_result) {
    case 11: {
      ZLOG(posture, 2, "handle_cert_posture_login: DEVICE_POSTURE_NEEDED");
      uint64_t products = r.device_posture != 0 ? r.device_posture : ctx_->posture->productsBitmask.load();
      if (products == 0) products = ~0ull;
      ctx_->posture->productsBitmask = products;
      out.resize(kLoginBuffer);
      size_t len = 0;
      built = get_posture_pb(ctx_, out.data(), &len, out.size(), false, 0);
      out.resize(built == 0 ? len : 0);
      context_time_measure_add_timepoint_duration_to_now(ctx_, 16, tp);  // CONNECT_TIME_ID_AUTH_DEV_POSTURE
      break;
    }
    case 9:
    case 8: {
      ZLOG(posture, 2, "handle_cert_posture_login: %s", r.vpn_reg_result == 9 ? "CHALLENGE_NEEDED" : "CERT_NEEDED");
      commands::CertificateStep step;
      if (r.cert_hint != nullptr) step.hint = r.cert_hint;
      if (r.vpn_reg_result == 8) ZLOG(posture, 1, "HINT: %s", step.hint.c_str());
      if (r.cert_challenge != nullptr)
        step.challengeEncrypted.assign(r.cert_challenge, r.cert_challenge + r.cert_challenge_size);
      HostCertificateProvider provider(ctx_);
      auto req = commands::certificateStepRequest(static_cast<int>(r.vpn_reg_result), step, osType, provider);
      if (req) out = std::move(*req);
      // CONNECT_TIME_ID_AUTH_CERT_CHALLENGE or CONNECT_TIME_ID_AUTH_CERT_GET
      context_time_measure_add_timepoint_duration_to_now(ctx_, r.vpn_reg_result == 9 ? 15 : 14, tp);
      break;
    }
    default:
      ZLOG(posture, 2, "Not handle this state yet: %d", static_cast<int>(r.vpn_reg_result));
      return 0;
  }
  if (ctx_->interrupt != nullptr && ctx_->interrupt->isSet()) return -ERR_USER_INTERRUPTED;
  if (ctx_->suspended.load()) {
    ZLOG(posture, 3, "user is in sleep mode, return error");
    return -ERR_SUSPEND_LOOP;
  }
  if (ctx_->state.load() < STATE_CONNECTED_UNAUTH || ctx_->state.load() > STATE_AUTHENTICATED) {
    ZLOG(posture, 3, "user is disconnected or in connecting state, return error");
    return -ERR_NO_CONNECTIVITY;
  }
  if (built != 0) {
    criticalError(-built);
    return built;
  }
  const int step = static_cast<int>(r.vpn_reg_result);
  if (ctx_->state.load() == STATE_AUTHENTICATED) zavo_tunnel_reauth_cert_posture(ctx_, step, out.data(), out.size());
  else zavo_tunnel_entered_unauth_state(ctx_, step, out.data(), out.size());
  if (!out.empty()) explicit_bzero(out.data(), out.size());
  return 0;
}

// ------------------------------------------------------ bypass reports

BypassReportStore* AuthSession::bypassStore() {
  if (ctx_->args.work_folder_path == nullptr) return nullptr;
  const uint32_t account = accountId_.load(), user = userId_.load();
  if (!bypassStore_ || account != bypassStoreAccount_ || user != bypassStoreUser_) {
    // Earlier stores stay alive: a send in flight completes on its own store.
    if (bypassStore_) oldStores_.push_back(std::move(bypassStore_));
    bypassStore_ = std::make_unique<BypassReportStore>(ctx_->args.work_folder_path, account, user);
    bypassStoreAccount_ = account;
    bypassStoreUser_ = user;
  }
  return bypassStore_.get();
}

namespace {
BypassSender senderFor(context* ctx) {
  return [ctx](const BypassReport& report, BypassSendCompletion done) {
    auto req = commands::prepareBypassReport(report, commands::SystemClock::instance());
    if (!req) return false;
    auto* cb = new commands::ResponseCallback(bypassResponseCallback(std::move(done)));
    if (dispatch_tun_cmd_v2_msg_to_worker_thread(ctx->pipe_fds[1], *req, commands::kBypassReportTimeoutSec, cb) != 0) {
      delete cb;
      return false;
    }
    return true;
  };
}
}  // namespace

bool AuthSession::reportBypass(const commands::BypassEvent& event, bool wait) {
  std::lock_guard l(bypassMu_);
  BypassReportStore* store = bypassStore();
  if (store == nullptr) {
    ZLOG(zavoapi, 3, "work_folder_path is NULL!!!");
    return false;
  }
  BypassReporter reporter(*store, [this] { return authenticated(); }, senderFor(ctx_));
  return reporter.report(event, wait);
}

bool AuthSession::sendPendingBypassReports() {
  std::lock_guard l(bypassMu_);
  BypassReportStore* store = bypassStore();
  if (store == nullptr) return false;
  return store->sendPending(senderFor(ctx_));
}

}  // namespace zavo::zavolib

// ================================================================ flat face

using zavo::zavolib::AuthSession;
using zavo::zavolib::authOf;

extern "C" {

void zavo_tunnel_entered_unauth_state(struct context* ctx, int step, const uint8_t* data, size_t len) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr) return;
  a->markUnauthenticated(step == 0);
  const std::string server = zavo::zavolib::addrText(get_pop_service_addr(POP_SERVICE_AUTH));
  ZLOG(zavoapi, 1, "auth_server_addr as str: %s", server.c_str());
  zavo::zavolib::notify<&callbacks::on_connected_with_unauth_tunnel>(ctx, ctx, server.c_str(), server.size(), step,
                                                                     data, len);
}

void zavo_tunnel_reauth_cert_posture(struct context* ctx, int step, const uint8_t* data, size_t len) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr) return;
  a->markReauthInProgress();
  const std::string server = zavo::zavolib::addrText(get_pop_service_addr(POP_SERVICE_AUTH));
  ZLOG(zavoapi, 1, "auth_server_addr as str: %s", server.c_str());
  zavo::zavolib::notify<&callbacks::on_connected_with_unauth_tunnel>(ctx, ctx, server.c_str(), server.size(), step,
                                                                     data, len);
}

void zavo_tunnel_entered_auth_state(struct context* ctx, const char* token) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr) return;
  std::optional<std::string> t;
  if (token != nullptr) {
    const size_t n = strnlen(token, MAX_UNAUTH_TUN_TOKEN_LEN);
    if (n >= MAX_UNAUTH_TUN_TOKEN_LEN) {
      ZLOG(zavoapi, 3, "authentication token of %d bytes or more refused", MAX_UNAUTH_TUN_TOKEN_LEN);
    } else {
      t.emplace(token, n);
    }
  }
  a->post([a, t = std::move(t)]() mutable {
    a->enterAuthState(t ? &*t : nullptr);
    if (t) explicit_bzero(t->data(), t->size());
  });
}

void zavo_unauth_tunnel_session_will_expire(struct context* ctx, const struct zavo_session_info* info) {
  if (AuthSession* a = authOf(ctx); a != nullptr && info != nullptr)
    a->sessionWillExpire(zavo::zavolib::fromRecord(info));
}

void zavo_unauth_tunnel_session_expired(struct context* ctx, const struct zavo_session_info* info) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr) {
    ZLOG(zavoapi, 3, "ctx is nil");
    return;
  }
  a->sessionExpired(zavo::zavolib::fromRecord(info));
}

void zavo_unauth_tunnel_handle_error(struct context* ctx, int error) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr) return;
  a->post([a, error] {
    zavo::zavolib::SessionInfo s;
    s.error = error;
    a->sessionExpired(s);
  });
}

void zavo_set_early_reauth_browser(struct context* ctx, bool enabled, int margin_sec) {
  if (AuthSession* a = authOf(ctx)) a->setEarlyReauthBrowser(enabled, margin_sec);
}

void zavo_unauth_tunnel_reset_stop_req(void) { ZLOG(zavoapi, 1, "zavo_unauth_tunnel_reset_stop_req"); }

uint64_t tdt_create_posture_report_request(struct context* ctx, const uint8_t* data, size_t len) {
  AuthSession* a = authOf(ctx);
  return a != nullptr && data != nullptr && len > 0 ? a->sendPostureReport(data, len) : 0;
}

uint64_t tdt_create_logout_request(struct context* ctx) {
  AuthSession* a = authOf(ctx);
  return a != nullptr ? a->sendLogout() : 0;
}

uint64_t tdt_create_revision_file_request(struct context* ctx) {
  AuthSession* a = authOf(ctx);
  return a != nullptr ? a->sendRevisionRequest() : 0;
}

bool tdt_create_reauth_with_token_request(struct context* ctx, const char* path, const char* token) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr) {
    ZLOG(zavotdt, 4, "tdt_create_reauth_with_token_request: ctx is null");
    return false;
  }
  if (token == nullptr) {
    ZLOG(zavotdt, 4, "tdt_create_reauth_with_token_request: token is null");
    return false;
  }
  const size_t n = strnlen(token, MAX_UNAUTH_TUN_TOKEN_LEN);
  if (n >= MAX_UNAUTH_TUN_TOKEN_LEN) {
    ZLOG(zavotdt, 4, "re-authentication token refused: %d bytes or more", MAX_UNAUTH_TUN_TOKEN_LEN);
    return false;
  }
  if (!zavo::zavolib::safeRequestPath(path)) {
    ZLOG(zavotdt, 4, "tdt_create_reauth_with_token_request: invalid path");
    return false;
  }
  if (!zavo::zavolib::tunnelUp(ctx)) {
    ZLOG(zavotdt, 3, "tdt_create_reauth_with_token_request: no tunnel, nothing sent");
    return false;
  }
  std::string body(token, n), p(path);
  return a->post([a, p, body]() mutable {
    a->sendReauth(p, body, false, 0);
    explicit_bzero(body.data(), body.size());
  });
}

bool tdt_create_reauth_with_token_and_data_request_ex(struct context* ctx, const char* path, const char* token,
                                                      bool is_posture, const uint8_t* data, size_t len,
                                                      uint32_t final_block_timeout_ms) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr) {
    ZLOG(zavotdt, 4, "tdt_create_reauth_with_token_and_data_request: ctx is null");
    return false;
  }
  if (token == nullptr || data == nullptr || len == 0) {
    ZLOG(zavotdt, 4, "tdt_create_reauth_with_token_and_data_request: missing params");
    return false;
  }
  if (!zavo::zavolib::safeRequestPath(path)) {
    ZLOG(zavotdt, 4, "tdt_create_reauth_with_token_and_data_request: invalid path");
    return false;
  }
  if (!zavo::zavolib::tunnelUp(ctx)) {
    ZLOG(zavotdt, 3, "tdt_create_reauth_with_token_and_data_request: no tunnel, nothing sent");
    return false;
  }
  auto body = zavo::zavolib::reauthTokenAndDataBody(std::string(token, strnlen(token, MAX_UNAUTH_TUN_TOKEN_LEN)),
                                                     is_posture, data, len);
  if (!body) return false;
  std::string p(path);
  return a->post([a, p, b = std::move(*body), final_block_timeout_ms]() mutable {
    a->sendReauth(p, b, true, final_block_timeout_ms);
    explicit_bzero(b.data(), b.size());
  });
}

bool tdt_create_reauth_with_token_and_data_request(struct context* ctx, const char* path, const char* token,
                                                   bool is_posture, const uint8_t* data, size_t len) {
  return tdt_create_reauth_with_token_and_data_request_ex(ctx, path, token, is_posture, data, len, 0);
}

void zavo_update_context_settings(struct context* ctx, const struct zavo_configuration_update* conf) {
  AuthSession* a = authOf(ctx);
  if (a != nullptr && conf != nullptr) a->applyContextSettings(*conf);
}

void zavo_check_for_new_configuration(struct context* ctx, bool from_other_thread) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr) return;
  if (!a->authenticated()) {
    ZLOG(zavotdt, 0, "tunnel is unauth, don't request conf updates");
    return;
  }
  if (from_other_thread)
    dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], zavo::zavolib::LOCAL_MSG_REQUEST_CONFIG_UPDATE);
  else
    a->sendRevisionRequest();
}

int zavo_handle_unauthenticated_response(struct context* ctx, const char* json) {
  AuthSession* a = authOf(ctx);
  return a != nullptr ? a->handleUnauthenticatedResponse(json) : -ERR_ARG;
}

int get_posture_pb(struct context* ctx, uint8_t* out, size_t* out_len, size_t capacity, bool skip_cache,
                   int initiator) {
  using namespace zavo::zavolib;
  if (ctx == nullptr || out == nullptr || out_len == nullptr || capacity == 0) return -ERR_ARG;
  *out_len = 0;
  std::vector<uint8_t> buf(ZAVO_PERIODIC_POSTURE_BUFFER);
  zavo_dev_posture_config_t* config = get_dev_posture_config_dup(0);
  const uint32_t version = get_dev_posture_config_version(config);
  size_t len = 0;
  bool fromCache = false;
  AuthSession* a = authOf(ctx);
  if (config != nullptr && ctx->posture->cacheEnabled.load() && !skip_cache && a != nullptr &&
      !a->cachedPostureUsedFlag()) {
    int32_t n = 0;
    read_dp_from_cache(buf.data(), buf.size(), &n, version, ctx->posture->productsBitmask.load());
    if (n > 0) {
      len = static_cast<size_t>(n);
      fromCache = true;
      a->setCachedPostureUsed(true);
      ZLOG(posture, 2, "Successfully retrieved cached device posture data (size: %d bytes)", n);
      notify<&callbacks::on_cached_device_posture_sent>(ctx);
    }
  }
  if (!fromCache && ctx->cbs.get_device_posture_pb_data != nullptr) {
    size_t n = buf.size();
    notify<&callbacks::get_device_posture_pb_data>(ctx, buf.data(), &n,
                                                   static_cast<const zavo_dev_posture_config*>(config), initiator);
    if ((ctx->interrupt != nullptr && ctx->interrupt->isSet()) || ctx->suspended.load()) {
      ZLOG(posture, 3, "Operation suspended after get_device_posture_pb_data callback");
      delete_dev_posture_config(config);
      return -ERR_SUSPEND_LOOP;
    }
    len = n <= buf.size() ? n : 0;
  }
  std::vector<uint8_t> pb(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
  if (pb.empty()) {
    ZLOG(posture, 3, "Failed to retrieve posture data from daemon, creating empty report as fallback");
    zavo::zavolib::commands::posture::Report empty;
    empty.set_posture_config_version(version);
    pb = zavo::zavolib::commands::posture::packReport(empty);
    if (pb.empty()) {
      ZLOG(posture, 4, "Critical error: Failed to prepare empty posture protobuf");
      delete_dev_posture_config(config);
      return -ERR_POSTURE_COLLECT_FAILED;
    }
  }
  delete_dev_posture_config(config);
  if (!addOsInfo(ctx, pb)) {
    ZLOG(posture, 4, "Failed to add OS info to posture report");
    return -ERR_POSTURE_COLLECT_FAILED;
  }
  if (pb.size() > capacity) {
    ZLOG(posture, 4, "Posture report with OS info exceeds the maximum allowed size");
    return -ERR_POSTURE_COLLECT_FAILED;
  }
  std::memcpy(out, pb.data(), pb.size());
  *out_len = pb.size();
  ZLOG(posture, 2, "Device posture collection completed successfully");
  return 0;
}

int posture_periodic_send(struct context* ctx) {
  AuthSession* a = authOf(ctx);
  return a != nullptr ? a->sendPeriodicPosture() : -ERR_UNKNOWN;
}

void posture_periodic_collect_pb(struct context* ctx, const uint8_t* pb, size_t len) {
  if (AuthSession* a = authOf(ctx)) a->postureLoop().setPeriodicReport(pb, len);
}

bool zavo_report_always_on_bypass_ex(struct context* ctx, const varnel_event_always_on_bypass_data_t* data, bool wait) {
  AuthSession* a = authOf(ctx);
  if (a == nullptr || data == nullptr) {
    ZLOG(zavoapi, 4, "%s: invalid input data", __func__);
    return false;
  }
  zavo::zavolib::commands::BypassEvent e;
  e.timestamp = data->bypass_timestamp;
  e.method = static_cast<uint32_t>(data->bypass_method);
  e.duration_sec = data->bypass_duration_sec;
  e.reason.assign(data->bypass_reason, strnlen(data->bypass_reason, ZAVO_BYPASS_REASON_MAX));
  return a->reportBypass(e, wait);
}

}  // extern "C"
