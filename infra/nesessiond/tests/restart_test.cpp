// The daemon killed and restarted by the supervisor; on-demand in a test
// network namespace.
#include "installation.hpp"

#include <zavo/launchd/supervisor.hpp>
#include <zavo/testbed/netns.hpp>

#include <atomic>
#include <csignal>
#include <thread>

using namespace nstest;

namespace {

bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

}  // namespace

TEST(NesessiondRestart, KilledDuringSavesKeepsTheLastAcknowledgedSaveAndCleansUpItsLeftover) {
  Installation inst;
  zavo::launchd::Supervisor supervisor;
  zavo::launchd::JobSpec job;
  job.label = "com.zavonetworks.nesessiond";
  job.programArguments = {inst.bin("nesessiond").string()};
  job.environment = {{"ZAVO_ROOT", inst.root().string()}, {"ZAVO_SERVICE_LABEL", job.label}};
  job.minRestartDelay = 100ms;
  job.stopTimeout = 10s;
  supervisor.start(job);
  inst.waitUntilAnswering();
  inst.ok({"install-extension"});
  auto id = inst.ok({"save"});
  id.pop_back();
  inst.ok({"start", "--wait", "connected"});
  const pid_t provider = inst.providerStarts().at(0);

  std::atomic<int> acked{-1};
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    for (int i = 0; i < 200 && !stop; ++i)
      if (inst.tool({"save", "--description", "d" + std::to_string(i)}).code == 0) acked = i;
  });
  ASSERT_TRUE(eventually([&] { return acked >= 40; }));
  const pid_t daemonPid = supervisor.status(job.label)->pid;
  ::kill(daemonPid, SIGKILL);
  stop = true;
  saver.join();
  const int last = acked;
  ASSERT_TRUE(supervisor.waitFor(job.label, [&](const auto& s) { return s.running && s.pid != daemonPid; }, 20s));
  inst.waitUntilAnswering();
  const auto list = inst.ok({"list"});
  const bool intact = list.find("\"d" + std::to_string(last) + "\"") != std::string::npos ||
                      list.find("\"d" + std::to_string(last + 1) + "\"") != std::string::npos;
  EXPECT_TRUE(intact) << "last acknowledged d" << last << ", list: " << list;
  // The provider of the killed daemon is gone, and cleaned up after once.
  EXPECT_TRUE(eventually([&] { return processGone(provider); }));
  const auto line = "session cleanup: packet-tunnel configuration " + id + " pid " + std::to_string(provider);
  EXPECT_TRUE(eventually([&] { return countOf(inst.daemonLog(), line) == 1; })) << inst.daemonLog();
  EXPECT_EQ(countOf(inst.daemonLog(), line), 1u);
  EXPECT_EQ(inst.ok({"status"}), "disconnected 1\n");
  supervisor.stopAll();
}

TEST(NesessiondOnDemand, StartsOnlyWhileThePathHasADefaultRoute) {
  if (!zavo::testbed::haveRoot()) GTEST_SKIP() << zavo::testbed::skipReason();
  Installation inst;
  zavo::testbed::Netns client("cl"), upstream("up");
  zavo::testbed::VethPair link(client, upstream, 7);
  auto daemon = client.spawn({inst.bin("nesessiond").string()}, (inst.root() / "tmp" / "daemon.out").string());
  inst.waitUntilAnswering();
  inst.ok({"install-extension"});
  inst.ok({"save", "--on-demand", "on"});
  // No default route: nothing starts.
  auto quiet = Installation::run({inst.bin("zavo-tunnelctl").string(), "watch", "--timeout", "1"});
  EXPECT_EQ(quiet.out, "disconnected 1\n");
  EXPECT_TRUE(inst.providerStarts().empty());
  // The route comes back: one start, without options.
  client.ip({"route", "add", "default", "via", link.b().ipv4});
  ASSERT_TRUE(eventually([&] { return inst.ok({"status"}) == "connected 3\n"; })) << inst.daemonLog();
  EXPECT_EQ(inst.providerStarts().size(), 1u);
  EXPECT_EQ(countOf(inst.providerLog(), "startTunnel #1 without options"), 1u);
  EXPECT_NE(inst.daemonLog().find("(path change)"), std::string::npos);
}
