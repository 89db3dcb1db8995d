// Device-posture configuration store and periodic posture: the scheduling
// table on the loop's virtual timer clock, the posture thread's sources
// (cache, host, library collection), stopping, and network failures.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zavo/paths/test_root.hpp>

#include "dtls_cmd_v2.pb.h"
#include "support/log_capture_support.hpp"
#include "base/context.hpp"
#include "zavolib/zavo_dev_posture_cache.h"
#include "posture/zavo_dev_posture_config.hpp"

using namespace zavo::zavolib;

namespace {


template <typename Pred>
bool waitFor(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class FakeLoop : public IPostureLoop {
 public:
  bool isAuthenticated() override { return authenticated; }
  bool isInterrupted() override { return interrupted; }
  bool isTunnelConnected() override { return connected; }
  void initPeriodicReport() override { report.clear(); }
  void setPeriodicReport(const uint8_t* pb, size_t len) override {
    std::lock_guard l(mu);
    report.assign(pb, pb + len);
  }
  int collect(const PostureCollectRequest& r) override {
    std::lock_guard l(mu);
    collects.push_back(r.mockPath);
    return collectResults.empty() ? 47 : collectResults[std::min(collects.size(), collectResults.size()) - 1];
  }
  void postPeriodicSend() override { ++posts; }
  int sendPeriodicReport() override {
    ++sends;
    return sendResult;
  }
  int reconnect() override {
    ++reconnects;
    return 0;
  }
  void setAntiMalwareRtpPolicy(uint32_t p) override { rtp = p; }
  void setMaxWaitOnRunningCollection(uint32_t s) override { maxWait = s; }

  std::atomic<bool> authenticated{true}, interrupted{false}, connected{true};
  std::mutex mu;
  std::vector<uint8_t> report;
  std::vector<std::string> collects;
  std::vector<int> collectResults;
  std::atomic<int> posts{0}, sends{0}, reconnects{0}, sendResult{0};
  std::atomic<uint32_t> rtp{0}, maxWait{0};
};

// Host callbacks reach the fixture through one pointer (they carry no user
// data of their own).
struct Host;
Host* g_host = nullptr;

struct Host {
  std::vector<uint8_t> pb;  // what get_device_posture_pb_data answers
  std::string mock;         // what get_device_posture_mock answers
  std::atomic<int> pbCalls{0};
  std::atomic<bool> block{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> notes;
  std::vector<std::pair<std::string, int>> steps;
};

bool hostMock(char* path, size_t cap) {
  std::snprintf(path, cap, "%s", g_host->mock.c_str());
  return !g_host->mock.empty();
}
int hostPb(uint8_t* buf, size_t* len, const zavo_dev_posture_config*, int) {
  ++g_host->pbCalls;
  if (g_host->block) {
    std::unique_lock l(g_host->mu);
    g_host->cv.wait_for(l, std::chrono::seconds(20), [] { return !g_host->block.load(); });
  }
  if (g_host->pb.size() > *len) return -1;
  std::memcpy(buf, g_host->pb.data(), g_host->pb.size());
  *len = g_host->pb.size();
  return 0;
}
void hostNote(int code, const char* msg, void*) {
  std::lock_guard l(g_host->mu);
  g_host->notes.emplace_back(code, msg);
}
void hostStep(void*, const char*, const char*, const char* step, int code) {
  std::lock_guard l(g_host->mu);
  g_host->steps.emplace_back(step, code);
}

class Posture : public ::testing::Test {
 protected:
  void SetUp() override {
    captureLibraryLog();
    set_file_log_level(0);
    zavo_log_zavoloop.level = 0;
    zavo_log_posture.level = 0;
    g_host = &host;
    ctx.timers = timer_init();
    ctx.posture->loop = loop;
    ctx.cbs.on_zavod_notification_message = hostNote;
    ctx.cbs.report_step = hostStep;
    setPostureThreadStopWait(std::chrono::seconds(5));
    reset_dev_posture_config(0);
  }
  void TearDown() override {
    zavo_device_posture_cancel_periodic(&ctx);
    timer_destroy(ctx.timers);
    zavo_register_log_file_callback(nullptr);
    g_host = nullptr;
  }
  int apply(uint32_t period) {
    PostureConfigurationUpdate u;
    u.dev_posture_periodic_report_secs = period;
    return zavo_device_posture_apply_configuration(&ctx, u);
  }
  uint64_t nextTimerSec() const {
    uint64_t sec = 0;
    uint32_t usec = 0;
    timer_next_interval(ctx.timers, &sec, &usec);
    return sec;
  }
  // Runs one posture thread through the timer and waits for it to end.
  void runOnce() {
    apply(60);
    timer_update(ctx.timers, 60, 0);
    ASSERT_TRUE(waitFor([] { return !postureThreadRunning(); }));
  }

  Host host;
  std::shared_ptr<FakeLoop> loop = std::make_shared<FakeLoop>();
  context ctx;
};

TEST_F(Posture, SchedulingTable) {
  EXPECT_GT(apply(600), 0);
  const uint32_t first = ctx.posture->timerId;
  EXPECT_NE(first, 0u);
  EXPECT_TRUE(timer_is_scheduled(ctx.timers, first));
  EXPECT_EQ(nextTimerSec(), 600u);
  EXPECT_TRUE(logged("Scheduling a recurring device posture timer to 600 seconds from now"));

  EXPECT_EQ(apply(600), 0);  // unchanged: nothing happens
  EXPECT_EQ(ctx.posture->timerId, first);
  EXPECT_EQ(apply(300), 0);
  EXPECT_TRUE(logged("Periodic device posture timer is ongoing, the timeout was updated to 300 seconds"));
  EXPECT_EQ(ctx.posture->timerId, first);

  // The timer fires, runs the thread and re-arms with the new period.
  timer_update(ctx.timers, 600, 0);
  ASSERT_TRUE(waitFor([] { return !postureThreadRunning(); }));
  EXPECT_TRUE(logged("Started periodic device posture thread with id="));
  EXPECT_TRUE(logged("Scheduling a device posture timer to 300 seconds from now"));
  EXPECT_NE(ctx.posture->timerId, 0u);
  EXPECT_EQ(nextTimerSec(), 300u);

  // Period 0 cancels the timer.
  const uint32_t second = ctx.posture->timerId;
  EXPECT_EQ(apply(0), 0);
  EXPECT_EQ(ctx.posture->timerId, 0u);
  EXPECT_FALSE(timer_is_scheduled(ctx.timers, second));
  EXPECT_TRUE(logged("Disabled periodic device posture timer"));

  // After a cancel the next scheduling arms a new timer.
  apply(120);
  zavo_device_posture_cancel_periodic(&ctx);
  EXPECT_EQ(ctx.posture->timerId, 0u);
  EXPECT_GT(set_recurring_tunnel_timer_periodic_device_posture(&ctx), 0);
  EXPECT_NE(ctx.posture->timerId, 0u);
  EXPECT_TRUE(timer_is_scheduled(ctx.timers, ctx.posture->timerId));
}

TEST_F(Posture, ForcedReportWithoutPeriodRunsOnceASecondLater) {
  set_force_periodic_posture(&ctx, true);
  EXPECT_TRUE(logged("set_force_periodic_posture: false => true"));
  EXPECT_GT(apply(0), 0);
  EXPECT_EQ(nextTimerSec(), 1u);
  timer_update(ctx.timers, 1, 0);
  ASSERT_TRUE(waitFor([] { return !postureThreadRunning(); }));
  EXPECT_FALSE(get_force_periodic_posture(&ctx));  // the run took it
  EXPECT_EQ(ctx.posture->timerId, 0u);
  EXPECT_FALSE(timer_is_pending(ctx.timers));
}

TEST_F(Posture, ApplyHandsTheCollectionValuesToTheLoop) {
  PostureConfigurationUpdate u;
  u.dev_posture_anti_malware_rtp_policy = 2;
  u.dp_max_wait_on_running_collection_sec = 90;
  zavo_device_posture_apply_configuration(&ctx, u);
  EXPECT_EQ(loop->rtp, 2u);
  EXPECT_EQ(loop->maxWait, 90u);
  EXPECT_TRUE(logged("cb func received_conf ended"));
}

TEST_F(Posture, ValidCacheEntryIsSentWithoutAskingTheHost) {
  zavo::paths::ScopedTestRoot root;
  const std::string folder = (root.path() / "group").string();
  set_dp_cache_device_id("device-1");
  set_dp_cache_location(folder.c_str(), 0);
  const std::vector<uint8_t> cached(300, 0x42);
  write_dp_to_cache(cached.data(), 300, 4, 0b11);
  zavo_dev_posture_config_t cfg{};
  cfg.posture_config_version = 4;
  store_dev_posture_config_dup(0, &cfg);

  ctx.cbs.get_device_posture_pb_data = hostPb;
  ctx.posture->cacheEnabled = true;
  ctx.posture->productsBitmask = 0b01;
  runOnce();
  EXPECT_EQ(host.pbCalls, 0);
  EXPECT_EQ(loop->report, cached);
  EXPECT_EQ(loop->posts, 1);
  EXPECT_TRUE(logged("device_posture_thread_loop, got data from cache"));
  clear_dp_cache();
}

TEST_F(Posture, ThreadSourcesAndOutcomes) {
  struct Case {
    const char* name;
    bool hostCb;
    std::vector<uint8_t> hostPb;
    std::string mock;
    std::vector<int> collectResults;
    bool authenticated;
    uint64_t products;
    int pbCalls;
    size_t collects;
    int posts;
    bool failureNoted;
  };
  const Case cases[] = {
      {"host report", true, std::vector<uint8_t>(20, 7), "", {}, true, 1, 1, 0, 1, false},
      {"host empty: no retry", true, {}, "", {}, true, 1, 1, 0, 0, true},
      {"mock file: library collects", true, std::vector<uint8_t>(20, 7), "/tmp/mock.json", {0}, true, 1, 0, 1, 1, false},
      {"no host: collect retried", false, {}, "", {47, 0}, true, 1, 0, 2, 1, false},
      {"no host: three failures", false, {}, "", {47, 47, 47, 0}, true, 1, 0, 3, 0, true},
      {"unauthenticated", true, std::vector<uint8_t>(20, 7), "", {}, false, 1, 0, 0, 0, false},
      {"no products", true, std::vector<uint8_t>(20, 7), "", {}, true, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    loop = std::make_shared<FakeLoop>();
    loop->collectResults = c.collectResults;
    loop->authenticated = c.authenticated;
    ctx.posture->loop = loop;
    ctx.posture->productsBitmask = c.products;
    ctx.cbs.get_device_posture_pb_data = c.hostCb ? hostPb : nullptr;
    ctx.cbs.get_device_posture_mock = hostMock;
    host.pb = c.hostPb;
    host.mock = c.mock;
    host.pbCalls = 0;
    host.notes.clear();
    zavo_device_posture_cancel_periodic(&ctx);
    ctx.posture->periodSec = 0;
    runOnce();
    EXPECT_EQ(host.pbCalls, c.pbCalls) << c.name;
    EXPECT_EQ(loop->collects.size(), c.collects) << c.name;
    if (c.collects > 0) {
      EXPECT_EQ(loop->collects[0], c.mock) << c.name;
    }
    EXPECT_EQ(loop->posts, c.posts) << c.name;
    if (c.posts == 1 && c.hostCb && c.mock.empty()) {
      EXPECT_EQ(loop->report, c.hostPb) << c.name;
    }
    std::lock_guard l(host.mu);
    ASSERT_EQ(host.notes.size(), c.failureNoted ? 1u : 0u) << c.name;
    if (c.failureNoted) {
      EXPECT_EQ(host.notes[0].first, -47);
      EXPECT_EQ(host.notes[0].second, "device_posture_thread_loop - Failed collecting periodic device posture");
    }
  }
  // A production PoP's session never asks for a mock file: the host reports.
  loop = std::make_shared<FakeLoop>();
  ctx.posture->loop = loop;
  ctx.posture->productsBitmask = 1;
  ctx.posture->productionPop = true;
  ctx.cbs.get_device_posture_pb_data = hostPb;
  host.pb.assign(20, 7);
  host.mock = "/tmp/mock.json";
  host.pbCalls = 0;
  runOnce();
  EXPECT_EQ(host.pbCalls, 1);
  EXPECT_TRUE(loop->collects.empty());
  EXPECT_EQ(loop->report, host.pb);
  ctx.posture->productionPop = false;
}

TEST_F(Posture, StopIsBoundedWhileTheHostHoldsTheThread) {
  ctx.cbs.get_device_posture_pb_data = hostPb;
  ctx.posture->productsBitmask = 1;
  host.pb.assign(20, 1);
  host.block = true;
  apply(60);
  timer_update(ctx.timers, 60, 0);
  ASSERT_TRUE(waitFor([&] { return host.pbCalls.load() == 1; }));
  setPostureThreadStopWait(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  stop_device_posture_thread(&ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(logged("device posture thread did not stop in time, leaving it to end"));
  {
    std::lock_guard l(host.mu);
    host.block = false;
  }
  host.cv.notify_all();
  ASSERT_TRUE(waitFor([] { return !postureThreadRunning(); }));
  EXPECT_EQ(loop->posts, 0);  // aborted: nothing is sent
  EXPECT_TRUE(logged("device_posture_thread_loop - posture thread was aborted"));
}

TEST_F(Posture, NetworkFailuresResendThenReconnect) {
  ctx.posture->productsBitmask = 1;
  for (int i = 0; i < 5; ++i) zavo_device_posture_handle_state(&ctx, -49, ZAVO_POSTURE_TYPE_REPORT);
  EXPECT_EQ(loop->sends, 5);
  EXPECT_EQ(loop->reconnects, 0);
  zavo_device_posture_handle_state(&ctx, -49, ZAVO_POSTURE_TYPE_REPORT);
  EXPECT_EQ(loop->reconnects, 1);
  {
    std::lock_guard l(host.mu);
    ASSERT_EQ(host.steps.size(), 1u);
    EXPECT_EQ(host.steps[0], std::make_pair(std::string("posture_report_network_retries_exhausted_reconnect_requested"), 49));
  }
  // A success in between starts the count again.
  for (int i = 0; i < 5; ++i) zavo_device_posture_handle_state(&ctx, -49, ZAVO_POSTURE_TYPE_REPORT);
  zavo_device_posture_handle_state(&ctx, 0, ZAVO_POSTURE_TYPE_REPORT);
  zavo_device_posture_handle_state(&ctx, -49, ZAVO_POSTURE_TYPE_REPORT);
  EXPECT_EQ(loop->reconnects, 1);
  // A failed resend reconnects at once.
  zavo_device_posture_handle_state(&ctx, 0, ZAVO_POSTURE_TYPE_REPORT);
  loop->sendResult = -12;
  zavo_device_posture_handle_state(&ctx, -49, ZAVO_POSTURE_TYPE_REPORT);
  EXPECT_EQ(loop->reconnects, 2);
  // Policy requests are never resent; the sixth failure reconnects.
  zavo_device_posture_handle_state(&ctx, 0, 1);
  const int sends = loop->sends;
  for (int i = 0; i < 6; ++i) zavo_device_posture_handle_state(&ctx, -49, 1);
  EXPECT_EQ(loop->sends, sends);
  EXPECT_EQ(loop->reconnects, 3);
  std::lock_guard l(host.mu);
  EXPECT_EQ(host.steps.back(), std::make_pair(std::string("posture_policy_network_retries_exhausted_reconnect_requested"), 49));
  EXPECT_EQ(host.steps[1], std::make_pair(std::string("posture_report_resend_failed_reconnect_requested"), -12));
}

TEST_F(Posture, ConfigurationStoreKeepsVersionedChecks) {
  cJSON* json = cJSON_Parse(R"({"posture_config_version": 7, "posture_configs": {"a": [1]},
                                 "posture_products_bitmask": 5})");
  zavo_dev_posture_config_t cfg{};
  cfg.posture_products_bitmask = 99;
  ASSERT_TRUE(parse_dev_posture_config(json, &cfg));
  cJSON_Delete(json);
  EXPECT_EQ(cfg.posture_config_version, 7u);
  EXPECT_EQ(cfg.posture_products_bitmask, 5u);
  ASSERT_NE(cfg.posture_checks_json_str, nullptr);
  EXPECT_NE(std::string(cfg.posture_checks_json_str).find("\"a\""), std::string::npos);
  store_dev_posture_config_dup(0, &cfg);

  // Version 0 keeps version and checks but takes the new bitmask.
  zavo_dev_posture_config_t none{};
  json = cJSON_Parse(R"({"posture_products_bitmask": 9})");
  ASSERT_TRUE(parse_dev_posture_config(json, &none));
  cJSON_Delete(json);
  store_dev_posture_config_dup(0, &none);
  zavo_dev_posture_config_t* got = get_dev_posture_config_dup(0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->posture_config_version, 7u);
  EXPECT_EQ(got->posture_products_bitmask, 9u);
  ASSERT_NE(got->posture_checks_json_str, nullptr);
  EXPECT_TRUE(logged("incoming version is 0 (no posture info in this update) - keeping stored version 7"));
  delete_dev_posture_config(got);

  EXPECT_FALSE(parse_dev_posture_config(nullptr, &cfg));
  json = cJSON_Parse("[1]");
  EXPECT_FALSE(parse_dev_posture_config(json, &cfg));
  cJSON_Delete(json);
  EXPECT_TRUE(logged("parse_dev_posture_config: json is not a JSON object"));
  EXPECT_EQ(get_dev_posture_config_dup(2), nullptr);
  clean_dev_posture_config(&cfg);
  clean_dev_posture_config(&none);
  reset_dev_posture_config(0);
  got = get_dev_posture_config_dup(0);
  EXPECT_EQ(got->posture_config_version, 0u);
  delete_dev_posture_config(got);
}

TEST_F(Posture, ReportDumpUsesSchemaFieldNames) {
  proto::dtls_cmd_v2::DevicePostureReportReq r;
  r.set_posture_config_version(3);
  r.set_oesis_version("4.3");
  EXPECT_EQ(zavo::posture::dump_pb_report_to_string(r), R"({"oesis_version":"4.3","posture_config_version":3})");
}

}  // namespace
