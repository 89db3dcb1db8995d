// TelemetryMgr and its storage without a network: event recording, client
// state, header setters, and the upload pass against a recording uploader.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_notifications.pb.h"
#include "support/fake_telemetry_clock.hpp"
#include "support/log_capture_support.hpp"
#include "telemetry/telemetry_mgr.hpp"

using zavo::test::FakeTelemetryClock;
using zavo::zavolib::TelemetryMgr;

using zavo::zavolib::captureLibraryLog;
using zavo::zavolib::clearCapturedLog;
using zavo::zavolib::logged;

namespace {

constexpr auto kConnecting = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTING;
constexpr auto kUnauth = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTED_UNAUTH;
constexpr auto kUnknown = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__UNKNOWN;
constexpr auto kIdle = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE;
constexpr auto kSucceed = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_SUCCEED;
constexpr auto kWaiting = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_WAITING;


// Records what would be posted; can fail or throw on demand.
class RecordingMgr : public TelemetryMgr {
 public:
  using TelemetryMgr::TelemetryMgr;
  enum class Answer { Ok, Fail, Throw };
  bool uploadData(const std::string& url, const std::vector<uint8_t>& data,
                  const std::optional<std::string>& ca) override {
    std::lock_guard<std::mutex> l(m);
    urls.push_back(url);
    authorities.push_back(ca.value_or("(none)"));
    proto::client_notifications::ClientNotifications n;
    EXPECT_TRUE(n.ParseFromArray(data.data(), static_cast<int>(data.size())));
    bodies.push_back(n);
    if (answer == Answer::Throw) throw std::runtime_error("network down");
    return answer == Answer::Ok;
  }
  std::mutex m;
  Answer answer = Answer::Ok;
  std::vector<std::string> urls, authorities;
  std::vector<proto::client_notifications::ClientNotifications> bodies;
};

class TelemetryMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captureLibraryLog();
    register_log_desc(&zavo_log_telem_mgr);
    set_file_log_level(0);
    set_ld_level("telem_mgr", 0);
    clock_ = std::make_shared<FakeTelemetryClock>(100);
    mgr_ = std::make_unique<RecordingMgr>(&zavo_log_telem_mgr, mutex_, clock_);
  }
  void TearDown() override {
    // Stop the thread while the recording uploader is still whole.
    {
      std::lock_guard<std::mutex> l(mutex_);
      mgr_->cleanupTelemetryMgr();
    }
    mgr_->joinUploadThread();
    mgr_.reset();
    set_ld_level("telem_mgr", 2);
    set_file_log_level(1);
    unregister_log_desc(&zavo_log_telem_mgr);
    zavo_register_log_file_callback(nullptr);
  }
  void startThread() {
    std::lock_guard<std::mutex> l(mutex_);
    mgr_->onContextCreated(&ctx_);
    mgr_->initTelemetryMgr();
  }
  void pass(uint32_t seconds) {
    const size_t before = clock_->waits();
    clock_->advance(*mgr_, mutex_, seconds);
    ASSERT_TRUE(clock_->waitForWaits(before + 1));
  }
  // Moves the clock without running a pass (no thread started).
  void tick(uint32_t seconds) { clock_->advance(*mgr_, mutex_, seconds); }
  using pbs_record_t = zavo::zavolib::TelemetryEventStorage::Record;
  const pbs_record_t& record() { return mgr_->storage().record(); }
  const zavo::zavolib::pbs::ClientEvent& last() {
    return mgr_->storage().event(mgr_->storage().eventCount() - 1);
  }

  context ctx_;
  std::mutex mutex_;
  std::shared_ptr<FakeTelemetryClock> clock_;
  std::unique_ptr<RecordingMgr> mgr_;
};

TEST_F(TelemetryMgrTest, EventTimesAndClientState) {
  ASSERT_TRUE(mgr_->handleEvent(kConnecting, kWaiting, 0, nullptr));
  EXPECT_FALSE(last().has_seconds_from_previous);
  EXPECT_FALSE(last().has_prev_state);
  EXPECT_TRUE(last().has_event_arg);
  EXPECT_EQ(last().event_arg, 0u);
  tick(7);
  ASSERT_TRUE(mgr_->handleEvent(kConnecting, kWaiting, 4, nullptr));
  EXPECT_TRUE(last().has_seconds_from_previous);
  EXPECT_EQ(last().seconds_from_previous, 7u);
  EXPECT_EQ(last().prev_state, kConnecting);
  // Same state again: the record's time in state.
  EXPECT_TRUE(record().has_seconds_in_state);
  EXPECT_EQ(record().seconds_in_state, 7u);
  // A state change keeps the last value until the new state repeats.
  tick(5);
  mgr_->handleEvent(kUnauth, kSucceed, 0, nullptr);
  EXPECT_EQ(record().current_state, kUnauth);
  EXPECT_EQ(record().seconds_in_state, 7u);
  EXPECT_TRUE(logged("setClientState: telemetry state has changed: CONNECTING -> CONNECTED_UNAUTH"));
  // State 0 is recorded in the event only.
  tick(3);
  mgr_->handleEvent(kUnknown, kWaiting, 0, nullptr);
  EXPECT_TRUE(last().has_current_state);
  EXPECT_EQ(last().current_state, kUnknown);
  EXPECT_EQ(record().current_state, kUnauth);
  EXPECT_EQ(record().seconds_in_state, 7u);
  tick(1);
  mgr_->handleEvent(kUnauth, kSucceed, 0, nullptr);
  EXPECT_EQ(record().seconds_in_state, 4u);  // entered 4 s ago; the state-0 event did not move it
}

TEST_F(TelemetryMgrTest, SleepMovesToIdleAndDisabledRecordsNothing) {
  mgr_->handleEvent(kConnecting, kWaiting, 0, nullptr);
  EXPECT_TRUE(mgr_->onClientEvent(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__DEVICE_ENTERED_SLEEP));
  EXPECT_EQ(mgr_->getCurrState(), kIdle);
  EXPECT_TRUE(mgr_->onClientEvent(PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__DEVICE_EXITED_SLEEP));
  EXPECT_EQ(last().current_state, kIdle);

  mgr_->setTelemetryState(TELEMETRY_STATE_DISABLED);
  const size_t n = mgr_->storage().eventCount();
  zavo::rt::TimeMeasure m;
  m.addTimepointAt(1, std::chrono::milliseconds(0));
  m.addTimepointAt(2, std::chrono::milliseconds(5));
  const zavo_telemetry_connection_cache_report report{1, 0, 0, nullptr, 0};
  EXPECT_FALSE(mgr_->handleEvent(kConnecting, kWaiting, 0, nullptr));
  EXPECT_FALSE(mgr_->onClientEvent(kSucceed));
  EXPECT_FALSE(mgr_->onClientEventWithExtraData(kSucceed, nullptr, zavo::zavolib::pbs::allocExtraData(&zavo_log_telem_mgr)));
  EXPECT_FALSE(mgr_->sendClientTimeInfo(&m, true));
  EXPECT_FALSE(mgr_->setConnectionCacheReport(report));
  EXPECT_EQ(mgr_->storage().eventCount(), n);
}

TEST_F(TelemetryMgrTest, ClientTimeInformation) {
  zavo::rt::TimeMeasure m;
  m.addTimepointAt(1, std::chrono::milliseconds(0), "start");
  m.addTimepointAt(8, std::chrono::milliseconds(40), "handshake");
  EXPECT_FALSE(mgr_->sendClientTimeInfo(nullptr, true));
  ASSERT_TRUE(mgr_->sendClientTimeInfo(&m, true));
  EXPECT_EQ(last().event_type, PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CLIENT_TIME_INFO);
  ASSERT_EQ(last().n_extra_data, 1u);
  const auto* info = last().extra_data[0]->client_time_info;
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, PROTO__CLIENT_TIME__CLIENT_TIME_CATEGORY__CATEG_CONNECT_TIME);
  ASSERT_EQ(info->n_list, 1u);
  EXPECT_STREQ(info->list[0]->event_name, "handshake");

  zavo::rt::TimeMeasure slept = m;
  slept.addSleep(std::chrono::seconds(1));
  EXPECT_FALSE(mgr_->sendClientTimeInfo(&slept, true));
  EXPECT_TRUE(logged("ignoring TimeMeasure as it includes sleep time"));
  zavo::rt::TimeMeasure waited = m;
  waited.setIncludesUserInteraction(true);
  EXPECT_FALSE(mgr_->sendClientTimeInfo(&waited, true));
  EXPECT_TRUE(logged("ignoring TimeMeasure as it includes user interaction"));

  // The whole record packs (the time information is shared, not copied).
  const auto bytes = mgr_->storage().packData();
  proto::client_notifications::ClientNotifications n;
  ASSERT_TRUE(n.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(n.events(0).extra_data(0).client_time_info().list(0).duration_ms(), 40u);
}

TEST_F(TelemetryMgrTest, HeaderSetters) {
  mgr_->setTelemetryUrl(std::string("https://telemetry.test"));
  mgr_->setTelemetryUrl(std::nullopt);
  mgr_->setTelemetryUrl(std::string());
  EXPECT_EQ(mgr_->telemetryUrl(), "https://telemetry.test");
  mgr_->setTelemetryUrl(std::string("http://telemetry.test"));
  EXPECT_EQ(mgr_->telemetryUrl(), "https://telemetry.test");
  EXPECT_TRUE(logged("refusing a telemetry URL that is not https: http://telemetry.test"));
  clearCapturedLog();
  mgr_->setTelemetryUrl(std::string("http://telemetry.test"));  // the same refused URL is not logged again
  EXPECT_FALSE(logged("refusing"));

  mgr_->setAccountUserId(0, 9);
  EXPECT_FALSE(record().has_account_id);
  mgr_->setAccountUserId(5, 9);
  EXPECT_EQ(record().account_id, 5u);
  EXPECT_FALSE(mgr_->setAccountUserIdInternal(0, 3, false));
  EXPECT_EQ(record().user_id, 9u);
  EXPECT_TRUE(mgr_->setAccountUserIdInternal(0, 3, true));
  EXPECT_FALSE(record().has_account_id);
  EXPECT_FALSE(record().has_user_id);

  const zavo_sdp_user_id id{11, 12};
  const zavo_telemetry_sdp_user_info on{1};
  mgr_->setSdpUserInfo(nullptr, &on);
  EXPECT_TRUE(logged("setSdpUserInfo: sdpUserId is null"));
  mgr_->setSdpUserInfo(&id, &on);
  EXPECT_EQ(record().account_id, 11u);
  ASSERT_NE(record().user_info, nullptr);
  EXPECT_TRUE(record().user_info->has_local_split_tunnel);
  EXPECT_TRUE(record().user_info->local_split_tunnel);
  mgr_->setSdpUserInfo(&id, nullptr);
  EXPECT_FALSE(record().user_info->has_local_split_tunnel);

  mgr_->setServerInfo("pop-fra", 17);
  EXPECT_STREQ(record().pop_name, "pop-fra");
  EXPECT_EQ(record().pop_id, 17u);
  mgr_->setServerInfo(nullptr, 18);
  EXPECT_EQ(record().pop_name, nullptr);

  mgr_->setConnectionArg(nullptr);
  EXPECT_TRUE(logged("setConnectionArg: arg is null"));
}

TEST_F(TelemetryMgrTest, PopAddressFromTheContext) {
  mgr_->onContextCreated(&ctx_);
  // No valid previous PoP: the event and the record carry none.
  mgr_->handleEvent(kConnecting, kWaiting, 0, nullptr);
  EXPECT_FALSE(last().has_current_pop_ip);
  EXPECT_FALSE(record().has_pop_ip);
  auto* in = reinterpret_cast<sockaddr_in*>(&ctx_.prev_connected_pop_addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = inet_addr("198.18.3.4");
  ctx_.prev_connected_pop_valid = true;
  mgr_->handleEvent(kConnecting, kWaiting, 0, nullptr);
  EXPECT_FALSE(last().has_current_pop_ip);
  EXPECT_EQ(record().pop_ip, inet_addr("198.18.3.4"));
  EXPECT_STREQ(record().pop_ip_string, "198.18.3.4");
  // A PoP address of 0 leaves the record's address as it was.
  in->sin_addr.s_addr = 0;
  mgr_->handleEvent(kConnecting, kWaiting, 0, nullptr);
  EXPECT_EQ(record().pop_ip, inet_addr("198.18.3.4"));
  mgr_->beforeContextDestroyed();
  EXPECT_TRUE(record().has_pop_ip);
}

TEST_F(TelemetryMgrTest, LatestErrorSurvivesAnErrorWithoutLegacyCode) {
  zavo::zavolib::pbs::PbClientErrors e;
  proto__client_notifications__client_errors__init(&e);
  e.has_general_error = true;
  e.has_legacy_errors = true;
  e.legacy_errors = PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT;
  mgr_->handleEvent(kConnecting, kWaiting, 0, &e);
  EXPECT_EQ(record().latest_error, PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT);
  e.has_legacy_errors = false;
  e.has_zavod_errors = true;
  e.zavod_errors = static_cast<Proto__DtlsCmdV2__VpnUserRegResult>(3);
  mgr_->handleEvent(kConnecting, kWaiting, 0, &e);
  EXPECT_TRUE(record().has_latest_error);
  EXPECT_EQ(record().latest_error, PROTO__CLIENT_NOTIFICATIONS__CLIENT_ERROR_CODE__ERR_TIMEOUT);
  ASSERT_NE(record().client_error, nullptr);
  EXPECT_TRUE(record().client_error->has_zavod_errors);
  mgr_->storage().clean();
  EXPECT_FALSE(record().has_latest_error);
  EXPECT_EQ(record().client_error, nullptr);
  EXPECT_EQ(record().n_events, 0u);
}

TEST_F(TelemetryMgrTest, UploadPassUsesTheContextUrlAndKeepsEventsOnFailure) {
  const std::string url = "https://telemetry.test";
  const std::string ca = "/etc/zavo/ca.pem";
  ctx_.service_urls.telemetry = url;  // the current URL (the host's, or a pushed one)
  ctx_.args.web_page_ca_cert_path = ca.c_str();
  ctx_.telemetry_state = 0;
  startThread();
  ASSERT_TRUE(clock_->waitForWaits(1));
  {
    std::lock_guard<std::mutex> l(mutex_);
    mgr_->handleEvent(kConnecting, kWaiting, 1, nullptr);
    mgr_->answer = RecordingMgr::Answer::Throw;
  }
  pass(61);
  {
    std::lock_guard<std::mutex> l(mgr_->m);
    ASSERT_EQ(mgr_->urls.size(), 1u);
    EXPECT_EQ(mgr_->urls[0], "https://telemetry.test/pub/update");
    EXPECT_EQ(mgr_->authorities[0], ca);
    mgr_->answer = RecordingMgr::Answer::Fail;
  }
  EXPECT_TRUE(logged("uploadDataThreadProc: exception: network down"));
  pass(10);
  {
    std::lock_guard<std::mutex> l(mgr_->m);
    mgr_->answer = RecordingMgr::Answer::Ok;
  }
  pass(10);
  std::lock_guard<std::mutex> l(mgr_->m);
  ASSERT_EQ(mgr_->bodies.size(), 3u);
  for (const auto& b : mgr_->bodies) EXPECT_EQ(b.events_size(), 1);  // the same event each time
  std::lock_guard<std::mutex> l2(mutex_);
  EXPECT_EQ(mgr_->storage().eventCount(), 0u);
}

TEST_F(TelemetryMgrTest, EmptyUrlKeepsEventsBuffered) {
  startThread();
  ASSERT_TRUE(clock_->waitForWaits(1));
  {
    std::lock_guard<std::mutex> l(mutex_);
    mgr_->handleEvent(kConnecting, kWaiting, 1, nullptr);
  }
  pass(61);
  EXPECT_TRUE(logged("telemetry url is empty"));
  std::lock_guard<std::mutex> l(mutex_);
  EXPECT_EQ(mgr_->storage().eventCount(), 1u);
  EXPECT_TRUE(mgr_->uploadThreadRunning());
}

TEST_F(TelemetryMgrTest, StopEndsTheThreadWithoutWaitingForThePass) {
  startThread();
  ASSERT_TRUE(clock_->waitForWaits(1));
  {
    std::lock_guard<std::mutex> l(mutex_);
    mgr_->cleanupTelemetryMgr();
  }
  mgr_->joinUploadThread();
  EXPECT_FALSE(mgr_->uploadThreadRunning());
  EXPECT_TRUE(logged("telemetry has been stopped"));
  EXPECT_TRUE(logged("uploadDataThreadProc: exited"));
}

}  // namespace
