// A whole session against the service simulator on loopback: connect and
// register over DTLS and over TLS, packets into the tunnel, commands from the
// PoP (echo, pmtud, reconnect), keepalives against a muted PoP, stop from
// another thread, a burst of packets, and a capture file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>

#include "support/loopback_pop_support.hpp"
#include "support/log_capture_support.hpp"
#include "posture/zavo_dev_posture_config.hpp"
#include "telemetry/telemetry_mgr.hpp"
#include "zavolib/telemetry_api.h"
#include "zavolib/zavo_dev_posture_config.h"
#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "channel/packet_ring.hpp"
#include "zavolib/session_status.h"
#include "channel/tdt.hpp"
#include "telemetry/time_measure.hpp"
#include "session/tunnel_capture.hpp"
#include "channel/worker_pipe.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_session.h"

using namespace zavo::zavolib;
using zavo::testbed::waitFor;
using nlohmann::json;

namespace {

struct Events {
  std::mutex m;
  std::vector<int> disconnects;  // err of on_disconnected
  std::vector<int> reconnectFlags;
  int connected = 0;
  std::vector<std::vector<uint8_t>> received;
  std::vector<std::string> captures;
};
Events* g_ev = nullptr;

int onConnected(context*) {
  std::lock_guard<std::mutex> l(g_ev->m);
  ++g_ev->connected;
  return 0;
}
void onDisconnected(context*, int err, uint8_t again) {
  std::lock_guard<std::mutex> l(g_ev->m);
  g_ev->disconnects.push_back(err);
  g_ev->reconnectFlags.push_back(again);
}
int onData(const uint8_t* p, size_t n, void*) {
  std::lock_guard<std::mutex> l(g_ev->m);
  g_ev->received.emplace_back(p, p + n);
  return 0;
}
std::atomic<bool> g_continueAfterSleep{true};
bool onSuspend(context*) { return g_continueAfterSleep.load(); }
void onPcap(const char* path, void*) {
  std::lock_guard<std::mutex> l(g_ev->m);
  g_ev->captures.emplace_back(path);
}

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pop_.start();
    sim_ = pop_.sim;
    udp_ = pop_.udp;
    tcp_ = pop_.tcp;
  }
  static void TearDownTestSuite() {
    pop_.stop();
    sim_ = nullptr;
  }

  std::function<void(context*)> beforeRun;
  std::string dest = "127.0.0.1";  // a name goes through discovery and the strategy
  void start(bool tcp, create_context_args args = {}) {
    g_ev = &ev_;
    callbacks cbs{};
    cbs.on_connected = onConnected;
    cbs.on_disconnected = onDisconnected;
    cbs.on_data_recv = onData;
    cbs.on_pcap_captured = onPcap;
    cbs.on_enter_suspended_mode = onSuspend;
    args.force_tcp_connection = tcp ? 1 : 0;
    if (args.tunnel_capture_id == 0 && args.capture_max_packet_size == 0) args.tunnel_capture_id = -1;
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
    if (beforeRun) beforeRun(ctx_);
    std::snprintf(arg_.dest_ip, sizeof arg_.dest_ip, "%s", dest.c_str());
    arg_.dest_port = tcp ? tcp_ : udp_;
    if (arg_.dns_status_port == 0) arg_.dns_status_port = udp_;  // the worker probes
    worker_ = std::thread([this] { result_ = zavo_run(ctx_, &arg_, 0); });
    ASSERT_TRUE(waitFor([&] { return zavo_get_state(ctx_) == STATE_CONNECTED_UNAUTH; }, std::chrono::seconds(15)));
    ASSERT_TRUE(waitFor([&] { return !session().is_null(); }));
  }
  void stop() {
    if (!worker_.joinable()) return;
    zavo_stop(ctx_);
    worker_.join();
  }
  void TearDown() override {
    stop();
    if (ctx_ != nullptr) zavo_delete_context(ctx_);
    g_ev = nullptr;
  }
  // The simulator's newest open session.
  json session() {
    json s = sim_->control({{"cmd", "sessions"}})["sessions"];
    for (auto it = s.rbegin(); it != s.rend(); ++it)
      if ((*it)["open"] == true) return *it;
    return nullptr;
  }
  json journal(int id) { return sim_->control({{"cmd", "journal"}, {"session", id}})["journal"]; }
  // An IPv4 packet from the tunnel address (the PoP drops others).
  std::vector<uint8_t> packet(size_t size, uint32_t n) {
    std::vector<uint8_t> p(size, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    p[8] = 64;
    p[9] = 17;
    uint32_t a;
    zavo_get_internal_ip(ctx_, &a);
    std::memcpy(&p[12], &a, 4);
    p[16] = 198, p[17] = 18, p[18] = 0, p[19] = 1;
    std::memcpy(&p[24], &n, 4);
    return p;
  }

  static LoopbackPop pop_;
  static zavo::servicesim::Simulator* sim_;
  static uint16_t udp_, tcp_;
  Events ev_;
  context* ctx_ = nullptr;
  connect_arg arg_{};
  std::thread worker_;
  std::atomic<int> result_{1};
};
LoopbackPop Session::pop_;
zavo::servicesim::Simulator* Session::sim_ = nullptr;
uint16_t Session::udp_ = 0, Session::tcp_ = 0;

}  // namespace

TEST_F(Session, RegistersOverBothTransportsAndStopsPromptlyFromAnotherThread) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tls" : "dtls");
    start(tcp);
    json s = session();
    EXPECT_EQ(s["transport"], tcp ? "tls" : "dtls");
    uint32_t ip = 0;
    zavo_get_internal_ip(ctx_, &ip);
    in_addr a{ip};
    EXPECT_EQ(s["address"], std::string(inet_ntoa(a)));
    EXPECT_EQ(zavo_get_pop_id(ctx_), 101u);
    EXPECT_EQ(ev_.connected, 1);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zavo_stop(ctx_), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    worker_.join();
    EXPECT_EQ(result_, -ERR_USER_INTERRUPTED);
    ASSERT_EQ(ev_.disconnects, std::vector<int>{-ERR_USER_INTERRUPTED});
    EXPECT_EQ(ev_.reconnectFlags, std::vector<int>{0});
    zavo_delete_context(ctx_);
    ctx_ = nullptr;
    ev_.disconnects.clear();
    ev_.reconnectFlags.clear();
    ev_.connected = 0;
  }
}

TEST_F(Session, EchoAndPmtudAreAnsweredWithTheirCorrelationIds) {
  start(false);
  const int id = session()["id"];
  json e = sim_->control({{"cmd", "command"}, {"session", id}, {"name", "echo"}, {"payload", {{"payload", "aGk="}}}});
  json p = sim_->control({{"cmd", "command"}, {"session", id}, {"name", "pmtud_test"}, {"payload", {{"mtu", 1200}, {"garbage", "AAAA"}}}});
  ASSERT_TRUE(e["ok"]) << e.dump();
  ASSERT_TRUE(p["ok"]) << p.dump();
  auto answered = [&](uint32_t corr) {
    for (const auto& j : journal(id))
      if (j["kind"] == "command_response" && j["correlation_id"] == corr && j["matched"] == true) return true;
    return false;
  };
  EXPECT_TRUE(waitFor([&] { return answered(e["correlation_id"]); })) << journal(id).dump();
  EXPECT_TRUE(waitFor([&] { return answered(p["correlation_id"]); })) << journal(id).dump();
  // A command the client does not support is dropped; the session goes on.
  json u = sim_->control({{"cmd", "command"}, {"session", id}, {"id", 4}, {"payload", json::object()}});
  ASSERT_TRUE(u["ok"]) << u.dump();
  json e2 = sim_->control({{"cmd", "command"}, {"session", id}, {"name", "echo"}, {"payload", {{"payload", "aGk="}}}});
  EXPECT_TRUE(waitFor([&] { return answered(e2["correlation_id"]); }));
  EXPECT_EQ(zavo_get_state(ctx_), STATE_CONNECTED_UNAUTH);
}

TEST_F(Session, ReconnectCommandEndsTheLoopWithItsCodeAndTheDriverReconnects) {
  start(false);
  const int first = session()["id"];
  json r = sim_->control({{"cmd", "command"}, {"session", first}, {"name", "reconnect"}, {"payload", json::object()}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(ev_.m);
    return ev_.connected == 2;
  }, std::chrono::seconds(15)));
  {
    std::lock_guard<std::mutex> l(ev_.m);
    ASSERT_EQ(ev_.disconnects.size(), 1u);
    EXPECT_EQ(ev_.disconnects[0], -ERR_RECONNECT_RECEIVED);
    EXPECT_EQ(ev_.reconnectFlags[0], 1);
  }
  EXPECT_TRUE(waitFor([&] { return !session().is_null() && session()["id"] != first; }));
}

TEST_F(Session, TrafficHistoryCountsTheSentBytesOfEverySession) {
  start(true);
  // The sum of the sent series, or -1 when the library has no ring.
  auto sent = [&] {
    std::vector<int32_t> tx(64, -1), rx(64, -1);
    int32_t ref[2] = {-1, -1};
    if (zavo_get_traffic_history(ctx_, tx.data(), rx.data(), 64, ref) != 64 || ref[1] == 0) return int64_t{-1};
    EXPECT_GE(ref[0], 0);
    EXPECT_LT(ref[0], 64);
    int64_t sum = 0;
    for (int32_t v : tx) sum += v;
    return sum;
  };
  auto sendOne = [&](uint32_t n) {
    auto p = packet(300, n);
    ASSERT_EQ(zavo_send_data(ctx_, p.data(), p.size()), 0);
  };
  sendOne(1);
  ASSERT_TRUE(waitFor([&] { return sent() >= 300; })) << sent();
  const int first = session()["id"];
  ASSERT_TRUE(sim_->control({{"cmd", "command"}, {"session", first}, {"name", "reconnect"}, {"payload", json::object()}})["ok"]);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(ev_.m);
    return ev_.connected == 2;
  }, std::chrono::seconds(15)));
  // The next session has a ring of its own, and it counts.
  const int64_t before = sent();
  ASSERT_GE(before, 0);
  sendOne(2);
  EXPECT_TRUE(waitFor([&] { return sent() >= before + 300; })) << sent();
  // Without a context nothing is read.
  int32_t tx[1], rx[1], ref[2];
  EXPECT_EQ(zavo_get_traffic_history(nullptr, tx, rx, 1, ref), 0);
}

TEST_F(Session, MutedPopIsDeclaredNotRespondingAfterTheKeepaliveBudget) {
  start(false);
  const int first = session()["id"];
  ASSERT_TRUE(sim_->control({{"cmd", "mute"}, {"session", first}})["ok"]);
  // 4 s of silence, then six keepalives one second apart.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(ev_.m);
    return ev_.connected == 2;
  }, std::chrono::seconds(30)));
  std::lock_guard<std::mutex> l(ev_.m);
  ASSERT_FALSE(ev_.disconnects.empty());
  EXPECT_EQ(ev_.disconnects[0], -ERR_SERVER_NOT_RESPONDING);
  EXPECT_EQ(ev_.reconnectFlags[0], 1);
  // Keepalives are block-transport requests, at most one every 3 s.
  int keepalives = 0;
  for (const auto& j : journal(first))
    if (j["kind"] == "request" && j["path"] == "/api_v1/keepalive") ++keepalives;
  EXPECT_GE(keepalives, 2);
  EXPECT_LE(keepalives, 3);
}

TEST_F(Session, UnmutedPopAnswersKeepalivesAndTheSessionStays) {
  start(false);
  const int id = session()["id"];
  // Nothing to read for more than 4 s: keepalives go out and are answered.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& j : journal(id))
      if (j["kind"] == "request" && j["path"] == "/api_v1/keepalive" && j["answered"] == true) return true;
    return false;
  }, std::chrono::seconds(10)));
  std::this_thread::yield();
  EXPECT_TRUE(waitFor([&] { return zavo_get_state(ctx_) == STATE_CONNECTED_UNAUTH; }));
  EXPECT_GT(zavo_get_session_start_time(ctx_), 0u);
  EXPECT_GT(zavo_get_bio_rx_bytes(ctx_), 0u);
  std::lock_guard<std::mutex> l(ev_.m);
  EXPECT_TRUE(ev_.disconnects.empty());
}

TEST_F(Session, BurstOfTenThousandPacketsIsSentWholeAndNothingReportedFailed) {
  start(true);  // a stream: the PoP's count is exact
  const uint64_t before = session()["messages_in"];
  for (uint32_t i = 0; i < 10000; ++i) {
    auto p = packet(200, i);
    int r;
    // A full ring is the only refusal, and it is reported as such.
    while ((r = zavo_send_data(ctx_, p.data(), p.size())) == -ERR_BUFFER_SPACE) std::this_thread::yield();
    ASSERT_EQ(r, 0) << "packet " << i;
  }
  EXPECT_TRUE(waitFor([&] { return session()["messages_in"].get<uint64_t>() >= before + 10000; },
                      std::chrono::seconds(20)))
      << session().dump();
  EXPECT_EQ(zavo_get_state(ctx_), STATE_CONNECTED_UNAUTH);
  std::lock_guard<std::mutex> l(ev_.m);
  EXPECT_TRUE(ev_.disconnects.empty());
}

TEST_F(Session, SentPacketsAreCapturedInAPrivateFileTcpdumpReads) {
  const auto dir = zavo::paths::stateDir() / "caps";
  setCaptureDirectory(dir);
  create_context_args args{};
  args.tunnel_capture_id = 7;
  args.capture_max_packet_size = 100;
  start(false, args);
  for (uint32_t i = 0; i < 3; ++i) {
    auto p = packet(300, i);
    ASSERT_EQ(zavo_send_data(ctx_, p.data(), p.size()), 0);
  }
  EXPECT_TRUE(waitFor([&] { return session()["messages_in"].get<uint64_t>() >= 3; }));
  stop();
  ASSERT_EQ(ev_.captures.size(), 1u);
  const std::filesystem::path file = ev_.captures[0];
  EXPECT_EQ(file.parent_path(), dir);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Header plus three records cut to 100 bytes.
  EXPECT_EQ(st.st_size, 24 + 3 * (16 + 100));
  if (zavo::testbed::run({"sh", "-c", "command -v tcpdump"}).exitCode == 0) {
    auto r = zavo::testbed::run({"tcpdump", "-nr", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("198.18.0.1"), std::string::npos) << r.output;
  }
  setCaptureDirectory({});
}

TEST(CaptureDirectory, FlatSetterSetsAndNullOrEmptyRestoresTheDefault) {
  const auto fallback = zavo::paths::stateDir() / "captures";
  EXPECT_EQ(captureDirectory(), fallback);
  zavo_set_capture_directory("/var/tmp/zavolib-captures");
  EXPECT_EQ(captureDirectory(), std::filesystem::path("/var/tmp/zavolib-captures"));
  zavo_set_capture_directory("");
  EXPECT_EQ(captureDirectory(), fallback);
  zavo_set_capture_directory("/var/tmp/zavolib-captures");
  zavo_set_capture_directory(nullptr);
  EXPECT_EQ(captureDirectory(), fallback);
}

TEST_F(Session, QueuedPacketIsNotReportedFailedWhenThePipeIsFull) {
  g_ev = &ev_;
  callbacks cbs{};
  cbs.on_connected = onConnected;
  cbs.on_disconnected = onDisconnected;
  create_context_args args{};
  ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
  ASSERT_NE(ctx_, nullptr);
  // Another thread's messages fill the pipe.
  const uint8_t filler[1000] = {};
  while (dispatch_local_msg_to_worker_thread(ctx_->pipe_fds[1], LOCAL_MSG_WITH_CB, filler) == 0) {
  }
  std::vector<uint8_t> p(100, 0);
  p[0] = 0x45;
  EXPECT_EQ(zavo_send_data(ctx_, p.data(), p.size()), 0);  // queued; its wake-up did not fit
  EXPECT_FALSE(ctx_->ring->empty());
  EXPECT_EQ(zavo_send_data(ctx_, p.data(), 0), -ERR_ARG);
  std::vector<uint8_t> big(MAX_DATA_MSG_SIZE + 1, 0x45);
  EXPECT_EQ(zavo_send_data(ctx_, big.data(), big.size()), -ERR_ARG);
}

TEST_F(Session, TlsRegistrationGoesOverTheBlockTransportAfterAnonymousAuthentication) {
  start(true);
  const int id = session()["id"];
  std::vector<std::string> paths;
  for (const auto& j : journal(id))
    if (j["kind"] == "request") paths.push_back(j["path"]);
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/unauthenticated_tunnel/authenticate");
  EXPECT_EQ(paths[1], "/api_v1/register.pb");
  EXPECT_EQ(session()["anonymous_auth"], true);
}

TEST_F(Session, PopRequestsAreAnsweredThroughTheBlockTransportServerSide) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tls" : "dtls");
    std::string seen;
    beforeRun = [&](context* ctx) {
      ctx->tdt->setServerHandler([&](const std::string& req) -> std::optional<std::string> {
        seen = req;
        const std::string body(2000, 'b');  // three blocks
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2000\r\n\r\n" + body;
      });
    };
    start(tcp);
    json r = sim_->control({{"cmd", "call"}, {"method", "GET"}, {"path", "/api_v1/status"}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["body"], std::string(2000, 'b'));
    EXPECT_EQ(seen.rfind("GET /api_v1/status", 0), 0u) << seen;
    stop();
    zavo_delete_context(ctx_);
    ctx_ = nullptr;
  }
}

namespace {
// Collects the ids and whether each came with a measured duration.
class IdWriter final : public zavo::rt::TimeMeasure::IWriter {
 public:
  using IWriterNestingContext = zavo::rt::TimeMeasure::IWriterNestingContext;
  using Duration = zavo::rt::TimeMeasure::Duration;
  struct Ctx final : zavo::rt::TimeMeasure::IWriterNestingContext {
    uint32_t nestingLevel() const override { return 0; }
    std::unique_ptr<IWriterNestingContext> createChildContext(uint32_t) override { return std::make_unique<Ctx>(); }
  };
  std::vector<std::pair<uint32_t, bool>> seen;
  void writeTimeInfoEmpty(IWriterNestingContext&) override {}
  void writeTimeInfo(IWriterNestingContext&, uint32_t id, const char*, std::optional<Duration> d, uint32_t fromId,
                     const char*) override {
    seen.emplace_back(id, d.has_value() && fromId == zavo::rt::TimeMeasure::kNoFromId);
  }
  void writeTimeInfoDone(IWriterNestingContext&, IWriterNestingContext*) override {}
  void finalize(IWriterNestingContext&, std::optional<Duration>, std::optional<Duration>) override {}
  std::unique_ptr<IWriterNestingContext> createInitialContext() override { return std::make_unique<Ctx>(); }
};
}  // namespace

TEST_F(Session, ConnectPhasesAreRecordedInTheHostsTimeMeasure) {
  zavo::rt::TimeMeasure m;
  beforeRun = [&](context* ctx) { zavo_set_time_measure(ctx, &m); };
  start(false);
  stop();  // the worker is done with the measure
  IdWriter w;
  m.writeTo(w);
  // ZAVORUN_START, then the handshake and the registration with their durations.
  const std::vector<std::pair<uint32_t, bool>> want{{5, false}, {8, true}, {9, true}};
  EXPECT_EQ(w.seen, want);
}

// Suspend and resume mark the host's measure asleep and awake: the running
// sleep grows only between the two, and a resume on its own (a wake whose
// sleep was missed) counts the whole measure so far as asleep.
TEST(SessionSleep, SuspendAndResumeDriveTheMeasuresSleepAccounting) {
  zavo_init(0);
  callbacks cbs{};
  create_context_args args{};
  args.tunnel_capture_id = -1;
  context* ctx = zavoCreateContext(&args, &cbs, nullptr, nullptr);
  ASSERT_NE(ctx, nullptr);
  zavo::rt::TimeMeasure m;
  m.addTimepoint(5);
  zavo_set_time_measure(ctx, &m);
  ASSERT_EQ(zavo_suspend(ctx), 0);
  const auto first = m.totalSleepDuration();
  EXPECT_TRUE(waitFor([&] { return m.totalSleepDuration() > first; })) << "asleep: the sleep keeps growing";
  ASSERT_EQ(zavo_resume(ctx), 0);
  const auto slept = m.totalSleepDuration();
  EXPECT_GT(slept, first);
  EXPECT_EQ(m.totalSleepDuration(), slept) << "awake: nothing runs any more";
  // A second resume without a suspend: the measure counts from its first point.
  ASSERT_EQ(zavo_resume(ctx), 0);
  EXPECT_GE(m.totalSleepDuration(), 2 * slept);
  zavo_delete_context(ctx);
  zavo_cleanup();
}

TEST_F(Session, SuspendThatContinuesKeepsTheSessionOneThatDoesNotReconnectsAfterResume) {
  start(true);  // over TCP the socket always matches the network after sleep
  const int first = session()["id"];
  g_continueAfterSleep = true;
  ASSERT_EQ(zavo_suspend(ctx_), 0);
  ASSERT_EQ(zavo_resume(ctx_), 0);
  // The loop went on: an echo is still answered on the same session.
  json e = sim_->control({{"cmd", "command"}, {"session", first}, {"name", "echo"}, {"payload", {{"payload", "aGk="}}}});
  EXPECT_TRUE(waitFor([&] {
    for (const auto& j : journal(first))
      if (j["kind"] == "command_response" && j["correlation_id"] == e["correlation_id"]) return true;
    return false;
  }));
  {
    std::lock_guard<std::mutex> l(ev_.m);
    EXPECT_TRUE(ev_.disconnects.empty());
  }
  g_continueAfterSleep = false;
  ASSERT_EQ(zavo_suspend(ctx_), 0);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(ev_.m);
    return !ev_.disconnects.empty();
  }));
  {
    std::lock_guard<std::mutex> l(ev_.m);
    EXPECT_EQ(ev_.disconnects[0], -ERR_SUSPEND_LOOP);
    EXPECT_EQ(ev_.reconnectFlags[0], 0);
  }
  g_continueAfterSleep = true;
  // The driver waits for the wake-up; a resume ends the wait. (The wait
  // drains the pipe when it begins, so a resume sent just before it would be
  // lost: send one each 100 ms until the session is back.)
  int polls = 0;
  EXPECT_TRUE(waitFor([&] {
    if (++polls % 10 == 1 && zavo_get_state(ctx_) == STATE_CONNECTING) zavo_resume(ctx_);
    std::lock_guard<std::mutex> l(ev_.m);
    return ev_.connected == 2;
  }));
}

TEST_F(Session, InactivityTimeoutReachesThePopAndOverlongTokensAreRefused) {
  std::memset(arg_.unauth_tun_token, 'a', sizeof arg_.unauth_tun_token);  // no end within 4,096 bytes
  start(false);
  EXPECT_EQ(arg_.unauth_tun_token[0], '\0');
  ASSERT_EQ(zavo_send_inactivity_timeout(ctx_, 77), 0);
  EXPECT_TRUE(waitFor([&] { return session().contains("inactivity_timeout") && session()["inactivity_timeout"] == 77; }))
      << session().dump();
}

namespace {
// Order in which host entries ("h:") and telemetry hooks ("t:") ran.
std::mutex g_orderMu;
std::vector<std::string> g_order;
void note(const std::string& s) {
  std::lock_guard<std::mutex> l(g_orderMu);
  g_order.push_back(s);
}
int hookConnected(context*) {
  note("t:connected");
  return 0;
}
int hostConnected(context* c) {
  note("h:connected");
  return onConnected(c);
}
void hookDisconnected(context*, int, uint8_t) { note("t:disconnected"); }
void hostDisconnected(context* c, int e, uint8_t a) {
  note("h:disconnected");
  onDisconnected(c, e, a);
}
void hookConnecting(int phase, int, void*) { note("t:connecting" + std::to_string(phase)); }
void hostConnecting(int phase, int, void*) { note("h:connecting" + std::to_string(phase)); }
void hookUserDisconnected() { note("t:user_disconnected"); }
void hookServerInfo(const char* name, uint32_t id, const char*, void*) {
  note("t:server_info " + std::string(name) + " " + std::to_string(id));
}
}  // namespace

TEST_F(Session, TelemetryHooksRunAfterTheHostAndTheContextFactsFollowTheTunnel) {
  g_order.clear();
  beforeRun = [](context* ctx) {
    ctx->cbs.on_connected = hostConnected;
    ctx->cbs.on_disconnected = hostDisconnected;
    ctx->cbs.on_connecting = hostConnecting;
    callbacks t{};
    t.on_connected = hookConnected;
    t.on_disconnected = hookDisconnected;
    t.on_connecting = hookConnecting;
    t.on_user_disconnected = hookUserDisconnected;
    t.on_server_info = hookServerInfo;
    ctx->telemetry_cbs = t;
    EXPECT_FALSE(ctx->was_connected.load());
  };
  start(true);
  EXPECT_TRUE(ctx_->was_connected.load());
  EXPECT_TRUE(ctx_->is_tcp_mode.load());
  ASSERT_TRUE(ctx_->prev_connected_pop_valid.load());
  const auto* pop = reinterpret_cast<const sockaddr_in*>(&ctx_->prev_connected_pop_addr);
  EXPECT_EQ(ntohs(pop->sin_port), tcp_);
  EXPECT_EQ(pop->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  stop();
  std::lock_guard<std::mutex> l(g_orderMu);
  const std::vector<std::string> want = {"h:connecting1", "t:connecting1", "t:server_info", "h:connecting5",
                                         "t:connecting5", "h:connected", "t:connected", "t:user_disconnected",
                                         "h:disconnected", "t:disconnected"};
  std::vector<std::string> got;
  for (const auto& s : g_order) got.push_back(s.rfind("t:server_info", 0) == 0 ? "t:server_info" : s);
  EXPECT_EQ(got, want);
  // The registration's PoP reaches telemetry with its name and id.
  const auto it = std::find_if(g_order.begin(), g_order.end(),
                               [](const std::string& s) { return s.rfind("t:server_info", 0) == 0; });
  ASSERT_NE(it, g_order.end());
  EXPECT_NE(it->find(" 101"), std::string::npos) << *it;
}

// Phases the host's on_connecting saw, and the telemetry hook's copy.
std::mutex g_phaseMu;
std::vector<int> g_phases, g_hookPhases;
void phaseHost(int phase, int, void*) {
  std::lock_guard l(g_phaseMu);
  g_phases.push_back(phase);
}
void phaseHook(int phase, int, void*) {
  std::lock_guard l(g_phaseMu);
  g_hookPhases.push_back(phase);
}
int deviceInfo(context*, device_info* d) {
  d->os_type = 3;
  return 0;
}

// The strategy's state (previous PoP, its worker, the last read from the
// tunnel) outlives the tunnel: after a PoP that stopped answering, the next
// connection goes straight back to the same PoP and, through the worker
// probes, the same worker, without discovery; after the PoP's reconnect
// command it goes back to the same PoP but not to the worker the PoP sent it
// away from. The phases also reach the telemetry hook table.
TEST_F(Session, FastReconnectionReturnsToThePopAndWorkerWithoutDiscovery) {
  {
    std::lock_guard l(g_phaseMu);
    g_phases.clear();
    g_hookPhases.clear();
  }
  dest = "localhost";
  beforeRun = [](context* ctx) {
    ctx->cbs.get_device_info = deviceInfo;
    ctx->cbs.on_connecting = phaseHost;
    ctx->telemetry_cbs.on_connecting = phaseHook;
  };
  create_context_args args{};
  args.fast_reconnection_type = 4;  // FR_MULTI_TUNNEL
  args.disable_tcp_connection = 1;
  start(false, args);
  const json first = session();
  const int firstId = first["id"];
  auto phasesSinceLast = [] {
    std::lock_guard l(g_phaseMu);
    std::vector<int> p = g_phases;
    g_phases.clear();
    return p;
  };
  {
    std::lock_guard l(g_phaseMu);
    EXPECT_EQ(g_hookPhases, g_phases);
  }
  std::vector<int> p = phasesSinceLast();
  EXPECT_NE(std::find(p.begin(), p.end(), 2), p.end()) << "the first connect discovers";
  auto nextSession = [&](int after, int connected) {
    EXPECT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> l(ev_.m);
      return ev_.connected == connected;
    }, std::chrono::seconds(30)));
    EXPECT_TRUE(waitFor([&] { return !session().is_null() && session()["id"] != after; }));
    return session();
  };

  // A PoP that went silent: back to its worker.
  ASSERT_TRUE(sim_->control({{"cmd", "mute"}, {"session", firstId}})["ok"]);
  const json second = nextSession(firstId, 2);
  EXPECT_EQ(second["pop"], first["pop"]);
  EXPECT_EQ(second["worker"], first["worker"]) << first.dump() << second.dump();
  EXPECT_NE(second["peer"], first["peer"]) << "a fresh local port found by the probes";
  p = phasesSinceLast();
  EXPECT_EQ(std::find(p.begin(), p.end(), 2), p.end()) << "no discovery on the fast reconnection";
  EXPECT_NE(std::find(p.begin(), p.end(), 3), p.end());

  // The PoP's reconnect command: the same PoP, without the worker search.
  json r = sim_->control({{"cmd", "command"}, {"session", second["id"]}, {"name", "reconnect"}, {"payload", json::object()}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  const json third = nextSession(second["id"], 3);
  EXPECT_EQ(third["pop"], first["pop"]);
  p = phasesSinceLast();
  EXPECT_EQ(std::find(p.begin(), p.end(), 2), p.end()) << "no discovery after the PoP's reconnect";
}

// The registration the PoP received advertises device posture (bit 36) and
// the empty certificate (bit 41) over both connect paths, the command over
// DTLS and the block-transport request over TLS.
TEST_F(Session, RegistrationAdvertisesDevicePostureAndEmptyCertificate) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tls" : "dtls");
    start(tcp);
    const int id = session()["id"];
    json reg;
    ASSERT_TRUE(waitFor([&] {
      for (const auto& j : journal(id)) {
        if (j["kind"] == "command_request" && j["id"] == 20 && j.contains("payload")) reg = j["payload"];
        if (j["kind"] == "request" && j["path"] == "/api_v1/register.pb" && j.contains("body")) reg = j["body"];
      }
      return !reg.is_null();
    })) << journal(id).dump();
    ASSERT_TRUE(reg.contains("capabilities")) << reg.dump();
    const json& c = reg["capabilities"];
    const uint64_t caps = c.is_string() ? std::stoull(c.get<std::string>()) : c.get<uint64_t>();
    EXPECT_TRUE(caps & (1ULL << 36)) << std::hex << caps;
    EXPECT_TRUE(caps & (1ULL << 41)) << std::hex << caps;
    stop();
    zavo_delete_context(ctx_);
    ctx_ = nullptr;
  }
}

// What received_conf got from a PoP's configuration_update command.
struct PushedConf {
  std::mutex m;
  int calls = 0;
  std::string text;
  zavo_always_on_config ao{};
  std::string seed;
  int demHw = 0;
};
PushedConf g_pushed;
uint32_t g_osType = 3;
void receivedConf(const char* text, size_t len, const zavo_configuration_update* c, void*) {
  std::lock_guard l(g_pushed.m);
  ++g_pushed.calls;
  g_pushed.text.assign(text, len);
  if (c != nullptr && c->always_on != nullptr) {
    g_pushed.ao = *c->always_on;
    g_pushed.seed = c->always_on->bypass_seed != nullptr ? c->always_on->bypass_seed : "";
    g_pushed.ao.bypass_seed = nullptr;
  }
  g_pushed.demHw = c != nullptr ? c->dem_hw_enable : 0;
}
int deviceOfType(context*, device_info* d) {
  d->os_type = static_cast<int32_t>(g_osType);
  return 0;
}

// A configuration_update pushed by the PoP reaches the host's received_conf
// with the always-on record; "enabled" follows the device record's
// operating-system family, not a built-in one.
TEST_F(Session, PushedConfigurationUpdateReachesTheHostForTheDevicesPlatform) {
  struct Case {
    uint32_t osType;
    int enabled;
  };
  for (const Case& k : {Case{3, 1}, Case{5, 0}}) {
    SCOPED_TRACE(k.osType);
    {
      std::lock_guard l(g_pushed.m);
      g_pushed.calls = 0;
    }
    g_osType = k.osType;
    beforeRun = [](context* ctx) {
      ctx->cbs.get_device_info = deviceOfType;
      ctx->cbs.received_conf = receivedConf;
    };
    start(false);
    const int id = session()["id"];
    json r = sim_->control({{"cmd", "command"}, {"session", id}, {"name", "configuration_update"},
                            {"payload", {{"never_off_enabled_linux", true}, {"never_off_bypass_seed", "czMzZA=="},
                                         {"start_minimized", true}}}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard l(g_pushed.m);
      return g_pushed.calls == 1;
    }));
    {
      std::lock_guard l(g_pushed.m);
      EXPECT_EQ(g_pushed.ao.enabled, k.enabled);
      EXPECT_EQ(g_pushed.ao.enabled_linux, 1);
      EXPECT_EQ(g_pushed.ao.start_minimized, 1);
      EXPECT_EQ(g_pushed.ao.bypass_duration_sec, 900u);
      EXPECT_EQ(g_pushed.seed, "s33d");
      EXPECT_EQ(g_pushed.demHw, -1);
      EXPECT_EQ(g_pushed.text.find("s33d"), std::string::npos) << "the seed never goes into the text";
      EXPECT_NE(g_pushed.text.find(k.enabled ? "\"enabled\" : true" : "\"enabled\" : false"), std::string::npos)
          << g_pushed.text;
    }
    stop();
    zavo_delete_context(ctx_);
    ctx_ = nullptr;
  }
}

// A callback message posted from another thread runs on the worker, through
// the loop's own branch, while the tunnel runs on.
TEST_F(Session, CallbackMessageRunsItsFunctionOnTheWorker) {
  start(false);
  struct Hit {
    std::atomic<int> n{0};
    std::thread::id on;
  };
  static Hit hit;
  hit.n = 0;
  ASSERT_EQ(dispatch_callback_to_worker_thread(ctx_->pipe_fds[1],
                                               [](void* h) {
                                                 auto* x = static_cast<Hit*>(h);
                                                 x->on = std::this_thread::get_id();
                                                 ++x->n;
                                               },
                                               &hit),
            0);
  ASSERT_TRUE(waitFor([&] { return hit.n.load() == 1; }));
  EXPECT_EQ(hit.on, worker_.get_id());
  EXPECT_EQ(zavo_get_state(ctx_), STATE_CONNECTED_UNAUTH);
}

// The loop reports the host's tunnel descriptor and its keepalive counts to
// the telemetry manager (client statistics 6, 4 and 3), logs its own lines,
// and its end cancels the periodic posture timer.
TEST_F(Session, LoopReportsStatisticsAndItsEndCancelsThePostureTimer) {
  telemetry_mgr_init();
  enable_telemetry_mgr(true);
  set_file_log_level(0);
  const int loopLevel = zavo_log_zavoloop.level, tunnelLevel = zavo_log_tunnel.level;
  zavo_log_zavoloop.level = 0;
  zavo_log_tunnel.level = 0;
  static int tunFds[2] = {-1, -1};
  ASSERT_EQ(pipe(tunFds), 0);
  beforeRun = [](context* ctx) { ctx->cbs.get_tunnel_fd = [] { return tunFds[0]; }; };
  captureLibraryLog();
  start(false);
  auto stat = [](uint32_t id) {
    uint64_t v = ~0ull;
    withTelemetryMgr([&](TelemetryMgrCallbacks& m) {
      auto& items = m.clientStats().items();
      if (items.count(id) != 0) v = items[id];
    });
    return v;
  };
  EXPECT_EQ(stat(6), static_cast<uint64_t>(tunFds[0]));
  // A periodic posture timer armed on the worker, as a pushed period does.
  ASSERT_EQ(dispatch_callback_to_worker_thread(ctx_->pipe_fds[1],
                                               [](void* c) {
                                                 auto* ctx = static_cast<context*>(c);
                                                 ctx->posture->periodSec = 300;
                                                 set_recurring_tunnel_timer_periodic_device_posture(ctx);
                                               },
                                               ctx_),
            0);
  ASSERT_TRUE(waitFor([&] { return ctx_->posture->timerId.load() != 0; }));
  const int first = session()["id"];
  ASSERT_TRUE(sim_->control({{"cmd", "mute"}, {"session", first}})["ok"]);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(ev_.m);
    return ev_.connected == 2;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(ctx_->posture->timerId.load(), 0u) << "the loop's end cancelled it";
  EXPECT_EQ(stat(4), 6u) << "six keepalives went unanswered";
  // The next tunnel's first keepalive is answered.
  EXPECT_TRUE(waitFor([&] { return stat(3) != ~0ull; }, std::chrono::seconds(15)));
  stop();
  for (const char* line : {"Scheduling a recurring update RTT timer to 30 seconds from now",
                           "Cancelling recurring tunnel timers", "Received packet from tunnel",
                           "Loop ID: max_select_fd=", "Cancelling device posture recurring timer"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  zavo_register_log_file_callback(nullptr);
  set_file_log_level(1);
  zavo_log_zavoloop.level = loopLevel;
  zavo_log_tunnel.level = tunnelLevel;
  ctx_->posture->periodSec = 0;
  zavo_delete_context(ctx_);
  ctx_ = nullptr;
  enable_telemetry_mgr(false);
  telemetry_mgr_cleanup();
  close(tunFds[0]);
  close(tunFds[1]);
}
