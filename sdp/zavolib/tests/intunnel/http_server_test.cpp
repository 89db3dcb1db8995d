// The in-tunnel HTTP server: routing over the tree (slashes, empty segments,
// subpaths), query decoding, response bytes and their failure rules,
// flat-interface routes, the library's routes that need no session, and an
// asynchronous answer through the block transport.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "intunnel/http_routes.hpp"
#include "intunnel/http_server.hpp"
#include "support/tdt_channel_support.hpp"
#include "channel/tdt.hpp"
#include "channel/tunnel_xfer.h"
#include "channel/worker_pipe.hpp"
#include "zavolib/zavo_http.h"
#include "channel/zavo_ssl.hpp"
#include "base/zavo_timer.h"

#include "dtls_cmd_v2.pb-c.h"

using namespace zavo::zavolib;
using namespace zavo::http;

namespace {

struct Served {
  int status = 0;
  std::string contentType, headers, body, raw;
};

Served parseResponse(const std::string& raw) {
  Served s;
  s.raw = raw;
  const size_t end = raw.find("\r\n\r\n");
  s.headers = raw.substr(0, end);
  s.body = end == std::string::npos ? "" : raw.substr(end + 4);
  s.status = std::stoi(raw.substr(9, 3));
  const size_t ct = raw.find("Content-Type: ");
  s.contentType = raw.substr(ct + 14, raw.find("\r\n", ct) - ct - 14);
  return s;
}

Served serve(const std::string& method, const std::string& target, const std::string& body = {},
             context* ctx = nullptr) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 169.254.1.3\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto out = zavo_http_server_handle_request(ctx, 1, req.data(), req.size());
  if (!out) return {};
  return parseResponse(*out);
}

bool isRootIndex(const Served& s) {
  return s.status == 200 && s.contentType == "text/html" &&
         s.body.find("<a href=\"getstatus.json\">") != std::string::npos;
}

// Test routes: an echo of the path and query, a subtree route, a thrower.
const bool kTestRoutes = [] {
  registerLibraryRoutes();
  registerHandlers("tst", {HttpHandler{"echo", ContentType::TextPlain,
                                       [](context*, const Request& rq, Response& rs) {
                                         rs.append(std::string(rq.path()));
                                         for (const auto& a : rq.record().arguments)
                                           rs.append("|" + a.name + (a.value ? "=" + *a.value : "#"));
                                       }}});
  registerHandlers("", {HttpHandler{"sub", ContentType::TextHtml,
                                    [](context*, const Request& rq, Response& rs) { rs.append(std::string(rq.path())); },
                                    true, true}});
  registerHandlers("tst", {HttpHandler{"throws", ContentType::TextCss,
                                       [](context*, const Request&, Response& rs) {
                                         rs.setHeader("X-Set", "1");
                                         rs.append("partial");
                                         throw std::runtime_error("boom");
                                       }},
                           HttpHandler{"redirect", ContentType::TextPlain,
                                       [](context*, const Request&, Response& rs) {
                                         rs.setStatus(302);
                                         EXPECT_FALSE(rs.setHeader("X-Bad", "a\nb"));
                                         EXPECT_FALSE(rs.setHeader("", "v"));
                                         EXPECT_TRUE(rs.setHeader("Location", "/x"));
                                       }},
                           HttpHandler{"bad.json", ContentType::ApplicationJson,
                                       jsonHandler([](context*, nlohmann::ordered_json& d) { d["s"] = "\xff\xfe"; })}});
  return true;
}();

}  // namespace

TEST(HttpRouting, PathsReachTheirRoutesOrTheRootIndex) {
  struct Case {
    const char* target;
    const char* expect;  // "root", "tst-index", or the echo/sub body
  } cases[] = {
      {"/", "root"},
      {"", "root"},  // http-parser refuses an empty target: see below
      {"///", "root"},
      {"/tst/echo", "/tst/echo"},
      {"//tst/echo/", "//tst/echo/"},
      {"/tst/echo/x", "root"},     // no subpaths
      {"/tst", "tst-index"},
      {"/tst/", "tst-index"},
      {"/tst//echo", "root"},      // empty segment
      {"/nothing", "root"},
      {"/sub/js/app.js", "/sub/js/app.js"},
      {"/sub", "/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    if (std::string(c.target).empty()) continue;
    const Served s = serve("GET", c.target);
    if (std::string(c.expect) == "root") {
      EXPECT_TRUE(isRootIndex(s)) << s.raw;
    } else if (std::string(c.expect) == "tst-index") {
      EXPECT_EQ(s.status, 200);
      EXPECT_NE(s.body.find("<a href=\"echo\">echo</a>"), std::string::npos);
      EXPECT_EQ(s.body.find("getstatus.json"), std::string::npos);
    } else {
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, c.expect);
    }
  }
  // The root lists children first, then handlers; hidden ones are left out.
  const Served root = serve("GET", "/");
  EXPECT_NE(root.body.find("<tr><td><a href=\"tst/\">tst/</a></td></tr>\n"), std::string::npos);
  EXPECT_LT(root.body.find("tst/"), root.body.find("getstatus.json"));
  EXPECT_EQ(root.body.find("user_notification_test"), std::string::npos);
  EXPECT_EQ(root.body.find("\"sub\""), std::string::npos);
  EXPECT_TRUE(root.body.starts_with("<html><head><title>Index</title></head><body><h3>Options are:</h3><table>"));
}

// The console is mounted on the root under "ui": its pages with their own
// types and headers, anything else under it "page not found".
TEST(HttpRouting, TheConsoleIsServedUnderUi) {
  const Served index = serve("GET", "/ui/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.contentType, "text/html");
  EXPECT_NE(index.headers.find("Cache-Control: no-cache"), std::string::npos) << index.headers;
  EXPECT_NE(index.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_NE(index.headers.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_NE(index.body.find("<html"), std::string::npos);

  const Served css = serve("GET", "/ui/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.contentType, "text/css");
  const Served vendor = serve("GET", "/ui/vendor/preact-10.26.4.min.js");
  EXPECT_EQ(vendor.contentType, "application/javascript");
  EXPECT_NE(vendor.headers.find("max-age=31536000, immutable"), std::string::npos);

  for (const char* missing : {"/ui/", "/ui", "/ui/missing.js", "//ui/index.html"}) {
    SCOPED_TRACE(missing);
    const Served s = serve("GET", missing);
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "page not found");
    EXPECT_NE(s.headers.find("Cache-Control: no-store"), std::string::npos);
  }
  EXPECT_EQ(serve("GET", "/").body.find("\"ui\""), std::string::npos) << "the console is not listed";
}

// The console's two data pages: the last registration request as it was
// built (none yet: 404, so the console says so), and the settings, which need
// a library context.
TEST(HttpRouting, RegistrationMessageAndSettingsPages) {
  context ctx;
  const Served none = serve("GET", "/zavolib/register_message.json", {}, &ctx);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.contentType, "text/plain");

  for (const char* text : {"{\n  \"visibleDeviceName\": \"first\"\n}", "{\"visibleDeviceName\": \"second\"}"}) {
    {
      std::lock_guard<std::mutex> l(ctx.register_message_mutex);
      ctx.register_message = text;
    }
    const Served s = serve("GET", "/zavolib/register_message.json", {}, &ctx);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.contentType, "application/json");
    EXPECT_EQ(s.body, text);  // the newest, byte for byte
  }
  EXPECT_EQ(serve("GET", "/zavolib/register_message.json").status, 404);  // no context

  const Served settings = serve("GET", "/zavolib/settings.json", {}, &ctx);  // a bare record: no owner
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.contentType, "application/json");
  EXPECT_NE(settings.body.find("\"error\""), std::string::npos) << settings.body;
  const Served listing = serve("GET", "/zavolib/");
  EXPECT_NE(listing.body.find("register_message.json"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("settings.json"), std::string::npos);
}

TEST(HttpRouting, QueryArgumentsAreDecodedNewestFirst) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"?a=1&a=2", "a", "2"},
      {"?a", "a", ""},
      {"?=x", "=x", ""},
      {"?a=b=c", "a", "b=c"},
      {"?v=%41%2", "v", "A%2"},
      {"?v=a+b%20c", "v", "a b c"},
      {"?&&v=1&", "v", "1"},
      {"?v=%zz", "v", "%zz"},
      {"?x=1", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto args = parseQuery(c.query);
    EXPECT_EQ(queryParam(args, c.name), c.value);
  }
  const auto noValue = parseQuery("?=x");
  ASSERT_EQ(noValue.size(), 1u);
  EXPECT_FALSE(noValue[0].value.has_value());
  // Through the server: the echo shows newest first.
  EXPECT_EQ(serve("GET", "/tst/echo?a=1&b&a=%2B").body, "/tst/echo|a=+|b#|a=1");
  // An argument beyond the 16-bit lengths is dropped, the rest served.
  const std::string big(70000, 'x');
  EXPECT_EQ(serve("GET", "/tst/echo?k=" + big + "&z=1").body, "/tst/echo|z=1");
}

TEST(HttpResponse, FailuresAndUnusualStatusesKeepTheirShape) {
  const Served thrown = serve("GET", "/tst/throws");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_NE(thrown.raw.find("HTTP/1.1 500 INTERNAL\r\n"), std::string::npos);
  EXPECT_EQ(thrown.contentType, "text/css");  // the content type stays
  EXPECT_NE(thrown.raw.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(thrown.raw.find("X-Set"), std::string::npos);
  EXPECT_TRUE(thrown.body.empty());

  const Served moved = serve("GET", "/tst/redirect");
  EXPECT_TRUE(moved.raw.starts_with("HTTP/1.1 302 \r\nContent-Type: text/plain\r\nLocation: /x\r\n"
                                    "Content-Length: 0\r\nConnection: close\r\n\r\n"))
      << moved.raw;

  const Served bad = serve("GET", "/tst/bad.json");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.empty());

  const std::string junk = "not http at all";
  EXPECT_FALSE(zavo_http_server_handle_request(nullptr, 1, junk.data(), junk.size()).has_value());
  const std::string cut = "GET /tst/echo HTTP/1.1\r\nHost: x\r\n";  // headers never end
  EXPECT_FALSE(zavo_http_server_handle_request(nullptr, 1, cut.data(), cut.size()).has_value());
}

namespace {
std::vector<std::string> g_released;
char* handlerOne(void*, context*, const char* path, int32_t* status) {
  *status = 201;
  return strdup((std::string("one:") + path).c_str());
}
char* handlerTwo(void* opaque, context*, const char*, int32_t*) { return strdup(static_cast<const char*>(opaque)); }
void releaseBody(void*, char* body) {
  g_released.emplace_back(body);
  free(body);
}
}  // namespace

TEST(HttpFlatRoutes, RebindingKeepsTheFirstContentType) {
  zavo_http_register_handler("hostlogs", ZAVO_HTTP_TEXT_CSV, handlerOne, releaseBody, nullptr);
  Served s = serve("GET", "/hostlogs?x=1");
  EXPECT_EQ(s.status, 201);
  EXPECT_EQ(s.contentType, "text/csv");
  EXPECT_EQ(s.body, "one:/hostlogs");
  static char text[] = "two";
  zavo_http_register_handler("hostlogs", ZAVO_HTTP_APPLICATION_JSON, handlerTwo, releaseBody, text);
  s = serve("GET", "/hostlogs");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "text/csv");
  EXPECT_EQ(s.body, "two");
  EXPECT_EQ(g_released, (std::vector<std::string>{"one:/hostlogs", "two"}));
  zavo_http_register_handler(nullptr, 0, handlerOne, nullptr, nullptr);  // refused, logged
}

// ------------------------------------------------------------ library routes

namespace {

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.timers = timer_init();
    zavo_seq_tracker_init(&ctx_.seq_tracker, ctx_.timers, 0, 1000);
  }
  void TearDown() override { timer_destroy(ctx_.timers); }
  context ctx_;
};

std::vector<std::pair<std::string, std::string>> g_notes;
void onNote(context*, const zavo_user_notification* n) { g_notes.emplace_back(n->title, n->body); }

struct Logout {
  std::string kind;
  int code = 0;
  int64_t remaining = -1;
};
std::vector<Logout> g_logouts;

std::string packNotification(const char* title, const char* body) {
  Proto__DtlsCmdV2__UserNotification n = PROTO__DTLS_CMD_V2__USER_NOTIFICATION__INIT;
  n.title = const_cast<char*>(title);
  n.body = const_cast<char*>(body);
  std::string out(proto__dtls_cmd_v2__user_notification__get_packed_size(&n), '\0');
  proto__dtls_cmd_v2__user_notification__pack(&n, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

}  // namespace

TEST_F(RouteTest, StatusShowsDurationsAndMegabytes) {
  EXPECT_EQ(hhmmss(0), "00:00:00");
  EXPECT_EQ(hhmmss(100 * 3600), "100:00:00");
  EXPECT_EQ(hhmmss(3725), "01:02:05");
  ctx_.session_start_time = static_cast<uint64_t>(time(nullptr)) + 5;  // clock set back: no wrap-around
  ctx_.rx_wire_bytes = ctx_.rx_bytes = 1572864;
  ctx_.last_read_sec = zavo_get_monotonic_sec();
  const Served s = serve("GET", "/getstatus.json", {}, &ctx_);
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "application/json");
  const auto doc = nlohmann::ordered_json::parse(s.body);
  EXPECT_EQ(doc["stats"]["duration"], "00:00:00");
  EXPECT_EQ(doc["stats"]["last_read_sec"], "00:00:00");
  EXPECT_EQ(doc["stats"]["bio_rx_bytes_Mb"], "1.5");
  EXPECT_EQ(doc["stats"]["connected_via_office"], "no");
  EXPECT_EQ(doc["stats"]["info"].size(), 6u);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "info", "stats"}));
  EXPECT_NE(s.body.find("\n    \"version\""), std::string::npos);  // 4-space indent
}

TEST_F(RouteTest, StatsProtobufAnswersTheClientCountersBesideThePops) {
  for (uint32_t seq : {1u, 2u, 4u}) zavo_seq_tracker_update(&ctx_.seq_tracker, seq);
  const auto c = zavo_seq_tracker_get_counters(&ctx_.seq_tracker);

  Proto__DtlsCmdV2__SeqTrackerStats pop = PROTO__DTLS_CMD_V2__SEQ_TRACKER_STATS__INIT;
  pop.has_incoming_seq = 1;
  pop.incoming_seq = 77;
  Proto__DtlsCmdV2__VpnStats in = PROTO__DTLS_CMD_V2__VPN_STATS__INIT;
  in.zavod_stats = &pop;
  std::string body(proto__dtls_cmd_v2__vpn_stats__get_packed_size(&in), '\0');
  proto__dtls_cmd_v2__vpn_stats__pack(&in, reinterpret_cast<uint8_t*>(body.data()));

  for (const std::string& sent : {body, std::string()}) {
    const Served s = serve("POST", "/getstats.pb", sent, &ctx_);
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.contentType, "application/protobuf");
    auto* out = proto__dtls_cmd_v2__vpn_stats__unpack(nullptr, s.body.size(),
                                                      reinterpret_cast<const uint8_t*>(s.body.data()));
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out->client_stats, nullptr);
    EXPECT_EQ(out->client_stats->incoming_seq, c.received);
    EXPECT_EQ(out->client_stats->missing_seq, c.missing);
    EXPECT_TRUE(out->client_stats->has_ofo_seq);
    if (sent.empty()) {
      EXPECT_EQ(out->zavod_stats, nullptr);
    } else {
      ASSERT_NE(out->zavod_stats, nullptr);
      EXPECT_EQ(out->zavod_stats->incoming_seq, 77u);
    }
    proto__dtls_cmd_v2__vpn_stats__free_unpacked(out, nullptr);
  }
  EXPECT_EQ(serve("POST", "/getstats.pb", "\xff\xff\xff", &ctx_).status, 400);
  const auto stats = nlohmann::json::parse(serve("GET", "/getstats.json", {}, &ctx_).body);
  EXPECT_EQ(stats["incoming_seq"], c.received);
  const Served ts = serve("GET", "/getstats_timeseries.json", {}, &ctx_);
  EXPECT_EQ(ts.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(ts.body).contains("received"));
}

TEST_F(RouteTest, UserNotificationsNeedTheCapability) {
  ctx_.cbs.on_user_notification = onNote;
  g_notes.clear();
  const std::string note = packNotification("<b>Title</b>", "Body");
  struct Case {
    uint8_t capability;
    const char* target;
    std::string body;
    int status;
    const char* answer;
    size_t notes;
  } cases[] = {
      {0, "/user_notification.pb", note, 200, "", 0},
      {1, "/user_notification.pb", note, 200, "OK", 1},
      {1, "/user_notification.pb", "\xff\xff", 400, "", 1},
      {0, "/user_notification_test?title=t", "", 400, "", 1},
      {1, "/user_notification_test?title=only+title", "", 200, "OK", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ctx_.args.user_notifications_capability = c.capability;
    const Served s = serve(c.body.empty() ? "GET" : "POST", c.target, c.body, &ctx_);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.answer);
    EXPECT_EQ(g_notes.size(), c.notes);
  }
  ASSERT_EQ(g_notes.size(), 2u);
  EXPECT_EQ(g_notes[0], (std::pair<std::string, std::string>{"<b>Title</b>", "Body"}));  // passed on as plain text
  EXPECT_EQ(g_notes[1], (std::pair<std::string, std::string>{"only title", ""}));
}

TEST_F(RouteTest, LogoutNoticeExpiresOrWarns) {
  setLogoutNoticeHandlers({[](context*, const commands::DisconnectDetails& d, int code) {
                             g_logouts.push_back({"will", code, d.time_to_expire_sec.value_or(-1)});
                           },
                           [](context*, const commands::DisconnectDetails& d, int code) {
                             g_logouts.push_back({"expired", code, d.time_to_expire_sec.value_or(-1)});
                           }});
  struct Case {
    bool reason;
    int64_t expire;  // -1: absent
    bool grace;
    const char* kind;  // "" nothing reported
    int status;
  } cases[] = {
      {true, -1, false, "expired", 200}, {true, 600, false, "will", 200}, {true, 600, true, "expired", 200},
      {true, 0, false, "expired", 200},  {false, 600, false, "", 200},
  };
  for (const auto& c : cases) {
    g_logouts.clear();
    Proto__DtlsCmdV2__DisconnectReq d = PROTO__DTLS_CMD_V2__DISCONNECT_REQ__INIT;
    if (c.reason) {
      d.has_reason = 1;
      d.reason = PROTO__DTLS_CMD_V2__DISCONNECT_REASON__SSO_COOKIE_EXPIRED;
    }
    if (c.expire >= 0) {
      d.has_time_to_expire_sec = 1;
      d.time_to_expire_sec = c.expire;
    }
    d.has_grace_time = c.grace;
    d.grace_time = c.grace;
    std::string body(proto__dtls_cmd_v2__disconnect_req__get_packed_size(&d), '\0');
    proto__dtls_cmd_v2__disconnect_req__pack(&d, reinterpret_cast<uint8_t*>(body.data()));
    const Served s = serve("POST", "/logout_notify.pb", body, &ctx_);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.reason ? "OK" : "");
    if (std::string(c.kind).empty()) {
      EXPECT_TRUE(g_logouts.empty());
    } else {
      ASSERT_EQ(g_logouts.size(), 1u);
      EXPECT_EQ(g_logouts[0].kind, c.kind);
      EXPECT_EQ(g_logouts[0].code, -ERR_SSO_COOKIE_EXPIRED);
    }
  }
  EXPECT_EQ(serve("POST", "/logout_notify.pb", "\xff\xff", &ctx_).status, 400);
  setLogoutNoticeHandlers({});
}

TEST(SpeedTestParams, QueryValuesOutsideTheirRangesKeepDefaults) {
  struct Case {
    const char* query;
    std::string host;
    uint32_t port, duration, streams, rate, blksize;
    int tcp, reverse, zeroCopy;
  } cases[] = {
      {"?server_ip=198.18.100.2&server_port=5201", "198.18.100.2", 5201, 10, 1, 1048576, 0, 0, 0, 1},
      {"?server_ip=host.example&server_port=70000", "", 0, 10, 1, 1048576, 0, 0, 0, 1},
      {"?duration_sec=30&n_streams=0", "", 0, 10, 1, 1048576, 0, 0, 0, 1},
      {"?duration_sec=15&n_streams=200", "", 0, 15, 1, 1048576, 0, 0, 0, 1},
      {"?n_streams=128&rate=5000&blksize=9000", "", 0, 10, 128, 5000, 9000, 0, 0, 1},
      {"?is_tcp=TRUE&is_reverse=1&zero_copy=FALSE", "", 0, 10, 1, 1048576, 0, 1, 1, 0},
      {"?is_tcp=yes&zero_copy=0&server_port=12abc", "", 12, 10, 1, 1048576, 0, 0, 0, 0},
      {"?rate=abc&server_port=x", "", 0, 10, 1, 1048576, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const iperf_params p = iperfParamsFromQuery(parseQuery(c.query));
    EXPECT_EQ(p.server_host, c.host);
    EXPECT_EQ(p.server_port, c.port);
    EXPECT_EQ(p.duration, c.duration);
    EXPECT_EQ(p.n_streams, c.streams);
    EXPECT_EQ(p.rate, c.rate);
    EXPECT_EQ(p.blksize, c.blksize);
    EXPECT_EQ(p.is_tcp, c.tcp);
    EXPECT_EQ(p.reverse, c.reverse);
    EXPECT_EQ(p.zero_copy, c.zeroCopy);
  }
  EXPECT_STREQ(get_iperf_err_desc(9), "IPERF_ERROR_UNDEFINED");
  EXPECT_STREQ(get_iperf_err_desc(8), "CLIENT_BEHIND_EDGELET_PLS_RUN_TEST_FROM_EDGELET");
}

TEST(SpeedTestRoute, RequestsWithoutAServerAreRefusedAtOnce) {
  const Served noIp = serve("GET", "/run_iperf.json?server_port=5201");
  EXPECT_EQ(noIp.contentType, "application/json");
  EXPECT_EQ(noIp.body, "{\n\t\"error_desc\":\"MISSING_OR_INVALID_SERVER_IP\"\n}");
  EXPECT_EQ(serve("GET", "/run_iperf.json?server_ip=198.18.100.2").body,
            "{\n\t\"error_desc\":\"MISSING_OR_INVALID_SERVER_PORT\"\n}");
  // Without a block transport the access request cannot be sent.
  EXPECT_EQ(serve("GET", "/run_iperf.json?open_rpf=true&is_in_tunnel=true").body,
            "{\n\t\"error_desc\":\"CREATE_IPERF_RPF_ENTRY_REQ_FAILED\"\n}");
}

// ------------------------------------------------- asynchronous answers

namespace {



zavo_http_res* g_pending = nullptr;
int g_served = 0;

}  // namespace

TEST(HttpAsync, ResponseGoesOutWhenCompletedAndOnlyWhileItsSessionLives) {
  registerHandlers("async", {HttpHandler{"later", ContentType::ApplicationJson,
                                         [](context*, const Request&, Response& rs) {
                                           ++g_served;
                                           rs.goAsync();
                                           g_pending = &rs.record();
                                         }}});
  RecordingChannel ch;
  context ctx;
  ctx.ssl = &ch;
  ctx.timers = timer_init();
  init_traffic_history(&ctx.traffic, 64, 8);
  Tdt tdt(&ctx);
  ctx.tdt = &tdt;
  tdt.init();
  tdt.setAsyncServerHandler([&](uint64_t session, const std::string& r) {
    return zavo_http_server_handle_request(&ctx, session, r.data(), r.size());
  });

  const auto req = blockFromPop(30000, kTdtPort, 0, true, true, "GET /async/later?q=7 HTTP/1.1\r\nHost: x\r\n\r\n");
  tdt.handleServer(req.data(), req.size());
  ASSERT_NE(g_pending, nullptr);
  EXPECT_EQ(tdt.sessionCount(), 1u);  // kept open
  EXPECT_EQ(queryParam(g_pending->kept_arguments, "q"), "7");
  const size_t acks = ch.sent.size();
  // The PoP missed our acknowledgement and repeats its final block: it is
  // acknowledged again and not served twice.
  tdt.handleServer(req.data(), req.size());
  EXPECT_EQ(g_served, 1);
  EXPECT_EQ(ch.sent.size(), acks + 1);

  g_pending->body = "{\"done\":true}";
  zavo_webserver_on_async_complete(g_pending);
  ASSERT_GT(ch.sent.size(), acks + 1);
  const auto& answer = ch.sent.back();
  const std::string text(answer.begin() + 33, answer.end());
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << text;
  EXPECT_TRUE(text.ends_with("{\"done\":true}"));

  // A second request whose session goes before its answer: the late answer is dropped.
  g_pending = nullptr;
  const auto req2 = blockFromPop(30001, kTdtPort, 0, true, true, "GET /async/later HTTP/1.1\r\nHost: x\r\n\r\n");
  tdt.handleServer(req2.data(), req2.size());
  ASSERT_NE(g_pending, nullptr);
  tdt.closeAll();
  const size_t before = ch.sent.size();
  zavo_webserver_on_async_complete(g_pending);
  EXPECT_EQ(ch.sent.size(), before);

  // One whose continuation never runs (the tunnel went): released with the context.
  const auto req3 = blockFromPop(30002, kTdtPort, 0, true, true, "GET /async/later HTTP/1.1\r\nHost: x\r\n\r\n");
  tdt.handleServer(req3.data(), req3.size());
  EXPECT_EQ(zavo_http_server_pending(&ctx), 1u);
  tdt.destroy();
  zavo_http_server_context_gone(&ctx);
  EXPECT_EQ(zavo_http_server_pending(&ctx), 0u);

  tdt.destroy();
  timer_destroy(ctx.timers);
  reset_traffic_history(&ctx.traffic);
}

namespace {
// A loopback port nobody listens on.
uint16_t closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 30000) == 1;
}
}  // namespace

TEST(SpeedTestRoute, AFinishedTestWhoseCompletionWasFlushedDoesNotBlockTheNext) {
  context ctx;
  ASSERT_EQ(pipe2(ctx.pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string target = "/run_iperf.json?server_ip=127.0.0.1&server_port=" + std::to_string(closedPort());
  // The test fails at once (nothing listens); its completion reaches the pipe...
  EXPECT_EQ(serve("GET", target, {}, &ctx).status, 0);  // answered later
  ASSERT_TRUE(readable(ctx.pipe_fds[0]));
  WorkerPipeReader reader;
  reader.flush(ctx.pipe_fds[0]);  // ...and is dropped, as when a tunnel goes.
  EXPECT_TRUE(zavo_iperf_is_running());

  // The next request completes the overdue test and starts its own.
  EXPECT_EQ(serve("GET", target, {}, &ctx).status, 0);
  ASSERT_TRUE(readable(ctx.pipe_fds[0]));
  reader.read(ctx.pipe_fds[0], [&](uint32_t type, std::span<const uint8_t> payload) {
    EXPECT_EQ(type, INTERNAL_MSG_LOCAL);
    uint32_t kind;
    local_msg_fn fn;
    void* arg;
    std::memcpy(&kind, payload.data(), 4);
    std::memcpy(&fn, payload.data() + 4, sizeof fn);
    std::memcpy(&arg, payload.data() + 4 + sizeof fn, sizeof arg);
    EXPECT_EQ(kind, LOCAL_MSG_WITH_CB);
    fn(arg);  // the worker's side of the completion
    return 0;
  });
  EXPECT_FALSE(zavo_iperf_is_running());
  EXPECT_EQ(zavo_http_server_pending(&ctx), 0u);
  zavo_iperf_context_gone(&ctx);
  zavo_http_server_context_gone(&ctx);
  close(ctx.pipe_fds[0]);
  close(ctx.pipe_fds[1]);
}
