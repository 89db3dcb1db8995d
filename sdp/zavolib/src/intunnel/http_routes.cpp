// The routes the PoP calls through the in-tunnel HTTP server.
#include "intunnel/http_routes.hpp"
#include "intunnel/web_ui.hpp"
#include "intunnel/http_pages.hpp"
#include "base/zavo_context.hpp"
#include "auth/zavo_auth_state.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "dtls_cmd_v2.pb-c.h"
#include "base/context.hpp"
#include "zavolib/session_status.h"
#include "channel/tdt.hpp"
#include "zavolib/zavo_log.h"
#include "zavolib/zavo_session.h"
#include "base/zavo_timer.h"


namespace zavo::zavolib {

namespace {

using http::ContentType;
using http::HttpHandler;
using http::Request;
using http::Response;

struct LogoutHooks {
  std::mutex m;
  LogoutNoticeHandlers h;
};
LogoutHooks& logoutHooks() {
  static LogoutHooks* hooks = new LogoutHooks();  // lives until the process ends
  return *hooks;
}

std::string dotted(uint32_t sAddr) {
  char buf[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr a{sAddr};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

uint64_t wallSec() { return static_cast<uint64_t>(std::time(nullptr)); }
uint64_t elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

std::string mb(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// "{\n\t\"error_desc\":\"NAME\"\n}": the route's own refusals.
std::string routeError(int index) {
  return std::string("{\n\t\"error_desc\":\"") + get_iperf_err_desc(index) + "\"\n}";
}

// Leading decimal digits; text that is not a number reads as 0. Saturates.
uint64_t leadingNumber(const std::string& s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFFFull);
  }
  return v;
}

bool equalsNoCase(const std::string& a, const char* b) {
  const std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != bv[i]) return false;
  return true;
}
bool truthy(const std::optional<std::string>& v) { return v && (equalsNoCase(*v, "true") || *v == "1"); }
bool falsy(const std::optional<std::string>& v) { return v && (equalsNoCase(*v, "false") || *v == "0"); }

}  // namespace

std::string hhmmss(uint64_t s) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  return buf;
}

void setLogoutNoticeHandlers(const LogoutNoticeHandlers& h) {
  std::lock_guard<std::mutex> l(logoutHooks().m);
  logoutHooks().h = h;
}

iperf_params iperfParamsFromQuery(const std::vector<zavo_http_url_arg>& args) {
  iperf_params p;
  if (auto ip = http::queryParam(args, "server_ip")) {
    in_addr a{};
    if (inet_pton(AF_INET, ip->c_str(), &a) == 1) p.server_host = *ip;
  }
  if (auto v = http::queryParam(args, "server_port")) {
    const uint64_t n = leadingNumber(*v);
    if (n <= 65535) p.server_port = static_cast<uint32_t>(n);
  }
  if (auto v = http::queryParam(args, "blksize")) {
    if (const uint64_t n = leadingNumber(*v); n > 0 && n <= 0xFFFFFFFFu) p.blksize = static_cast<uint32_t>(n);
  }
  if (auto v = http::queryParam(args, "rate")) {
    if (const uint64_t n = leadingNumber(*v); n > 0 && n <= 0xFFFFFFFFu) p.rate = static_cast<uint32_t>(n);
  }
  if (auto v = http::queryParam(args, "duration_sec")) {
    if (const uint64_t n = leadingNumber(*v); n >= 10 && n <= 20) p.duration = static_cast<uint32_t>(n);
  }
  if (auto v = http::queryParam(args, "n_streams")) {
    if (const uint64_t n = leadingNumber(*v); n >= 1 && n <= 128) p.n_streams = static_cast<uint32_t>(n);
  }
  p.reverse = truthy(http::queryParam(args, "is_reverse")) ? 1 : 0;
  p.is_tcp = truthy(http::queryParam(args, "is_tcp")) ? 1 : 0;
  p.zero_copy = falsy(http::queryParam(args, "zero_copy")) ? 0 : 1;
  return p;
}

namespace {

struct SeqCounters {
  uint64_t received = 0, missing = 0, ofo = 0;
};

SeqCounters seqCounters(context* ctx) {
  SeqCounters c;
  if (const zavo_seq_tracker* t = zavo_get_seq_tracker(ctx)) {
    const zavo_seq_counters s = zavo_seq_tracker_get_counters(t);
    c = {s.received, s.missing, s.out_of_order};
  }
  return c;
}

// ------------------------------------------------------------ status pages

void fillStatus(context* ctx, nlohmann::ordered_json& doc) {
  if (ctx == nullptr) return;
  doc["version"]["zavolib"] = {{"pbs_git_revision", zavo_get_pbs_git_revision()},
                               {"build_date", zavo_get_build_date()}};
  char name[1024] = {};
  zavo_get_server_name(ctx, name, sizeof name);
  std::string popAddress = "0.0.0.0";
  if (ctx->pop_addr.ss_family == AF_INET)
    popAddress = dotted(reinterpret_cast<const sockaddr_in*>(&ctx->pop_addr)->sin_addr.s_addr);
  uint32_t ip = 0, dns1 = 0, dns2 = 0;
  zavo_get_internal_ip(ctx, &ip);
  zavo_get_dns_server1(ctx, &dns1);
  zavo_get_dns_server2(ctx, &dns2);
  auto& info = doc["info"];
  info["pop_id"] = zavo_get_pop_id(ctx);
  info["pop_name"] = std::string(name);
  info["pop_address"] = popAddress;
  info["internal_ip"] = dotted(ip);
  info["dns1"] = dotted(dns1);
  info["dns2"] = dotted(dns2);

  const uint64_t rx = zavo_get_bio_rx_bytes(ctx), tx = zavo_get_bio_tx_bytes(ctx);
  uint32_t n = 0, mn = 0, mx = 0, avg = 0, last = 0;
  zavo_get_rtt(ctx, &n, &mn, &mx, &avg, &last);
  zavo_counters cnt{};
  zavo_get_counters(ctx, &cnt);
  auto& st = doc["stats"];
  st["duration"] = hhmmss(elapsed(wallSec(), zavo_get_session_start_time(ctx)));
  st["bio_rx_bytes"] = rx;
  st["bio_tx_bytes"] = tx;
  st["bio_rx_bytes_Mb"] = mb(rx);
  st["bio_tx_bytes_Mb"] = mb(tx);
  st["rx_packets"] = zavo_get_rx_pkts(ctx);
  st["tx_packets"] = zavo_get_tx_pkts(ctx);
  st["rtt_n"] = n;
  st["rtt_min"] = mn;
  st["rtt_max"] = mx;
  st["rtt_avg"] = avg;
  st["rtt_last"] = last;
  // The last read is stamped on the monotonic clock: compare like with like.
  st["last_read_sec"] = hhmmss(elapsed(zavo_get_monotonic_sec(), zavo_get_last_read_sec(ctx)));
  st["sub_sessions_num"] = 0;  // one tunnel per context: no sub-sessions
  st["sessions_num"] = zavo_get_sessions_num(ctx);
  st["state"] = zavo_get_state_str(ctx);
  st["connected_via_office"] = ctx->is_in_zavo_env.load() ? "yes" : "no";
  st["info"] = {{"COUNTER_ERR_SSL_WRITE", cnt.err_ssl_write},
                {"COUNTER_ERR_SSL_READ", cnt.err_ssl_read},
                {"COUNTER_KEEPALIVES", cnt.keepalives},
                {"COUNTER_WRN_KEEPALIVE_TIMEOUT", cnt.wrn_keepalive_timeout},
                {"COUNTER_ERR_UNKNOWN_TUN_CMD_V2", cnt.err_unknown_tun_cmd_v2},
                {"COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2", cnt.err_unsupported_tun_cmd_v2}};
}

void fillStats(context* ctx, nlohmann::ordered_json& doc) {
  const SeqCounters c = seqCounters(ctx);
  doc["incoming_seq"] = c.received;
  doc["missing_seq"] = c.missing;
  doc["ofo_seq"] = c.ofo;
}

void getstatsPb(context* ctx, const Request& req, Response& res) {
  const auto body = req.body();
  Proto__DtlsCmdV2__VpnStats* in = proto__dtls_cmd_v2__vpn_stats__unpack(
      nullptr, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
  if (in == nullptr) {
    ZLOG(tdtserv, 3, "failed unpacking getstats.pb request body to VpnStats protobuf");
    res.setStatus(400);
    return;
  }
  std::unique_ptr<Proto__DtlsCmdV2__VpnStats, void (*)(Proto__DtlsCmdV2__VpnStats*)> owned(
      in, [](Proto__DtlsCmdV2__VpnStats* m) { proto__dtls_cmd_v2__vpn_stats__free_unpacked(m, nullptr); });
  const SeqCounters c = seqCounters(ctx);
  Proto__DtlsCmdV2__SeqTrackerStats client = PROTO__DTLS_CMD_V2__SEQ_TRACKER_STATS__INIT;
  client.has_incoming_seq = client.has_missing_seq = client.has_ofo_seq = 1;
  client.incoming_seq = c.received;
  client.missing_seq = c.missing;
  client.ofo_seq = c.ofo;
  // The PoP's own part goes back as it came; ours replaces whatever it sent.
  Proto__DtlsCmdV2__SeqTrackerStats* theirs = in->client_stats;
  in->client_stats = &client;
  std::string out(proto__dtls_cmd_v2__vpn_stats__get_packed_size(in), '\0');
  proto__dtls_cmd_v2__vpn_stats__pack(in, reinterpret_cast<uint8_t*>(out.data()));
  in->client_stats = theirs;  // freed with the message
  res.append(out);
}

constexpr size_t kTimeseriesMax = 8195;

void getstatsTimeseries(context* ctx, const zavo_http_req&, zavo_http_res& res) {
  nlohmann::json doc = nlohmann::json::object();
  if (const zavo_seq_tracker* t = zavo_get_seq_tracker(ctx)) zavo_seq_tracker_jsonprint(t, doc);
  std::string text = doc.dump();
  if (text.size() > kTimeseriesMax) {
    ZLOG(tdtserv, 3, "cJSON_PrintPreallocated for getstatus.txt failed");
    res.status = 500;
    return;
  }
  res.content_type = ContentType::ApplicationJson;
  res.status = 200;
  res.body = std::move(text);
}

// ------------------------------------------------------- notifications

void deliverNotification(context* ctx, const char* title, const char* body) {
  const zavo_user_notification n{title != nullptr ? title : "", body != nullptr ? body : ""};
  notify<&callbacks::on_user_notification>(ctx, ctx, &n);
}

void userNotificationPb(context* ctx, const Request& req, Response& res) {
  if (ctx == nullptr || !ctx->args.user_notifications_capability) {
    ZLOG(tdtserv, 3, "Unexpected notification was received");
    return;
  }
  const auto body = req.body();
  Proto__DtlsCmdV2__UserNotification* n = proto__dtls_cmd_v2__user_notification__unpack(
      nullptr, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
  if (n == nullptr) {
    ZLOG(tdtserv, 3, "failed unpacking user_notification.pb request body");
    res.setStatus(400);
    return;
  }
  ZLOG(tdtserv, 2, "Received user notification");
  res.append("OK");
  deliverNotification(ctx, n->title, n->body);
  proto__dtls_cmd_v2__user_notification__free_unpacked(n, nullptr);
}

void userNotificationTest(context* ctx, const Request& req, Response& res) {
  if (ctx == nullptr || !ctx->args.user_notifications_capability) {
    ZLOG(tdtserv, 3, "Unexpected test notification was received");
    res.setStatus(400);
    return;
  }
  const std::string title = req.queryParam("title").value_or("");
  const std::string body = req.queryParam("body").value_or("");
  ZLOG(tdtserv, 2, "Received test user notification");
  res.append("OK");
  deliverNotification(ctx, title.c_str(), body.c_str());
}

// -------------------------------------------------------------- logout

void logoutNotifyPb(context* ctx, const Request& req, Response& res) {
  const auto body = req.body();
  const auto r = commands::handleLogoutNotify({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  res.setStatus(r.answer.status);
  res.append(r.answer.body);
  if (!r.outcome) return;
  const auto& d = r.outcome->details;
  ZLOG(tdtserv, 2, "Got logout, reason %u ", d.reason.value_or(0));
  const int code = -static_cast<int>(r.outcome->code);  // negative, as the session information carries it
  LogoutNoticeHandlers h;
  {
    std::lock_guard<std::mutex> l(logoutHooks().m);
    h = logoutHooks().h;
  }
  // The session expires now when no time is left or a grace period applies.
  const bool expiredNow = r.outcome->action != commands::SessionAction::announceExpiry;
  auto fn = expiredNow ? h.expired : h.willExpire;
  if (fn != nullptr) {
    fn(ctx, d, code);
    return;
  }
  // Routes run on the worker, so the session's state machine takes the
  // notice as it takes a disconnect command.
  if (ctx != nullptr && ctx->auth != nullptr) {
    ctx->auth->onCommandOutcome(*r.outcome);
    return;
  }
  ZLOG(tdtserv, 3, "logout notice (%s) has no session handler", expiredNow ? "expired" : "will expire");
}

// ------------------------------------------------------------ speed test

void completeNow(zavo_http_res* res) { zavo_webserver_on_async_complete(res); }

void startTest(context* ctx, zavo_http_res* res, const iperf_params& p) {
  if (zavo_iperf_run_test_async(ctx, res, p)) return;  // completed later on the worker
  ZLOG(tdtserv, 3, "Failed creating an iperf test instance to %s:%d", p.server_host.c_str(),
       static_cast<int>(p.server_port));
  completeNow(res);
}

void onRpfEntryFailure(void* user) {
  auto* res = static_cast<zavo_http_res*>(user);
  ZLOG(tdtserv, 3, "__on_create_iperf_rpf_entry_failure");
  res->body = routeError(5);
  completeNow(res);
}

void onRpfEntryResponse(void* user, const char* text, size_t len) {
  auto* res = static_cast<zavo_http_res*>(user);
  ZLOG(tdtserv, 1, "__on_create_iperf_rpf_entry_response");
  res->status = 200;
  res->content_type = ContentType::ApplicationJson;
  const std::string answer(text != nullptr ? text : "", text != nullptr ? len : 0);
  const int shown = static_cast<int>(std::min<size_t>(answer.size(), 1024));
  const auto doc = nlohmann::json::parse(answer, nullptr, false);
  const auto passOn = [&] {
    res->body = answer;
    completeNow(res);
  };
  if (doc.is_discarded() || !doc.is_object()) {
    ZLOG(tdtserv, 3, "received inavlid \"create iperf rpf entry\" json response from server: %.*s", shown, answer.c_str());
    return passOn();
  }
  if (!doc.contains("error_desc") || !doc["error_desc"].is_string()) {
    ZLOG(tdtserv, 3, "\"error_desc\" attribute is missing from \"create iperf rpf entry\" json response: %.*s", shown,
         answer.c_str());
    return passOn();
  }
  const std::string err = doc["error_desc"].get<std::string>();
  if (err != "NO_ERROR") {
    ZLOG(tdtserv, 3, "\"create iperf rpf entry\" failed with error: %s", err.c_str());
    return passOn();
  }
  iperf_params p = iperfParamsFromQuery(res->kept_arguments);
  if (!doc.contains("external_ip") || !doc["external_ip"].is_string()) {
    ZLOG(tdtserv, 3, "\"external_ip\" attribute is missing from \"create iperf rpf entry\" json response: %.*s", shown,
         answer.c_str());
    return passOn();
  }
  const std::string ip = doc["external_ip"].get<std::string>();
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) {
    ZLOG(tdtserv, 3, "\"external_ip\" invalid value: %s", ip.c_str());
    res->body = routeError(3);
    return completeNow(res);
  }
  if (!doc.contains("external_port") || !doc["external_port"].is_string()) {
    ZLOG(tdtserv, 3, "\"external_port\" attribute is missing/invalid in \"create iperf rpf entry\" json response: %.*s",
         shown, answer.c_str());
    return passOn();
  }
  // The port comes in network byte order read as a host number.
  const auto raw = static_cast<uint16_t>(leadingNumber(doc["external_port"].get<std::string>()));
  p.server_host = ip;
  p.server_port = static_cast<uint16_t>(raw >> 8 | raw << 8);
  ZLOG(tdtserv, 2, "Started iperf test to server %s:%d", p.server_host.c_str(), static_cast<int>(p.server_port));
  startTest(res->ctx, res, p);
}

void onLmmtFailure(void* user) {
  auto* res = static_cast<zavo_http_res*>(user);
  ZLOG(tdtserv, 3, "__on_lmmt_allow_hosts_timeout_sec_failure");
  res->body = routeError(6);
  completeNow(res);
}

void onLmmtResponse(void* user, const char*, size_t) {
  auto* res = static_cast<zavo_http_res*>(user);
  ZLOG(tdtserv, 1, "__on_lmmt_allow_hosts_timeout_sec_response");
  iperf_params p = iperfParamsFromQuery(res->kept_arguments);
  if (p.server_host.empty()) p.server_host = "10.254.254.253";
  if (p.server_port == 0) p.server_port = 5200;
  p.run_by_host = 1;
  startTest(res->ctx, res, p);
}

// A GET to the PoP's default service address whose continuation completes res.
bool askPop(context* ctx, zavo_http_res* res, const char* url, tdt_response_cb ok, tdt_failure_cb fail) {
  if (ctx == nullptr || ctx->tdt == nullptr) return false;
  return ctx->tdt->sendRequest(0, url, true, nullptr, 0, false, false, res, ok, fail) != 0;
}

void runIperf(context* ctx, const zavo_http_req& req, zavo_http_res& res) {
  res.status = 200;
  res.content_type = ContentType::ApplicationJson;
  ZLOG(tdtserv, 2, "Iperf test request");
  zavo_iperf_complete_overdue(ctx);
  if (zavo_iperf_is_running()) {
    ZLOG(tdtserv, 3, "Discarding run_iperf request because iperf test instance is already running");
    res.body = routeError(1);
    return;
  }
  if (truthy(http::queryParam(req.arguments, "open_rpf"))) {
    ZLOG(tdtserv, 2, "Out of tunnel iperf test, requesting external tunnel access");
    if (!askPop(ctx, &res, "/api_v1/create_iperf_rpf_entry?allow_external_tunnel_ip=true", &onRpfEntryResponse,
                &onRpfEntryFailure)) {
      res.body = routeError(5);  // the request could not even be sent
      return;
    }
    res.async = true;
    return;
  }
  if (truthy(http::queryParam(req.arguments, "is_in_tunnel"))) {
    ZLOG(tdtserv, 2, "Internal tunnel iperf test, requesting internal tunnel access");
    if (!askPop(ctx, &res, "/a/set_param?param=LMMT_ALLOW_HOSTS_TIMEOUT_SEC&value=60", &onLmmtResponse,
                &onLmmtFailure)) {
      res.body = routeError(6);
      return;
    }
    res.async = true;
    return;
  }
  const iperf_params p = iperfParamsFromQuery(req.arguments);
  if (p.server_host.empty()) {
    ZLOG(tdtserv, 3, "Discarding run_iperf request because server_ip query param is missing or invalid");
    res.body = routeError(3);
    return;
  }
  if (p.server_port == 0) {
    ZLOG(tdtserv, 3, "Discarding run_iperf request because server_port query param is missing or invalid");
    res.body = routeError(4);
    return;
  }
  if (ctx == nullptr || ctx->pipe_fds[1] < 0) {
    // Nothing could complete the test: its completion runs on the worker.
    ZLOG(tdtserv, 3, "Failed creating an iperf test instance to %s:%d", p.server_host.c_str(),
         static_cast<int>(p.server_port));
    res.body = routeError(2);
    return;
  }
  // The test completes the record later; the server must not build an
  // answer from it now, so it is marked asynchronous before the test starts.
  res.async = true;
  if (zavo_iperf_run_test_async(ctx, &res, p)) {
    ZLOG(tdtserv, 2, "Started iperf test to public server %s:%d", p.server_host.c_str(), static_cast<int>(p.server_port));
    return;
  }
  ZLOG(tdtserv, 3, "Failed creating an iperf test instance to %s:%d", p.server_host.c_str(),
       static_cast<int>(p.server_port));
  res.async = false;  // answered at once with what the test start wrote
}

// --------------------------------------------------------------- console

void serveConsole(context*, const Request& req, Response& res) {
  const http::WebUiResponse answer = http::serveWebUi(req.path());
  res.setStatus(answer.status);
  for (int t = 0; t <= static_cast<int>(ContentType::ApplicationBinary); ++t)
    if (answer.contentType == http::contentTypeString(static_cast<ContentType>(t)))
      res.setContentType(static_cast<ContentType>(t));
  for (const auto& [name, value] : answer.headers) res.setHeader(name, value);
  res.append(answer.body);
}

// The JSON text of the last registration request, as it was built; 404
// until the first one (the console then says it does not exist yet).
void registerMessage(context* ctx, const Request&, Response& res) {
  std::string text;
  if (ctx != nullptr) {
    std::lock_guard<std::mutex> l(ctx->register_message_mutex);
    text = ctx->register_message;
  }
  if (text.empty()) {
    res.setStatus(404);
    res.setContentType(ContentType::TextPlain);
    res.append("no registration request yet\n");
    return;
  }
  res.append(text);
}

// The persisted settings as the library holds them now.
void fillSettings(context* ctx, nlohmann::ordered_json& doc) {
  if (ctx == nullptr || ctx->owner == nullptr) {
    doc["error"] = "no library context";
    return;
  }
  ctx->owner->settings.jsonPrint(doc);
}

}  // namespace

void registerLibraryRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    http::registerHandlers(
        "", {HttpHandler{"getstatus.json", ContentType::ApplicationJson, http::jsonHandler(fillStatus)},
             HttpHandler{"getstats.json", ContentType::ApplicationJson, http::jsonHandler(fillStats)},
             HttpHandler{"getstats.pb", ContentType::ApplicationProtobuf, getstatsPb},
             HttpHandler{"getstats_timeseries.json", ContentType::ApplicationJson, http::rawAdapter(getstatsTimeseries)},
             HttpHandler{"user_notification.pb", ContentType::TextPlain, userNotificationPb},
             HttpHandler{"user_notification_test", ContentType::TextPlain, userNotificationTest, true},
             HttpHandler{"run_iperf.json", ContentType::ApplicationJson, http::rawAdapter(runIperf)},
             HttpHandler{"logout_notify.pb", ContentType::TextPlain, logoutNotifyPb},
             HttpHandler{std::string(http::kWebUiRouteName), ContentType::TextHtml, serveConsole,
                         http::kWebUiRouteHidden, http::kWebUiRouteMatchSubpaths}});
    http::registerHandlers("zavolib", {HttpHandler{"register_message.json", ContentType::ApplicationJson, registerMessage}});
    http::registerHandlers("zavolib", {http::Page{"settings.json", http::ContentKind::Json, http::jsonAdapter(fillSettings)}});
  });
}

namespace {
}  // namespace

}  // namespace zavo::zavolib
