#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <zavo/dispatch/virtual_scheduler.hpp>

#include <zavo/testing/log_capture.hpp>
#include "PingTestSupport.hpp"
#include "ZavoSharedUtils/PingAgent.hpp"

using namespace zavo;
using namespace std::chrono_literals;
using zavo::testing::EnterNetns;
using zavo::testing::MainLoop;
using zavo::testing::PingNetwork;
namespace lvl = spdlog::level;

namespace {

// The main queue of these tests: tasks run on the test's thread inside
// MainLoop::runUntil (the pinger's events arrive there from its threads),
// timers on a virtual clock that the test moves.
class TestMainQueue final : public dispatch::Scheduler {
 public:
  std::shared_ptr<MainLoop> loop = MainLoop::create();
  std::shared_ptr<dispatch::VirtualScheduler> clock = dispatch::VirtualScheduler::create();

  dispatch::Duration now(dispatch::ClockKind c) const override { return clock->now(c); }
  std::chrono::system_clock::time_point wallNow() const override { return clock->wallNow(); }
  void schedule(dispatch::Task task) override { loop->post(std::move(task)); }
  dispatch::Timer scheduleAfter(dispatch::Duration d, dispatch::Task t, dispatch::ClockKind c) override {
    return clock->scheduleAfter(d, std::move(t), c);
  }
  dispatch::Timer scheduleRepeating(dispatch::Duration d, dispatch::Task t, dispatch::ClockKind c) override {
    return clock->scheduleRepeating(d, std::move(t), c);
  }
  bool isCurrent() const override { return true; }
  dispatch::Executor executor() override { return loop->executor(); }
};

struct Outcome {
  int calls = 0;
  std::optional<bool> result;
  PingAgent::Completion completion() {
    return [this](bool r) {
      ++calls;
      result = r;
    };
  }
};

std::size_t count(zavo::testing::LogCapture& logs, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : logs.records()) n += r.message == text;
  return n;
}

}  // namespace

TEST(PingAgentResponses, Descriptions) {
  PingError err{PingError::NSPOSIXErrorDomain, ENOBUFS, std::nullopt};
  using K = SimplePingResponse::Kind;
  struct Case {
    SimplePingResponse r;
    std::string text;
  };
  for (const auto& c : {Case{{K::start, "198.18.7.2", {}, 0, std::nullopt}, "Ping started with IP address: 198.18.7.2"},
                        Case{{K::sent, {}, {}, 7, std::nullopt}, "Packet sent #sequence: 7"},
                        Case{{K::received, {}, {}, 65535, std::nullopt}, "Response received #sequence: 65535"},
                        Case{{K::sendFailed, {}, {}, 3, err},
                             "Error Send Failed #sequence: 3 Error: " + err.localizedDescription()},
                        Case{{K::unexpectedPacket, {}, {1, 2}, 0, std::nullopt}, "unexpectedPacket:"},
                        Case{{K::failed, {}, {}, 0, err}, "Operation Error: " + err.localizedDescription()}})
    EXPECT_EQ(c.r.description(), c.text);
}

TEST(PingAgentLifetime, AnAgentGoneBeforeTheStartAnswersFalseOnce) {
  auto queue = std::make_shared<TestMainQueue>();
  zavo::testing::LogCapture logs;
  Outcome out;
  auto agent = PingAgent::create(queue);
  agent->performPing("198.18.7.2", std::nullopt, 5, out.completion());
  agent.reset();
  ASSERT_TRUE(queue->loop->runUntil([&] { return out.calls > 0; }));
  EXPECT_EQ(out.result, false);
  EXPECT_EQ(count(logs, "[Ping Agent] no self - return false"), 1u);
  queue->clock->advance(10s);
  EXPECT_EQ(out.calls, 1) << "the time-out was cancelled";
  EXPECT_EQ(queue->clock->pendingTimers(), 0u);
}

class PingAgentNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testbed::haveRoot()) GTEST_SKIP() << testbed::skipReason();
    net_ = std::make_unique<PingNetwork>();
    ASSERT_TRUE(net_->ok()) << "could not build the namespaces";
    enter_ = std::make_unique<EnterNetns>(net_->client());
    ASSERT_TRUE(enter_->ok());
    agent_ = PingAgent::create(queue_);
  }
  void TearDown() override {
    agent_.reset();
    enter_.reset();
    net_.reset();
  }

  // A raw socket in the target's namespace sees every echo request that
  // arrives, answered or not.
  int requestWatcher() {
    EnterNetns target(net_->target());
    return target.ok() ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1;
  }
  // The sequence number of the next echo request seen, waiting at most 5 s.
  std::optional<int> nextRequest(int raw) {
    for (;;) {
      pollfd p{raw, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      std::uint8_t buf[2048];
      ssize_t n = ::recv(raw, buf, sizeof buf, 0);
      if (n < 28) continue;
      std::size_t ihl = (buf[0] & 0x0f) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 8 || buf[ihl] != 8) continue;
      return (buf[ihl + 6] << 8) | buf[ihl + 7];
    }
  }
  bool noMoreRequests(int raw) {
    pollfd p{raw, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  std::unique_ptr<PingNetwork> net_;
  std::unique_ptr<EnterNetns> enter_;
  std::shared_ptr<TestMainQueue> queue_ = std::make_shared<TestMainQueue>();
  std::shared_ptr<PingAgent> agent_;
  zavo::testing::LogCapture logs_;
  Outcome out_;
};

TEST_F(PingAgentNetns, AnsweringTargetGivesTrueAtOnce) {
  agent_->performPing("198.18.7.2", "198.18.7.1", 1.0, out_.completion());
  ASSERT_TRUE(queue_->loop->runUntil([&] { return out_.calls > 0; }));
  EXPECT_EQ(out_.result, true);
  EXPECT_EQ(count(logs_, "[Ping Agent] Ping Res:Succeeded"), 1u);
  EXPECT_FALSE(agent_->isStarted());
  EXPECT_EQ(queue_->clock->pendingTimers(), 0u) << "time-out and send timer are gone";
  queue_->clock->advance(5s);
  queue_->loop->runPending();
  EXPECT_EQ(out_.calls, 1);
}

TEST_F(PingAgentNetns, SilentTargetGetsOneRequestASecondThenFalse) {
  ASSERT_TRUE(net_->inTarget({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}));
  int raw = requestWatcher();
  ASSERT_GE(raw, 0);
  agent_->performPing("198.18.7.2", "198.18.7.1", 3.5, out_.completion());
  ASSERT_TRUE(queue_->loop->runUntil([&] { return count(logs_, "[Ping Agent] scheduled timer for ping") == 1; }));
  EXPECT_EQ(nextRequest(raw), 0) << "the first request leaves as soon as the address is known";
  for (int seq = 1; seq <= 3; ++seq) {
    EXPECT_TRUE(noMoreRequests(raw));
    queue_->clock->advance(1s);
    EXPECT_EQ(nextRequest(raw), seq);
  }
  EXPECT_FALSE(out_.result);
  queue_->clock->advance(500ms);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, false);
  EXPECT_EQ(count(logs_, "[Ping Agent] Ping timed out"), 1u);
  queue_->clock->advance(5s);
  queue_->loop->runPending();
  EXPECT_TRUE(noMoreRequests(raw)) << "nothing is sent after the time-out";
  EXPECT_EQ(out_.calls, 1);
  ::close(raw);
}

TEST_F(PingAgentNetns, SetUpFailuresAnswerFalseAtOnce) {
  struct Case {
    const char* target;
    std::optional<std::string> interfaceIP;
  };
  for (const auto& c : {Case{"198.18.7.2", "2001:db8:7::1"}, Case{"198.18.7.2", "bogus"},
                        Case{"no-such-host.invalid", std::nullopt}}) {
    Outcome out;
    auto agent = PingAgent::create(queue_);
    agent->performPing(c.target, c.interfaceIP, 30, out.completion());
    ASSERT_TRUE(queue_->loop->runUntil([&] { return out.calls > 0; }, 20s)) << c.target;
    EXPECT_EQ(out.result, false);
    EXPECT_EQ(queue_->clock->pendingTimers(), 0u) << "answered before the time-out, which is cancelled";
  }
}

TEST_F(PingAgentNetns, AnAgentReleasedWhileRunningAnswersFalseAtTheTimeOut) {
  ASSERT_TRUE(net_->inTarget({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}));
  int raw = requestWatcher();
  ASSERT_GE(raw, 0);
  agent_->performPing("198.18.7.2", "198.18.7.1", 2, out_.completion());
  ASSERT_TRUE(queue_->loop->runUntil([&] { return count(logs_, "[Ping Agent] scheduled timer for ping") == 1; }));
  EXPECT_EQ(nextRequest(raw), 0);
  agent_.reset();
  queue_->clock->advance(1s);
  EXPECT_TRUE(noMoreRequests(raw)) << "the pinger stopped with its agent";
  EXPECT_EQ(out_.calls, 0);
  queue_->clock->advance(1s);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, false);
  ::close(raw);
}
