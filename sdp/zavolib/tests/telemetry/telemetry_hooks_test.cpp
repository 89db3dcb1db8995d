// The telemetry flat interface and its hook table: every row of the table as
// one parameterised test, and the life cycle of the process-wide manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dem_endpoint_telemetry.pb.h"
#include "support/log_capture_support.hpp"
#include "telemetry/connect_time_history.hpp"
#include "steering/connection_cache.hpp"
#include "zavolib/telemetry_api.h"
#include "telemetry/telemetry_mgr.hpp"
#include "base/zavo_context.hpp"

using zavo::zavolib::TelemetryMgrCallbacks;
using zavo::zavolib::withTelemetryMgr;

using zavo::zavolib::captureLibraryLog;
using zavo::zavolib::clearCapturedLog;
using zavo::zavolib::logged;

namespace {


void logSetup() {
  captureLibraryLog();
  set_file_log_level(0);
  zavo_log_telem_mgr.level = 0;
}
void logTeardown() {
  zavo_log_telem_mgr.level = 2;
  set_file_log_level(1);
  zavo_register_log_file_callback(nullptr);
}

// What the last recorded event says.
struct Seen {
  size_t events = 0;
  int state = -1, type = -1;
  uint32_t arg = 0;
  int errorCode = -1;  // -1 none
  int legacy = -1;     // -1 no client error / no legacy code
  int zavod = -1;
  bool hasClientError = false;
  bool steeringExtra = false;
  size_t dnsPops = 0;
  bool demExtra = false;
  bool hasPopIp = false;
  uint32_t eventPopIp = 0;
};

Seen seen() {
  Seen s;
  withTelemetryMgr([&](TelemetryMgrCallbacks& m) {
    auto& st = m.storage();
    s.events = st.eventCount();
    s.hasPopIp = st.record().has_pop_ip;
    if (s.events == 0) return;
    const auto& e = st.event(s.events - 1);
    s.state = e.current_state;
    s.type = e.event_type;
    s.arg = e.event_arg;
    if (e.has_error_code) s.errorCode = e.error_code;
    if (e.has_current_pop_ip) s.eventPopIp = e.current_pop_ip;
    if (e.client_error != nullptr) {
      s.hasClientError = true;
      if (e.client_error->has_legacy_errors) s.legacy = e.client_error->legacy_errors;
      if (e.client_error->has_zavod_errors) s.zavod = e.client_error->zavod_errors;
    }
    if (e.n_extra_data == 1) {
      s.steeringExtra = e.extra_data[0]->steering_connect_result != nullptr;
      if (e.extra_data[0]->dns_pop_discovery_result != nullptr)
        s.dnsPops = e.extra_data[0]->dns_pop_discovery_result->n_final_pops;
      s.demExtra = e.extra_data[0]->dem_endpoint_telemetry != nullptr;
    }
  });
  return s;
}

#define ST(n) PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__##n
#define EV(n) PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__##n

class TelemetryFlat : public ::testing::Test {
 protected:
  void SetUp() override {
    logSetup();
    telemetry_mgr_init();
    telemetry_mgr_on_context_created(&ctx_);
  }
  void TearDown() override {
    telemetry_mgr_before_context_destroyed();
    telemetry_mgr_cleanup();
    logTeardown();
  }

 public:
  // Puts the manager into a client state by recording one event in it.
  void enter(Proto__ClientNotifications__ClientState s) {
    withTelemetryMgr([s](TelemetryMgrCallbacks& m) { m.handleEvent(s, EV(CONNECT_ATTEMPT_WAITING), 0, nullptr); });
  }
  context ctx_;
};

// ------------------------------------------------------------- the hook table

struct HookRow {
  const char* name;
  int slot;
  std::function<void(TelemetryFlat&, context&)> prepare;
  std::function<void(context&)> call;
  bool records;
  int state, type;
  uint32_t arg;
  int legacy;  // -1: no legacy code
  std::function<void(const Seen&, context&)> check;
};

zavo_sorted_pops threePops() {
  zavo_sorted_pops p{};
  p.count = 3;
  for (int i = 0; i < 3; ++i) {
    auto* in = reinterpret_cast<sockaddr_in*>(&p.pops[i].addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0xC6120001u + static_cast<uint32_t>(i));
  }
  return p;
}

const std::vector<HookRow>& hookRows() {
  static const zavo_sorted_pops pops = threePops();
  static const std::vector<HookRow> rows = {
      {"get_device_info", 0, nullptr,
       [](context& c) {
         device_info d{};
         d.device_id = 42;
         d.conn_type = 3;
         EXPECT_EQ(c.telemetry_cbs.get_device_info(&c, &d), 0);
       },
       false, 0, 0, 0, -1,
       [](const Seen&, context&) {
         withTelemetryMgr([](TelemetryMgrCallbacks& m) { EXPECT_EQ(m.storage().record().device_id, 42u); });
       }},
      {"on_connecting_pop", 1, nullptr, [](context& c) { c.telemetry_cbs.on_connecting(3, inet_addr("198.18.9.9"), nullptr); },
       true, ST(CONNECTING), EV(CONNECT_ATTEMPT_START_BY_OS), 3, -1,
       [](const Seen& s, context&) {
         EXPECT_EQ(s.eventPopIp, inet_addr("198.18.9.9"));
         EXPECT_TRUE(s.hasPopIp);
       }},
      {"on_connecting_reconnect_by_user", 1,
       [](TelemetryFlat&, context& c) {
         c.was_connected = true;
         connect_arg a{};
         a.is_initiated_by_user = 1;
         telemetry_mgr_set_connection_arg(&a);
       },
       [](context& c) { c.telemetry_cbs.on_connecting(1, 0, nullptr); }, true, ST(RECONNECTING_SILENT),
       EV(CONNECT_ATTEMPT_START_BY_USER), 1, -1, nullptr},
      {"on_connecting_discovery", 1,
       [](TelemetryFlat&, context& c) {
         c.using_steering = true;
         c.is_tcp_mode = true;
         c.telemetry_cbs.on_connecting(3, inet_addr("198.18.9.9"), nullptr);
       },
       [](context& c) { c.telemetry_cbs.on_connecting(2, 0, nullptr); }, false, 0, 0, 0, -1,
       [](const Seen&, context&) {
         withTelemetryMgr([](TelemetryMgrCallbacks& m) {
           EXPECT_TRUE(m.storage().record().using_steering);
           EXPECT_TRUE(m.storage().record().in_tcp_mode);
           // The pending PoP was cleared: the next event carries none.
           m.onClientEvent(EV(CONNECT_ATTEMPT_WAITING));
           const auto& e = m.storage().event(m.storage().eventCount() - 1);
           EXPECT_FALSE(e.has_current_pop_ip);
         });
       }},
      {"on_connected", 3, nullptr, [](context& c) { EXPECT_EQ(c.telemetry_cbs.on_connected(&c), 0); }, true,
       ST(CONNECTED_UNAUTH), EV(CONNECT_SUCCEED), 0, -1, nullptr},
      {"on_disconnected_error", 4, nullptr, [](context& c) { c.telemetry_cbs.on_disconnected(&c, 5, 1); }, true,
       ST(DISCONNECTED_FAILED), EV(TUNNEL_DISCONNECTED), 0, 5, nullptr},
      // The session driver reports its codes negated; the record carries the
      // library's error number.
      {"on_disconnected_negative_error", 4, nullptr, [](context& c) { c.telemetry_cbs.on_disconnected(&c, -15, 1); },
       true, ST(DISCONNECTED_FAILED), EV(TUNNEL_DISCONNECTED), 0, 15, nullptr},
      {"on_disconnected_no_error", 4, nullptr, [](context& c) { c.telemetry_cbs.on_disconnected(&c, 0, 0); }, true,
       ST(DISCONNECTED_FAILED), EV(USER_DISCONNECTED), 0, -1,
       [](const Seen& s, context&) { EXPECT_FALSE(s.hasClientError); }},
      {"on_disconnected_while_idle", 4, [](TelemetryFlat& t, context&) { t.enter(ST(DISCONNECTED_IDLE)); },
       [](context& c) { c.telemetry_cbs.on_disconnected(&c, 5, 0); }, false, 0, 0, 0, -1, nullptr},
      {"on_ut_connected_reauthentication", 18, nullptr,
       [](context& c) { c.telemetry_cbs.on_ut_connected_reauthentication(&c, 7, "https://idp", 11); }, true,
       ST(CONNECTED_REAUTHENTICATING), EV(CONNECT_AT_USER_LOGIN), 7, -1, nullptr},
      {"in_captive_portal_env", 28, nullptr,
       [](context& c) { c.telemetry_cbs.in_captive_portal_env(&c, "http://portal", 13, true); }, true,
       ST(CONNECTING), EV(CONNECT_ATTEMPT_WAITING), 0, -1, nullptr},
      {"on_user_disconnected", 37, [](TelemetryFlat& t, context&) { t.enter(ST(CONNECTED_UNAUTH)); },
       [](context& c) { c.telemetry_cbs.on_user_disconnected(); }, true, ST(DISCONNECTED_FAILED),
       EV(USER_DISCONNECTED), 0, 222, nullptr},
      {"on_tunnel_entered_auth_state", 38,
       [](TelemetryFlat&, context& c) {
         c.pending_steering_candidate = std::make_unique<zavo::zavolib::ConnectedSteeringCandidate>();
         c.pending_steering_candidate->name = "pop-ams";
       },
       [](context& c) { c.telemetry_cbs.on_tunnel_entered_auth_state(&c); }, true, ST(CONNECTED_ESTABLISHED),
       EV(CONNECT_SUCCEED), 0, -1,
       [](const Seen& s, context& c) {
         EXPECT_TRUE(s.steeringExtra);
         EXPECT_EQ(c.pending_steering_candidate, nullptr);
       }},
      {"on_tunnel_entered_auth_state_office", 38,
       [](TelemetryFlat&, context& c) {
         c.is_in_zavo_env = true;
         c.pending_steering_candidate = std::make_unique<zavo::zavolib::ConnectedSteeringCandidate>();
       },
       [](context& c) { c.telemetry_cbs.on_tunnel_entered_auth_state(&c); }, true, ST(CONNECTED_ESTABLISHED),
       EV(CONNECT_SUCCEED), 0, -1,
       [](const Seen& s, context& c) {
         EXPECT_FALSE(s.steeringExtra);
         EXPECT_EQ(c.pending_steering_candidate, nullptr);  // consumed all the same
       }},
      {"on_login_via_browser", 39, nullptr, [](context& c) { c.telemetry_cbs.on_login_via_browser(); }, true,
       ST(CONNECTED_UNAUTH_IN_BROWSER), EV(CONNECT_ATTEMPT_WAITING), 0, -1, nullptr},
      {"on_login_with_token", 40, nullptr, [](context& c) { EXPECT_EQ(c.telemetry_cbs.on_login_with_token(&c, 9), 0); },
       true, ST(CONNECTED_UNAUTH), EV(CONNECT_ATTEMPT_WAITING), 2, -1, nullptr},
      {"on_connection_attempt_failed", 41, nullptr,
       [](context& c) { c.telemetry_cbs.on_connection_attempt_failed(1, 23); }, true, ST(CONNECTING),
       EV(CONNECT_ATTEMPT_FAILED), 0, 23, nullptr},
      {"on_connection_attempt_failed_reconnecting", 41, [](TelemetryFlat&, context& c) { c.was_connected = true; },
       [](context& c) { c.telemetry_cbs.on_connection_attempt_failed(1, 23); }, true, ST(RECONNECTING_SILENT),
       EV(CONNECT_ATTEMPT_FAILED), 0, 23, nullptr},
      {"on_register_error_18", 42, [](TelemetryFlat& t, context&) { t.enter(ST(CONNECTED_UNAUTH)); },
       [](context& c) { c.telemetry_cbs.on_register_error(18, 0, 0); }, true, ST(CONNECTED_UNAUTH),
       EV(CONNECT_AT_USER_LOGIN), 0, 218, nullptr},
      {"on_register_error_19", 42, [](TelemetryFlat& t, context&) { t.enter(ST(CONNECTED_UNAUTH)); },
       [](context& c) { c.telemetry_cbs.on_register_error(19, 0, 0); }, true, ST(CONNECTED_UNAUTH),
       EV(CONNECT_AT_USER_LOGIN), 0, 269, nullptr},
      {"on_dns_pop_discovery", 43, nullptr, [](context& c) { c.telemetry_cbs.on_dns_pop_discovery(1, 1, &pops); },
       true, ST(UNKNOWN), EV(POP_DISCOVERY), 0, -1, [](const Seen& s, context&) { EXPECT_EQ(s.dnsPops, 3u); }},
      {"on_register_zavod_error", 44, [](TelemetryFlat& t, context&) { t.enter(ST(CONNECTING)); },
       [](context& c) { c.telemetry_cbs.on_register_zavod_error(4); }, true, ST(CONNECTING),
       EV(CONNECT_AT_USER_LOGIN), 0, -1,
       [](const Seen& s, context&) {
         EXPECT_EQ(s.zavod, 4);
         EXPECT_EQ(s.errorCode, 0);  // ERR_OK
       }},
      {"on_telemetry_state_update", 45, nullptr, [](context& c) { c.telemetry_cbs.on_telemetry_state_update(1); },
       false, 0, 0, 0, -1,
       [](const Seen&, context&) {
         withTelemetryMgr([](TelemetryMgrCallbacks& m) {
           EXPECT_EQ(m.telemetryState(), 1);
           EXPECT_FALSE(m.onClientEvent(EV(CONNECT_SUCCEED)));
         });
       }},
      {"on_server_info", 58, nullptr, [](context& c) { c.telemetry_cbs.on_server_info("pop-fra", 31, "g", nullptr); },
       false, 0, 0, 0, -1,
       [](const Seen&, context&) {
         withTelemetryMgr([](TelemetryMgrCallbacks& m) {
           EXPECT_STREQ(m.storage().record().pop_name, "pop-fra");
           EXPECT_EQ(m.storage().record().pop_id, 31u);
         });
       }},
      {"on_connected_with_unauth_tunnel", 59, nullptr,
       [](context& c) { c.telemetry_cbs.on_connected_with_unauth_tunnel(&c, "auth", 4, 0, nullptr, 0); }, true,
       ST(CONNECTED_UNAUTH), EV(CONNECT_AT_USER_LOGIN), 1, -1, nullptr},
      {"on_connect_fail", 60, nullptr, [](context& c) { c.telemetry_cbs.on_connect_fail(&c, -5); }, true,
       ST(DISCONNECTED_FAILED), EV(CONNECT_ATTEMPT_FAILED), 5, 5,
       [](const Seen& s, context&) { EXPECT_EQ(s.errorCode, 5); }},
  };
  return rows;
}

class HookTable : public TelemetryFlat, public ::testing::WithParamInterface<size_t> {};

TEST_P(HookTable, RowRecordsItsEvent) {
  const HookRow& row = hookRows()[GetParam()];
  if (row.prepare) row.prepare(*this, ctx_);
  const size_t before = seen().events;
  ASSERT_NO_FATAL_FAILURE(row.call(ctx_));
  const Seen s = seen();
  if (!row.records) {
    EXPECT_EQ(s.events, before);
  } else {
    ASSERT_EQ(s.events, before + 1);
    EXPECT_EQ(s.state, row.state);
    EXPECT_EQ(s.type, row.type);
    EXPECT_EQ(s.arg, row.arg);
    EXPECT_EQ(s.legacy, row.legacy);
    if (row.legacy > 0) {
      EXPECT_EQ(s.errorCode, row.legacy);
    }
  }
  if (row.check) row.check(s, ctx_);
}

INSTANTIATE_TEST_SUITE_P(Rows, HookTable, ::testing::Range<size_t>(0, hookRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(hookRows()[i.param].name); });

TEST(TelemetryHookTable, OnlyTheTableRowsAreSet) {
  const callbacks* t = telemetry_mgr_hook_table();
  static_assert(sizeof(callbacks) == ZAVO_CALLBACK_SLOTS * sizeof(void*), "one pointer per slot");
  void* slots[ZAVO_CALLBACK_SLOTS];
  std::memcpy(slots, t, sizeof slots);
  std::set<int> set;
  for (int i = 0; i < ZAVO_CALLBACK_SLOTS; ++i)
    if (slots[i] != nullptr) set.insert(i);
  std::set<int> rows;
  for (const auto& r : hookRows()) rows.insert(r.slot);
  EXPECT_EQ(set, (std::set<int>{0, 1, 3, 4, 18, 28, 37, 38, 39, 40, 41, 42, 43, 44, 45, 58, 59, 60}));
  EXPECT_EQ(set, rows);  // every row of the table has a case above
  EXPECT_EQ(t->on_telemetry_state_update, &telemetry_mgr_set_telemetry_state);
}

// ---------------------------------------------------- user disconnect mapping

struct UserDisconnectCase {
  int from;
  int to;
  int legacy;
};

class UserDisconnect : public TelemetryFlat, public ::testing::WithParamInterface<UserDisconnectCase> {};

TEST_P(UserDisconnect, StateAndCodeFollowTheCurrentState) {
  const auto& c = GetParam();
  if (c.from >= 0) enter(static_cast<Proto__ClientNotifications__ClientState>(c.from));
  telemetry_mgr_cb_on_user_disconnected();
  const Seen s = seen();
  EXPECT_EQ(s.state, c.to);
  EXPECT_EQ(s.type, EV(USER_DISCONNECTED));
  EXPECT_EQ(s.legacy, c.legacy);
}

INSTANTIATE_TEST_SUITE_P(
    States, UserDisconnect,
    ::testing::Values(UserDisconnectCase{ST(CONNECTING), ST(DISCONNECTED_FAILED), 219},
                      UserDisconnectCase{ST(CONNECTED_UNAUTH), ST(DISCONNECTED_FAILED), 222},
                      UserDisconnectCase{ST(CONNECTED_UNAUTH_IN_BROWSER), ST(DISCONNECTED_FAILED), 220},
                      UserDisconnectCase{ST(CONNECTED_ESTABLISHED), ST(DISCONNECTED_IDLE), -1},
                      UserDisconnectCase{ST(CONNECTED_OFFICE_MODE), ST(DISCONNECTED_IDLE), -1},
                      UserDisconnectCase{ST(CONNECTED_REAUTHENTICATING), ST(DISCONNECTED_FAILED), 221},
                      UserDisconnectCase{ST(RECONNECTING_SILENT), ST(DISCONNECTED_FAILED), 221},
                      UserDisconnectCase{ST(RECONNECTING_VISIBLE), ST(DISCONNECTED_FAILED), 221},
                      UserDisconnectCase{-1, ST(DISCONNECTED_FAILED), 12},
                      UserDisconnectCase{ST(DISCONNECTED_IDLE), ST(DISCONNECTED_FAILED), 12},
                      UserDisconnectCase{ST(DISCONNECTED_FAILED), ST(DISCONNECTED_FAILED), 12}));

// -------------------------------------------------------- flat functions

TEST_F(TelemetryFlat, DeviceInformation) {
  device_info d{};
  d.device_id = 7;
  d.conn_type = 1;
  std::strcpy(d.client_version_name, "4.12.0.1031");
  std::strcpy(d.device_type, "Linux");
  std::strcpy(d.os_version, "12");
  std::strcpy(d.cpu_architecture, "x86_64");
  telemetry_mgr_set_device_info(&d);
  withTelemetryMgr([](TelemetryMgrCallbacks& m) {
    const auto& r = m.storage().record();
    EXPECT_EQ(r.device_id, 7u);
    EXPECT_STREQ(r.client_build_num_str, "4.12.0.1031");
    EXPECT_EQ(r.client_build_number_major, 4u);
    EXPECT_EQ(r.client_build_number_minor, 12u);
    EXPECT_TRUE(r.has_client_build_number_patch);
    EXPECT_EQ(r.client_build_number_build, 1031u);
    EXPECT_STREQ(r.os_type, "Linux");
    EXPECT_STREQ(r.cpu_architecture, "x86_64");
  });
  // Same connection type: ignored, whatever else differs.
  d.device_id = 8;
  telemetry_mgr_set_device_info(&d);
  withTelemetryMgr([](TelemetryMgrCallbacks& m) { EXPECT_EQ(m.storage().record().device_id, 7u); });
  // A new connection type is taken; three parts are a parse failure.
  d.conn_type = 3;
  std::strcpy(d.client_version_name, "1.2.3");
  telemetry_mgr_set_device_info(&d);
  EXPECT_TRUE(logged("setDeviceInfo: failed to parse: '1.2.3'"));
  withTelemetryMgr([](TelemetryMgrCallbacks& m) { EXPECT_EQ(m.storage().record().device_id, 8u); });
  d.conn_type = 2;
  std::strcpy(d.client_version_name, "9.x.3.4");
  telemetry_mgr_set_device_info(&d);
  EXPECT_TRUE(logged("setDeviceInfo: failed to parse: '9.x.3.4', exception: stoul"));
  withTelemetryMgr([](TelemetryMgrCallbacks& m) {
    EXPECT_EQ(m.storage().record().client_build_number_major, 9u);
    EXPECT_EQ(m.storage().record().client_build_number_minor, 12u);  // left as it was
  });
}

TEST_F(TelemetryFlat, ClientStatisticsKeepTheLastValue) {
  telemetry_mgr_set_client_stats_value(4, 1);
  telemetry_mgr_set_client_stats_value(4, 2);
  telemetry_mgr_set_client_stats_value(2, 5);
  withTelemetryMgr([](TelemetryMgrCallbacks& m) {
    m.clientStats().finalize();
    ASSERT_EQ(m.clientStats().n_stats, 2u);
    EXPECT_EQ(m.clientStats().stats[1]->id, 4u);
    EXPECT_EQ(m.clientStats().stats[1]->value, 2u);
  });
}

TEST_F(TelemetryFlat, ExtraDataAndErrorsChangeHands) {
  auto* errors = static_cast<Proto__ClientNotifications__ClientErrors*>(std::malloc(sizeof(Proto__ClientNotifications__ClientErrors)));
  proto__client_notifications__client_errors__init(errors);
  errors->has_general_error = true;
  errors->has_legacy_errors = true;
  errors->legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_OS;
  auto* extra = static_cast<Proto__ClientNotifications__ClientEventExtraData*>(
      std::calloc(1, sizeof(Proto__ClientNotifications__ClientEventExtraData)));
  proto__client_notifications__client_event_extra_data__init(extra);
  extra->network_id = strdup("net");
  // Recorded: the event owns the extra data; the errors were released.
  EXPECT_TRUE(telemetry_mgr_on_client_event_with_extra_data(EV(UPLOAD_LOGS_STATUS), errors, extra, true));
  EXPECT_EQ(seen().legacy, 7);
  // Disabled: an owned record is freed, one kept by its maker is not.
  telemetry_mgr_set_telemetry_state(1);
  auto* owned = static_cast<Proto__ClientNotifications__ClientEventExtraData*>(
      std::calloc(1, sizeof(Proto__ClientNotifications__ClientEventExtraData)));
  proto__client_notifications__client_event_extra_data__init(owned);
  owned->manual_pop = strdup("x");
  EXPECT_FALSE(telemetry_mgr_on_client_event_with_extra_data(EV(MANUAL_POP), nullptr, owned, true));
  Proto__ClientNotifications__ClientEventExtraData kept;
  proto__client_notifications__client_event_extra_data__init(&kept);
  EXPECT_FALSE(telemetry_mgr_on_client_event_with_extra_data(EV(MANUAL_POP), nullptr, &kept, false));
}

TEST_F(TelemetryFlat, DemTelemetry) {
  telemetry_mgr_on_dem_telemetry(nullptr, 0);
  EXPECT_TRUE(logged("onDemTelemetry: null DEM telemetry data"));
  const uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
  telemetry_mgr_on_dem_telemetry(garbage, sizeof garbage);
  EXPECT_TRUE(logged("onDemTelemetry: failed to unpack DEM telemetry"));
  const std::string bytes = proto::dem_endpoint_telemetry::DemEndpointTelemetry().SerializeAsString();
  telemetry_mgr_on_dem_telemetry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const Seen s = seen();
  EXPECT_EQ(s.type, EV(DEM_TELEMETRY));
  EXPECT_TRUE(s.demExtra);
}

TEST_F(TelemetryFlat, ConnectionCacheReportAndProcessEvents) {
  telemetry_mgr_on_process_init();
  EXPECT_EQ(seen().state, ST(DISCONNECTED_IDLE));
  EXPECT_EQ(seen().type, EV(PROCESS_STARTED));
  const zavo_telemetry_connection_cache_report r{0, 0, 0, nullptr, 0};
  telemetry_mgr_set_connection_cache_report(&r);
  EXPECT_EQ(seen().type, EV(CLIENT_CONNECTION_CACHE_REPORT));
  telemetry_mgr_set_is_in_zavo_env(true);
  EXPECT_EQ(seen().state, ST(CONNECTED_OFFICE_MODE));
  telemetry_mgr_set_is_in_zavo_env(false);
  EXPECT_EQ(seen().state, ST(UNKNOWN));
  telemetry_mgr_set_account_user_id(3, 4);
  telemetry_mgr_set_telemetry_url("https://t.test");
  telemetry_mgr_set_telemetry_url(nullptr);
  withTelemetryMgr([](TelemetryMgrCallbacks& m) {
    EXPECT_EQ(m.storage().record().account_id, 3u);
    EXPECT_EQ(m.telemetryUrl(), "https://t.test");
    EXPECT_EQ(m.getCurrState(), ST(CONNECTED_OFFICE_MODE));
  });
}

TEST_F(TelemetryFlat, ClientTimeGoesToHistoryEvenWhenIgnored) {
  nlohmann::ordered_json doc;
  zavo::connectTimeHistory().jsonPrint(doc);
  const uint64_t before = doc["total_connects"];
  zavo::rt::TimeMeasure m;
  m.addTimepointAt(1, std::chrono::milliseconds(0));
  m.addTimepointAt(3, std::chrono::milliseconds(9));
  EXPECT_TRUE(telemetry_send_client_time_info(&m, true));
  EXPECT_EQ(seen().type, EV(CLIENT_TIME_INFO));
  m.addSleep(std::chrono::seconds(2));
  EXPECT_FALSE(telemetry_send_client_time_info(&m, true));
  zavo::connectTimeHistory().jsonPrint(doc);
  EXPECT_EQ(doc["total_connects"].get<uint64_t>(), before + 2);
  EXPECT_FALSE(telemetry_send_client_time_info(nullptr, true));
}

TEST(TelemetryLifecycle, CallsWithoutAManagerAndASecondInit) {
  logSetup();
  telemetry_mgr_on_client_event(EV(CONNECT_SUCCEED));
  EXPECT_TRUE(logged("telemetry_mgr_on_client_event: telemetry manager is null"));
  Proto__ClientNotifications__ClientEventExtraData kept;
  proto__client_notifications__client_event_extra_data__init(&kept);
  EXPECT_FALSE(telemetry_mgr_on_client_event_with_extra_data(EV(MANUAL_POP), nullptr, &kept, true));  // not taken
  zavo::rt::TimeMeasure m;
  EXPECT_FALSE(telemetry_send_client_time_info(&m, true));
  telemetry_mgr_cleanup();
  EXPECT_TRUE(logged("telemetry_mgr_cleanup: telemetry manager is null"));

  telemetry_mgr_init();
  TelemetryMgrCallbacks* first = nullptr;
  withTelemetryMgr([&](TelemetryMgrCallbacks& mgr) { first = &mgr; });
  telemetry_mgr_init();  // refused: the first manager and its thread stay
  EXPECT_TRUE(logged("telemetry_mgr_init: a telemetry manager already exists; call telemetry_mgr_cleanup first"));
  withTelemetryMgr([&](TelemetryMgrCallbacks& mgr) {
    EXPECT_EQ(&mgr, first);
    EXPECT_TRUE(mgr.uploadThreadRunning());
  });
  telemetry_mgr_cleanup();
  EXPECT_FALSE(withTelemetryMgr([](TelemetryMgrCallbacks&) {}));
  telemetry_mgr_cb_on_connect_fail(nullptr, -1);
  EXPECT_TRUE(logged("telemetry_mgr_cb_on_connect_fail: telemetry manager is null"));
  EXPECT_EQ(telemetry_mgr_cb_on_connected(nullptr), 0);
  logTeardown();
}

TEST(TelemetryLifecycle, LibraryStartAndContextsUseTheManager) {
  logSetup();
  enable_telemetry_mgr(true);
  EXPECT_TRUE(is_telemetry_mgr_enabled());
  zavo_init(ZAVO_FEATURE_TLS | ZAVO_FEATURE_TELEMETRY);
  EXPECT_EQ(seen().type, EV(PROCESS_STARTED));
  create_context_args args{};
  args.telemetry_state = 2;
  callbacks cbs{};
  context* ctx = zavo_create_context(&args, &cbs, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->telemetry_cbs.on_connected, &telemetry_mgr_cb_on_connected);
  EXPECT_EQ(ctx->cbs.on_connected, nullptr);  // the host's own table is untouched
  withTelemetryMgr([](TelemetryMgrCallbacks& m) { EXPECT_EQ(m.telemetryState(), 2); });
  // The context's connection cache reports through the manager.
  auto& cache = *zavo::zavolib::owner(ctx)->connectionCache;
  cache.addCheckToTelemetryReport(zavo::zavolib::CAPTIVE_PORTAL_CHECK, zavo::zavolib::MAYBE_CAPTIVE_PORTAL,
                                  zavo::zavolib::CAPTIVE_PORTAL);
  cache.sendTelemetry();
  EXPECT_EQ(seen().type, EV(CLIENT_CONNECTION_CACHE_REPORT));
  withTelemetryMgr([](TelemetryMgrCallbacks& m) {
    const auto& e = m.storage().event(m.storage().eventCount() - 1);
    ASSERT_EQ(e.n_extra_data, 1u);
    ASSERT_NE(e.extra_data[0]->client_connection_cache_report, nullptr);
    EXPECT_FALSE(e.extra_data[0]->client_connection_cache_report->enabled);  // no work folder: cache off
  });
  // Even with the flag turned off meanwhile, a deleted context is forgotten
  // (under the asan preset a later event would otherwise read freed memory).
  ctx->prev_connected_pop_valid = true;
  enable_telemetry_mgr(false);
  zavo_delete_context(ctx);
  telemetry_mgr_on_client_event(EV(CONNECT_SUCCEED));
  EXPECT_FALSE(seen().hasPopIp);
  zavo_cleanup();
  EXPECT_FALSE(withTelemetryMgr([](TelemetryMgrCallbacks&) {}));
  enable_telemetry_mgr(false);
  logTeardown();
}

}  // namespace
