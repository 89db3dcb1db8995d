// Telemetry over HTTPS: the upload client and the manager's batching against
// the service simulator's telemetry endpoint. The endpoint must listen on
// port 443 (the client always connects there), so every test runs in a
// network namespace of its own with only loopback (root; skipped otherwise).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zavo/paths/test_root.hpp>

#include <zavo/servicesim/simulator.hpp>
#include <zavo/servicesim/telemetry_endpoint.hpp>

#include "client_notifications.pb.h"
#include "support/fake_telemetry_clock.hpp"
#include "support/log_capture_support.hpp"
#include "base/rt.hpp"
#include "base/deployment_config.hpp"
#include "zavo_rt/rt_time.hpp"
#include "telemetry/telemetry_mgr.hpp"
#include "telemetry/telemetry_upload_client.hpp"
#include "zavolib/zavolib.h"

using zavo::test::FakeTelemetryClock;
using zavo::zavolib::TelemetryMgr;
using zavo::zavolib::TelemetryUploadClient;

using zavo::zavolib::captureLibraryLog;
using zavo::zavolib::clearCapturedLog;
using zavo::zavolib::logged;

namespace {

constexpr char kSecret[] = "per-deployment-telemetry-secret";

struct TelemetryRequest {
  std::string method, target, contentType;
  bool authOk = false;
  bool decoded = false;
  int status = 0;
  proto::client_notifications::ClientNotifications notifications;
};

// The simulator with only its telemetry service, on 127.0.0.1:443; what it
// received is read through its control interface.
class SimTelemetry {
 public:
  explicit SimTelemetry(const std::string& secret) : sim_(options(secret)) { sim_.start(); }
  ~SimTelemetry() { sim_.stop(); }

  std::string caFile() const { return sim_.certs().root().string(); }
  void setStatus(int status) { EXPECT_TRUE(sim_.control({{"cmd", "set_telemetry_status"}, {"status", status}})["ok"]); }
  size_t requestCount() { return telemetry()["count"].get<size_t>(); }
  std::vector<TelemetryRequest> requests() {
    std::vector<TelemetryRequest> out;
    const nlohmann::json t = telemetry();
    for (const auto& u : t["uploads"]) {
      TelemetryRequest r;
      r.method = u["method"];
      r.target = u["target"];
      r.contentType = u["content_type"];
      r.authOk = u["auth_ok"];
      r.status = u["status"];
      // The body again, read with the generated classes.
      r.decoded = u["decoded"].get<bool>() &&
                  r.notifications.ParseFromString(zavo::rt::base64_decode(u["body_base64"].get<std::string>()));
      out.push_back(std::move(r));
    }
    return out;
  }
  static std::string digestFor(const std::string& seconds, const std::string& secret) {
    return zavo::servicesim::TelemetryEndpoint::digestFor(seconds, secret);
  }

 private:
  static zavo::servicesim::SimulatorOptions options(const std::string& secret) {
    zavo::servicesim::SimulatorOptions o;
    o.scenario.pops.clear();
    zavo::servicesim::TelemetrySpec t;
    t.secret = secret;
    o.scenario.telemetry = t;
    return o;
  }
  nlohmann::json telemetry() {
    const nlohmann::json answer = sim_.control({{"cmd", "telemetry"}});
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.value("telemetry", nlohmann::json::object());
  }
  zavo::servicesim::Simulator sim_;
};

bool anyLineHas(const std::string& text) { return logged(text); }

bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

class TelemetryNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace (the endpoint listens on port 443)";
    // Threads started from here on (endpoint, upload thread) share it.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_TRUE(loopbackUp());
    root_ = std::make_unique<zavo::paths::ScopedTestRoot>();
    const auto cfgDir = root_->path() / "etc" / "zavo";
    std::filesystem::create_directories(cfgDir);
    const auto cfg = zavo::zavolib::DeploymentConfig::defaultPath();
    std::filesystem::create_directories(cfg.parent_path());
    std::ofstream(cfg) << R"({"telemetry_secret": ")" << kSecret << R"("})";
    chmod(cfg.c_str(), 0600);
    zavo::zavolib::reloadDeploymentConfig();
    ASSERT_EQ(zavo::zavolib::deploymentConfig().telemetrySecret, kSecret);
    captureLibraryLog();
    register_log_desc(&zavo_log_telem_mgr);
    set_file_log_level(0);
    set_ld_level("telem_mgr", 0);
    zavo_init(ZAVO_FEATURE_TLS | ZAVO_FEATURE_HTTPS);
    server_ = std::make_unique<SimTelemetry>(kSecret);
  }
  void TearDown() override {
    server_.reset();
    if (zavo_is_initialized()) zavo_cleanup();
    set_ld_level("telem_mgr", 2);
    set_file_log_level(1);
    unregister_log_desc(&zavo_log_telem_mgr);
    zavo_register_log_file_callback(nullptr);
    root_.reset();
    zavo::zavolib::reloadDeploymentConfig();
  }
  std::vector<uint8_t> packedRecord(uint32_t account) {
    proto::client_notifications::ClientNotifications n;
    n.set_account_id(account);
    n.add_events()->set_event_type(proto::client_notifications::CONNECT_SUCCEED);
    const std::string s = n.SerializeAsString();
    return {s.begin(), s.end()};
  }

  std::unique_ptr<zavo::paths::ScopedTestRoot> root_;
  std::unique_ptr<SimTelemetry> server_;
};

// ------------------------------------------------------------ upload client

TEST_F(TelemetryNet, UploadPostsTheRecordWithTheAuthorizationHeader) {
  TelemetryUploadClient client(&zavo_log_telem_mgr);
  ASSERT_TRUE(client.uploadData("https://127.0.0.1/pub/update", packedRecord(77), server_->caFile()));
  ASSERT_EQ(server_->requestCount(), 1u);
  const auto r = server_->requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/pub/update");
  EXPECT_EQ(r.contentType, "application/octet-stream");
  EXPECT_TRUE(r.authOk);
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.notifications.account_id(), 77u);
  ASSERT_EQ(r.notifications.events_size(), 1);
  EXPECT_TRUE(logged("succeeded to upload"));
  // The secret is never written to the log.
  EXPECT_FALSE(anyLineHas(kSecret));
}

TEST_F(TelemetryNet, AuthorizationHeaderUsesOneReadingOfTheClock) {
  TelemetryUploadClient client(&zavo_log_telem_mgr);
  const std::string header = client.buildAuthHeader();
  const std::string prefix = "Authorization: Client ";
  ASSERT_EQ(header.compare(0, prefix.size(), prefix), 0);
  const std::string rest = header.substr(prefix.size());
  const size_t us = rest.find('_');
  ASSERT_NE(us, std::string::npos);
  const std::string seconds = rest.substr(0, us);
  EXPECT_LE(std::llabs(std::stoll(seconds) - static_cast<long long>(zavo::rt::getSecondsSinceEpoch())), 2);
  EXPECT_EQ(rest.substr(us + 1), SimTelemetry::digestFor(seconds, kSecret));
  EXPECT_EQ(rest.substr(us + 1).size(), 44u);
  EXPECT_EQ(client.encodeBase64Digest(12345), SimTelemetry::digestFor("12345", kSecret));
}

TEST_F(TelemetryNet, PortInTheUrlIsIgnored) {
  TelemetryUploadClient client(&zavo_log_telem_mgr);
  EXPECT_TRUE(client.uploadData("https://127.0.0.1:8443/pub/update", packedRecord(1), server_->caFile()));
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(TelemetryNet, ServerErrorFailsTheUpload) {
  server_->setStatus(500);
  TelemetryUploadClient client(&zavo_log_telem_mgr);
  EXPECT_FALSE(client.uploadData("https://127.0.0.1/pub/update", packedRecord(1), server_->caFile()));
  EXPECT_EQ(server_->requestCount(), 1u);
  EXPECT_TRUE(logged("curl_easy_perform failed (err: 22): HTTP response code said error. url=https://127.0.0.1:443/pub/update") ||
              logged("curl_easy_perform failed (err: 22): HTTP response code said error. url=https://127.0.0.1/pub/update"));
}

TEST_F(TelemetryNet, EmptyAuthorityTextUsesTheSystemTrustStore) {
  TelemetryUploadClient client(&zavo_log_telem_mgr);
  // The test root is in no system store: verification fails before a request.
  EXPECT_FALSE(client.uploadData("https://127.0.0.1/pub/update", packedRecord(1), std::string()));
  EXPECT_FALSE(client.uploadData("https://127.0.0.1/pub/update", packedRecord(1), std::nullopt));
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_TRUE(logged("curl_easy_perform failed (err: 60)"));
}

TEST_F(TelemetryNet, PlainHttpUrlIsRefusedWithoutARequest) {
  TelemetryUploadClient client(&zavo_log_telem_mgr);
  EXPECT_FALSE(client.uploadData("http://127.0.0.1:443/pub/update", packedRecord(1), server_->caFile()));
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_TRUE(logged("refusing a telemetry URL that is not https"));
}

TEST_F(TelemetryNet, WrongSecretIsRefusedByTheEndpoint) {
  std::ofstream(zavo::zavolib::DeploymentConfig::defaultPath()) << R"({"telemetry_secret": "another"})";
  zavo::zavolib::reloadDeploymentConfig();
  TelemetryUploadClient client(&zavo_log_telem_mgr);
  EXPECT_FALSE(client.uploadData("https://127.0.0.1/pub/update", packedRecord(1), server_->caFile()));
  ASSERT_EQ(server_->requestCount(), 1u);
  EXPECT_FALSE(server_->requests()[0].authOk);
  EXPECT_EQ(server_->requests()[0].status, 401);
}

// ------------------------------------------------- manager on a virtual clock

class TelemetryMgrNet : public TelemetryNet {
 protected:
  void SetUp() override {
    TelemetryNet::SetUp();
    if (IsSkipped()) return;
    caFile_ = server_->caFile();
    ctx_.service_urls.telemetry = url_;
    ctx_.args.web_page_ca_cert_path = caFile_.c_str();
    clock_ = std::make_shared<FakeTelemetryClock>(5000);
    mgr_ = std::make_unique<TelemetryMgr>(&zavo_log_telem_mgr, mutex_, clock_);
    {
      std::lock_guard<std::mutex> l(mutex_);
      mgr_->onContextCreated(&ctx_);
      mgr_->initTelemetryMgr();
    }
    ASSERT_TRUE(clock_->waitForWaits(1));
  }
  void TearDown() override {
    mgr_.reset();
    TelemetryNet::TearDown();
  }
  // Moves time on and waits until the upload thread has run one pass.
  void pass(uint32_t seconds) {
    ASSERT_GE(seconds, TelemetryMgr::kPassIntervalSec);  // a pass waits for 10 s to go by
    const size_t before = clock_->waits();
    clock_->advance(*mgr_, mutex_, seconds);
    ASSERT_TRUE(clock_->waitForWaits(before + 1));
  }
  void record(size_t n, zavo::zavolib::ClientState state = PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTING,
              zavo::zavolib::EventType type = PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_ATTEMPT_WAITING) {
    std::lock_guard<std::mutex> l(mutex_);
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(mgr_->handleEvent(state, type, static_cast<uint32_t>(i), nullptr));
  }
  size_t buffered() {
    std::lock_guard<std::mutex> l(mutex_);
    return mgr_->storage().eventCount();
  }

  std::string url_ = "https://127.0.0.1";
  std::string caFile_;
  context ctx_;
  std::mutex mutex_;
  std::shared_ptr<FakeTelemetryClock> clock_;
  std::unique_ptr<TelemetryMgr> mgr_;
};

TEST_F(TelemetryMgrNet, EventsGoOutOnlyAfterSixtySeconds) {
  record(2);
  pass(10);
  pass(50);  // exactly 60 s: not yet
  EXPECT_EQ(server_->requestCount(), 0u);
  pass(10);
  ASSERT_EQ(server_->requestCount(), 1u);
  const auto r = server_->requests()[0];
  EXPECT_TRUE(r.authOk);
  EXPECT_EQ(r.target, "/pub/update");
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.notifications.events_size(), 2);
  EXPECT_EQ(r.notifications.current_state(), proto::client_notifications::CONNECTING);
  EXPECT_EQ(buffered(), 0u);
  // Nothing buffered: the next upload waits for the 1800 s rule.
  pass(61);
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(TelemetryMgrNet, WithoutEventsTheHeaderGoesOutAfterTheMaximumWait) {
  pass(1790);
  pass(10);  // 1800 s: not more than the maximum wait
  EXPECT_EQ(server_->requestCount(), 0u);
  pass(10);
  ASSERT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(server_->requests()[0].notifications.events_size(), 0);
}

TEST_F(TelemetryMgrNet, IdleClientWaitsAnHour) {
  record(1, PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE,
         PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__DEVICE_ENTERED_SLEEP);
  pass(61);
  ASSERT_EQ(server_->requestCount(), 1u);
  pass(1801);  // would be due when not idle
  EXPECT_EQ(server_->requestCount(), 1u);
  pass(1800);  // 3601 s since the last upload
  EXPECT_EQ(server_->requestCount(), 2u);
}

TEST_F(TelemetryMgrNet, NoIdleUploadStateHoldsEverythingWhileIdle) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    mgr_->setTelemetryState(TELEMETRY_STATE_NO_IDLE_UPLOAD);
  }
  record(3, PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__DISCONNECTED_IDLE);
  pass(3700);
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_EQ(buffered(), 3u);
  record(1, PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTING);  // no longer idle
  pass(10);
  ASSERT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(server_->requests()[0].notifications.events_size(), 4);
}

TEST_F(TelemetryMgrNet, DisabledTelemetryUploadsNothing) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    mgr_->setTelemetryState(TELEMETRY_STATE_DISABLED);
    EXPECT_FALSE(mgr_->handleEvent(PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTING,
                                   PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_SUCCEED, 0, nullptr));
  }
  pass(4000);
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(TelemetryMgrNet, MoreThanTheCapUploadsTheNewestThousand) {
  record(1001);
  pass(61);
  ASSERT_EQ(server_->requestCount(), 1u);
  const auto r = server_->requests()[0];
  ASSERT_TRUE(r.decoded);
  ASSERT_EQ(r.notifications.events_size(), 1000);
  EXPECT_EQ(r.notifications.events(0).event_arg(), 1u);  // the oldest (0) was dropped
  EXPECT_EQ(r.notifications.events(999).event_arg(), 1000u);
  EXPECT_TRUE(logged("accumulated too much events: 1001"));
}

TEST_F(TelemetryMgrNet, FailedUploadKeepsTheBatchForTheNextUpload) {
  server_->setStatus(500);
  record(3);
  {
    std::lock_guard<std::mutex> l(mutex_);
    mgr_->clientStats().items()[7] = 70;
  }
  pass(61);
  ASSERT_EQ(server_->requestCount(), 1u);
  ASSERT_EQ(server_->requests()[0].notifications.events_size(), 3);
  EXPECT_EQ(buffered(), 3u);
  record(1, PROTO__CLIENT_NOTIFICATIONS__CLIENT_STATE__CONNECTED_UNAUTH,
         PROTO__CLIENT_NOTIFICATIONS__EVENT_TYPE__CONNECT_SUCCEED);
  server_->setStatus(200);
  pass(10);  // the last successful upload is still more than 60 s ago
  ASSERT_EQ(server_->requestCount(), 2u);
  const auto r = server_->requests()[1];
  ASSERT_TRUE(r.decoded);
  ASSERT_EQ(r.notifications.events_size(), 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.notifications.events(i).event_arg(), static_cast<uint32_t>(i));
  EXPECT_EQ(r.notifications.events(3).event_type(), proto::client_notifications::CONNECT_SUCCEED);
  ASSERT_EQ(r.notifications.stats().stats_size(), 1);
  EXPECT_EQ(r.notifications.stats().stats(0).value(), 70u);
  EXPECT_EQ(buffered(), 0u);
}

TEST_F(TelemetryMgrNet, FailedUploadStillRespectsTheCap) {
  server_->setStatus(500);
  record(600);
  pass(61);
  record(600);
  server_->setStatus(200);
  pass(10);
  ASSERT_EQ(server_->requestCount(), 2u);
  const auto r = server_->requests()[1];
  ASSERT_EQ(r.notifications.events_size(), 1000);
  EXPECT_EQ(r.notifications.events(0).event_arg(), 200u);  // 200 oldest of the failed batch dropped
}

}  // namespace
