#include "session/tunnel_loop.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "auth/zavo_config_pull.hpp"
#include "intunnel/managed_networks.hpp"
#include "session/connect_strategy.hpp"
#include "session/loop_timers.hpp"
#include "channel/packet_ring.hpp"
#include "session/session_status.hpp"
#include "channel/tdt.hpp"
#include "base/thread_utilization.hpp"
#include "auth/zavo_auth_state.hpp"
#include "zavolib/zavo_dev_posture_config.h"
#include "session/tunnel_capture.hpp"
#include "zavolib/telemetry_api.h"
#include "zavolib/zavo_config.h"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_log.h"
#include "base/zavo_os.h"
#include "channel/zavo_ssl.hpp"

namespace zavo::zavolib {

namespace {

constexpr int kDefaultPollMs = 2000;
constexpr auto kInactivityBeforeKeepalive = std::chrono::seconds(4);
constexpr uint64_t kRttUpdateSec = 30;
// Client statistics the loop reports to the telemetry manager.
constexpr uint32_t kStatKeepaliveRetries = 3;    // keepalives sent before the PoP answered
constexpr uint32_t kStatKeepaliveExhausted = 4;  // keepalives sent when the PoP was declared gone
constexpr uint32_t kStatTunnelFd = 6;            // the host's direct tunnel descriptor

const char* stateName(int s) {
  static const char* const names[] = {"STATE_DISCONNECTED", "STATE_CONNECTING", "STATE_CONNECTED_UNAUTH",
                                      "STATE_AUTHENTICATED", "STATE_WAITING_FOR_RECONNECT"};
  return s >= 0 && s < 5 ? names[s] : "STATE_ERROR";
}

void report(context* ctx, const char* category, const char* func, const std::string& event, int code) {
  zavo::zavolib::reportStep(ctx, category, func, event.c_str(), code);
}

}  // namespace

bool should_fast_reconnect_post_tunnel_loop(const context* ctx, int code) {
  if (ctx->args.fast_reconnection_type == 1) {
    ZLOG(tunnel, 1, "Fast reconnect: disabled");
    return false;
  }
  switch (code < 0 ? -code : code) {
    case ERR_OK: case ERR_USER_INTERRUPTED: case ERR_MFA_DEVICE_REVOKED: case ERR_OS_IN_BLACKLIST:
    case ERR_SITE_IN_BLACKLIST: case ERR_ROUTE_LOOP_DETECTED: case ERR_SSO_LOGIN_NEEDED: case ERR_SSO_NOT_ALLOWED:
    case ERR_CERT_FAILED: case ERR_POSTURE_REPORT_FAILED: case ERR_POSTURE_CRITICAL_FAILED: case ERR_SUSPEND_LOOP:
      ZLOG(tunnel, 2, "Cannot fast reconnect, need user action due to %s", zavo_get_error_string(code < 0 ? -code : code));
      return false;
    default:
      ZLOG(tunnel, 1, "Fast reconnect post tunnel loop: TRUE");
      return true;
  }
}

TunnelLoop::TunnelLoop(context* ctx) : ctx_(ctx), dispatcher_(*this) {}

TunnelLoop::~TunnelLoop() {
  if (ctx_->timers != nullptr) {
    if (keepaliveTimer_ != 0) timer_cancel(ctx_->timers, keepaliveTimer_);
    if (pauseTimer_ != 0) timer_cancel(ctx_->timers, pauseTimer_);
    if (rttTimer_ != 0) timer_cancel(ctx_->timers, rttTimer_);
  }
}

commands::Result TunnelLoop::writeToTunnel(std::span<const uint8_t> message) {
  const int r = tunnel_send_raw(ctx_, message.data(), static_cast<uint32_t>(message.size()));
  return r == 0 ? commands::Result::ERR_OK : static_cast<commands::Result>(r < 0 ? -r : r);
}

void TunnelLoop::reportStep(std::string_view category, std::string_view function, std::string_view text, int code) {
  report(ctx_, std::string(category).c_str(), std::string(function).c_str(), std::string(text), code);
}

void TunnelLoop::forgetCurrentPop() {
  // The PoP asked the client to go: a fast reconnection may come back to the
  // PoP, never to the same worker.
  ctx_->server_name[0] = '\0';
  ctx_->pop_id = 0;
  ctx_->worker_id = -1;
  if (ctx_->strategy != nullptr) {
    ctx_->strategy->worker_id = -1;
    ctx_->strategy->pop_id = 0;
    ctx_->strategy->pop_name[0] = '\0';
    ctx_->strategy->connected_pop_addr = sockaddr_storage{};
  }
}

void TunnelLoop::receivedConfiguration(const commands::ConfigurationUpdate& update) {
  // The pushed always-on settings reach the host as a configuration record
  // holding only them; the seed is in the record, never in the text.
  const auto& c = update.configuration;
  zavo_always_on_config ao{};
  ao.enabled = c.enabled ? 1 : 0;
  ao.enabled_ios = c.flags.enabled_ios.value_or(false) ? 1 : 0;
  ao.enabled_macos = c.flags.enabled_macos.value_or(false) ? 1 : 0;
  ao.enabled_android = c.flags.enabled_android.value_or(false) ? 1 : 0;
  ao.enabled_linux = c.flags.enabled_linux.value_or(false) ? 1 : 0;
  std::string seed = c.bypass_seed.value_or(std::string());
  ao.bypass_seed = c.bypass_seed ? seed.data() : nullptr;
  ao.connect_on_boot = c.connect_on_boot ? 1 : 0;
  ao.start_minimized = c.start_minimized ? 1 : 0;
  ao.allow_bypass = c.allow_bypass ? 1 : 0;
  ao.has_bypass_policy = c.has_bypass_policy ? 1 : 0;
  ao.bypass_requires_code = c.bypass_requires_code ? 1 : 0;
  ao.bypass_duration_sec = c.bypass_duration_sec;
  ao.allow_fail_open = c.allow_fail_open ? 1 : 0;
  zavo_configuration_update rec{};
  rec.always_on = &ao;
  rec.dem_hw_enable = c.dem_hw_enable;
  rec.dem_pop_probe_enable = c.dem_pop_probe_enable;
  rec.dem_traceroute_enable = c.dem_traceroute_enable;
  notify<&callbacks::received_conf>(ctx_, update.text.c_str(), update.text.size(), &rec, ctx_->args.user_data);
  ZLOG(zavoloop, 1, "cb func received_conf ended");
}

uint32_t TunnelLoop::deviceOsType() const { return static_cast<uint32_t>(ctx_->dev_info.os_type); }

// ---------------------------------------------------------------- the loop

int TunnelLoop::run(bool* reconnect) {
  const int st = ctx_->state.load();
  ZAVO_ASSERT(st == STATE_CONNECTED_UNAUTH || st == STATE_AUTHENTICATED,
              "in tunnel_loop but tunnel is not connected!");
  ZLOG(zavoloop, 1, "pre_loop_tasks");
  publish_rtt(ctx_, rtt_);  // a new tunnel starts a new RTT record
  if (ctx_->cbs.get_tunnel_fd != nullptr) {
    const int fd = ctx_->cbs.get_tunnel_fd();
    if (is_telemetry_mgr_enabled()) telemetry_mgr_set_client_stats_value(kStatTunnelFd, static_cast<uint64_t>(fd));
    if (fd < 0) {
      ZLOG(zavoloop, 4, "tunnel_fd returned -1. Reverting to default");
      ctx_->local_tunnel_fd = 0;
    } else {
      ZLOG(zavoloop, 4, "get_tunnel_fd callback SET. Got tunnel_fd: %d", fd);
      ctx_->local_tunnel_fd = fd;
      // The loop must never block on the device.
      const int fl = fcntl(fd, F_GETFL);
      if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    }
  }
  // A capture asked for at context creation (a cut length of 0 means none).
  if (ctx_->pcap == nullptr && ctx_->args.tunnel_capture_id >= 0 && ctx_->args.capture_max_packet_size > 0) {
    startCapture(ctx_, static_cast<uint8_t>(ctx_->args.tunnel_capture_id),
                 static_cast<uint16_t>(ctx_->args.capture_max_packet_size));
  }
  if (ctx_->seq_tracker_timer != 0) timer_cancel(ctx_->timers, ctx_->seq_tracker_timer);
  ctx_->seq_tracker_timer = zavo_seq_tracker_init(&ctx_->seq_tracker, ctx_->timers, 0, 1000);
  ZLOG(tunnel, 1, "Setting recurring unauth tunnel timers");
  setRecurringRttUpdateTimer();
  if (ctx_->periodic_logs_interval_min > 0 && set_recurring_tunnel_timer_periodic_logs(ctx_) != 0) {
    ZLOG(tunnel, 4, "Could not set recurring periodic logs timer");
  }
  lastRead_ = std::chrono::steady_clock::now();
  timerTick_ = lastRead_;
  ctx_->last_read_sec = zavo_get_monotonic_sec();
  ctx_->counter_packet_drop = 0;
  ctx_->consecutive_membuf_errors = 0;
  ZLOG(zavoloop, 2, "Tunnel loop starting: tunnel_state=%s", stateName(ctx_->state.load()));
  auto* util = zavo::rt::ThreadUtilization::instance().registerThread("tunnel-loop");

  for (;;) {
    util->reportIdleTimeStart();
    const int p = zavo_os_poll(ctx_, pollTimeoutMs());
    const int pollErrno = errno;
    util->reportIdleTimeEnd();
    if (ctx_->interrupt != nullptr && ctx_->interrupt->isSet()) {
      ZLOG(zavoloop, 1, "Tunnel loop: user interrupted");
      report(ctx_, "UserAction", "tunnel_loop", "user_interrupted", ERR_USER_INTERRUPTED);
      return finish(ERR_USER_INTERRUPTED, reconnect);
    }
    if (p < 0) {
      const int code = pollErrno == EINTR ? ERR_USER_INTERRUPTED : ERR_OS;
      ZLOG(zavoloop, 4, "Poll/select error: errno=%s", std::strerror(pollErrno));
      report(ctx_, "TunnelLoop", "tunnel_loop", std::string("poll_error_") + std::strerror(pollErrno), code);
      return finish(code, reconnect);
    }
    if (p & ZAVO_POLL_SOCKET) {
      ZLOG(zavoloop, 0, "Received packet from tunnel");
      int r;
      while ((r = tunnel_read(ctx_, this, &TunnelLoop::readHandler)) == 0 && endCode_ == 0) {
      }
      if (endCode_ != 0) return finish(endCode_, reconnect);
      if (r != ERR_NO_MORE_DATA) {
        ZLOG(zavoloop, 4, "tunnel_read failed with error(%d)=%s", r, zavo_get_error_string(r));
        report(ctx_, "TunnelLoop", "tunnel_loop", std::string("tunnel_read_failed_") + zavo_get_error_string(r), r);
        return finish(r, reconnect);
      }
      ZLOG(zavoloop, 0, "Successfully read from tunnel, updating last_read");
      lastRead_ = std::chrono::steady_clock::now();
      ctx_->last_read_sec = zavo_get_monotonic_sec();
    }
    if (!sendingPaused_ && (p & ZAVO_POLL_PIPE)) {
      const int r = pipe_.read(ctx_->pipe_fds[0], [this](uint32_t t, std::span<const uint8_t> pl) {
        return handlePipeMessage(t, pl);
      });
      if (r == ERR_SUSPEND_LOOP) {
        const int s = handleSuspend();
        if (s < 0) continue;  // resumed on the same network: poll again
        if (s > 0) return finish(s, reconnect);
      } else if (r != 0) {
        if (r != ERR_SERVER_NOT_RESPONDING && r != ERR_USER_REQUEST_RECONNECT && r != ERR_POSTURE_REPORT_FAILED) {
          ZLOG(zavoloop, 4, "handle_pipe_messages failed with error(%d)=%s", r, zavo_get_error_string(r));
        }
        return finish(r, reconnect);
      }
    }
    if (!sendingPaused_ && (dataWaits_ || !ctx_->ring->empty())) {
      dataWaits_ = false;
      const int r = sendQueued();
      if (r != 0) return finish(r, reconnect);
    }
    if (!sendingPaused_) callIfSet(ctx_->cbs.on_get_more_data, ctx_);
    if (p & ZAVO_POLL_TUNNEL) {
      const int r = sendFromTunnelDevice();
      if (r != 0) return finish(r, reconnect);
    }
    handleInactivity();
    runTimers();
    ZLOG(zavoloop, 0, "Loop ID: max_select_fd=%d poll_result=%d", ctx_->max_fd, p);
    if (endCode_ != 0) return finish(endCode_, reconnect);
  }
}

int TunnelLoop::finish(int code, bool* reconnect) {
  ZLOG(zavoloop, 1, "post_loop_tasks");
  ctx_->state = STATE_DISCONNECTED;
  ZLOG(zavoapi, 1, "state=%s", "STATE_DISCONNECTED");
  stopCapture(ctx_);
  const bool again = should_fast_reconnect_post_tunnel_loop(ctx_, code);
  if (ctx_->auth != nullptr) ctx_->auth->onLoopEnd();
  ZLOG(tunnel, 2, "Cancelling recurring tunnel timers");
  if (keepaliveTimer_ != 0) {
    ZLOG(tunnel, 2, "Cancelling %s timer", "keepalives");
    timer_cancel(ctx_->timers, keepaliveTimer_);
    keepaliveTimer_ = 0;
  }
  if (pauseTimer_ != 0) {
    timer_cancel(ctx_->timers, pauseTimer_);
    pauseTimer_ = 0;
  }
  if (rttTimer_ != 0) {
    ZLOG(tunnel, 2, "Cancelling %s timer", "update RTT");
    timer_cancel(ctx_->timers, rttTimer_);
    rttTimer_ = 0;
  }
  cancel_periodic_logs(ctx_);
  zavo_device_posture_cancel_periodic(ctx_);
  if (ctx_->counter_packet_drop != 0) {
    ZLOG(zavoloop, 3, "Tunnel loop total packet drops: %u", ctx_->counter_packet_drop);
    ctx_->counter_packet_drop = 0;
  }
  if (dispatcher_.maxEchoDelayOsUs() != 0 || dispatcher_.maxEchoDelayDecodeUs() != 0) {
    ZLOG(zavoloop, 3, "Tunnel loop max echo delays (RX): OS %llu Decode: %llu",
         static_cast<unsigned long long>(dispatcher_.maxEchoDelayOsUs()),
         static_cast<unsigned long long>(dispatcher_.maxEchoDelayDecodeUs()));
  }
  ctx_->counters[4] = dispatcher_.counters().unknownTunCmdV2;
  ctx_->counters[5] = dispatcher_.counters().unsupportedTunCmdV2;
  ZLOG(zavoloop, 2, "Tunnel loop ENDED with error_code=%s, reconnect? [%s]", zavo_get_error_string(code),
       again ? "yes" : "no");
  if (reconnect != nullptr) *reconnect = again;
  return code;
}

int TunnelLoop::pollTimeoutMs() const {
  int t = kDefaultPollMs;
  if (timer_is_pending(ctx_->timers)) {
    uint64_t sec = 0;
    uint32_t usec = 0;
    timer_next_interval(ctx_->timers, &sec, &usec);
    const uint64_t ms = sec * 1000 + usec / 1000 + 1;
    if (ms < static_cast<uint64_t>(t)) t = static_cast<int>(ms);
  }
  if (auto d = dispatcher_.nextDeadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    const int ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    if (ms < t) t = ms;
  }
  return t;
}

void TunnelLoop::runTimers() {
  const auto now = std::chrono::steady_clock::now();
  if (timer_is_pending(ctx_->timers)) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - timerTick_).count();
    timer_update(ctx_->timers, static_cast<uint64_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
  }
  timerTick_ = now;
  if (auto d = dispatcher_.nextDeadline(); d && *d <= now) dispatcher_.expire();
}

// ------------------------------------------------------ what the PoP sent

int TunnelLoop::readHandler(context*, void* self, tunnel_read_state* rs) {
  return static_cast<TunnelLoop*>(self)->handleMessage(rs);
}

int TunnelLoop::handleMessage(tunnel_read_state* rs) {
  tunnel_msg_header h;
  std::memcpy(&h, rs->msg, sizeof h);
  const uint8_t* payload = rs->msg + TUNNEL_HEADER_SIZE;
  zavo_seq_tracker_update(&ctx_->seq_tracker, h.seq);
  int r = 0;
  switch (h.type) {
    case TUNNEL_MSG_TYPE_COMMAND: {
      commands::RxTiming timing;
      const commands::RxTiming* tp = nullptr;
      if (rs->timing != nullptr) {
        const auto* t = static_cast<const ReadTimingInfo*>(rs->timing);
        timing.osTimeUs = t->received_us;
        timing.decodeTimeUs = t->decoded_us;
        tp = (t->received_us != 0 || t->decoded_us != 0) ? &timing : nullptr;
      }
      const auto res = dispatcher_.handle({payload, h.length}, tp);
      // A bad command is dropped and logged by the dispatcher; only an
      // outcome that ends the session ends the loop.
      if (res.outcome && res.outcome->code == commands::Result::ERR_RECONNECT_RECEIVED) {
        const int code = static_cast<int>(res.outcome->code);
        ZLOG(zavoloop, 3, "result from handling command v2 is %s", zavo_get_error_string(code));
        endCode_ = code;
      } else if (res.outcome && ctx_->auth != nullptr) {
        // A disconnect notice ends the authenticated session, not the tunnel.
        ctx_->auth->onCommandOutcome(*res.outcome);
      }
      break;
    }
    case TUNNEL_MSG_TYPE_FEC:
      ZLOG(zavoloop, 3, "fec data payload type is currently not supported");
      break;
    case TUNNEL_MSG_TYPE_COMMAND_OLD:
      ZLOG(zavoloop, 4, "tunnel commands are not supported");
      break;
    case TUNNEL_MSG_TYPE_DATA:
      r = handleData(payload, h.length);
      break;
    case TUNNEL_MSG_TYPE_CONTROL:
      ZLOG(zavoloop, 4, "ctrl commands are not supported");
      break;
    default:
      ZLOG(zavoloop, 4, "unknown message payload type %d", h.type);
      break;
  }
  return r;
}

int TunnelLoop::handleData(const uint8_t* pkt, uint32_t len) {
  if (auto* cap = capture(ctx_)) cap->add(pkt, len);
  if (len < 20) return 0;
  switch (Tdt::route(pkt, len)) {
    case Tdt::Route::client:
      ctx_->tdt->handleClient(pkt, len);
      return 0;
    case Tdt::Route::server:
      ctx_->tdt->handleServer(pkt, len);
      return 0;
    case Tdt::Route::drop:
      return 0;
    case Tdt::Route::notTdt:
      break;
  }
  if (ctx_->cbs.on_data_recv != nullptr) {
    const int r = ctx_->cbs.on_data_recv(pkt, len, ctx_->args.user_data);
    if (r == -1) {
      ZLOG(zavoloop, 4, "error delivering data packet to consumer");
      report(ctx_, "TunnelLoop", "handle_data_msg", "failed_to_deliver_packet_to_tunnel_device", ERR_SOCKET);
      return ERR_SOCKET;
    }
    if (r == -2) ZLOG(zavoloop, 3, "delivering data packet to consumer returned try again");
    return 0;
  }
  if (ctx_->local_tunnel_fd <= 0) {
    ZLOG(zavoloop, 4, "no data packets consumer!");
    return ERR_SOCKET;
  }
  // Linux TUN devices without packet information take the bare packet.
  const ssize_t w = ::write(ctx_->local_tunnel_fd, pkt, len);
  if (w < 0) {
    ZLOG(zavoloop, 4, "error writing %d bytes to local tunnel: %s", static_cast<int>(len), std::strerror(errno));
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ++ctx_->counter_packet_drop;
      return 0;
    }
    return ERR_WRITE_TO_REMOTE;
  }
  if (static_cast<uint32_t>(w) != len) {
    ZLOG(zavoloop, 3, "written %d/%d bytes of data local tunnel", static_cast<int>(w), static_cast<int>(len));
  } else {
    ZLOG(zavoloop, 0, "Successfully written %d bytes of data local tunnel", static_cast<int>(w));
  }
  return 0;
}

// ------------------------------------------------------------ local messages

int TunnelLoop::handlePipeMessage(uint32_t type, std::span<const uint8_t> payload) {
  if (type == INTERNAL_MSG_LOCAL) {
    if (payload.size() < 4) {
      ZLOG(zavoloop, 3, "unknown local msg type %d", -1);
      return ERR_INTERNAL;
    }
    uint32_t kind;
    std::memcpy(&kind, payload.data(), 4);
    return handleLocal(kind, payload.subspan(4));
  }
  if (type == INTERNAL_MSG_TUN_CMD) {
    // A request prepared by another thread: the worker sends it and, with a
    // time-out, waits for its response through the dispatcher.
    uint32_t cid, corr, timeout;
    void* holder;
    if (payload.size() < 12 + sizeof holder) return ERR_INTERNAL;
    std::memcpy(&corr, payload.data(), 4);
    std::memcpy(&cid, payload.data() + 4, 4);
    std::memcpy(&timeout, payload.data() + 8, 4);
    std::memcpy(&holder, payload.data() + 12, sizeof holder);
    commands::OutgoingRequest req;
    req.commandId = cid;
    req.correlationId = corr;
    req.message.assign(payload.begin() + 12 + sizeof holder, payload.end());
    auto* cb = static_cast<commands::ResponseCallback*>(holder);
    ZLOGF(zavoloop, 0, "send_tun_cmd", "Sending tun cmd v2 corr_id=%u (%u bytes of encapsulated message), command_id:%d",
          corr, static_cast<unsigned>(req.message.size()), static_cast<int>(cid));
    const auto r = dispatcher_.sendRequest(req, timeout, cb != nullptr ? *cb : commands::ResponseCallback{});
    delete cb;
    if (timeout == 0) ZLOG(zavoloop, 3, "tun cmd v2 is sent without a timeout (corr_id=%d)", static_cast<int>(corr));
    return r == commands::Result::ERR_OK ? 0 : static_cast<int>(r);
  }
  ZLOG(zavoloop, 3, "unknown internal message type %d, offset:%d", static_cast<int>(type), 0);
  return ERR_INTERNAL;
}

int TunnelLoop::handleLocal(uint32_t kind, std::span<const uint8_t> data) {
  switch (kind) {
    case LOCAL_MSG_STOP:
      ZLOG(zavoloop, 3, "worker thread got local STOP message");
      if (ctx_->local_disconnect_requested.exchange(false)) {
        ZLOG(zavoapi, 2, "local disconnect is set, valid local stop request");
        report(ctx_, "UserAction", "handle_pipe_local_msg", "local_disconnect_requested", 0);
      } else {
        ZLOG(zavoloop, 3, "** is_sent_local_disconnect_msg is unset! ignore request! **");
      }
      return 0;
    case LOCAL_MSG_SERVER_NOT_RESPONDING:
      ZLOG(zavoloop, 3, "worker thread got a SERVER_NOT_RESPONDING message");
      report(ctx_, "TunnelLoop", "handle_pipe_local_msg", "server_not_responding_keepalive_exhausted",
             ERR_SERVER_NOT_RESPONDING);
      return ERR_SERVER_NOT_RESPONDING;
    case LOCAL_MSG_DATA_FOR_REMOTE:
      ZLOG(zavoloop, 0, "worker thread got a MSG_DATA_FOR_REMOTE message");
      dataWaits_ = true;
      return 0;
    case LOCAL_MSG_RECONNECT:
      ZLOG(zavoloop, 2, "worker thread got local reconnect message");
      report(ctx_, "UserAction", "handle_pipe_local_msg", "local_reconnect_requested", 0);
      return ERR_USER_REQUEST_RECONNECT;
    case LOCAL_MSG_UT_CRITICAL_CONNECT_ERROR: {
      int32_t code = 0;
      if (data.size() >= 4) std::memcpy(&code, data.data(), 4);
      ZLOG(zavoloop, 4, "worker thread got a MSG_UT_CRITICAL_CONNECT_ERROR message: %d", code);
      return 0;
    }
    case LOCAL_MSG_WITH_CB: {
      ZLOG(zavoloop, 1, "worker thread got a MSG_WITH_CB message");
      local_msg_fn fn = nullptr;
      void* arg = nullptr;
      if (data.size() >= sizeof fn + sizeof arg) {
        std::memcpy(&fn, data.data(), sizeof fn);
        std::memcpy(&arg, data.data() + sizeof fn, sizeof arg);
      }
      if (fn != nullptr) fn(arg);
      return 0;
    }
    case LOCAL_MSG_SUSPEND:
      ZLOG(zavoloop, 2, "worker thread got local suspend message");
      return ERR_SUSPEND_LOOP;
    case LOCAL_MSG_RESUME:
      ZLOG(zavoloop, 1, "worker thread got local resume message");
      return 0;
    case LOCAL_MSG_POSTURE_REPORT_FAILED:
      ZLOG(zavoloop, 3, "worker thread got local ERR_POSTURE_REPORT_FAILED message");
      report(ctx_, "DevicePosture", "handle_pipe_local_msg", "periodic_posture_check_failed", ERR_POSTURE_REPORT_FAILED);
      return ERR_POSTURE_REPORT_FAILED;
    case LOCAL_MSG_START_PCAP_REC: {
      ZLOG(zavoloop, 2, "worker thread got a MSG_START_PCAP_REC");
      if (data.size() < 3) {
        ZLOG(zavopcap, 4, "zavo_pcap_start_recording: %s", "invalid pcap_args.");
        return 0;
      }
      uint16_t maxSize;
      std::memcpy(&maxSize, data.data(), 2);
      startCapture(ctx_, data[2], maxSize);
      return 0;
    }
    case LOCAL_MSG_STOP_PCAP_REC:
      ZLOG(zavoloop, 2, "worker thread got a MSG_STOP_PCAP_REC");
      stopCapture(ctx_);
      return 0;
    case LOCAL_MSG_ENTERED_AUTH_STATE:
      ZLOG(zavoloop, 2, "worker thread got a MSG_ENTERED_AUTH_STATE");
      if (ctx_->auth != nullptr) ctx_->auth->enterAuthState(nullptr);
      return 0;
    case LOCAL_MSG_REQUEST_CONFIG_UPDATE:
      ZLOG(zavoloop, 1, "worker thread got a MSG_REQUEST_CONFIG_UPDATE");
      if (ctx_->auth != nullptr) ctx_->auth->sendRevisionRequest();
      return 0;
    case LOCAL_MSG_DETECTED_NETWORKS_SEND:
      ZLOG(zavoloop, 1, "worker thread got a MSG_DETECTED_NETWORKS_SEND");
      managed_networks_tdt_send_results(ctx_);
      return 0;
    default:
      ZLOG(zavoloop, 3, "unknown local msg type %d", static_cast<int>(kind));
      return ERR_INTERNAL;
  }
}

// -1: continue polling; 0: go on with this round; > 0: end with that code.
int TunnelLoop::handleSuspend() {
  ZLOG(zavoloop, 1, "handle_pipe_messages got a suspend_loop msg, block loop and wait");
  report(ctx_, "Power", "tunnel_loop", "entering_suspended_mode", 0);
  const bool cont = ctx_->cbs.on_enter_suspended_mode != nullptr && ctx_->cbs.on_enter_suspended_mode(ctx_);
  ZLOG(zavoloop, 2, "should continue tunnel loop after sleep: %d", cont ? 1 : 0);
  if (!cont) {
    report(ctx_, "Power", "tunnel_loop", "resumed_not_continuing_loop", ERR_SUSPEND_LOOP);
    return ERR_SUSPEND_LOOP;
  }
  report(ctx_, "Power", "tunnel_loop", "resumed_continuing_loop", 0);
  ctx_->ssl->logSocketEndpoints();
  const bool stale = !ctx_->ssl->isTcp() && socket_local_addr_is_stale(ctx_->ssl->getSocket(), &ctx_->pop_addr) == 1;
  if (!stale) {
    ZLOG(zavoloop, 2, "skip route refresh after sleep, no network change was reported and the socket matches the current network");
    ZLOG(zavoloop, 2, "clear queue");
    ctx_->ring->discardAll();
    return -1;
  }
  ZLOG(zavoloop, 3, "%s, trigger reconnect",
       "no network change was reported during sleep, but the socket no longer matches the current network");
  report(ctx_, "Power", "tunnel_loop", "stale_socket_after_sleep_forcing_reconnect", ERR_NETWORK_UNREACHABLE);
  return ERR_NETWORK_UNREACHABLE;
}

// -------------------------------------------------------- packets to the PoP

int TunnelLoop::sendQueued() {
  PacketRing& ring = *ctx_->ring;
  for (;;) {
    auto pkt = ring.front();
    if (pkt.empty()) {
      if (ring.markIdle()) return 0;
      continue;
    }
    // The entry's own 8 header bytes become the tunnel header: no copy.
    auto* msg = const_cast<uint8_t*>(pkt.data()) - TUNNEL_HEADER_SIZE;
    tunnel_msg_header h{TUNNEL_MSG_TYPE_DATA, 0, static_cast<uint32_t>(pkt.size())};
    std::memcpy(msg, &h, sizeof h);
    if (auto* cap = capture(ctx_)) cap->add(pkt.data(), static_cast<uint32_t>(pkt.size()));
    ZLOG(zavoloop, 0, "msg <= queue, (msg payload size=%u)", static_cast<unsigned>(pkt.size()));
    const int r = tunnel_send_encapsulated(ctx_, msg, static_cast<uint32_t>(pkt.size() + TUNNEL_HEADER_SIZE));
    if (r == ERR_MEMBUF || r == ERR_SOCKET_SEND_BUFFER_FULL) {
      ZLOG(zavoapi, 2, r == ERR_MEMBUF ? "error 55, temporary stop sending packets"
                                        : "socket send buffer full, temporary stop sending packets");
      pauseSending();
      return 0;  // the entry stays; it goes when sending resumes
    }
    if (r != 0) {
      ZLOG(zavoapi, 4, "send_next_message failed with error=%s", zavo_get_error_string(r));
      report(ctx_, "WriteError", "tunnel_loop_send_next_message",
             std::string("send_queue_msg_failed_") + zavo_get_error_string(r), r);
      return r;
    }
    ring.pop();
  }
}

int TunnelLoop::sendFromTunnelDevice() {
  uint8_t* body = txBuf_ + TUNNEL_HEADER_SIZE;
  for (;;) {
    size_t n = 0;
    if (ctx_->cbs.read_from_tunnel_device != nullptr) {
      const int r = ctx_->cbs.read_from_tunnel_device(ctx_, body, MAX_DATA_MSG_SIZE, &n);
      if (r != 0 || n == 0) return 0;
    } else {
      const ssize_t got = ::read(ctx_->local_tunnel_fd, body, MAX_DATA_MSG_SIZE);
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ZLOG(zavoloop, 3, "read_from_tunnel_device errno=%d, desc=%s, ignoring", errno, std::strerror(errno));
        }
        return 0;
      }
      n = static_cast<size_t>(got);
    }
    if (n < 20 || (body[0] >> 4) != 4) continue;  // IPv4 only
    if (ctx_->pop_addr.ss_family == AF_INET) {
      const auto* pop = reinterpret_cast<const sockaddr_in*>(&ctx_->pop_addr);
      if (std::memcmp(body + 16, &pop->sin_addr, 4) == 0) {
        ZLOG(zavoloop, 4, "server traffic to %d.%d.%d.%d is routed to the tun device, aborting connection", body[16],
             body[17], body[18], body[19]);
        return ERR_ROUTE_LOOP_DETECTED;
      }
    }
    if (auto* cap = capture(ctx_)) cap->add(body, static_cast<uint32_t>(n));
    tunnel_msg_header h{TUNNEL_MSG_TYPE_DATA, 0, static_cast<uint32_t>(n)};
    std::memcpy(txBuf_, &h, sizeof h);
    const int r = tunnel_send_encapsulated(ctx_, txBuf_, static_cast<uint32_t>(n + TUNNEL_HEADER_SIZE));
    if (r == ERR_SOCKET_SEND_BUFFER_FULL) {
      ZLOG(zavoapi, 2, "socket send buffer full, temporary stop sending packets");
      pauseSending();
      return 0;
    }
    if (r != 0) {
      ZLOG(zavoapi, 4, "send_message_from_local failed with error=%s", zavo_get_error_string(r));
      report(ctx_, "WriteError", "tunnel_loop_send_message_from_local",
             std::string("send_local_msg_failed_") + zavo_get_error_string(r), r);
      return r;
    }
  }
}

void TunnelLoop::pauseSending() {
  sendingPaused_ = true;
  if (pauseTimer_ == 0) pauseTimer_ = timer_add(ctx_->timers, &TunnelLoop::resumeSendingCb, this, 0, 600000, false);
}

void TunnelLoop::resumeSendingCb(timer_set*, void* self) {
  auto* t = static_cast<TunnelLoop*>(self);
  ZLOG(zavoloop, 2, "enobufs_error_timer_cb");
  t->pauseTimer_ = 0;
  t->sendingPaused_ = false;
  callIfSet(t->ctx_->cbs.on_session_recovered, t->ctx_->args.user_data);
}

// --------------------------------------------------------------- keepalives

void TunnelLoop::handleInactivity() {
  const auto idle = std::chrono::steady_clock::now() - lastRead_;
  if (idle > kInactivityBeforeKeepalive) {
    ZLOG(zavoloop, 0, "Tunnel has been inactive for %llu seconds, sending keepalive",
         static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
    startKeepalive();
  } else {
    keepaliveAnswered_ = true;
  }
}

void TunnelLoop::startKeepalive() {
  if (keepaliveRetries_ > 0 || keepaliveTimer_ != 0) {
    ZLOG(tunnel, 0, "Recurring keepalive timer is ongoing");
    return;
  }
  keepaliveRetries_ = 0;
  keepaliveAnswered_ = false;
  ZLOG(tunnel, 0, "Sending keepalive");
  keepaliveTimer_ = timer_add(ctx_->timers, &TunnelLoop::keepaliveTimerCb, this, 0, 0, false);
}

void TunnelLoop::keepaliveTimerCb(timer_set*, void* self) {
  auto* t = static_cast<TunnelLoop*>(self);
  context* ctx = t->ctx_;
  t->keepaliveTimer_ = 0;
  const uint32_t n = t->keepaliveRetries_;
  if (t->keepaliveAnswered_) {
    if (is_telemetry_mgr_enabled()) telemetry_mgr_set_client_stats_value(kStatKeepaliveRetries, n);
    if (n > 0) callIfSet(ctx->cbs.on_session_recovered, ctx->args.user_data);
    t->keepaliveRetries_ = 0;
    ZLOG(tunnel, 0, "Pop responded, stop sending keepalives");
    return;
  }
  const uint32_t tries = ctx->keepalive_total_tries;
  if (n < tries) {
    if (n > 0) {
      ZLOG(tunnel, 3, "Keepalive timed out! retrying with timeout %dsec (avg rtt=%ums), %d tries left",
           ctx->keepalive_timeout_sec, t->rtt_.avg, static_cast<int>(tries - n));
      report(ctx, "Keepalive", "send_keepalive_cb",
             "keepalive_retry_" + std::to_string(n + 1) + "_of_" + std::to_string(tries) + "_no_response", 0);
    }
    t->keepaliveRetries_ = n + 1;
    t->sendKeepaliveRequest();
    t->keepaliveTimer_ = timer_add(ctx->timers, &TunnelLoop::keepaliveTimerCb, t, ctx->keepalive_timeout_sec, 0, false);
    if (t->keepaliveTimer_ == TIMER_INVALID_ID) ZLOG(tunnel, 3, "Could not set keepalives timer");
    return;
  }
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t->lastRead_);
  ZLOG(tunnel, 4, "Last keepalive timed out - server not responding");
  report(ctx, "Keepalive", "send_keepalive_cb",
         "keepalive_exhausted_" + std::to_string(n) + "_tries_total_inactivity_" + std::to_string(idle.count()) + "s",
         ERR_SERVER_NOT_RESPONDING);
  if (is_telemetry_mgr_enabled()) telemetry_mgr_set_client_stats_value(kStatKeepaliveExhausted, n);
  if (dispatch_local_msg_to_worker_thread(ctx->pipe_fds[1], LOCAL_MSG_SERVER_NOT_RESPONDING) != 0) {
    // The pipe is full of other messages: end the loop all the same.
    t->endCode_ = ERR_SERVER_NOT_RESPONDING;
  }
}

void TunnelLoop::setRttUpdateTimer() {
  rttTimer_ = timer_add(ctx_->timers, &TunnelLoop::rttUpdateTimerCb, this, kRttUpdateSec, 0, false);
  if (rttTimer_ == TIMER_INVALID_ID) {
    ZLOG(tunnel, 4, "Could not set update RTT timer");
    return;
  }
  ZLOG(tunnel, 1, "Scheduling an update RTT timer to %d seconds from now", static_cast<int>(kRttUpdateSec));
}

void TunnelLoop::setRecurringRttUpdateTimer() {
  ZLOG(tunnel, 2, "Scheduling a recurring update RTT timer to %d seconds from now", static_cast<int>(kRttUpdateSec));
  rttTimer_ = timer_add(ctx_->timers, &TunnelLoop::rttUpdateTimerCb, this, kRttUpdateSec, 0, false);
  if (rttTimer_ == TIMER_INVALID_ID) ZLOG(tunnel, 4, "Could not set update RTT timer");
}

void TunnelLoop::rttUpdateTimerCb(timer_set*, void* self) {
  auto* t = static_cast<TunnelLoop*>(self);
  t->rttTimer_ = 0;
  t->sendKeepaliveRequest();
  t->setRttUpdateTimer();
}

void TunnelLoop::sendKeepaliveRequest() {
  // GET /api_v1/keepalive over the block transport; one outstanding at a
  // time, at most one every 3 s; its answer also measures the round trip.
  if (!keepalive_.shouldSend(zavo_get_monotonic_msec())) return;
  ++keepalivesSent_;
  auto onAnswer = [](void* self, const char*, size_t) {
    auto* t = static_cast<TunnelLoop*>(self);
    t->keepaliveAnswered_ = true;
    if (const auto rtt = t->keepalive_.onAnswer(zavo_get_monotonic_msec())) {
      t->rtt_.add(static_cast<uint32_t>(*rtt));
      publish_rtt(t->ctx_, t->rtt_);
    }
  };
  auto onFail = [](void* self) { static_cast<TunnelLoop*>(self)->keepalive_.onFailure(); };
  if (ctx_->tdt->sendRequest(0, "/api_v1/keepalive", true, nullptr, 0, false, false, this, onAnswer, onFail) == 0) {
    keepalive_.onFailure();
  }
}

}  // namespace zavo::zavolib
