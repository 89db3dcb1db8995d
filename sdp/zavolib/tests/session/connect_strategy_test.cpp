#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/dns_fake.hpp"
#include "support/log_capture_support.hpp"
#include "session/connect_strategy.hpp"
#include "zavolib/zavo_errors.h"
#include "base/zavo_os.h"

namespace {

using namespace zavo::zavolib;

sockaddr_storage v4(const char* ip, uint16_t port = 443) {
  sockaddr_storage ss{};
  ip_string_to_sockaddr(&ss, ip, AF_INET);
  set_port_network_order(htons(port), &ss);
  return ss;
}

// Scripted transport: each attempt takes the next handshake result (channel
// codes); the socket is a real datagram socket on loopback so that the
// strategy can read its addresses.
struct FakeTransport : IPopTransport {
  std::deque<int> handshakes;
  std::vector<bool> tcpFlags;
  std::vector<uint16_t> localPorts;
  std::vector<std::string> pops;
  int registerResult = 0;
  int registers = 0;
  int setupResult = 0;
  int fd = -1;
  ~FakeTransport() override { closeClient(); }
  int initClient(bool tcp) override {
    tcpFlags.push_back(tcp);
    return 0;
  }
  void closeClient() override {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int setupSocket(const sockaddr_storage& pop, uint16_t local_port, bool, int* out) override {
    char t[64];
    pops.push_back(get_ip_string(&pop, t, sizeof t));
    localPorts.push_back(local_port);
    if (setupResult != 0) return setupResult;
    const auto lo = v4("127.0.0.1", 9);
    const int rc = socket_setup_udp(&lo, local_port, &fd);
    *out = fd;
    return rc;
  }
  void socketReady(int) override {}
  int handshake(int) override {
    if (handshakes.empty()) return -1;
    const int h = handshakes.front();
    handshakes.pop_front();
    return h;
  }
  int registerPop() override {
    ++registers;
    return registerResult;
  }
  void disconnect() override { closeClient(); }
};

struct Failed {
  std::vector<std::pair<int, int>> calls;
};
Failed* g_failed = nullptr;

class Strategy : public ::testing::Test {
 protected:
  void SetUp() override {
    g_failed = &failed_;
    ctx_.cbs.get_device_info = [](context*, device_info*) { return 0; };
    ctx_.cbs.on_connection_attempt_failed = [](int stage, int err) { g_failed->calls.emplace_back(stage, err); };
    env_.ctx = &ctx_;
    env_.st = &st_;
    env_.transport = &tr_;
    env_.now = [this] { return now_; };
    // "System resolver" of the tests: literal addresses only, nothing leaves.
    env_.hooks.resolve = [](const char* host, const char* port, std::vector<sockaddr_storage>& out) {
      sockaddr_storage ss{};
      if (ip_string_to_sockaddr(&ss, host, AF_INET) != 0) return -2;
      set_port_network_order(htons(static_cast<uint16_t>(atoi(port))), &ss);
      out.push_back(ss);
      return 0;
    };
    env_.hooks.sleep = [](int) { return true; };
    st_.assigned_fr = st_.current_fr = FR_STICKINESS;
    // No service resolvers or fallback PoPs: nothing may be asked outside.
    auto names = DiscoveryNames::defaults();
    names.serviceResolvers.clear();
    names.fallbackPops.clear();
    setDiscoveryNames(names);
  }
  void TearDown() override { setDiscoveryNames(DiscoveryNames::defaults()); }
  context ctx_{};
  ConnectionStrategyState st_{};
  FakeTransport tr_;
  ConnectEnv env_;
  Failed failed_;
  int64_t now_ = 1'000'000;
};

TEST_F(Strategy, UnansweredUdpSwitchesToTcpOnTheSamePopThenAborts) {
  tr_.handshakes = {-1, -1};
  EXPECT_EQ(connect_to_specific_pop(env_, v4("198.18.0.1"), -1), -ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST);
  EXPECT_EQ(tr_.tcpFlags, (std::vector<bool>{false, true}));
  EXPECT_EQ(st_.conn.is_in_tcp_mode, 1);
  EXPECT_FALSE(st_.previous_connected_pop_valid);  // the PoP never answered
}

TEST_F(Strategy, ForcedTcpIsRetriedThreeTimes) {
  ctx_.force_tcp_connection = 1;
  st_.conn.is_in_tcp_mode = 1;
  tr_.handshakes = {-1, -1, -1, 0};
  EXPECT_EQ(connect_to_specific_pop(env_, v4("198.18.0.1"), -1), -ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST);
  EXPECT_EQ(tr_.tcpFlags.size(), 3u);
}

TEST_F(Strategy, RetriesAndStickinessByCode) {
  struct Case {
    const char* what;
    const char* pop;
    std::deque<int> hs;
    int rc;
    size_t attempts;
    bool sticks;
  };
  const std::vector<Case> cases = {
      {"success", "198.18.0.1", {0}, 0, 1, true},
      {"unfinished handshake is retried", "198.18.0.1", {-3, -3, 0}, 0, 3, true},
      {"unfinished handshake three times", "198.18.0.1", {-3, -3, -3}, -ERR_DTLS_TIMEOUT_SERVER_FINISHED, 3, true},
      {"ssl error: no point in retrying", "198.18.0.1", {-4}, -ERR_DTLS_SSL_ERROR, 1, true},
      {"reset", "198.18.0.1", {-8}, -ERR_DTLS_RESET, 1, true},
      {"unknown channel code", "198.18.0.1", {-40}, -ERR_DTLS_SSL_ERROR, 1, true},
      {"network unreachable", "198.18.0.1", {-10}, -ERR_NETWORK_UNREACHABLE, 1, false},
      {"interrupted", "198.18.0.1", {-6}, -ERR_USER_INTERRUPTED, 1, false},
      {"behind the edge: no TCP fallback", "10.1.2.1", {-1}, -ERR_DTLS_TIMEOUT_SERVER_HELLO_VERIFY_REQUEST, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st_ = ConnectionStrategyState{};
    tr_.tcpFlags.clear();
    tr_.handshakes = c.hs;
    EXPECT_EQ(connect_to_specific_pop(env_, v4(c.pop), -1), c.rc);
    EXPECT_EQ(tr_.tcpFlags.size(), c.attempts);
    EXPECT_EQ(st_.previous_connected_pop_valid, c.sticks);
    EXPECT_EQ(st_.conn.is_in_tcp_mode, 0);
  }
}

TEST_F(Strategy, CandidateWalk) {
  candidate_pop list[3]{};
  list[0].addr = v4("198.18.0.1");
  list[1].addr = v4("198.18.0.2");
  list[1].rtt = 30;
  list[2].addr = v4("198.18.0.3");
  tr_.handshakes = {-4, 0};
  EXPECT_EQ(connect_candidate_pop_list(env_, list, 3), 0);
  EXPECT_EQ(tr_.pops, (std::vector<std::string>{"198.18.0.1", "198.18.0.2"}));
  EXPECT_EQ(st_.rtt.last, 30u);

  // The previous PoP is skipped in a longer list, tried when it is the only one.
  set_previous_connected_pop(&st_, &list[0].addr);
  tr_.pops.clear();
  tr_.handshakes = {0};
  EXPECT_EQ(connect_candidate_pop_list(env_, list, 2), 0);
  EXPECT_EQ(tr_.pops, (std::vector<std::string>{"198.18.0.2"}));
  set_previous_connected_pop(&st_, &list[0].addr);
  tr_.pops.clear();
  tr_.handshakes = {0};
  EXPECT_EQ(connect_candidate_pop_list(env_, list, 1), 0);
  EXPECT_EQ(tr_.pops, (std::vector<std::string>{"198.18.0.1"}));

  // An unreachable network ends the walk.
  set_previous_connected_pop(&st_, nullptr);
  tr_.pops.clear();
  tr_.setupResult = -ERR_NETWORK_UNREACHABLE;
  EXPECT_EQ(connect_candidate_pop_list(env_, list, 3), -ERR_NETWORK_UNREACHABLE);
  EXPECT_EQ(tr_.pops.size(), 1u);
  EXPECT_EQ(connect_candidate_pop_list(env_, list, 0), -ERR_ADDR_INFO_FAIL);
}

TEST_F(Strategy, WhenFastReconnectionIsAllowed) {
  struct Case {
    const char* what;
    int64_t activity_ago;
    int64_t enter, exit;
    bool previous;
    fast_reconnection_type current;
    bool want;
  };
  const std::vector<Case> cases = {
      {"recent activity", 10, 0, 0, true, FR_STICKINESS, true},
      {"activity 61 s ago", 61, 0, 0, true, FR_STICKINESS, false},
      {"slept exactly 60 s", 10, 500, 560, true, FR_STICKINESS, true},
      {"slept 61 s", 10, 500, 561, true, FR_STICKINESS, false},
      {"woke before sleeping", 10, 500, 400, true, FR_STICKINESS, false},
      {"wake without sleep", 10, 0, 400, true, FR_STICKINESS, false},
      {"no previous PoP", 10, 0, 0, false, FR_STICKINESS, false},
      {"given up", 10, 0, 0, true, FR_DISABLED, false},
  };
  connect_arg args{};
  strcpy(args.dest_ip, "198.18.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st_ = ConnectionStrategyState{};
    st_.assigned_fr = FR_STICKINESS;
    st_.current_fr = c.current;
    if (c.previous) {
      const auto a = v4("198.18.0.1");
      set_previous_connected_pop(&st_, &a);
      st_.connected_pop_addr = a;
    }
    st_.last_tunnel_activity = now_ - c.activity_ago;
    st_.device_enter_sleep_ts = c.enter;
    st_.device_exit_sleep_ts = c.exit;
    EXPECT_EQ(should_perform_fast_reconnection(env_, &args), c.want);
  }
  // A network change to or from the edge appliance is no place for stickiness.
  st_ = ConnectionStrategyState{};
  const auto edge = v4("10.1.2.1");
  set_previous_connected_pop(&st_, &edge);
  st_.connected_pop_addr = edge;
  st_.last_tunnel_activity = now_;
  EXPECT_FALSE(should_perform_fast_reconnection(env_, &args));
}

TEST_F(Strategy, ConnectWithAddressRegistersAndReportsFailures) {
  connect_arg args{};
  strcpy(args.dest_ip, "198.18.0.7");
  tr_.handshakes = {0};
  EXPECT_EQ(zavo_connect(env_, &args), 0);
  EXPECT_EQ(tr_.registers, 1);
  EXPECT_TRUE(st_.previous_connected_pop_valid);

  // The failure also reaches the telemetry hook table (CONNECT_ATTEMPT_FAILED),
  // and the connection arguments name both TCP switches.
  static std::vector<std::pair<int, int>> hooked;
  hooked.clear();
  ctx_.telemetry_cbs.on_connection_attempt_failed = [](int stage, int err) { hooked.emplace_back(stage, err); };
  ctx_.force_tcp_connection = 0;
  ctx_.disable_tcp_connection = 1;
  captureLibraryLog();
  st_ = ConnectionStrategyState{};
  st_.assigned_fr = st_.current_fr = FR_DISABLED;
  tr_.handshakes = {0};
  tr_.registerResult = -ERR_REG;
  EXPECT_EQ(zavo_connect(env_, &args), -ERR_REG);
  ASSERT_FALSE(failed_.calls.empty());
  EXPECT_EQ(failed_.calls.back(), std::make_pair(static_cast<int>(ERR_REGISTER), static_cast<int>(ERR_REG)));
  EXPECT_EQ(hooked, failed_.calls);
  EXPECT_TRUE(logged("disable_tcp_connection : TRUE"));
  EXPECT_TRUE(logged("force_tcp_connection : FALSE"));
  zavo_register_log_file_callback(nullptr);
}

// A PoP whose HelloVerifyRequests name the worker of the probe's source port.
std::vector<uint8_t> hvr_for(uint16_t worker) {
  std::vector<uint8_t> r(52, 0);
  r[0] = 22;
  r[13] = 3;
  r[27] = 24;
  r[44] = static_cast<uint8_t>(worker);
  return r;
}

TEST_F(Strategy, MultiTunnelBindsThePortOfTheOldWorkerThenFallsBack) {
  dnsfake::Server pop;
  bool answer_worker_by_port = true;
  const uint16_t port = pop.add([&](const uint8_t*, size_t) {
    const uint16_t w = answer_worker_by_port ? static_cast<uint16_t>(pop.fromPort() % 4) : 1;
    return std::vector<std::vector<uint8_t>>{hvr_for(w)};
  });
  pop.start();
  connect_arg args{};
  strcpy(args.dest_ip, "127.0.0.1");
  args.dns_status_port = port;  // where the probes go
  auto arm = [&] {
    st_.assigned_fr = FR_MULTI_TUNNEL;
    st_.worker_id = 3;
    const auto a = v4("127.0.0.1");
    set_previous_connected_pop(&st_, &a);
    st_.connected_pop_addr = a;
    st_.last_tunnel_activity = now_;
  };
  st_.current_fr = FR_MULTI_TUNNEL;
  arm();
  tr_.handshakes = {0};
  EXPECT_EQ(zavo_connect(env_, &args), 0);
  ASSERT_EQ(tr_.localPorts.size(), 1u);
  EXPECT_EQ(tr_.localPorts[0] % 4, 3);  // the local port the PoP maps to worker 3

  // The worker is gone: -58 twice, then stickiness without a worker.
  answer_worker_by_port = false;
  tr_.localPorts.clear();
  failed_.calls.clear();
  for (int attempt = 0; attempt < 2; ++attempt) {
    st_.total_reconnection_attempts = attempt;
    arm();
    EXPECT_EQ(zavo_connect(env_, &args), -ERR_FRMT_FAILED_PUNCHING_WORKER_ID);
  }
  EXPECT_TRUE(tr_.localPorts.empty());
  ASSERT_EQ(failed_.calls.size(), 2u);
  EXPECT_EQ(failed_.calls[0].first, ERR_LAST_WORKER);
  st_.total_reconnection_attempts = 2;
  arm();
  tr_.handshakes = {0};
  EXPECT_EQ(zavo_connect(env_, &args), 0);
  EXPECT_EQ(st_.current_fr, FR_STICKINESS);
  EXPECT_EQ(tr_.localPorts, std::vector<uint16_t>{0});
}

TEST(FastReconnectionNames, Table) {
  EXPECT_STREQ(zavo_get_fast_reconnection_type_string(FR_MULTI_TUNNEL), "FR_MULTI_TUNNEL");
  EXPECT_STREQ(zavo_get_fast_reconnection_type_string(5), "non existing fast reconnection type");
}

}  // namespace
