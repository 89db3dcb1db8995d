// The authentication life of a tunnel against an in-test block-transport
// peer: the channel records what the library sends, the peer answers it as
// the PoP would, and the timer set is advanced by hand (no real time passes).
// Host operations queued for the worker are run by draining the queue, as the
// worker loop does when it reads its pipe.
#include <gtest/gtest.h>

#include "intunnel/http_server.hpp"
#include <arpa/inet.h>

#include <spdlog/sinks/ostream_sink.h>
#include <tunnel_commands/logging.hpp>
#include <tunnel_commands/posture.hpp>
#include <tunnel_commands/session_control.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <zavo/paths/test_root.hpp>

#include "dtls_cmd_v2.pb-c.h"
#include "base/context.hpp"
#include "discovery/pop_services.h"
#include "support/tdt_channel_support.hpp"
#include "channel/tdt.hpp"
#include "channel/tunnel_xfer.h"
#include "channel/worker_pipe.hpp"
#include "auth/zavo_auth_state.hpp"
#include "auth/zavo_bypass_report.hpp"
#include "zavolib/zavo_session.h"
#include "zavolib/zavo_config.h"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_dev_posture_config.h"
#include "channel/zavo_ssl.hpp"
#include "base/zavo_timer.h"
#include "client_notifications.pb.h"
#include "dem_endpoint_telemetry.pb.h"
#include "telemetry/legacy_telemetry.h"
#include "steering/sa_pop_selection.hpp"
#include "telemetry/telemetry_mgr.hpp"
#include "telemetry/time_measure.hpp"
#include "zavolib/zavo_auth_hooks.h"

using namespace zavo::zavolib;

namespace {



struct Request {
  std::string method, target, path, query, body;
  uint32_t dst = 0;  // memory order
};

struct Answer {
  int status = 200;
  std::string body;
  bool mute = false;  // no answer (the request times out)
};

// The PoP side of the block transport.
class Peer {
 public:
  Peer(RecordingChannel& rec, context* ctx) : rec_(rec), ctx_(ctx) {}
  std::function<Answer(const Request&)> handler = [](const Request&) { return Answer{404, ""}; };
  std::vector<Request> requests;

  void pump() {
    while (seen_ < rec_.sent.size()) {
      const std::vector<uint8_t> p = rec_.sent[seen_++];
      if (p.size() < 33 || (p[22] << 8 | p[23]) != kTdtPort || p[32] == 0) continue;  // acks of our blocks
      const uint16_t port = static_cast<uint16_t>(p[20] << 8 | p[21]);
      uint16_t number;
      std::memcpy(&number, &p[30], 2);
      auto& flow = flows_[port];
      if (number == 0) flow.clear();
      flow.append(p.begin() + 33, p.end());
      uint32_t dst;
      std::memcpy(&dst, &p[16], 4);
      inject(blockFromPop(kTdtPort, port, static_cast<uint16_t>(number + 1), false, false, {}));
      if (p[29] == 0) continue;
      Request r = parse(flow);
      r.dst = dst;
      requests.push_back(r);
      const Answer a = handler(r);
      if (a.mute) continue;
      const std::string text = "HTTP/1.1 " + std::to_string(a.status) + " OK\r\nContent-Length: " +
                               std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      for (size_t off = 0, n = 0; off < text.size(); off += kTdtBlockPayload, ++n) {
        const bool last = off + kTdtBlockPayload >= text.size();
        inject(blockFromPop(kTdtPort, port, static_cast<uint16_t>(n), true, last, text.substr(off, kTdtBlockPayload)));
      }
    }
  }
  std::vector<Request> take() {
    pump();
    auto r = std::move(requests);
    requests.clear();
    return r;
  }

 private:
  static Request parse(const std::string& t) {
    Request r;
    const size_t sp = t.find(' ');
    r.method = t.substr(0, sp);
    r.target = t.substr(sp + 1, t.find(' ', sp + 1) - sp - 1);
    const size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    const size_t h = t.find("\r\n\r\n");
    if (h != std::string::npos) r.body = t.substr(h + 4);
    return r;
  }
  void inject(const std::vector<uint8_t>& pkt) { ctx_->tdt->handleClient(pkt.data(), pkt.size()); }

  RecordingChannel& rec_;
  context* ctx_;
  size_t seen_ = 0;
  std::map<uint16_t, std::string> flows_;
};

// What the host's callbacks saw.
struct Host {
  int authEntered = 0, earlyReauth = 0, logouts = 0, willExpire = 0;
  std::vector<std::string> confTexts;
  std::vector<uint64_t> confRevisions;
  std::vector<std::string> confSeeds;
  std::vector<std::pair<int, bool>> confBlockIpv6;  // block_ipv6, permit localhost
  int32_t osType = 3;
  bool sdpInfoFilled = false;
  int browserLogins = 0;
  std::vector<int> tokenLogins, registerErrors, discoveries;
  std::vector<int> unauthSteps;
  std::vector<std::vector<uint8_t>> unauthData;
  std::vector<std::string> tokenAnswers;
  std::vector<std::string> notifications;
  std::vector<int> connectFails;
  std::string logoutRange;
  bool reauthSlot = false;
  int reauthCalls = 0;
  // Host-side device data.
  std::vector<uint8_t> certificate{0x30, 0x82, 0x01, 0x0a};
  int certStatus = 0;
  std::string challengeAnswer = "CHALLENGE-ANSWER-7f3e9a";
  std::vector<uint8_t> posture;
};
Host* g_host = nullptr;

extern "C" {
void hostConf(const char* text, size_t len, const zavo_configuration_update* c, void*) {
  g_host->confTexts.emplace_back(text, len);
  g_host->confRevisions.push_back(c->revision_account);
  g_host->confSeeds.emplace_back(c->always_on && c->always_on->bypass_seed ? c->always_on->bypass_seed : "");
  g_host->confBlockIpv6.emplace_back(c->block_ipv6, c->block_ipv6_permit_localhost);
}
int hostDeviceInfo(context*, device_info* d) {
  d->device_id = 42;
  d->os_type = g_host->osType;
  return 0;
}
bool hostSdpInfo(context*, uint32_t, uint32_t, zavo_telemetry_sdp_user_info* info) {
  info->local_split_tunnel = 1;
  return g_host->sdpInfoFilled;
}
void hostAuth(context*) { ++g_host->authEntered; }
void hostEarly(context*) { ++g_host->earlyReauth; }
void hostWill(context*, const zavo_session_info*) { ++g_host->willExpire; }
void hostLogout(context*, const zavo_unauth_tunnel_register_response* r) {
  ++g_host->logouts;
  g_host->logoutRange = r->service_range != nullptr ? r->service_range : "";
}
void hostReauth(context*, const zavo_session_info*, const char*, size_t) { ++g_host->reauthCalls; }
void hostUnauth(context*, const char*, size_t, int step, const uint8_t* pb, size_t len) {
  g_host->unauthSteps.push_back(step);
  g_host->unauthData.emplace_back(pb, pb + len);
}
void hostTokenAnswer(context*, const char* text, size_t len) {
  g_host->tokenAnswers.emplace_back(text != nullptr ? std::string(text, len) : std::string("<none>"));
}
int hostCert(const char*, uint8_t* cert, size_t* len, int* err, bool*, int) {
  std::copy(g_host->certificate.begin(), g_host->certificate.end(), cert);
  *len = g_host->certificate.size();
  *err = g_host->certStatus;
  return 0;
}
int hostChallenge(const uint8_t*, size_t, char* out, int* err, int) {
  std::snprintf(out, 512, "%s", g_host->challengeAnswer.c_str());
  *err = 0;
  return 0;
}
int hostPosture(uint8_t* buf, size_t* len, const zavo_dev_posture_config*, int) {
  if (g_host->posture.size() > *len) return -1;
  std::copy(g_host->posture.begin(), g_host->posture.end(), buf);
  *len = g_host->posture.size();
  return 0;
}
void hostNotification(int, const char* msg, void*) { g_host->notifications.emplace_back(msg ? msg : ""); }
void hostConnectFail(context*, int err) { g_host->connectFails.push_back(err); }
}

class AuthState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zavo_init(0);
    set_pop_services_default_auth_addr(inet_addr("10.254.254.10"));
  }

  void SetUp() override {
    g_host = &host_;
    work_ = root_.path() / "work";
    std::filesystem::create_directories(work_);
    create_context_args args{};
    args.work_folder_path = work_.c_str();
    args.account_id = 77;
    args.user_id = 88;
    args.user_id_valid = 1;
    callbacks cbs{};
    cbs.received_conf = hostConf;
    cbs.on_tunnel_entered_auth_state = hostAuth;
    cbs.early_reauth_browser = hostEarly;
    cbs.ut_session_will_expire = hostWill;
    cbs.on_auth_tun_logout = hostLogout;
    cbs.on_connected_with_unauth_tunnel = hostUnauth;
    cbs.on_auth_tun_token_login_response = hostTokenAnswer;
    cbs.get_device_certificate = hostCert;
    cbs.get_certificate_challenge = hostChallenge;
    cbs.get_device_posture_pb_data = hostPosture;
    cbs.on_zavod_notification_message = hostNotification;
    cbs.on_connect_fail = hostConnectFail;
    cbs.get_device_info = hostDeviceInfo;
    cbs.get_telemetry_sdp_user_info = hostSdpInfo;
    args.use_steering = useSteering_ ? 1 : 0;
    if (host_.reauthSlot) cbs.ut_connected_reauthentication = hostReauth;
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
    ctx_->ssl = &channel_;
    ctx_->tdt->init();
    peer_ = std::make_unique<Peer>(channel_, ctx_);
    ctx_->state = STATE_CONNECTED_UNAUTH;
    ctx_->auth->onTunnelUp();
    ASSERT_EQ(host_.unauthSteps, std::vector<int>{0});  // a fresh tunnel is unauthenticated
    host_.unauthSteps.clear();
    host_.unauthData.clear();
  }
  void TearDown() override {
    ctx_->ssl = nullptr;
    zavo_delete_context(ctx_);
    reset_dev_posture_config(0);
    g_host = nullptr;
  }

  // What the worker does when it reads its pipe: the local kinds it holds,
  // queued host operations run.
  std::vector<uint32_t> worker() {
    std::vector<uint32_t> kinds;
    pipe_.read(ctx_->pipe_fds[0], [&](uint32_t type, std::span<const uint8_t> p) {
      uint32_t k = 1000 + type;
      if (type == INTERNAL_MSG_LOCAL && p.size() >= 4) std::memcpy(&k, p.data(), 4);
      if (k != LOCAL_MSG_WITH_CB) kinds.push_back(k);
      return 0;
    });
    ctx_->auth->drain();
    peer_->pump();
    return kinds;
  }
  void advance(uint32_t sec) {
    timer_update(ctx_->timers, sec, 0);
    peer_->pump();
  }
  void authenticate(const char* token = nullptr) {
    zavo_tunnel_entered_auth_state(ctx_, token);
    worker();
    ASSERT_EQ(zavo_get_state(ctx_), STATE_AUTHENTICATED);
  }
  static std::string pathsOf(const std::vector<Request>& rs) {
    std::string s;
    for (const auto& r : rs) s += r.method + " " + r.path + ";";
    return s;
  }

  // Serves configuration documents: each push() is a new account revision
  // with the given members after the revisions.
  void serveConfiguration() {
    peer_->handler = [this](const Request& r) -> Answer {
      if (r.path == "/api_v1/get_configuration_revision.json")
        return {200, R"({"revision_account": )" + std::to_string(revision_) + R"(, "revision_site": 9})"};
      if (r.path == "/api_v1/get_site_configuration.json")
        return {200, R"({"revision_account": )" + std::to_string(revision_) + R"(, "revision_site": 9)" + members_ + "}"};
      return {404, ""};
    };
  }
  void push(const std::string& members) {
    ++revision_;
    members_ = members;
    const size_t before = host_.confRevisions.size();
    if (zavo_get_state(ctx_) != STATE_AUTHENTICATED) authenticate();
    else advance(30);
    ASSERT_EQ(host_.confRevisions.size(), before + 1);
  }

  bool useSteering_ = false;
  uint64_t revision_ = 0;
  std::string members_;
  zavo::paths::ScopedTestRoot root_;
  std::filesystem::path work_;
  Host host_;
  RecordingChannel channel_;
  context* ctx_ = nullptr;
  std::unique_ptr<Peer> peer_;
  WorkerPipeReader pipe_;
};

std::string configDoc(uint64_t account, uint64_t site, const std::string& seed) {
  return R"({"revision_account": )" + std::to_string(account) + R"(, "revision_site": )" + std::to_string(site) +
         R"(, "revision_tunnel": 1, "always_on": {"enabled_linux": true, "bypass_seed": ")" + seed +
         R"("}, "dns": {"servers": ["198.19.0.9"]}})";
}

}  // namespace

// Entering the authenticated state pulls the configuration at once and every
// 30 s after; a new revision gives exactly one received_conf.
TEST_F(AuthState, ConfigurationIsPulledEvery30SecondsAndANewRevisionIsHandedOverOnce) {
  uint64_t revision = 5;
  peer_->handler = [&](const Request& r) -> Answer {
    if (r.path == "/api_v1/get_configuration_revision.json")
      return {200,
              R"({"revision_account": )" + std::to_string(revision) + R"(, "revision_site": 9, "revision_tunnel": 1})"};
    if (r.path == "/api_v1/get_site_configuration.json") return {200, configDoc(revision, 9, "JBSWY3DPEHPK3PXP")};
    return {404, ""};
  };
  authenticate();
  EXPECT_EQ(host_.authEntered, 1);
  auto first = peer_->take();
  ASSERT_EQ(pathsOf(first), "GET /api_v1/get_configuration_revision.json;GET /api_v1/get_site_configuration.json;");
  EXPECT_EQ(first[0].query, "client_last_revision_site=0&client_last_revision_account=0&client_supports_git=true");
  ASSERT_EQ(host_.confRevisions, std::vector<uint64_t>{5});
  // The record carries the seed; the text handed beside it never does.
  EXPECT_EQ(host_.confSeeds[0], "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(host_.confTexts[0].find("JBSWY3DPEHPK3PXP"), std::string::npos);
  // The DNS server of the configuration serves both slots.
  EXPECT_EQ(ctx_->dns_server1, inet_addr("198.19.0.9"));
  EXPECT_EQ(ctx_->dns_server2, inet_addr("198.19.0.9"));
  EXPECT_TRUE(ctx_->auth->alwaysOnEnabled());

  advance(29);
  EXPECT_TRUE(peer_->take().empty());
  advance(1);
  auto second = peer_->take();
  ASSERT_EQ(pathsOf(second), "GET /api_v1/get_configuration_revision.json;");  // same revision: no download
  EXPECT_EQ(second[0].query, "client_last_revision_site=9&client_last_revision_account=5&client_supports_git=true");
  EXPECT_EQ(host_.confRevisions.size(), 1u);

  revision = 6;
  advance(30);
  EXPECT_EQ(pathsOf(peer_->take()),
            "GET /api_v1/get_configuration_revision.json;GET /api_v1/get_site_configuration.json;");
  EXPECT_EQ(host_.confRevisions, (std::vector<uint64_t>{5, 6}));

  // The pull belongs to the authenticated tunnel: an ended loop stops it.
  ctx_->auth->onLoopEnd();
  advance(60);
  EXPECT_TRUE(peer_->take().empty());
}

TEST_F(AuthState, NoConfigurationIsRequestedWhileUnauthenticated) {
  EXPECT_EQ(tdt_create_revision_file_request(ctx_), 0u);
  zavo_check_for_new_configuration(ctx_, true);
  EXPECT_TRUE(worker().empty());
  EXPECT_TRUE(peer_->take().empty());
}

// A will-expire notice (reason 10) arms the early browser re-authentication
// at remaining time minus the margin; a second notice replaces the timer.
TEST_F(AuthState, EarlyReauthenticationFiresAtRemainingTimeMinusMargin) {
  struct Case {
    int64_t remaining;
    int margin;
    uint32_t expectAt;  // seconds; 0: at once
  };
  for (const Case c : {Case{600, 0, 540}, Case{600, 120, 480}, Case{30, 0, 0}, Case{60, 60, 0}}) {
    SCOPED_TRACE(c.remaining);
    host_.earlyReauth = 0;
    zavo_set_early_reauth_browser(ctx_, true, c.margin);
    commands::DisconnectDetails d;
    d.reason = 10;  // MFA_SESSION_WILL_EXPIRE
    d.time_to_expire_sec = c.remaining;
    ctx_->auth->onCommandOutcome(commands::disconnectOutcomeForCommand(d));
    EXPECT_GE(host_.willExpire, 1);
    if (c.expectAt == 0) {
      EXPECT_EQ(host_.earlyReauth, 1);
      EXPECT_EQ(ctx_->auth->earlyReauthTimer(), 0u);
      continue;
    }
    EXPECT_EQ(host_.earlyReauth, 0);
    uint64_t sec = 0;
    uint32_t usec = 0;
    timer_next_interval(ctx_->timers, &sec, &usec);
    EXPECT_EQ(sec, c.expectAt);
    advance(c.expectAt - 1);
    EXPECT_EQ(host_.earlyReauth, 0);
    advance(1);
    EXPECT_EQ(host_.earlyReauth, 1);
  }

  // A second notice before the timer fires replaces it: one call, at the new time.
  host_.earlyReauth = 0;
  commands::DisconnectDetails d;
  d.reason = 11;  // SSO_SESSION_WILL_EXPIRE
  d.time_to_expire_sec = 600;
  ctx_->auth->onCommandOutcome(commands::disconnectOutcomeForCommand(d));
  d.time_to_expire_sec = 900;
  ctx_->auth->onCommandOutcome(commands::disconnectOutcomeForCommand(d));
  advance(600);
  EXPECT_EQ(host_.earlyReauth, 0);
  advance(240);
  EXPECT_EQ(host_.earlyReauth, 1);

  // Switched off: no timer; grace or no remaining time: no notice at all.
  zavo_set_early_reauth_browser(ctx_, false, 0);
  const int notices = host_.willExpire;
  ctx_->auth->onCommandOutcome(commands::disconnectOutcomeForCommand(d));
  EXPECT_EQ(ctx_->auth->earlyReauthTimer(), 0u);
  d.grace_time = true;
  ctx_->auth->onCommandOutcome(commands::disconnectOutcomeForCommand(d));
  EXPECT_EQ(host_.willExpire, notices + 1);
}

// A logout notice the PoP posts to the in-tunnel server reaches the same
// state machine as a disconnect command: a warning with its timer.
TEST_F(AuthState, LogoutNoticeThroughTheInTunnelServerWarnsAndSchedulesTheEarlyReauthentication) {
  zavo_set_early_reauth_browser(ctx_, true, 0);
  Proto__DtlsCmdV2__DisconnectReq d = PROTO__DTLS_CMD_V2__DISCONNECT_REQ__INIT;
  d.has_reason = 1;
  d.reason = PROTO__DTLS_CMD_V2__DISCONNECT_REASON__SSO_COOKIE_EXPIRED;
  d.has_time_to_expire_sec = 1;
  d.time_to_expire_sec = 600;
  std::string body(proto__dtls_cmd_v2__disconnect_req__get_packed_size(&d), '\0');
  proto__dtls_cmd_v2__disconnect_req__pack(&d, reinterpret_cast<uint8_t*>(body.data()));
  const std::string req = "POST /logout_notify.pb HTTP/1.1\r\nHost: 169.254.1.3\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const int before = host_.willExpire;
  const auto out = zavo_http_server_handle_request(ctx_, 1, req.data(), req.size());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(host_.willExpire, before + 1);
  EXPECT_NE(ctx_->auth->earlyReauthTimer(), 0u);
  advance(540);
  EXPECT_EQ(host_.earlyReauth, 1);
}

// Expiry without a host that re-authenticates: back to the unauthenticated
// state and a logout to the authentication server, retried once.
TEST_F(AuthState, ExpiryLogsOutThroughTheAuthenticationServer) {
  peer_->handler = [](const Request& r) -> Answer {
    if (r.path == "/logout") return {200, R"({"vpn_reg_result": 0, "service_range": "10.254.254.0-10.254.254.255"})"};
    return {200, R"({"revision_account": 1, "revision_site": 1})"};
  };
  authenticate();
  peer_->take();
  commands::DisconnectDetails d;
  d.reason = 1;  // MFA_COOKIE_EXPIRED
  ctx_->auth->onCommandOutcome(commands::disconnectOutcomeForCommand(d));
  EXPECT_EQ(zavo_get_state(ctx_), STATE_CONNECTED_UNAUTH);
  EXPECT_FALSE(ctx_->auth->authenticated());
  auto rs = peer_->take();
  ASSERT_EQ(pathsOf(rs), "GET /logout;");
  EXPECT_EQ(rs[0].query, "redirect_uri=ZavoClientLib://logout");
  EXPECT_EQ(rs[0].dst, get_pop_service_addr(POP_SERVICE_AUTH));
  EXPECT_EQ(host_.logouts, 1);
  EXPECT_EQ(host_.logoutRange, "10.254.254.0-10.254.254.255");
  // No configuration pull once logged out.
  advance(60);
  EXPECT_TRUE(peer_->take().empty());

  // An unanswered logout is sent once more, then given up; the next failure
  // is again retried once.
  peer_->handler = [](const Request&) { return Answer{200, "", true}; };
  for (int round = 0; round < 2; ++round) {
    ASSERT_NE(tdt_create_logout_request(ctx_), 0u);
    EXPECT_EQ(pathsOf(peer_->take()), "GET /logout;");
    advance(3);
    EXPECT_EQ(pathsOf(peer_->take()), "GET /logout;");
    advance(3);
    EXPECT_TRUE(peer_->take().empty());
  }
}

TEST_F(AuthState, PostureConfigurationChangeStaysAuthenticatedOnlyWhenReportOnly) {
  peer_->handler = [](const Request&) { return Answer{404, "no"}; };
  authenticate();
  peer_->take();
  // No configuration yet (report-only off): the change is an expiry. The
  // host's call is queued and runs on the worker.
  zavo_unauth_tunnel_handle_error(ctx_, -ERR_POSTURE_CONFIG_VERSION_CHANGED);
  EXPECT_EQ(zavo_get_state(ctx_), STATE_AUTHENTICATED);
  worker();
  EXPECT_EQ(zavo_get_state(ctx_), STATE_CONNECTED_UNAUTH);
  EXPECT_EQ(pathsOf(peer_->take()), "GET /logout;");

  // A configuration (report-only by default) keeps the tunnel authenticated,
  // forces a fresh posture collection and asks for the configuration.
  peer_->handler = [](const Request&) { return Answer{200, R"({"revision_account": 1, "revision_site": 1})"}; };
  authenticate();
  EXPECT_EQ(host_.confRevisions.size(), 1u);
  peer_->take();
  set_force_periodic_posture(ctx_, false);
  zavo_unauth_tunnel_handle_error(ctx_, -ERR_POSTURE_CONFIG_VERSION_CHANGED);
  worker();
  EXPECT_EQ(zavo_get_state(ctx_), STATE_AUTHENTICATED);
  EXPECT_TRUE(get_force_periodic_posture(ctx_));
  EXPECT_EQ(pathsOf(peer_->take()), "GET /api_v1/get_configuration_revision.json;");
}

class AuthStateHostReauth : public AuthState {
 protected:
  void SetUp() override {
    host_.reauthSlot = true;
    AuthState::SetUp();
  }
};

TEST_F(AuthStateHostReauth, AHostThatReauthenticatesIsAskedAndNoLogoutIsSent) {
  authenticate();
  peer_->take();
  commands::DisconnectDetails d;
  d.reason = 3;  // SSO_COOKIE_EXPIRED
  ctx_->auth->onCommandOutcome(commands::disconnectOutcomeForCommand(d));
  EXPECT_EQ(host_.reauthCalls, 1);
  EXPECT_EQ(zavo_get_state(ctx_), STATE_AUTHENTICATED);
  EXPECT_TRUE(peer_->take().empty());
}

namespace {
struct CertReq {
  int os = -1, status = -1;
  std::vector<uint8_t> cert;
  std::string challenge;
};
CertReq unpackCert(const std::vector<uint8_t>& b) {
  CertReq r;
  auto* m = proto__dtls_cmd_v2__certificate_vpn_client_req__unpack(nullptr, b.size(), b.data());
  if (m == nullptr) return r;
  r.os = m->os_type;
  r.status = m->status;
  if (m->has_device_certificate)
    r.cert.assign(m->device_certificate.data, m->device_certificate.data + m->device_certificate.len);
  if (m->challenge != nullptr) r.challenge = m->challenge;
  proto__dtls_cmd_v2__certificate_vpn_client_req__free_unpacked(m, nullptr);
  return r;
}
std::string certAnswerB64(const char* hint, const std::string& encrypted) {
  Proto__DtlsCmdV2__CertificateVpnClientResp m = PROTO__DTLS_CMD_V2__CERTIFICATE_VPN_CLIENT_RESP__INIT;
  m.certificate_hint = const_cast<char*>(hint);
  if (!encrypted.empty()) {
    m.has_challenge_encrypted = true;
    m.challenge_encrypted.data = reinterpret_cast<uint8_t*>(const_cast<char*>(encrypted.data()));
    m.challenge_encrypted.len = encrypted.size();
  }
  std::vector<uint8_t> b(proto__dtls_cmd_v2__certificate_vpn_client_resp__get_packed_size(&m));
  proto__dtls_cmd_v2__certificate_vpn_client_resp__pack(&m, b.data());
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < b.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? t[v & 63] : '=';
  }
  return out;
}
}  // namespace

// Login answers 8, 9 and 11 run the certificate, challenge and posture steps
// and hand the packed data to the host; the host's re-authentication request
// carries it to the authentication server.
TEST_F(AuthState, LoginAnswersDriveTheCertificateChallengeAndPostureSteps) {
  commands::posture::Report rep;
  rep.set_oesis_version("1.0");
  host_.posture = commands::posture::packReport(rep);

  const std::string cert8 = R"({"vpn_reg_result": 8, "account": "acme", "user": "ann", "account_id": 5, "site_id": 6,
                                "cert_resp_b64": ")" + certAnswerB64("CN=device", "") + R"("})";
  // Each step's time goes to its connect-time bucket of the host's measure.
  zavo::rt::TimeMeasure measure;
  zavo_set_time_measure(ctx_, &measure);
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, cert8.c_str()), 0);
  const std::string chal9 =
      R"({"vpn_reg_result": 9, "cert_resp_b64": ")" + certAnswerB64("CN=device", "enc-bytes") + R"("})";
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, chal9.c_str()), 0);
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result": 11, "device_posture": 3})"), 0);
  ASSERT_EQ(host_.unauthSteps, (std::vector<int>{8, 9, 11}));
  zavo_set_time_measure(ctx_, nullptr);
  struct Ids final : zavo::rt::TimeMeasure::IWriter {
    struct Ctx final : zavo::rt::TimeMeasure::IWriterNestingContext {
      uint32_t nestingLevel() const override { return 0; }
      std::unique_ptr<IWriterNestingContext> createChildContext(uint32_t) override { return std::make_unique<Ctx>(); }
    };
    std::vector<uint32_t> seen;
    void writeTimeInfoEmpty(zavo::rt::TimeMeasure::IWriterNestingContext&) override {}
    void writeTimeInfo(zavo::rt::TimeMeasure::IWriterNestingContext&, uint32_t id, const char*,
                       std::optional<zavo::rt::TimeMeasure::Duration>, uint32_t, const char*) override {
      seen.push_back(id);
    }
    void writeTimeInfoDone(zavo::rt::TimeMeasure::IWriterNestingContext&,
                           zavo::rt::TimeMeasure::IWriterNestingContext*) override {}
    void finalize(zavo::rt::TimeMeasure::IWriterNestingContext&, std::optional<zavo::rt::TimeMeasure::Duration>,
                  std::optional<zavo::rt::TimeMeasure::Duration>) override {}
    std::unique_ptr<zavo::rt::TimeMeasure::IWriterNestingContext> createInitialContext() override {
      return std::make_unique<Ctx>();
    }
  } ids;
  measure.writeTo(ids);
  EXPECT_EQ(ids.seen, (std::vector<uint32_t>{14, 15, 16}));  // AUTH_CERT_GET, AUTH_CERT_CHALLENGE, AUTH_DEV_POSTURE

  const CertReq c8 = unpackCert(host_.unauthData[0]);
  EXPECT_EQ(c8.os, 3);
  EXPECT_EQ(c8.status, 0);
  EXPECT_EQ(c8.cert, host_.certificate);
  const CertReq c9 = unpackCert(host_.unauthData[1]);
  EXPECT_EQ(c9.challenge, host_.challengeAnswer);
  EXPECT_TRUE(c9.cert.empty());
  commands::posture::Report sent;
  ASSERT_TRUE(sent.ParseFromArray(host_.unauthData[2].data(), static_cast<int>(host_.unauthData[2].size())));
  EXPECT_EQ(sent.oesis_version(), "1.0");
  EXPECT_EQ(sent.os_type(), 3);  // OS information added
  EXPECT_EQ(ctx_->posture->productsBitmask.load(), 3u);

  // The host logs in with the token and the data.
  const std::string token = "tok en&=/" + std::string(20, 'x');
  ASSERT_TRUE(tdt_create_reauth_with_token_and_data_request(ctx_, "/login/cert", token.c_str(), false,
                                                            host_.unauthData[0].data(), host_.unauthData[0].size()));
  peer_->handler = [](const Request&) { return Answer{200, R"({"vpn_reg_result": 0})"}; };
  EXPECT_TRUE(peer_->take().empty());  // nothing until the worker runs
  worker();
  auto rs = peer_->take();
  ASSERT_EQ(pathsOf(rs), "POST /login/cert;");
  EXPECT_EQ(rs[0].dst, get_pop_service_addr(POP_SERVICE_AUTH));
  EXPECT_EQ(rs[0].body.rfind("state=tok%20en%26%3D%2F" + std::string(20, 'x') + "&device_cert=", 0), 0u);
  ASSERT_EQ(host_.tokenAnswers.size(), 1u);
  EXPECT_EQ(host_.tokenAnswers[0], R"({"vpn_reg_result": 0})");

  // No certificate on the device: the request says so (status 1) and carries none.
  host_.certificate.clear();
  host_.certStatus = 1;
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, cert8.c_str()), 0);
  const CertReq none = unpackCert(host_.unauthData.back());
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.cert.empty());
  EXPECT_TRUE(none.challenge.empty());

  // In the authenticated state the same answer is a re-authentication.
  authenticate();
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, cert8.c_str()), 0);
  EXPECT_TRUE(ctx_->auth->reauthInProgress());
  EXPECT_TRUE(ctx_->auth->authenticated());
}

TEST_F(AuthState, LoginAnswerStatusesMapToCodes) {
  const std::vector<std::pair<int, int>> table = {{0, 0},
                                                  {1, -ERR_MFA_COOKIE_INVALID},
                                                  {2, -ERR_REG_ACCESS_DENIED},
                                                  {3, -ERR_MFA_DEVICE_REVOKED},
                                                  {5, -ERR_OS_IN_BLACKLIST},
                                                  {7, -ERR_SSO_NOT_ALLOWED},
                                                  {10, -ERR_CERT_FAILED},
                                                  {14, -ERR_POSTURE_REPORT_FAILED},
                                                  {37, -ERR_POP_NOT_ALLOWED_FOR_ACCOUNT},
                                                  {99, -ERR_UNKNOWN}};
  for (const auto& [status, code] : table) {
    const std::string j = R"({"vpn_reg_result": )" + std::to_string(status) + "}";
    EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, j.c_str()), code) << status;
  }
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, "not json"), -ERR_UNKNOWN);
  // Critical codes reach the worker as MSG_UT_CRITICAL_CONNECT_ERROR.
  const auto kinds = worker();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), LOCAL_MSG_UT_CRITICAL_CONNECT_ERROR), 8);
  // A 200-character account name is kept as 112 characters.
  const std::string longName = R"({"vpn_reg_result": 0, "account": ")" + std::string(200, 'a') + R"("})";
  zavo_handle_unauthenticated_response(ctx_, longName.c_str());
  worker();
  EXPECT_EQ(ctx_->auth->accountName(), std::string(112, 'a'));
}

// A posture failure after a report that came from the cache collects the
// posture afresh and sends it as a new posture step.
TEST_F(AuthState, PostureFailedAfterACachedReportCollectsAfresh) {
  commands::posture::Report rep;
  rep.set_oesis_version("fresh");
  host_.posture = commands::posture::packReport(rep);
  EXPECT_EQ(
      zavo_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result": 11, "device_posture_cache_enabled": true})"), 0);
  EXPECT_TRUE(ctx_->auth->postureCacheEnabled());
  ctx_->auth->setCachedPostureUsed(true);  // as if that report had come from the cache
  host_.unauthSteps.clear();
  host_.unauthData.clear();
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result": 14})"), 0);
  ASSERT_EQ(host_.unauthSteps, std::vector<int>{11});
  commands::posture::Report sent;
  ASSERT_TRUE(sent.ParseFromArray(host_.unauthData[0].data(), static_cast<int>(host_.unauthData[0].size())));
  EXPECT_EQ(sent.oesis_version(), "fresh");
}

TEST_F(AuthState, LoginStepsWhileSuspendedSendNothing) {
  ctx_->suspended = true;
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result": 8})"), -ERR_SUSPEND_LOOP);
  ctx_->suspended = false;
  ctx_->state = STATE_CONNECTING;
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result": 8})"), -ERR_NO_CONNECTIVITY);
  EXPECT_TRUE(host_.unauthSteps.empty());
}

TEST_F(AuthState, WithoutHostPostureDataAnEmptyReportWithTheConfigurationVersionIsSent) {
  host_.posture.clear();
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result": 11})"), 0);
  ASSERT_EQ(host_.unauthData.size(), 1u);
  commands::posture::Report sent;
  ASSERT_TRUE(sent.ParseFromArray(host_.unauthData[0].data(), static_cast<int>(host_.unauthData[0].size())));
  EXPECT_EQ(sent.products_size(), 0);
  EXPECT_TRUE(sent.has_posture_config_version());
  EXPECT_EQ(sent.os_type(), 3);
}

TEST_F(AuthState, RequestPathsAndTokensFromTheHostAreChecked) {
  const uint8_t data[] = {1, 2, 3};
  EXPECT_FALSE(tdt_create_reauth_with_token_request(ctx_, "/login\r\nX-Injected: 1", "t"));
  EXPECT_FALSE(tdt_create_reauth_with_token_request(ctx_, "login", "t"));
  EXPECT_FALSE(tdt_create_reauth_with_token_request(ctx_, "/login", nullptr));
  EXPECT_FALSE(tdt_create_reauth_with_token_request(nullptr, "/login", "t"));
  EXPECT_FALSE(tdt_create_reauth_with_token_and_data_request(ctx_, "/login", "t", true, nullptr, 0));
  const std::string huge(MAX_UNAUTH_TUN_TOKEN_LEN, 'k');
  EXPECT_FALSE(tdt_create_reauth_with_token_request(ctx_, "/login", huge.c_str()));
  EXPECT_FALSE(tdt_create_reauth_with_token_and_data_request(ctx_, "/login", huge.c_str(), true, data, 3));
  ctx_->state = STATE_CONNECTING;
  EXPECT_FALSE(tdt_create_reauth_with_token_request(ctx_, "/login", "t"));  // no tunnel: no answer would come
  EXPECT_FALSE(tdt_create_reauth_with_token_and_data_request(ctx_, "/login", "t", true, data, 3));
  ctx_->state = STATE_CONNECTED_UNAUTH;
  worker();
  EXPECT_TRUE(peer_->take().empty());

  // A failed re-authentication reaches the host as an empty answer.
  peer_->handler = [](const Request&) { return Answer{200, "", true}; };
  ASSERT_TRUE(tdt_create_reauth_with_token_request(ctx_, "/login", "short-token"));
  worker();
  auto rs = peer_->take();
  ASSERT_EQ(pathsOf(rs), "POST /login;");
  EXPECT_EQ(rs[0].body, "short-token");
  for (int i = 0; i < 5; ++i) advance(3);  // the upload's answer is waited for four times
  EXPECT_EQ(host_.tokenAnswers, std::vector<std::string>{"<none>"});
}

// The service's verdict on a periodic report: blocked stops the tunnel, or
// reconnects it when always-on is enabled; configuration changed forces a
// fresh collection and a configuration check.
TEST_F(AuthState, BlockedPostureStopsOrReconnectsAsAlwaysOnSays) {
  auto verdict = [](int result, const char* msg) {
    Proto__DtlsCmdV2__DevicePostureReportResp m = PROTO__DTLS_CMD_V2__DEVICE_POSTURE_REPORT_RESP__INIT;
    m.has_result = true;
    m.result = static_cast<Proto__DtlsCmdV2__DevicePostureResult>(result);
    m.result_msg = const_cast<char*>(msg);
    std::string b(proto__dtls_cmd_v2__device_posture_report_resp__get_packed_size(&m), '\0');
    proto__dtls_cmd_v2__device_posture_report_resp__pack(&m, reinterpret_cast<uint8_t*>(b.data()));
    return b;
  };
  for (const bool alwaysOn : {false, true}) {
    SCOPED_TRACE(alwaysOn ? "always-on" : "not always-on");
    ctx_->interrupt->clear();
    host_.notifications.clear();
    peer_->handler = [&](const Request& r) -> Answer {
      if (r.path == "/api_v1/get_site_configuration.json")
        return {200, R"({"revision_account": 2, "revision_site": 2, "always_on": {"enabled_linux": )" +
                         std::string(alwaysOn ? "true" : "false") + "}}"};
      if (r.path == kPostureReportPath) return {200, verdict(1, alwaysOn ? nullptr : "Disk not encrypted")};
      return {200, R"({"revision_account": 2, "revision_site": 2})"};
    };
    authenticate();
    ConfigPullState::process().reset();
    zavo_check_for_new_configuration(ctx_, false);
    peer_->take();
    ASSERT_EQ(ctx_->auth->alwaysOnEnabled(), alwaysOn);

    commands::posture::Report rep;
    rep.set_oesis_version("2.0");
    const auto pb = commands::posture::packReport(rep);
    posture_periodic_collect_pb(ctx_, pb.data(), pb.size());
    ASSERT_EQ(posture_periodic_send(ctx_), 0);
    auto rs = peer_->take();
    ASSERT_EQ(pathsOf(rs), "POST /api_v1/device_posture_report.pb;");
    commands::posture::Report onWire;
    ASSERT_TRUE(onWire.ParseFromString(rs[0].body));
    EXPECT_EQ(onWire.os_type(), 3);
    const auto kinds = worker();
    if (alwaysOn) {
      EXPECT_FALSE(ctx_->interrupt->isSet());
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), LOCAL_MSG_RECONNECT), 1);
      EXPECT_TRUE(host_.notifications.empty());
    } else {
      EXPECT_TRUE(ctx_->interrupt->isSet());
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), LOCAL_MSG_RECONNECT), 0);
      EXPECT_EQ(host_.notifications, std::vector<std::string>{"Disk not encrypted"});
    }
  }
  // Configuration changed: fresh collection forced, configuration asked for.
  peer_->handler = [&](const Request& r) -> Answer {
    if (r.path == kPostureReportPath) return {200, verdict(2, nullptr)};
    return {200, R"({"revision_account": 2, "revision_site": 2})"};
  };
  set_force_periodic_posture(ctx_, false);
  const uint8_t pb[] = {0x0a, 0x01, 0x31};  // oesis_version "1"
  ASSERT_NE(tdt_create_posture_report_request(ctx_, pb, sizeof pb), 0u);
  EXPECT_EQ(pathsOf(peer_->take()),
            "POST /api_v1/device_posture_report.pb;GET /api_v1/get_configuration_revision.json;");
  EXPECT_TRUE(get_force_periodic_posture(ctx_));
}

TEST_F(AuthState, APeriodicSendWithoutAReportFails) {
  EXPECT_EQ(posture_periodic_send(ctx_), -ERR_UNKNOWN);
  EXPECT_TRUE(peer_->take().empty());
}

// Whole scenario with every log line captured: no seed, token, challenge
// answer or certificate byte string reaches any of them.
TEST_F(AuthState, NoSecretReachesTheLog) {
  static std::mutex mu;
  static std::string captured;
  captured.clear();
  zavo_register_log_file_callback([](const log_desc* d, int, const char* f, int, const char* m) {
    std::lock_guard l(mu);
    captured += std::string(d->name) + " " + f + ": " + m + "\n";
  });
  log_desc* modules[] = {&zavo_log_zavoapi, &zavo_log_zavotdt, &zavo_log_posture,
                         &zavo_log_zavoloop, &zavo_log_tunnel,  &zavo_log_register};
  std::vector<int> levels;
  for (log_desc* m : modules) {
    levels.push_back(m->level);
    m->level = 0;
  }
  set_file_log_level(0);
  std::ostringstream spd;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(spd);
  for (auto& l : {commands::commandLogger(), commands::registrationLogger(), commands::postureLogger()}) {
    l->sinks().push_back(sink);
    l->set_level(spdlog::level::trace);
  }

  const std::string seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const std::string token = "SECRET-TOKEN-d41d8cd98f00b204";
  host_.challengeAnswer = "SECRET-CHALLENGE-9e107d9d372bb6826";
  peer_->handler = [&](const Request& r) -> Answer {
    if (r.path == "/api_v1/get_configuration_revision.json")
      return {200, R"({"revision_account": 3, "revision_site": 3, "bypass_seed_uid": "u1"})"};
    if (r.path == "/api_v1/get_site_configuration.json") return {200, configDoc(3, 3, seed)};
    return {200, R"({"vpn_reg_result": 0, "token": ")" + token + R"("})"};
  };
  const std::string chal9 = R"({"vpn_reg_result": 9, "token": ")" + token + R"(", "cert_resp_b64": ")" +
                            certAnswerB64("CN=device", "enc") + R"("})";
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, chal9.c_str()), 0);
  ASSERT_TRUE(tdt_create_reauth_with_token_and_data_request(ctx_, "/login", token.c_str(), false,
                                                            host_.unauthData.at(0).data(), host_.unauthData[0].size()));
  ASSERT_TRUE(tdt_create_reauth_with_token_request(ctx_, "/login", token.c_str()));
  worker();
  authenticate(token.c_str());
  ASSERT_EQ(host_.confSeeds, std::vector<std::string>{seed});
  commands::DisconnectDetails d;
  d.reason = 1;
  ctx_->auth->onCommandOutcome(commands::disconnectOutcomeForCommand(d));
  peer_->take();

  zavo_register_log_file_callback(nullptr);
  for (size_t i = 0; i < std::size(modules); ++i) modules[i]->level = levels[i];
  set_file_log_level(1);
  for (auto& l : {commands::commandLogger(), commands::registrationLogger(), commands::postureLogger()}) {
    l->sinks().pop_back();
    l->set_level(spdlog::level::info);
  }
  const std::string all = captured + spd.str();
  ASSERT_NE(all.find("zavo_tunnel_entered_auth_state"), std::string::npos);  // the log was captured
  for (const std::string& secret : {seed, token, host_.challengeAnswer}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// A bypass report made before authentication is stored in the work folder
// and handed to the worker once the tunnel is authenticated.
TEST_F(AuthState, BypassReportBeforeAuthenticationIsStoredAndSentAfter) {
  varnel_event_always_on_bypass_data_t b{};
  b.bypass_timestamp = 1700000000;
  b.bypass_method = ZAVO_BYPASS_METHOD_BYPASS_CODE;
  b.bypass_duration_sec = 900;
  std::snprintf(b.bypass_reason, sizeof b.bypass_reason, "travel");
  EXPECT_FALSE(zavo_report_always_on_bypass_ex(ctx_, &b, false));
  const auto file = work_ / "bypass-77-88.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(ctx_->auth->bypassStore()->stored().size(), 1u);
  peer_->handler = [](const Request&) { return Answer{200, R"({"revision_account": 1, "revision_site": 1})"}; };
  zavo_tunnel_entered_auth_state(ctx_, nullptr);
  std::vector<uint32_t> kinds;
  pipe_.read(ctx_->pipe_fds[0], [&](uint32_t, std::span<const uint8_t>) { return 0; });
  ctx_->auth->drain();
  pipe_.read(ctx_->pipe_fds[0], [&](uint32_t type, std::span<const uint8_t> p) {
    kinds.push_back(type);
    if (type == INTERNAL_MSG_TUN_CMD) {
      uint32_t cid;
      std::memcpy(&cid, p.data() + 4, 4);
      EXPECT_EQ(cid, 25u);  // report_never_off_bypass
      void* holder;
      std::memcpy(&holder, p.data() + 12, sizeof holder);
      // The acknowledgement leaves the file empty.
      auto* cb = static_cast<commands::ResponseCallback*>(holder);
      (*cb)(0, false, nullptr);
      delete cb;
    }
    return 0;
  });
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), INTERNAL_MSG_TUN_CMD), 1);
  EXPECT_TRUE(ctx_->auth->bypassStore()->stored().empty());
}

// ------------------------------------------------ configuration joins

// A configuration update applies its context fields; what it leaves out
// keeps the context's value.
TEST_F(AuthState, AConfigurationUpdateAppliesItsContextFields) {
  serveConfiguration();
  std::string domains;
  for (int i = 0; i < 40; ++i) domains += std::string(i ? ", " : "") + "\"d" + std::to_string(i) + ".corp.example\"";
  push(R"(, "worker_thread_id": 17, "disable_vpn_clnt_resiliency": 5, "telemetry_url": "https://telemetry.example/r1",
          "regional_config": {"client_logs_upload_service_url": "https://logs.example/eu"},
          "account_properties": {"vpn_client_use_direct_tunnel_fd": true},
          "dns": {"servers": ["198.19.0.9"], "domains": [)" + domains + "]}");
  EXPECT_EQ(ctx_->worker_id, 17);
  EXPECT_EQ(ctx_->disable_vpn_clnt_resiliency, 1);
  ASSERT_EQ(ctx_->dns_domains.size(), 32u);  // 40 names keep the first 32
  EXPECT_EQ(ctx_->dns_domains.front(), "d0.corp.example");
  EXPECT_EQ(ctx_->dns_domains.back(), "d31.corp.example");
  EXPECT_EQ(contextTelemetryUrl(ctx_), "https://telemetry.example/r1");
  EXPECT_EQ(contextLogsUploadUrl(ctx_), "https://logs.example/eu");
  EXPECT_TRUE(ctx_->use_direct_tunnel_fd);
  // The document did not set TCP: its "not set" (-1) must not force TCP.
  EXPECT_EQ(ctx_->force_tcp_connection, 0);
  // The telemetry uploader reads the pushed URL.
  SafeZavoContextPtr view;
  view.setContext(ctx_);
  EXPECT_EQ(view.getTelemetryServerUrl(), std::optional<std::string>("https://telemetry.example/r1"));

  // A URL that only extends the current one is not taken; without a worker
  // id the known one stays; a DNS part without domains clears them.
  push(R"(, "telemetry_url": "https://telemetry.example/r1/extra", "force_tcp_connection": 1,
          "dns": {"servers": ["198.19.0.9", "198.19.0.10", "198.19.0.11"]})");
  EXPECT_EQ(ctx_->worker_id, 17);
  EXPECT_EQ(contextTelemetryUrl(ctx_), "https://telemetry.example/r1");
  EXPECT_EQ(ctx_->force_tcp_connection, 1);
  EXPECT_EQ(ctx_->dns_server1, inet_addr("198.19.0.9"));
  EXPECT_EQ(ctx_->dns_server2, inet_addr("198.19.0.10"));
  EXPECT_TRUE(ctx_->dns_domains.empty());
  EXPECT_FALSE(ctx_->use_direct_tunnel_fd);

  push(R"(, "telemetry_url": "https://telemetry.example/r2", "force_tcp_connection": 0)");
  EXPECT_EQ(contextTelemetryUrl(ctx_), "https://telemetry.example/r2");
  EXPECT_EQ(ctx_->force_tcp_connection, 0);
  EXPECT_EQ(contextLogsUploadUrl(ctx_), "https://logs.example/eu");  // no regional part: kept
  EXPECT_EQ(ctx_->dns_server2, inet_addr("198.19.0.10"));            // no DNS part: kept
  view.resetContext();
}

// IPv6 blocking defaults on with always-on only for the system whose
// configuration asks for it (Windows); the host sees the adjusted record.
TEST_F(AuthState, AlwaysOnBlocksIpv6ByDefaultOnlyOnWindows) {
  struct Case {
    int32_t os;
    std::string members;
    std::pair<int, bool> expect;
  };
  const std::string on = R"(, "always_on": {"enabled": true}, "account_properties":
                            {"vpn_client_default_block_ipv6_for_always_on": 1})";
  const Case cases[] = {
      {4, on, {2, true}},
      {3, on, {0, false}},  // Linux: the Windows entry is not ours
      {4, R"(, "always_on": {"enabled": false}, "account_properties":
             {"vpn_client_default_block_ipv6_for_always_on": 1})", {0, false}},
      {4, on + R"(, "block_ipv6_set_by_user": true, "block_ipv6": false)", {1, false}},  // the user chose
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    host_.osType = c.os;
    ctx_->auth->onLoopEnd();  // a new tunnel: the device is read once per tunnel
    ctx_->state = STATE_CONNECTED_UNAUTH;
    ctx_->auth->onTunnelUp();
    serveConfiguration();
    push(c.members);
    EXPECT_EQ(host_.confBlockIpv6.back(), c.expect);
  }
}

// The login answer's ids reach telemetry: with the user information when
// the host filled it, else only the ids (the information is cleared).
TEST_F(AuthState, LoginAnswerIdentityReachesTelemetry) {
  enable_telemetry_mgr(false);
  telemetry_init();
  auto recorded = [] {
    proto::client_notifications::ClientNotifications n;
    withLegacyTelemetry([&](TelemetryMgrCallbacks& t) {
      const std::vector<uint8_t> bytes = t.storage().packData();
      EXPECT_TRUE(n.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    });
    return n;
  };
  host_.sdpInfoFilled = true;
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result": 0, "account_id": 501, "site_id": 602})"),
            0);
  auto n = recorded();
  EXPECT_EQ(n.account_id(), 501u);
  EXPECT_EQ(n.user_id(), 602u);
  EXPECT_TRUE(n.user_info().local_split_tunnel());
  host_.sdpInfoFilled = false;
  EXPECT_EQ(zavo_handle_unauthenticated_response(ctx_, R"({"vpn_reg_result": 0, "account_id": 503, "site_id": 604,
                                                          "office_mode": true})"),
            0);
  n = recorded();
  EXPECT_EQ(n.account_id(), 503u);
  EXPECT_EQ(n.user_id(), 604u);
  EXPECT_FALSE(n.user_info().local_split_tunnel());
  telemetry_close_thread();
  // The office flag is kept for both readers once the worker ran.
  worker();
  EXPECT_TRUE(ctx_->is_in_zavo_env.load());
  std::lock_guard l(owner(ctx_)->officeMu);
  EXPECT_TRUE(owner(ctx_)->officeInfo.in_office_mode);
}

// The guarded login hooks call their slot, then its telemetry hook; the
// telemetry setters go to the legacy front while the manager is off.
TEST_F(AuthState, LoginHooksCallTheirSlotsAndTelemetry) {
  enable_telemetry_mgr(false);
  telemetry_init();
  ctx_->telemetry_cbs = *telemetry_hook_table();
  zavo::rt::TimeMeasure measure;
  ctx_->time_measure = &measure;
  ctx_->cbs.on_login_via_browser = [] { ++g_host->browserLogins; };
  ctx_->cbs.on_register_error = [](int err, int a, int b) {
    g_host->registerErrors.insert(g_host->registerErrors.end(), {err, a, b});
  };
  ctx_->cbs.on_dns_pop_discovery = [](int a, int b, const void*) { g_host->discoveries.insert(g_host->discoveries.end(), {a, b}); };
  auto lastEvent = [] {
    proto::client_notifications::ClientNotifications n;
    withLegacyTelemetry([&](TelemetryMgrCallbacks& t) {
      const std::vector<uint8_t> bytes = t.storage().packData();
      EXPECT_TRUE(n.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    });
    return n.events_size() > 0 ? n.events(n.events_size() - 1) : proto::client_notifications::ClientEvent{};
  };

  zavo_on_unauth_login_via_browser(ctx_);
  EXPECT_EQ(host_.browserLogins, 1);
  EXPECT_TRUE(measure.includesUserInteraction());
  EXPECT_EQ(lastEvent().current_state(), proto::client_notifications::CONNECTED_UNAUTH_IN_BROWSER);

  // Without the host's slot the value comes back; with it, the host's answer.
  EXPECT_EQ(zavo_on_unauth_login_with_token(ctx_, 7), 7);
  EXPECT_EQ(lastEvent().event_arg(), 2u);  // the telemetry hook still ran
  ctx_->cbs.on_login_with_token = [](context*, int v) { return v * 10; };
  EXPECT_EQ(zavo_on_unauth_login_with_token(ctx_, 7), 70);
  EXPECT_EQ(zavo_on_unauth_login_with_token(nullptr, 7), 7);

  zavo_on_register_error(ctx_, 19, 4);
  EXPECT_EQ(host_.registerErrors, (std::vector<int>{19, 4, 0}));
  EXPECT_EQ(lastEvent().error_code(), 269);
  zavo_on_dns_pop_discovery(ctx_, 2, 0x101, nullptr);  // the second value as one byte
  EXPECT_EQ(host_.discoveries, (std::vector<int>{2, 1}));
  zavo_on_register_error(nullptr, 19, 4);
  zavo_on_unauth_login_via_browser(nullptr);
  EXPECT_EQ(host_.registerErrors.size(), 3u);
  EXPECT_EQ(host_.browserLogins, 1);

  zavo_telemetry_set_account_user_id(900, 901);
  zavo_telemetry_set_telemetry_url("https://telemetry.example/t");
  proto::client_notifications::ClientNotifications n;
  std::string url;
  withLegacyTelemetry([&](TelemetryMgrCallbacks& t) {
    const std::vector<uint8_t> bytes = t.storage().packData();
    EXPECT_TRUE(n.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    url = t.telemetryUrl();
  });
  EXPECT_EQ(n.account_id(), 900u);
  EXPECT_EQ(n.user_id(), 901u);
  EXPECT_EQ(url, "https://telemetry.example/t");
  zavo_telemetry_set_is_in_zavo_env(true);
  EXPECT_EQ(lastEvent().current_state(), proto::client_notifications::CONNECTED_OFFICE_MODE);
  proto::dem_endpoint_telemetry::DemEndpointTelemetry dem;
  dem.set_trigger(proto::dem_endpoint_telemetry::DEM_TELEMETRY_TRIGGER_EVENT);
  const std::string demBytes = dem.SerializeAsString();
  zavo_on_dem_telemetry(ctx_, reinterpret_cast<const uint8_t*>(demBytes.data()), demBytes.size());
  EXPECT_EQ(lastEvent().event_type(), proto::client_notifications::DEM_TELEMETRY);

  ctx_->time_measure = nullptr;
  ctx_->telemetry_cbs = callbacks{};
  telemetry_close_thread();
}

// ------------------------------------------ stand-alone PoP selection joins

class AuthStateSteered : public AuthState {
 protected:
  void SetUp() override {
    useSteering_ = true;
    AuthState::SetUp();
    // A selection whose worker thread is not started: what it is told can be
    // read without a selection run (which would reach out for a segment).
    ZavoContext* o = owner(ctx_);
    auto settings = std::make_shared<SAPopSelectionSettings>(42, work_.string(), "1.0", FORMATION_PRODUCTION);
    auto runtime = std::make_shared<SAPopSelectionRuntimeArgs>(77, 88, std::nullopt, 443);
    o->saPopSelection = std::make_unique<SAPopSelection>(std::make_unique<SAPopSelectionWorker>(
        settings, runtime, "pop-1", "127.0.0.1", saPopSelectionSampleHistory()));
  }
  SAPopSelectionWorker& selection() { return owner(ctx_)->saPopSelection->worker(); }
};

// Entering the authenticated state applies the persisted selection settings;
// a configuration update saves and applies the pushed ones.
TEST_F(AuthStateSteered, TheSelectionFollowsAuthenticationAndConfiguration) {
  ASSERT_EQ(selection().intervalMinutes(), 5);
  owner(ctx_)->settings.fromJson(R"({"sa_pop_selection_enabled": true, "sa_pop_selection_interval_mins": 9})",
                                 "persisted");
  peer_->handler = [](const Request&) { return Answer{404, ""}; };
  authenticate();
  EXPECT_EQ(selection().intervalMinutes(), 9);

  serveConfiguration();
  push(R"(, "account_properties": {"vpn_client_sa_pop_selection_enabled": "true",
                                   "vpn_client_sa_pop_selection_interval_mins": "12"})");
  EXPECT_EQ(selection().intervalMinutes(), 12);
  EXPECT_EQ(owner(ctx_)->settings.number("sa_pop_selection_interval_mins"), 12);

  // Leaving the authenticated state drops the selection at the next apply.
  ctx_->state = STATE_CONNECTED_UNAUTH;
  applySaPopSelectionConfiguration(ctx_, true, 12);
  EXPECT_EQ(owner(ctx_)->saPopSelection, nullptr);
}
