#include <gtest/gtest.h>

#include "dns_relay/dns_retry_controller.hpp"

namespace dns_relay {
namespace {

using boost::asio::ip::make_address;
using std::chrono::milliseconds;
using Plan = std::vector<std::pair<std::vector<int>, int64_t>>;  // server positions, time-out

std::vector<boost::asio::ip::address> servers(int n) {
  std::vector<boost::asio::ip::address> out;
  for (int i = 0; i < n; ++i) out.push_back(make_address("198.18.0." + std::to_string(i + 1)));
  return out;
}

Plan run(DnsRetryController& c, int attempts, const std::vector<boost::asio::ip::address>& list) {
  Plan plan;
  for (int i = 0; i < attempts; ++i) {
    const RetryAttempt a = c.NextAttempt();
    std::vector<int> pos;
    for (const auto& s : a.servers)
      pos.push_back(static_cast<int>(std::find(list.begin(), list.end(), s) - list.begin()));
    plan.emplace_back(pos, a.timeout.count());
  }
  return plan;
}

TEST(DnsRetryController, FixedPlanByServerCount) {
  struct Case {
    int n;
    Plan plan;
  };
  const Case cases[] = {
      {1, {{{0}, 1000}, {{0}, 1000}, {{0}, 2000}, {{0}, 4000}, {{0}, 2000}, {{}, 0}, {{}, 0}}},
      {2, {{{0}, 1000}, {{1}, 1000}, {{1}, 2000}, {{0, 1}, 4000}, {{0, 1}, 2000}, {{}, 0}, {{}, 0}}},
      {4,
       {{{0}, 1000}, {{1}, 1000}, {{2}, 2000}, {{0, 1, 2, 3}, 4000}, {{0, 1, 2, 3}, 2000}, {{}, 0}, {{}, 0}}},
  };
  for (const Case& c : cases) {
    const auto list = servers(c.n);
    auto ctl = DnsRetryController::Create(list, std::nullopt);
    ASSERT_TRUE(ctl);
    EXPECT_EQ(run(*ctl, 7, list), c.plan) << c.n << " servers";
  }
  EXPECT_EQ(DnsRetryController::Create({}, std::nullopt), nullptr);
}

TEST(DnsRetryController, ConfiguredPlan) {
  const auto list = servers(3);
  DnsRetryController::DnsRetryControllerConfig cfg;
  cfg.attempt_timeouts.assign(5, milliseconds(700));
  auto oneByOne = DnsRetryController::Create(list, cfg);
  EXPECT_EQ(run(*oneByOne, 6, list),
            (Plan{{{0}, 700}, {{1}, 700}, {{2}, 700}, {{0}, 700}, {{1}, 700}, {{}, 0}}));
  cfg.use_all_servers_on_retry = true;
  cfg.attempt_timeouts = {milliseconds(100), milliseconds(200), milliseconds(300)};
  auto all = DnsRetryController::Create(list, cfg);
  EXPECT_EQ(run(*all, 4, list), (Plan{{{0}, 100}, {{0, 1, 2}, 200}, {{0, 1, 2}, 300}, {{}, 0}}));

  auto empty = DnsRetryController::Create({}, cfg);
  ASSERT_TRUE(empty);
  const RetryAttempt a = empty->NextAttempt();
  EXPECT_TRUE(a.servers.empty());
  EXPECT_EQ(a.timeout.count(), 0);
}

}  // namespace
}  // namespace dns_relay
