// The tunnel's authentication life: the unauthenticated and authenticated
// states, the library's own requests over the block transport (configuration
// pull, logout, posture report, re-authentication), the service's login
// answers with their certificate, challenge and posture steps, session
// expiry with the early browser re-authentication, and pending bypass
// reports.
//
// Threads. Everything that touches the loop's state (timers, the block
// transport, the context's session fields) runs on the worker. The entry
// points a host calls from its own threads (entered-auth-state, handle-error,
// the re-authentication requests, bypass reports) only queue an operation and
// wake the worker with a MSG_WITH_CB local message; the queue is emptied by
// the worker and cleared when a new tunnel comes up, so an operation meant for
// an old tunnel never runs on a new one.
//
// Secrets (tokens, the decrypted device challenge, certificate bytes, the
// bypass seed) never reach a log line; only their lengths do.
#pragma once

#include <tunnel_commands/session_control.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavolib/always_on_bypass.h"
#include "zavolib/zavo_auth.h"
#include "base/context.hpp"
#include "auth/zavo_config_pull.hpp"
#include "session/zavo_unauth_tunnel.hpp"

// The records and the calls a host makes from its own threads are in
// zavolib/zavo_auth.h; these are the library's own.
extern "C" {

// State transitions (Part of the tunnel's life; worker unless noted).
void zavo_tunnel_entered_unauth_state(struct context* ctx, int step, const uint8_t* data, size_t len);
void zavo_tunnel_reauth_cert_posture(struct context* ctx, int step, const uint8_t* data, size_t len);
void zavo_unauth_tunnel_session_will_expire(struct context* ctx, const struct zavo_session_info* info);
void zavo_unauth_tunnel_session_expired(struct context* ctx, const struct zavo_session_info* info);
void zavo_set_early_reauth_browser(struct context* ctx, bool enabled, int margin_sec);
void zavo_unauth_tunnel_reset_stop_req(void);

// Block-transport requests (worker). Each returns the request id, 0 when
// nothing was sent.
uint64_t tdt_create_posture_report_request(struct context* ctx, const uint8_t* data, size_t len);
uint64_t tdt_create_logout_request(struct context* ctx);
uint64_t tdt_create_revision_file_request(struct context* ctx);

// Worker: the context-level settings of a parsed configuration.
void zavo_update_context_settings(struct context* ctx, const struct zavo_configuration_update* conf);

// Posture (worker unless noted).
int posture_periodic_send(struct context* ctx);
void posture_periodic_collect_pb(struct context* ctx, const uint8_t* pb, size_t len);

}

namespace zavo::zavolib {

class BypassReportStore;
class BypassReporter;
class ContextPostureLoop;

inline constexpr uint32_t kConfigPullIntervalSec = 30;
inline constexpr const char* kLogoutPath = "/logout";
inline constexpr const char* kLogoutQuery = "redirect_uri=ZavoClientLib://logout";
inline constexpr const char* kPostureReportPath = "/api_v1/device_posture_report.pb";

// The session fields of a disconnect notice.
struct SessionInfo {
  int error = 0;
  int confidenceLevel = 0;
  int accessLevel = 0;
  int accessLevelForHighConfidence = 0;
  int64_t remainingTime = 0;
  std::string accessPolicyMessage;
  bool graceTime = false;
  zavo_session_info record() const;  // points into this object
};
SessionInfo sessionInfoFromDisconnect(const commands::DisconnectDetails& d);

class AuthSession {
 public:
  explicit AuthSession(context* ctx);
  ~AuthSession();
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  // A tunnel came up (worker, before its loop): revisions, queued host
  // operations and the re-authentication state of the old tunnel go; the
  // host hears that the tunnel is unauthenticated.
  void onTunnelUp();
  // The loop ended (worker): the tunnel's timers go.
  void onLoopEnd();

  // Any thread: runs `op` on the worker.
  bool post(std::function<void()> op);
  // Worker: runs what was queued.
  void drain();

  // Worker.
  void enterAuthState(const std::string* token);
  void onCommandOutcome(const commands::SessionOutcome& outcome);
  void sessionWillExpire(const SessionInfo& info);
  void sessionExpired(const SessionInfo& info);
  void setEarlyReauthBrowser(bool enabled, int marginSec);
  uint64_t sendRevisionRequest();
  uint64_t sendLogout();
  uint64_t sendPostureReport(const uint8_t* data, size_t len);
  bool sendReauth(const std::string& path, const std::string& body, bool form, uint32_t finalBlockTimeoutMs);
  // A downloaded document: applied to the context and handed to received_conf.
  void onConfigurationText(const std::string& body);
  // The context-level settings of a configuration (DNS, TCP, telemetry,
  // service URLs, posture configuration).
  void applyContextSettings(const zavo_configuration_update& c);
  int handlePostureAnswer(const char* body, size_t len);
  int sendPeriodicPosture();

  // Host thread.
  int handleUnauthenticatedResponse(const char* json);
  int certPostureStep(const zavo_unauth_tunnel_register_response& r);
  int handleCertPostureLogin(const zavo_unauth_tunnel_register_response& r);
  bool reportBypass(const commands::BypassEvent& event, bool wait);

  // Readable from any thread.
  bool authenticated() const { return authenticated_.load(); }
  bool alwaysOnEnabled() const { return alwaysOn_.load(); }
  bool postureCacheEnabled() const { return postureCache_.load(); }
  uint32_t earlyReauthTimer() const { return earlyReauthTimer_; }
  uint32_t configPullTimer() const { return pullTimer_; }
  const std::string& accountName() const { return accountName_; }
  int64_t authenticatedSince() const { return authSince_.load(); }
  ContextPostureLoop& postureLoop() { return *postureLoop_; }
  BypassReportStore* bypassStore();
  // Entering the unauthenticated state: a fresh tunnel also forgets when it
  // was first authenticated.
  void markUnauthenticated(bool freshTunnel) {
    authenticated_ = false;
    if (freshTunnel) authSince_ = 0;
  }
  void markReauthInProgress() { reauthInProgress_ = true; }
  bool reauthInProgress() const { return reauthInProgress_.load(); }
  bool cachedPostureUsedFlag() const { return cachedPostureUsed_.load(); }
  void setCachedPostureUsed(bool v) { cachedPostureUsed_ = v; }

 private:
  static void drainCb(void* self);
  static void pullTimerCb(timer_set* set, void* self);
  static void earlyReauthCb(timer_set* set, void* self);
  void cancelTimer(uint32_t& id, const char* name);
  void fireEarlyReauth();
  void criticalError(int code);
  int onConfUpdate(const std::string& text, zavo_configuration_update& c);
  uint32_t authServer() const;
  bool sendPendingBypassReports();
  bool sendBypassNow(const commands::BypassEvent& event, std::function<void(bool acked)> done);

  context* ctx_;
  std::mutex opsMu_;
  std::deque<std::function<void()>> ops_;
  std::atomic<uint64_t> generation_{0};

  std::atomic<bool> authenticated_{false};
  std::atomic<bool> reauthInProgress_{false};
  std::atomic<int64_t> authSince_{0};  // wall-clock seconds, 0 when none
  std::atomic<bool> alwaysOn_{false};
  std::atomic<bool> postureCache_{false};
  std::atomic<bool> cachedPostureUsed_{false};
  std::atomic<bool> postureConfigChangeReportOnly_{false};
  std::atomic<bool> earlyReauth_{false};
  std::atomic<int> earlyReauthMargin_{60};
  char token_[MAX_UNAUTH_TUN_TOKEN_LEN] = {};
  SessionInfo session_;
  uint32_t pullTimer_ = 0;
  uint32_t earlyReauthTimer_ = 0;
  LogoutRetry logoutRetry_;
  std::string accountName_, userName_;
  std::atomic<uint32_t> osType_{3};  // ClientOsType of the device
  std::string clientVersion_;        // worker
  // The ids that name the bypass report file (read on the reporting thread).
  std::atomic<uint32_t> accountId_{0}, userId_{0xFFFFFFFFu};
  std::shared_ptr<ContextPostureLoop> postureLoop_;
  std::mutex bypassMu_;
  std::unique_ptr<BypassReportStore> bypassStore_;
  std::vector<std::unique_ptr<BypassReportStore>> oldStores_;
  uint32_t bypassStoreAccount_ = 0, bypassStoreUser_ = 0;
};

}  // namespace zavo::zavolib
