// Legacy telemetry front: chosen by zavo_init when the manager is off, its
// hook table wired into each context, the legacy rules (512 waiting events,
// device id 100, the steering report kept as a copy), and who owns an event's
// extra data when telemetry refuses it.
#include "telemetry/legacy_telemetry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_notifications.pb.h"
#include "support/fake_telemetry_clock.hpp"
#include "steering/network_preflight.hpp"
#include "telemetry/telemetry_mgr.hpp"
#include "telemetry/telemetry_pbs.hpp"
#include "base/zavo_context.hpp"

using zavo::zavolib::TelemetryMgrCallbacks;
using zavo::zavolib::withLegacyTelemetry;

namespace {

#define ST(name) PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__##name
#define EV(name) PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__##name

// The notification as it would be uploaded, read back with the generated classes.
proto::client_notifications::ClientNotifications packed() {
  proto::client_notifications::ClientNotifications n;
  withLegacyTelemetry([&](TelemetryMgrCallbacks& t) {
    const std::vector<uint8_t> bytes = t.storage().packData();
    EXPECT_TRUE(n.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  });
  return n;
}

class LegacyTelemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    zavo::zavolib::legacyTelemetrySetClock(std::make_shared<zavo::test::FakeTelemetryClock>(1000));
    telemetry_init();
    ASSERT_TRUE(telemetry_is_initialized());
  }
  void TearDown() override {
    telemetry_close_thread();
    zavo::zavolib::legacyTelemetrySetClock(nullptr);
  }
  const callbacks& hooks() { return *telemetry_hook_table(); }
};

TEST(LegacyTelemetryLifecycle, ChosenWhenTheManagerIsOffAndWiredIntoContexts) {
  enable_telemetry_mgr(false);
  zavo_init(ZAVO_FEATURE_TELEMETRY);
  ASSERT_TRUE(telemetry_is_initialized());
  create_context_args args{};
  callbacks cbs{};
  context* ctx = zavo_create_context(&args, &cbs, nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->telemetry_cbs.on_connected, telemetry_hook_table()->on_connected);
  EXPECT_EQ(ctx->telemetry_cbs.on_connect_fail, telemetry_hook_table()->on_connect_fail);
  bool running = false;
  withLegacyTelemetry([&](TelemetryMgrCallbacks& t) { running = t.uploadThreadRunning(); });
  EXPECT_TRUE(running);
  const auto n = packed();
  EXPECT_EQ(n.device_id(), 100u);  // until the device information arrives
  ASSERT_EQ(n.events_size(), 1);
  EXPECT_EQ(n.events(0).event_type(), EV(PROCESS_STARTED));
  zavo_delete_context(ctx);
  zavo_cleanup();
  EXPECT_FALSE(telemetry_is_initialized());

  // With the manager on, the legacy front stays out.
  enable_telemetry_mgr(true);
  zavo_init(ZAVO_FEATURE_TELEMETRY);
  EXPECT_FALSE(telemetry_is_initialized());
  zavo_cleanup();
  enable_telemetry_mgr(false);
}

// The hooks record what their slots stand for (a wrongly wired slot shows here).
TEST_F(LegacyTelemetry, HooksRecordTheirStatesAndEvents) {
  telemetry_on_process_init();
  hooks().on_connecting(1, 0, nullptr);
  hooks().on_connected(nullptr);
  hooks().on_login_via_browser();
  hooks().on_tunnel_entered_auth_state(nullptr);
  hooks().on_register_error(19, 0, 0);
  hooks().on_user_disconnected();
  hooks().on_disconnected(nullptr, 0, 0);  // already idle: nothing
  hooks().on_connect_fail(nullptr, -7);
  const auto n = packed();
  struct Want {
    int state, type;
    uint32_t arg;
    int error;  // 0: none
  } want[] = {
      {ST(DISCONNECTED_IDLE), EV(PROCESS_STARTED), 0, 0},
      {ST(CONNECTING), EV(CONNECT_ATTEMPT_START_BY_OS), 1, 0},
      {ST(CONNECTED_UNAUTH), EV(CONNECT_SUCCEED), 0, 0},
      {ST(CONNECTED_UNAUTH_IN_BROWSER), EV(CONNECT_ATTEMPT_WAITING), 0, 0},
      {ST(CONNECTED_ESTABLISHED), EV(CONNECT_SUCCEED), 0, 0},
      {ST(CONNECTED_ESTABLISHED), EV(CONNECT_AT_USER_LOGIN), 0, 269},
      {ST(DISCONNECTED_IDLE), EV(USER_DISCONNECTED), 0, 0},
      {ST(DISCONNECTED_FAILED), EV(CONNECT_ATTEMPT_FAILED), 7, 7},
  };
  ASSERT_EQ(n.events_size(), static_cast<int>(std::size(want)));
  for (int i = 0; i < n.events_size(); ++i) {
    const auto& e = n.events(i);
    EXPECT_EQ(e.current_state(), want[i].state) << i;
    EXPECT_EQ(e.event_type(), want[i].type) << i;
    EXPECT_EQ(e.event_arg(), want[i].arg) << i;
    EXPECT_EQ(e.has_error_code() ? static_cast<int>(e.error_code()) : 0, want[i].error) << i;
  }
  EXPECT_EQ(n.current_state(), ST(DISCONNECTED_FAILED));
}

TEST_F(LegacyTelemetry, At512WaitingEventsNewOnesAreDroppedButTheirStateCounts) {
  for (int i = 0; i < 512; ++i) telemetry_on_client_event(EV(DEVICE_EXITED_SLEEP));
  hooks().on_connected(nullptr);  // the 513th
  const auto n = packed();
  EXPECT_EQ(n.events_size(), 512);
  EXPECT_EQ(n.events(511).event_type(), EV(DEVICE_EXITED_SLEEP));
  EXPECT_EQ(n.current_state(), ST(CONNECTED_UNAUTH));
}

TEST_F(LegacyTelemetry, SteeringReportIsKeptAsACopy) {
  auto* report = static_cast<Proto__ClientNotifications__ClientSteeringReport*>(
      std::calloc(1, sizeof(Proto__ClientNotifications__ClientSteeringReport)));
  proto__client_notifications__client_steering_report__init(report);
  char name[] = "pop-fra1";
  report->connected_pop_name = name;
  telemetry_set_steering_report(report);
  report->connected_pop_name = nullptr;  // the caller reuses or frees its record
  std::free(report);
  const auto n = packed();
  ASSERT_TRUE(n.has_steering_report());
  EXPECT_EQ(n.steering_report().connected_pop_name(), "pop-fra1");
}

TEST_F(LegacyTelemetry, RefusedExtraDataStaysWithTheCaller) {
  auto* extra = static_cast<Proto__ClientNotifications__ClientEventExtraData*>(
      std::calloc(1, sizeof(Proto__ClientNotifications__ClientEventExtraData)));
  proto__client_notifications__client_event_extra_data__init(extra);
  extra->manual_pop = strdup("pop-a");
  hooks().on_telemetry_state_update(TELEMETRY_STATE_DISABLED);
  EXPECT_FALSE(telemetry_on_client_event_with_extra_data(EV(MANUAL_POP), nullptr, extra));
  EXPECT_STREQ(extra->manual_pop, "pop-a");  // still the caller's, not freed

  hooks().on_telemetry_state_update(TELEMETRY_STATE_ENABLED);
  EXPECT_TRUE(telemetry_on_client_event_with_extra_data(EV(MANUAL_POP), nullptr, extra));  // now telemetry's
  const auto n = packed();
  ASSERT_EQ(n.events_size(), 1);
  EXPECT_EQ(n.events(0).extra_data(0).manual_pop(), "pop-a");

  telemetry_close_thread();
  EXPECT_FALSE(telemetry_is_initialized());
  // Not initialised: refused, and the record is still the caller's to free.
  auto* late = static_cast<Proto__ClientNotifications__ClientEventExtraData*>(
      std::calloc(1, sizeof(Proto__ClientNotifications__ClientEventExtraData)));
  proto__client_notifications__client_event_extra_data__init(late);
  EXPECT_FALSE(telemetry_on_client_event_with_extra_data(EV(MANUAL_POP), nullptr, late));
  zavo::zavolib::pbs::freeExtraData(&zavo_log_telemetry, late);
}

// With the manager off, the preflight report reaches the legacy front.
TEST_F(LegacyTelemetry, PreflightReportGoesToTheLegacyFront) {
  zavo::zavolib::preflightReportSetCaptivePortalTest(zavo::zavolib::TEST_FAILURE);
  EXPECT_TRUE(zavo::zavolib::network_preflight_checks_send_telemetry());
  const auto n = packed();
  ASSERT_EQ(n.events_size(), 1);
  EXPECT_EQ(n.events(0).event_type(), EV(PREFLIGHT_CHECKS));
  ASSERT_EQ(n.events(0).extra_data_size(), 1);
  EXPECT_EQ(n.events(0).extra_data(0).preflight_checks_report().captive_portal_test(), 1);
}

}  // namespace
