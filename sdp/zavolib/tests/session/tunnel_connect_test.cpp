// Connecting to a chosen PoP with the anonymous registration over the block
// transport, the fast-reconnect decisions before a tunnel, and the loop's
// recurring work: the round-trip measure of a busy tunnel through a path that
// delays the PoP's answers, and the periodic log upload thread.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>

#include "support/loopback_pop_support.hpp"
#include "base/context.hpp"
#include "base/deployment_config.hpp"
#include "session/loop_timers.hpp"
#include "session/session_driver.hpp"
#include "zavolib/session_status.h"
#include "channel/tdt.hpp"
#include "session/tunnel_connect.hpp"
#include "session/tunnel_loop.hpp"
#include "base/zavo_context.hpp"
#include "zavolib/zavo_errors.h"
#include "zavolib/zavo_session.h"

using namespace zavo::zavolib;
using namespace std::chrono_literals;
using zavo::testbed::waitFor;
using nlohmann::json;

namespace {

struct Seen {
  std::mutex m;
  std::vector<int> phases;  // on_connecting
  int periodicLogsAsked = 0;
  std::vector<std::string> steps;  // report_step events
};
Seen* g_seen = nullptr;

void onConnecting(int phase, int, void*) {
  std::lock_guard<std::mutex> l(g_seen->m);
  g_seen->phases.push_back(phase);
}
int onConnected(context*) { return 0; }
void onDisconnected(context*, int, uint8_t) {}
int onData(const uint8_t*, size_t, void*) { return 0; }
int deviceInfo(context*, device_info* d) {
  d->device_id = 4242;
  d->conn_type = 1;
  d->os_type = 3;
  std::snprintf(d->visible_device_id, sizeof d->visible_device_id, "dev-4242");
  std::snprintf(d->device_mac_address, sizeof d->device_mac_address, "02:00:00:00:42:42");
  std::snprintf(d->client_version_name, sizeof d->client_version_name, "1.0.0");
  return 0;
}
void periodicLogs(char* folder, size_t, void*) {
  folder[0] = '\0';  // nothing to upload: the thread ends at once
  std::lock_guard<std::mutex> l(g_seen->m);
  ++g_seen->periodicLogsAsked;
}
void reportStepCb(void*, const char* category, const char*, const char* event, int) {
  std::lock_guard<std::mutex> l(g_seen->m);
  g_seen->steps.push_back(std::string(category) + ":" + event);
}

uint16_t deadUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return a.sin_port;
}

// A loopback datagram path that holds every datagram from the PoP back for
// `delay` before it reaches the client: a PoP far away.
class DelayingPath {
 public:
  DelayingPath(uint16_t popPort, std::chrono::milliseconds delay) : delay_(delay) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    bind(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(client_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    pop_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    a.sin_port = htons(popPort);
    connect(pop_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayingPath() {
    stop_ = true;
    thread_.join();
    close(client_);
    close(pop_);
  }
  uint16_t port() const { return port_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  void run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in peer{};
    bool havePeer = false;
    while (!stop_) {
      pollfd p[2] = {{client_, POLLIN, 0}, {pop_, POLLIN, 0}};
      poll(p, 2, 1);
      if (p[0].revents & POLLIN) {
        socklen_t l = sizeof peer;
        const ssize_t n = recvfrom(client_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &l);
        if (n > 0) {
          havePeer = true;
          send(pop_, buf.data(), static_cast<size_t>(n), 0);
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = recv(pop_, buf.data(), buf.size(), 0);
        if (n > 0) held_.push_back({std::chrono::steady_clock::now() + delay_, {buf.begin(), buf.begin() + n}});
      }
      const auto now = std::chrono::steady_clock::now();
      while (havePeer && !held_.empty() && held_.front().due <= now) {
        sendto(client_, held_.front().bytes.data(), held_.front().bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        held_.pop_front();
      }
    }
  }
  std::chrono::milliseconds delay_;
  int client_ = -1, pop_ = -1;
  uint16_t port_ = 0;
  std::deque<Held> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TunnelConnectTest : public ::testing::Test {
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
  void SetUp() override {
    g_seen = &seen_;
    callbacks cbs{};
    cbs.on_connecting = onConnecting;
    cbs.on_connected = onConnected;
    cbs.on_disconnected = onDisconnected;
    cbs.on_data_recv = onData;
    cbs.get_device_info = deviceInfo;
    cbs.get_periodic_logs = periodicLogs;
    cbs.report_step = reportStepCb;
    create_context_args args{};
    args.tunnel_capture_id = -1;
    ctx_ = zavoCreateContext(&args, &cbs, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    sim_->control({{"cmd", "set_answer"}, {"path", "/unauthenticated_tunnel/ut_register.pb"}, {"answer", nullptr}});
    if (worker_.joinable()) {
      zavo_stop(ctx_);
      worker_.join();
    }
    zavo_delete_context(ctx_);
    g_seen = nullptr;
  }
  tunnel_connect_args argsFor(bool tcp, uint16_t first, uint16_t second, int tries) {
    tunnel_connect_args a;
    a.ctx = ctx_;
    a.tries = tries;
    a.handshake_timeout_sec = 2;
    a.ports[0] = htons(first);
    a.ports[1] = htons(second);
    a.transport_layer = tcp ? SSL_TRANSPORT_TCP : SSL_TRANSPORT_UDP;
    EXPECT_TRUE(parsePopAddress("127.0.0.1", 0, a.pop_addr));
    a.pop_ipv4 = htonl(INADDR_LOOPBACK);
    return a;
  }
  // The PoP's open session that gave the context its tunnel address (a
  // handshake retransmitted over a slow path may leave another one behind).
  json sessionOfContext() {
    uint32_t ip = 0;
    zavo_get_internal_ip(ctx_, &ip);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ip, text, sizeof text);
    const json all = sim_->control({{"cmd", "sessions"}});
    for (const auto& s : all["sessions"])
      if (s["open"] == true && s["address"] == std::string(text) && s["registered_by"] != "") return s;
    return nullptr;
  }
  std::vector<int> phases() {
    std::lock_guard<std::mutex> l(seen_.m);
    return seen_.phases;
  }

  static LoopbackPop pop_;
  static zavo::servicesim::Simulator* sim_;
  static uint16_t udp_, tcp_;
  Seen seen_;
  context* ctx_ = nullptr;
  std::thread worker_;
};
LoopbackPop TunnelConnectTest::pop_;
zavo::servicesim::Simulator* TunnelConnectTest::sim_ = nullptr;
uint16_t TunnelConnectTest::udp_ = 0, TunnelConnectTest::tcp_ = 0;

}  // namespace

// Attempt i uses ports[i % 2]: the dead first port fails, the second reaches
// the PoP, and the tunnel is registered anonymously over the block transport
// on both transports; the record describes the tunnel.
TEST_F(TunnelConnectTest, SecondPortConnectsAndRegistersAnonymouslyOnBothTransports) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TLS" : "DTLS");
    const uint16_t live = tcp ? tcp_ : udp_;
    ctx_->tdt->init();
    tunnel_info info{};
    info.formation = 3;
    seen_.phases.clear();
    ASSERT_EQ(tunnel_connect(argsFor(tcp, ntohs(deadUdpPort()), live, 2), &info), 0);
    const json s = sessionOfContext();
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(s["registered_by"], "ut_register");
    EXPECT_EQ(s["transport"], tcp ? "tls" : "dtls");
    EXPECT_FALSE(s["anonymous_auth"].get<bool>()) << "no separate authentication before ut_register";
    EXPECT_EQ(ntohs(info.port_no), live);
    EXPECT_EQ(info.transport_layer, tcp ? 1u : 0u);
    EXPECT_EQ(info.worker_id, s["worker"].get<int>());
    EXPECT_EQ(ctx_->worker_id, info.worker_id);
    EXPECT_EQ(info.formation, 3u);
    EXPECT_EQ(info.pop_id, zavo_get_pop_id(ctx_));
    EXPECT_STREQ(info.pop_name, s["pop"].get<std::string>().c_str());
    EXPECT_TRUE(tunnel_info_validate(info));
    EXPECT_EQ(ctx_->is_tcp_mode.load(), tcp);
    EXPECT_EQ(ctx_->tdt->sessionCount(), 0u) << "the registration's block-transport session is closed";
    EXPECT_EQ(phases(), (std::vector<int>{3, 4, 5}));
    tunnel_disconnect(ctx_);
  }
}

// The registered tunnel carries the worker loop: the PoP's echo is answered
// with its correlation id, and a stop ends the loop.
TEST_F(TunnelConnectTest, RegisteredTunnelCarriesTheWorkerLoop) {
  ctx_->tdt->init();
  ctx_->tcp_socket_non_block = 1;
  ASSERT_EQ(tunnel_connect(argsFor(false, udp_, udp_, 1), nullptr), 0);
  ctx_->state = STATE_CONNECTED_UNAUTH;
  std::atomic<int> ended{-1};
  std::thread loop([&] {
    TunnelLoop l(ctx_);
    bool again = false;
    ended = l.run(&again);
  });
  const int id = sessionOfContext()["id"];
  const json e = sim_->control({{"cmd", "command"}, {"session", id}, {"name", "echo"}, {"payload", {{"payload", "aGk="}}}});
  EXPECT_TRUE(waitFor([&] {
    const json j = sim_->control({{"cmd", "journal"}, {"session", id}});
    for (const auto& x : j["journal"])
      if (x["kind"] == "command_response" && x["correlation_id"] == e["correlation_id"]) return true;
    return false;
  }));
  zavo_stop(ctx_);
  loop.join();
  EXPECT_EQ(ended, ERR_USER_INTERRUPTED);
  tunnel_disconnect(ctx_);
  ctx_->interrupt->clear();
}

// An unanswered registration gives up after its wait with ERR_TIMEOUT, an
// undecodable one with ERR_REG, both closing the channel; a stop before
// connecting turns into ERR_SUSPEND_LOOP.
TEST_F(TunnelConnectTest, UnansweredRegistrationTimesOutAndAStopEndsTheAttempts) {
  ASSERT_TRUE(sim_->control({{"cmd", "set_answer"},
                             {"path", "/unauthenticated_tunnel/ut_register.pb"},
                             {"answer", {{"mute", true}}}})["ok"]);
  ctx_->tdt->init();
  tunnel_info info{};
  EXPECT_EQ(tunnel_connect(argsFor(false, udp_, udp_, 1), &info), ERR_TIMEOUT);
  EXPECT_LT(ctx_->ssl->getSocket(), 0) << "channel closed";
  EXPECT_EQ(info.port_no, 0) << "no record for a failed connect";
  {
    std::lock_guard<std::mutex> l(seen_.m);
    ASSERT_FALSE(seen_.steps.empty());
    EXPECT_EQ(seen_.steps.back().rfind("TunnelConnect:", 0), 0u) << seen_.steps.back();
  }

  // An answer that is no registration answer.
  ASSERT_TRUE(sim_->control({{"cmd", "set_answer"},
                             {"path", "/unauthenticated_tunnel/ut_register.pb"},
                             {"answer", {{"body", "not a registration"}}}})["ok"]);
  EXPECT_EQ(tunnel_connect(argsFor(false, udp_, udp_, 1), &info), ERR_REG);
  EXPECT_LT(ctx_->ssl->getSocket(), 0);

  ctx_->interrupt->set();
  seen_.phases.clear();
  EXPECT_EQ(tunnel_connect(argsFor(false, udp_, udp_, 3), &info), ERR_SUSPEND_LOOP);
  EXPECT_EQ(phases(), (std::vector<int>{3}));
  ctx_->interrupt->clear();
}

// The decisions before re-creating a tunnel to the previous PoP.
TEST_F(TunnelConnectTest, FastReconnectDecisionsBeforeCreatingATunnel) {
  const uint64_t now = 100000;
  struct Case {
    const char* name;
    int frType;
    int32_t ctxWorker;
    uint32_t transport;
    bool forceTcp;
    bool officeNow, officeThen;
    uint64_t idleSec;
    int32_t nat64Then, nat64Now;
    bool fast;          // should_fast_reconnect_pre_tunnel_create
    int32_t worker;     // info.worker_id afterwards
    uint32_t layer;     // info.transport_layer afterwards
  };
  const Case cases[] = {
      {"multi tunnel", 4, 7, 0, false, false, false, 30, 0, 0, true, 7, 0},
      {"multi tunnel, idle 31 s", 4, 7, 0, false, false, false, 31, 0, 0, true, -1, 0},
      {"stickiness only", 3, 7, 0, false, false, false, 10, 0, 0, true, -1, 0},
      {"no previous worker", 4, -1, 0, false, false, false, 10, 0, 0, true, -1, 0},
      {"was on TCP", 4, 7, 1, false, false, false, 10, 0, 0, true, -1, 0},
      {"TCP forced", 4, 7, 0, true, false, false, 10, 0, 0, true, -1, 1},
      {"office mode changed", 4, 7, 0, false, true, false, 10, 0, 0, true, -1, 0},
      {"idle 300 s", 3, 7, 0, false, false, false, 300, 0, 0, true, -1, 0},
      {"idle 301 s", 4, 7, 0, false, false, false, 301, 0, 0, false, 7, 0},
      {"network became IPv6-only", 4, 7, 0, false, false, false, 10, 2, 1, false, 7, 0},
      {"network left IPv6-only", 4, 7, 0, false, false, false, 10, 1, 2, false, 7, 0},
      {"dual stack to no NAT64", 4, 7, 0, false, false, false, 30, 2, 0, true, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_->args.fast_reconnection_type = c.frType;
    ctx_->worker_id = c.ctxWorker;
    ctx_->force_tcp_connection = c.forceTcp;
    ctx_->is_in_zavo_env = c.officeNow;
    ctx_->last_read_sec = now - c.idleSec;
    tunnel_info info{};
    info.worker_id = 7;
    info.transport_layer = c.transport;
    info.in_office_mode = c.officeThen;
    ctx_->nat64.state = c.nat64Then;
    EXPECT_EQ(should_fast_reconnect_pre_tunnel_create(ctx_, &info, c.nat64Now, now), c.fast);
    EXPECT_EQ(info.worker_id, c.worker);
    EXPECT_EQ(info.transport_layer, c.fast ? c.layer : c.transport);
  }
}

// A busy tunnel (the PoP talks every second, so no keepalive is due for
// silence) still measures its round trip every 30 s; through a path that
// holds the PoP's datagrams back 30 ms the measure is visible to the host.
TEST_F(TunnelConnectTest, BusyTunnelMeasuresItsRoundTripThroughADelayingPath) {
  DelayingPath path(udp_, 30ms);
  ctx_->disable_tcp_connection = 1;
  connect_arg arg{};
  std::snprintf(arg.dest_ip, sizeof arg.dest_ip, "127.0.0.1");
  arg.dest_port = path.port();
  worker_ = std::thread([&] { zavo_run(ctx_, &arg, 0); });
  ASSERT_TRUE(waitFor([&] { return zavo_get_state(ctx_) == STATE_CONNECTED_UNAUTH; }, 15s));
  ASSERT_TRUE(waitFor([&] { return !sessionOfContext().is_null(); }));
  const int id = sessionOfContext()["id"];
  uint32_t n = 0, mn = 0, mx = 0, avg = 0, last = 0;
  auto nextEcho = std::chrono::steady_clock::now();
  const bool measured = waitFor([&] {
    if (std::chrono::steady_clock::now() >= nextEcho) {  // the PoP speaks once a second
      sim_->control({{"cmd", "command"}, {"session", id}, {"name", "echo"}, {"payload", {{"payload", "aGk="}}}});
      nextEcho += 1s;
    }
    zavo_get_rtt(ctx_, &n, &mn, &mx, &avg, &last);
    return n > 0;
  }, 60s);
  ASSERT_TRUE(measured) << "no round trip measured";
  EXPECT_GE(mn, 30u);
  EXPECT_GE(last, 30u);
  EXPECT_GE(mx, mn);
  // The PoP notes the request once its answer was acknowledged.
  EXPECT_TRUE(waitFor([&] {
    const json journal = sim_->control({{"cmd", "journal"}, {"session", id}});
    for (const auto& j : journal["journal"])
      if (j["kind"] == "request" && j["path"] == "/api_v1/keepalive") return true;
    return false;
  }));
}

// With an interval set and the last upload almost one interval ago, the loop
// starts the upload thread when the rest of the interval has passed, and the
// end of the loop stops and joins it.
TEST_F(TunnelConnectTest, LoopStartsThePeriodicLogThreadAndJoinsItAtTheEnd) {
  ctx_->periodic_logs_interval_min = 1;
  // Five seconds of the interval left (a few seconds of connecting still leave some).
  ctx_->args.last_periodic_logs_time = static_cast<int64_t>(std::time(nullptr)) - 55;
  connect_arg arg{};
  std::snprintf(arg.dest_ip, sizeof arg.dest_ip, "127.0.0.1");
  arg.dest_port = udp_;
  worker_ = std::thread([&] { zavo_run(ctx_, &arg, 0); });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> l(seen_.m);
    return seen_.periodicLogsAsked > 0;
  }, 30s));
  zavo_stop(ctx_);
  worker_.join();
  EXPECT_GE(ctx_->args.last_periodic_logs_time, static_cast<int64_t>(std::time(nullptr)) - 30)
      << "the upload time moved on";
  EXPECT_EQ(ctx_->periodic_logs_thread.has_handle, 0) << "joined when the loop ended";
  EXPECT_EQ(ctx_->periodic_logs_timer, 0u);
}

// A pushed interval: a new value arms the timer, the same value keeps it, 0
// cancels it.
TEST_F(TunnelConnectTest, PushedPeriodicLogsIntervalArmsKeepsAndCancelsTheTimer) {
  apply_periodic_logs_interval(ctx_, 30);
  const uint32_t armed = ctx_->periodic_logs_timer;
  ASSERT_NE(armed, 0u);
  EXPECT_TRUE(timer_is_scheduled(ctx_->timers, armed));
  apply_periodic_logs_interval(ctx_, 30);
  EXPECT_EQ(ctx_->periodic_logs_timer, armed);
  apply_periodic_logs_interval(ctx_, 0);
  EXPECT_EQ(ctx_->periodic_logs_timer, 0u);
  EXPECT_FALSE(timer_is_scheduled(ctx_->timers, armed));
  EXPECT_EQ(ctx_->periodic_logs_interval_min, 0);
}
