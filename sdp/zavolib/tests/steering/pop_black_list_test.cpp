// PoP black list: retry rule, limits, ages, waits, steering hooks and the
// flat interface, on a fake clock; a two-thread stress run for ThreadSanitizer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture_support.hpp"
#include "base/context.hpp"
#include "steering/pop_black_list_mgr.hpp"

using namespace zavo::zavolib;

namespace {


sockaddr_storage v4(const char* ip, uint16_t port = 443) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->sin_addr);
  return s;
}
sockaddr_storage v6(const char* ip) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(443);
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return s;
}
uint32_t ip4(const char* ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  return a.s_addr;
}

constexpr int64_t kMin = 60LL * 1000000;

class BlackList : public ::testing::Test {
 protected:
  void SetUp() override {
    captureLibraryLog();
    set_file_log_level(0);
    register_log_desc(&zavo_log_black_list_mgr);
    set_ld_level("black_list_mgr", 0);
  }
  void TearDown() override { zavo_register_log_file_callback(nullptr); }

  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& e : mgr->entries()) out.emplace_back(get_static_ip_string(&e.addr));
    return out;
  }

  std::atomic<int64_t> now{1700000000LL * 1000000};
  std::shared_ptr<PopBlackListMgr> mgr = std::make_shared<PopBlackListMgr>([this] { return now.load(); });
  nat64_args none{};
};

TEST_F(BlackList, RetryRuleByCodeAndRetryNumber) {
  struct Case {
    int32_t code;
    uint64_t retry;
    bool retry_expected;
  };
  const Case cases[] = {{28, 0, true}, {28, 1, true}, {28, 2, true}, {28, 3, false}, {6, 0, true},
                        {7, 2, true},  {35, 1, true}, {35, 3, false}, {5, 0, false}, {0, 0, false}};
  for (const Case& c : cases) {
    auto m = std::make_shared<PopBlackListMgr>([this] { return now.load(); });
    EXPECT_EQ(m->shouldRetryOnLoginAttemptFailed(c.code, c.retry, v4("198.18.0.1"), none), c.retry_expected)
        << "code " << c.code << " retry " << c.retry;
    EXPECT_EQ(m->entries().size(), c.retry_expected ? 0u : 1u) << "code " << c.code << " retry " << c.retry;
  }
}

TEST_F(BlackList, FourthPopEvictsOldestAndReaddMovesToEnd) {
  for (const char* ip : {"198.18.0.1", "198.18.0.2", "198.18.0.3"}) {
    mgr->addPopToBlackList(v4(ip), none);
    now += 1000000;
  }
  mgr->addPopToBlackList(v4("198.18.0.1", 8443), none);  // same PoP, other port
  EXPECT_EQ(listed(), (std::vector<std::string>{"198.18.0.2", "198.18.0.3", "198.18.0.1"}));
  mgr->addPopToBlackList(v4("198.18.0.4"), none);
  EXPECT_EQ(listed(), (std::vector<std::string>{"198.18.0.3", "198.18.0.1", "198.18.0.4"}));
  EXPECT_TRUE(logged("Black list reached the limit, will remove 198.18.0.2:443"));
}

TEST_F(BlackList, EntryExactlyTwentyMinutesOldStaysOneMicrosecondMoreGoes) {
  mgr->addPopToBlackList(v4("198.18.0.1"), none);
  now += PopBlackListMgr::kEntryLifetimeUs;
  uint32_t count = 0;
  bool all = false;
  steering_candidate c[1]{};
  mgr->onBuildCandidates(c, count, 1, all);  // drops outdated entries
  EXPECT_EQ(mgr->entries().size(), 1u);
  now += 1;
  mgr->onBuildCandidates(c, count, 1, all);
  EXPECT_TRUE(mgr->entries().empty());
  EXPECT_TRUE(logged("198.18.0.1:443 is outdated"));
}

TEST_F(BlackList, PauseBeforeConnectingFollowsTheNewestBlackListing) {
  mgr->addPopToBlackList(v4("198.18.0.1"), none);
  now += 5 * 1000000;
  mgr->addPopToBlackList(v4("198.18.0.2"), none);
  now += 10 * 1000000;  // 10 s after the newest black-listing
  std::vector<uint64_t> waits;
  WaitFunction record = [&](uint64_t ms) {
    waits.push_back(ms);
    return true;
  };
  mgr->onConnectStaticSteering(v4("198.18.0.1"), none, record);     // listed: waits on the newest entry's age
  mgr->onConnectStaticSteering(v4("198.18.0.9"), none, record);     // not listed: never waits
  steering_candidate cand{};
  SteeringTarget group;
  group.ips = {ip4("198.18.0.7"), ip4("198.18.0.2")};
  cand.ip = ip4("198.18.0.7");
  cand.target = &group;
  mgr->onConnectSteeringCandidate(cand, record);  // its group holds a listed PoP
  EXPECT_EQ(waits, (std::vector<uint64_t>{50000, 50000}));
  EXPECT_TRUE(logged("waitOnConnectAttempt: will wait for 50000 ms"));

  now += 51 * 1000000;  // 61 s
  waits.clear();
  mgr->onConnectStaticSteering(v4("198.18.0.1"), none, record);
  EXPECT_TRUE(waits.empty());
  mgr->onConnectStaticSteering(v4("198.18.0.1"), none, WaitFunction{});
  EXPECT_TRUE(logged("waitOnConnectAttempt: no wait function"));
}

TEST_F(BlackList, WaitRunsWithoutTheListLock) {
  mgr->addPopToBlackList(v4("198.18.0.1"), none);
  bool removedDuringWait = false;
  mgr->onConnectStaticSteering(v4("198.18.0.1"), none, [&](uint64_t) {
    // The host's login thread changes the list while the connect pauses.
    auto f = std::async(std::launch::async, [&] { mgr->onLoginAttemptSucceeded(v4("198.18.0.1"), none); });
    removedDuringWait = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return true;
  });
  EXPECT_TRUE(removedDuringWait);
  EXPECT_TRUE(mgr->entries().empty());
}

TEST_F(BlackList, AllocationFromAFullListSkipsEntriesWithoutIpv4) {
  mgr->addPopToBlackList(v4("198.18.0.1"), none);
  mgr->addPopToBlackList(v6("2001:db8::5"), none);  // no NAT64: no IPv4 address
  mgr->addPopToBlackList(v4("198.18.0.3"), none);
  steering_candidate c[4]{};
  c[0].ip = ip4("198.18.9.9");
  c[0].rtt = 77;
  uint32_t count = 1;
  mgr->onAllocateCandidates(c, count, 4);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(c[0].ip, ip4("198.18.0.1"));
  EXPECT_EQ(c[0].rtt, 0u);
  ASSERT_NE(c[0].target, nullptr);
  EXPECT_EQ(c[0].target->ips, std::vector<uint32_t>{ip4("198.18.0.1")});
  EXPECT_EQ(c[1].target->ips, std::vector<uint32_t>{ip4("198.18.0.3")});
  // The groups outlive the entries they came from.
  mgr->onLoginAttemptSucceeded(v4("198.18.0.1"), none);
  EXPECT_EQ(c[0].target->ips, std::vector<uint32_t>{ip4("198.18.0.1")});

  // Capacity bounds the result; a list that is not full leaves the array alone.
  steering_candidate one[1]{};
  uint32_t n = 0;
  mgr->addPopToBlackList(v4("198.18.0.4"), none);
  mgr->addPopToBlackList(v4("198.18.0.5"), none);
  mgr->onAllocateCandidates(one, n, 1);
  EXPECT_EQ(n, 1u);
  mgr->onLoginAttemptSucceeded(v4("198.18.0.5"), none);
  n = 0;
  mgr->onAllocateCandidates(one, n, 1);
  EXPECT_EQ(n, 0u);
}

TEST_F(BlackList, BuildCandidatesFiltersOrReordersByBlackListAge) {
  SteeringTarget g[4];
  g[0].ips = {ip4("198.18.1.1")};
  g[1].ips = {ip4("198.18.1.2"), ip4("198.18.1.20")};
  g[2].ips = {ip4("198.18.1.3")};
  g[3].ips = {ip4("198.18.1.4")};
  auto fill = [&](steering_candidate* c) {
    for (int i = 0; i < 4; ++i) {
      c[i] = steering_candidate{};
      c[i].ip = g[i].ips[0];
      c[i].target = &g[i];
      c[i].rtt = 10 + i;
    }
  };
  steering_candidate c[4];
  bool all = false;
  uint32_t count = 4;

  fill(c);
  mgr->onBuildCandidates(c, count, 4, all);  // empty list
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(logged("Black list is empty"));

  mgr->addPopToBlackList(v4("198.18.1.20"), none);  // in candidate 1's group
  mgr->addPopToBlackList(v4("198.18.7.7"), none);
  fill(c);
  mgr->onBuildCandidates(c, count, 4, all);
  ASSERT_EQ(count, 3u);
  EXPECT_FALSE(all);
  EXPECT_EQ(c[0].rtt, 10u);
  EXPECT_EQ(c[1].rtt, 12u);
  EXPECT_EQ(c[2].rtt, 13u);
  EXPECT_EQ(c[3].rtt, 0u);  // zeroed beyond the new count

  // Every candidate listed: ordered by black-listing age, flag set.
  auto m2 = std::make_shared<PopBlackListMgr>([this] { return now.load(); });
  m2->addPopToBlackList(v4("198.18.1.3"), none);
  m2->addPopToBlackList(v4("198.18.1.1"), none);
  m2->addPopToBlackList(v4("198.18.1.2"), none);
  steering_candidate d[3];
  fill(c);
  std::copy(c, c + 3, d);
  count = 3;
  m2->onBuildCandidates(d, count, 3, all);
  ASSERT_EQ(count, 3u);
  EXPECT_TRUE(all);
  EXPECT_EQ(d[0].rtt, 12u);
  EXPECT_EQ(d[1].rtt, 10u);
  EXPECT_EQ(d[2].rtt, 11u);
  EXPECT_TRUE(logged("All candidates are in the Black List"));
}

TEST_F(BlackList, Nat64EntriesMatchTheirIpv4Pop) {
  nat64_args n{};
  n.state = NAT64_STATE_IPV6_ONLY;
  n.prefix = v6("64:ff9b::");
  mgr->addPopToBlackList(v6("64:ff9b::c612:1"), n);  // 198.18.0.1 through NAT64
  ASSERT_EQ(mgr->entries().size(), 1u);
  EXPECT_TRUE(mgr->entries()[0].nat64);
  EXPECT_EQ(mgr->entries()[0].ipv4(), ip4("198.18.0.1"));
  EXPECT_TRUE(mgr->entries()[0].isEqual(v4("198.18.0.1"), n));
  // The same PoP reached over plain IPv4 replaces the entry.
  mgr->addPopToBlackList(v4("198.18.0.1"), n);
  EXPECT_EQ(listed(), std::vector<std::string>{"198.18.0.1"});
  // A plain IPv6 PoP never equals an IPv4 one.
  BlackListPop e;
  e.addr = v6("2001:db8::1");
  EXPECT_FALSE(e.isEqual(v4("198.18.0.1"), n));
  // A transport failure to the PoP removes it; code 0 does nothing.
  mgr->onConnectToPop(v6("64:ff9b::c612:1"), 0, n);
  EXPECT_EQ(mgr->entries().size(), 1u);
  mgr->onConnectToPop(v6("64:ff9b::c612:1"), -2, n);
  EXPECT_TRUE(mgr->entries().empty());
}

TEST_F(BlackList, FlatInterfaceFollowsEnableAndInit) {
  enable_pop_black_list_mgr(false);
  init_pop_black_list_mgr();
  context ctx;
  ctx.pop_addr = v4("198.18.0.8");
  EXPECT_EQ(ms_wait_on_login_retry(), 3000);
  // Before a manager exists: no retry, nothing listed, no hooks.
  if (!PopBlackListMgr::instance()) {
    EXPECT_FALSE(should_retry_on_login_attempt_failed(28, 0, &ctx));
  }
  EXPECT_EQ(PopBlackListMgr::getCallbacks(), nullptr);

  enable_pop_black_list_mgr(true);
  EXPECT_TRUE(is_pop_black_list_mgr_enabled());
  PopBlackListMgr::init([this] { return now.load(); });
  EXPECT_TRUE(should_retry_on_login_attempt_failed(28, 2, &ctx));
  EXPECT_FALSE(should_retry_on_login_attempt_failed(28, 3, &ctx));
  ASSERT_EQ(PopBlackListMgr::instance()->entries().size(), 1u);
  auto hooks = PopBlackListMgr::getCallbacks();
  ASSERT_NE(hooks, nullptr);
  std::vector<uint64_t> waits;
  hooks->onConnectStaticSteering(ctx.pop_addr, ctx.nat64, [&](uint64_t ms) {
    waits.push_back(ms);
    return false;
  });
  EXPECT_EQ(waits, std::vector<uint64_t>{60000});
  EXPECT_TRUE(logged("failed to wait on connect attempt"));
  on_login_attempt_succeeded(&ctx);
  EXPECT_TRUE(PopBlackListMgr::instance()->entries().empty());
  // A new init starts an empty list.
  EXPECT_FALSE(should_retry_on_login_attempt_failed(1, 0, &ctx));
  init_pop_black_list_mgr();
  EXPECT_TRUE(PopBlackListMgr::instance()->entries().empty());
  enable_pop_black_list_mgr(false);
}

// Login results on one thread, steering hooks on another, on the same list.
TEST_F(BlackList, LoginAndSteeringThreadsShareTheList) {
  set_ld_level("black_list_mgr", 5);
  constexpr int kRounds = 3000;
  std::atomic<bool> go{false};
  std::thread login([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      char ip[32];
      std::snprintf(ip, sizeof ip, "198.18.2.%d", i % 7);
      if (i % 3 == 0) {
        mgr->onLoginAttemptSucceeded(v4(ip), none);
      } else {
        mgr->shouldRetryOnLoginAttemptFailed(5, 0, v4(ip), none);
      }
      now += 1000;
    }
  });
  std::thread steering([&] {
    while (!go.load()) std::this_thread::yield();
    SteeringTarget g[7];
    for (int i = 0; i < kRounds; ++i) {
      steering_candidate c[7]{};
      for (int k = 0; k < 7; ++k) {
        char ip[32];
        std::snprintf(ip, sizeof ip, "198.18.2.%d", k);
        g[k].initSingleIp(ip4(ip));
        c[k].ip = ip4(ip);
        c[k].target = &g[k];
      }
      uint32_t count = 7;
      bool all = false;
      mgr->onAllocateCandidates(c, count, 7);
      for (uint32_t k = 0; k < count; ++k) ASSERT_NE(c[k].target, nullptr);
      count = 7;
      mgr->onBuildCandidates(c, count, 7, all);
      ASSERT_LE(count, 7u);
      mgr->onConnectStaticSteering(v4("198.18.2.1"), none, [](uint64_t ms) { return ms <= 60000; });
      mgr->onConnectToPop(v4("198.18.2.2"), i % 2, none);
    }
  });
  go = true;
  login.join();
  steering.join();
  EXPECT_LE(mgr->entries().size(), PopBlackListMgr::kMaxEntries);
}

}  // namespace
