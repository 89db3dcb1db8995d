// The forwarder handle over real loopback sockets and the scripted upstream:
// the outcome table, time-outs, cancellation, stop and restart, calls from
// the engine thread, several engines, and the log bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "dns_builder.hpp"
#include "dns_relay/bridge_logger.hpp"
#include "dns_relay/dns_forwarder.hpp"
#include "forwarder_fixture.hpp"

namespace dns_relay {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogCatcher;
using testing::loopConfig;
using testing::makeQuery;
using testing::makeUpstream;
using testing::Outcome;

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    up = makeUpstream("127.0.0.1", 0, 1);
    handle.setUpstreamPortForTesting(up->port());
  }
  void TearDown() override { handle.stop(); }

  uint64_t udp(const std::vector<uint8_t>& q, Outcome& o) {
    return handle.forwardUDPAsync(q.data(), q.size(), &o, &Outcome::completion);
  }
  uint64_t tcp(const std::vector<uint8_t>& q, Outcome& o) {
    return handle.forwardTCPAsync(q.data(), q.size(), &o, &Outcome::completion);
  }
  void configureLoop(uint32_t timeoutMs = 1000, uint32_t retries = 0) {
    handle.configure(loopConfig({{"127.0.0.1", "127.0.0.1"}}, timeoutMs, retries));
  }

  LogCatcher log;
  std::unique_ptr<zavo::dnsupstream::Upstream> up;
  DnsForwarderHandle handle;
};

TEST_F(ForwarderTest, ValidationComesFirstAndRefusesAtOnce) {
  const std::vector<uint8_t> q11(11, 0), q12(12, 0), big(65536, 0);
  struct Case {
    const char* what;
    const uint8_t* data;
    size_t length;
    bool tcp;
    const char* text;
  } cases[] = {
      {"null", nullptr, 20, false, kTextEmptyQuery},
      {"empty", q12.data(), 0, true, kTextEmptyQuery},
      {"11 bytes", q11.data(), 11, false, kTextShortQuery},
      {"TCP at 65,536", big.data(), big.size(), true, kTextTcpTooLong},
  };
  for (bool started : {false, true}) {
    if (started) {
      handle.start();
      configureLoop();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (started ? " started" : " stopped"));
      Outcome o;
      const uint64_t id = c.tcp ? handle.forwardTCPAsync(c.data, c.length, &o, &Outcome::completion)
                                : handle.forwardUDPAsync(c.data, c.length, &o, &Outcome::completion);
      EXPECT_EQ(id, 0u);
      ASSERT_EQ(o.count(), 1u);  // before the submit returned
      EXPECT_EQ(o.first().errorCode, kForwardInvalidQuery);
      EXPECT_EQ(o.first().errorMessage, c.text);
      EXPECT_EQ(o.threads.front(), std::this_thread::get_id());
    }
  }
  // 12 bytes and a UDP payload of 65,536 bytes pass validation.
  for (const auto* q : {&q12, &big}) {
    Outcome o;
    const uint64_t id = udp(*q, o);
    EXPECT_NE(id, 0u);
    handle.cancelForward(id);
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.first().errorCode, kForwardCancelled);
  }
}

TEST_F(ForwarderTest, NotRunningThenNoServersThenUnusableBindings) {
  const auto q = makeQuery(1, "a.test");
  Outcome before;
  EXPECT_EQ(udp(q, before), 0u);
  ASSERT_EQ(before.count(), 1u);
  EXPECT_EQ(before.first().errorCode, kForwardNotRunning);
  EXPECT_EQ(before.first().errorMessage, "Forwarder not running");

  handle.start();
  Outcome unconfigured;
  EXPECT_EQ(udp(q, unconfigured), 0u);
  EXPECT_EQ(unconfigured.first().errorCode, kForwardNoServers);
  EXPECT_EQ(unconfigured.first().errorMessage, "No DNS servers configured");

  for (const DnsServerBinding& b : {DnsServerBinding{"127.0.0.1", ""}, DnsServerBinding{"10.0.0.1", "::1"},
                                    DnsServerBinding{"not-an-address", "127.0.0.1"}}) {
    SCOPED_TRACE(b.dnsServer + " from " + b.bindInterface);
    handle.configure(loopConfig({b}));
    Outcome o;
    EXPECT_EQ(udp(q, o), 0u);
    EXPECT_EQ(o.first().errorCode, kForwardNoServers);
  }
}

TEST_F(ForwarderTest, WildcardFlagSendsFromTheUnspecifiedAddress) {
  DnsForwarderConfig c = loopConfig({{"127.0.0.1", ""}, {"::1", ""}, {"2001:db8::5", "2001:db8::1"}});
  c.retryWildcardBindOnAddressUnavailable = false;
  EXPECT_TRUE(hasUsableBinding(c));  // the third one
  c.defaultBindings.pop_back();
  EXPECT_FALSE(hasUsableBinding(c));
  c.retryWildcardBindOnAddressUnavailable = true;
  EXPECT_TRUE(hasUsableBinding(c));
  const DnsRelayConfig relay = toRelayConfig(c);
  ASSERT_EQ(relay.default_servers.size(), 2u);
  EXPECT_EQ(relay.default_servers[0].bind_interface, "0.0.0.0");
  EXPECT_EQ(relay.default_servers[1].bind_interface, "::");
  EXPECT_EQ(relay.bind_unavailable_policy, BindUnavailablePolicy::retry_with_wildcard);
  EXPECT_TRUE(hasUsableBinding(loopConfig({{"10.0.0.1", "192.168.1.5"}})));

  // Relayed for real from the wildcard, IPv4 and IPv6.
  auto up6 = makeUpstream("::1", up->port(), 6);
  handle.start();
  for (const char* server : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(server);
    DnsForwarderConfig one = loopConfig({{server, ""}});
    one.retryWildcardBindOnAddressUnavailable = true;
    handle.configure(one);
    Outcome o;
    EXPECT_NE(udp(makeQuery(7, "wild.test"), o), 0u);
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.first().errorCode, kForwardOk) << o.first().errorMessage;
    EXPECT_FALSE(o.first().data.empty());
  }
}

TEST_F(ForwarderTest, CompletionTimeoutsAndRetrySchedules) {
  struct Case {
    uint32_t timeoutMs, retryCount;
    bool provide;
    uint64_t expected;
    size_t attempts;  // 0: no explicit schedule
  } cases[] = {{2000, 3, true, 8500, 4}, {2000, 0, true, 2500, 0}, {0, 2, true, 6000, 3}, {2000, 3, false, 10500, 0},
               {5000, 2, true, 15500, 3}};
  EXPECT_EQ(handle.completionTimeoutMs(), 15500u);  // before any configure
  for (const auto& c : cases) {
    DnsForwarderConfig cfg = loopConfig({{"127.0.0.1", "127.0.0.1"}}, c.timeoutMs, c.retryCount);
    cfg.provideRetryPolicy = c.provide;
    EXPECT_EQ(completionTimeoutFor(cfg), c.expected);
    handle.configure(cfg);
    EXPECT_EQ(handle.completionTimeoutMs(), c.expected);
    const auto relay = toRelayConfig(cfg);
    if (c.attempts == 0) {
      EXPECT_FALSE(relay.retry_config.has_value());
    } else {
      ASSERT_TRUE(relay.retry_config.has_value());
      EXPECT_EQ(relay.retry_config->attempt_timeouts,
                std::vector<std::chrono::milliseconds>(c.attempts, std::chrono::milliseconds(c.timeoutMs)));
    }
  }
}

TEST_F(ForwarderTest, RelaysOverUdpAndTcpAndTimesOutAgainstASilentUpstream) {
  handle.start();
  configureLoop();
  Outcome u, t;
  const auto q = makeQuery(0x1234, "host.test");
  EXPECT_NE(udp(q, u), 0u);
  EXPECT_NE(tcp(q, t), 0u);
  ASSERT_TRUE(u.wait());
  ASSERT_TRUE(t.wait());
  for (Outcome* o : {&u, &t}) {
    const auto r = o->first();
    EXPECT_EQ(r.errorCode, 0);
    EXPECT_TRUE(r.errorMessage.empty());
    EXPECT_TRUE(r.serverUsed.empty());
    EXPECT_EQ(r.data, zavo::dnsupstream::Upstream::scriptedAnswer(q, 1, 0, false, false));
    EXPECT_NE(o->threads.front(), std::this_thread::get_id());
  }

  // 50 ms per attempt, no retries: the completion time-out is 550 ms and
  // comes while the processor's own plan would still go on.
  configureLoop(50, 0);
  Outcome silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(udp(makeQuery(9, "never.test"), silent), 0u);
  ASSERT_TRUE(silent.wait());
  EXPECT_EQ(silent.first().errorCode, kForwardTimedOut);
  EXPECT_EQ(silent.first().errorMessage, "DNS query timed out waiting for response callback");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
}

TEST_F(ForwarderTest, ThrowingIntakeGivesProcessingError) {
  handle.start();
  configureLoop();
  handle.setIntakeHookForTesting([] { throw std::runtime_error("intake broke"); });
  Outcome o;
  EXPECT_NE(udp(makeQuery(3, "a.test"), o), 0u);
  ASSERT_TRUE(o.wait());
  EXPECT_EQ(o.first().errorCode, kForwardProcessingError);
  EXPECT_EQ(o.first().errorMessage, "intake broke");

  handle.setIntakeHookForTesting([] { throw 42; });
  Outcome unknown;
  EXPECT_NE(tcp(makeQuery(3, "a.test"), unknown), 0u);
  ASSERT_TRUE(unknown.wait());
  EXPECT_EQ(unknown.first().errorMessage, "Unknown exception in DNS query processing");
  // The engine goes on.
  handle.setIntakeHookForTesting({});
  Outcome ok;
  udp(makeQuery(3, "a.test"), ok);
  ASSERT_TRUE(ok.wait());
  EXPECT_EQ(ok.first().errorCode, 0);
  EXPECT_EQ(o.count() + unknown.count(), 2u);
}

TEST_F(ForwarderTest, CancelGivesOneOutcomeOnTheEngineThread) {
  handle.start();
  configureLoop();
  Outcome o;
  const uint64_t id = udp(makeQuery(4, "never.test"), o);
  ASSERT_NE(id, 0u);
  handle.cancelForward(id);
  handle.cancelForward(id);
  ASSERT_TRUE(o.wait());
  EXPECT_EQ(o.first().errorCode, kForwardCancelled);
  EXPECT_EQ(o.first().errorMessage, "DNS query cancelled");
  EXPECT_NE(o.threads.front(), std::this_thread::get_id());

  // A finished forward, id 0 and an id never handed out: nothing happens.
  Outcome done;
  const uint64_t doneId = udp(makeQuery(5, "a.test"), done);
  ASSERT_TRUE(done.wait());
  for (uint64_t bogus : {doneId, uint64_t{0}, uint64_t{999999}}) handle.cancelForward(bogus);
  // A later forward's outcome marks the point where a stray cancel would have landed.
  Outcome marker;
  udp(makeQuery(6, "a.test"), marker);
  ASSERT_TRUE(marker.wait());
  EXPECT_EQ(done.count(), 1u);
  EXPECT_EQ(done.first().errorCode, 0);
  EXPECT_EQ(o.count(), 1u);
}

TEST_F(ForwarderTest, StopEndsPendingForwardsOnceBeforeReturning) {
  handle.start();
  configureLoop(5000, 0);
  Outcome o[3];
  for (int i = 0; i < 3; ++i) ASSERT_NE(udp(makeQuery(static_cast<uint16_t>(20 + i), "d300.test"), o[i]), 0u);
  ASSERT_TRUE(eventually([&] { return up->arrivals().size() == 3; }));
  handle.stop();
  for (auto& one : o) {
    ASSERT_EQ(one.count(), 1u);
    EXPECT_EQ(one.first().errorCode, kForwardNotRunning);
    EXPECT_EQ(one.first().errorMessage, "Forwarder stopped");
    EXPECT_EQ(one.threads.front(), std::this_thread::get_id());
  }
  // The upstream answers later; nothing more reaches the completions, also
  // after the engine runs again.
  ASSERT_TRUE(eventually([&] { return up->answersSent() == 3; }));
  handle.start();
  Outcome marker;
  udp(makeQuery(30, "a.test"), marker);
  ASSERT_TRUE(marker.wait());
  for (auto& one : o) EXPECT_EQ(one.count(), 1u);
  Outcome after;
  handle.stop();
  handle.stop();
  EXPECT_EQ(udp(makeQuery(31, "a.test"), after), 0u);
  EXPECT_EQ(after.first().errorMessage, "Forwarder not running");
}

TEST_F(ForwarderTest, RestartUsesAFreshProcessorWithTheLastConfiguration) {
  auto other = makeUpstream("127.0.0.2", up->port(), 2);
  handle.start();
  handle.start();  // one thread
  configureLoop();
  auto tagOf = [&](uint16_t id) {
    Outcome o;
    udp(makeQuery(id, "same.test"), o);
    EXPECT_TRUE(o.wait());
    const auto r = o.first();
    EXPECT_EQ(r.errorCode, 0) << r.errorMessage;
    return r.data.empty() ? -1 : static_cast<int>(r.data.back());  // last byte of the A record: the tag
  };
  EXPECT_EQ(tagOf(77), 1);
  for (int cycle = 0; cycle < 2; ++cycle) {
    handle.stop();
    handle.start();
    // The same DNS id, one query at a time: never a duplicate.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tagOf(77), 1);
  }
  EXPECT_EQ(log.count("already in processing"), 0u);

  // Configurations given while stopped apply in order when it runs again.
  handle.stop();
  handle.configure(loopConfig({{"127.0.0.1", "127.0.0.1"}}));
  handle.configure(loopConfig({{"127.0.0.2", "127.0.0.1"}}));
  handle.start();
  EXPECT_EQ(tagOf(78), 2);
  handle.stop();
  handle.start();
  EXPECT_EQ(tagOf(78), 2);
  EXPECT_EQ(log.count("already in processing"), 0u);
}

struct SelfStop {
  explicit SelfStop(DnsForwarderHandle h) : handle(std::move(h)) {}
  DnsForwarderHandle handle;
  Outcome outcome;
  std::atomic<bool> onEngine{false};
  static void completion(void* ctx, const DnsForwardResult* r) {
    auto* self = static_cast<SelfStop*>(ctx);
    self->onEngine = self->handle.onEngineThread();
    self->handle.stop();  // from the engine thread: never a self-join
    Outcome::completion(&self->outcome, r);
  }
};

TEST_F(ForwarderTest, StopFromACompletionOnTheEngineThreadDoesNotJoinItself) {
  SelfStop s(handle);
  handle.start();
  configureLoop();
  const auto q = makeQuery(40, "a.test");
  ASSERT_NE(handle.forwardUDPAsync(q.data(), q.size(), &s, &SelfStop::completion), 0u);
  ASSERT_TRUE(s.outcome.wait());
  EXPECT_TRUE(s.onEngine);
  EXPECT_EQ(s.outcome.first().errorCode, 0);
  EXPECT_FALSE(handle.isRunning());
  // Another thread picks up the join; the engine relays again.
  handle.start();
  Outcome again;
  udp(makeQuery(41, "a.test"), again);
  ASSERT_TRUE(again.wait());
  EXPECT_EQ(again.first().errorCode, 0);
}

struct LastShare {
  std::unique_ptr<DnsForwarderHandle> handle;
  std::atomic<bool> released{false};
  static void completion(void* ctx, const DnsForwardResult*) {
    auto* self = static_cast<LastShare*>(ctx);
    self->handle.reset();  // the last share, on the engine thread
    self->released = true;
  }
};

TEST_F(ForwarderTest, LastShareReleasedOnTheEngineThreadEndsTheEngineElsewhere) {
  LastShare s;
  s.handle = std::make_unique<DnsForwarderHandle>();
  s.handle->setUpstreamPortForTesting(up->port());
  s.handle->start();
  s.handle->configure(loopConfig({{"127.0.0.1", "127.0.0.1"}}));
  const auto q = makeQuery(42, "a.test");
  ASSERT_NE(s.handle->forwardUDPAsync(q.data(), q.size(), &s, &LastShare::completion), 0u);
  ASSERT_TRUE(eventually([&] { return s.released.load(); }));
  // The engine ends on another thread: its processor is shut down.
  EXPECT_TRUE(log.waitFor("DnsQueryProcessor shutdown"));
}

TEST_F(ForwarderTest, SeveralEnginesSpreadByDnsIdAndCancelAcrossThem) {
  DnsForwarderHandle multi(4);
  multi.setUpstreamPortForTesting(up->port());
  multi.start();
  multi.configure(loopConfig({{"127.0.0.1", "127.0.0.1"}}));
  EXPECT_EQ(multi.engineCount(), 4u);
  Outcome answered[8], cancelled[8];
  for (uint16_t i = 0; i < 8; ++i) {
    const auto q = makeQuery(i, "a.test");
    multi.forwardUDPAsync(q.data(), q.size(), &answered[i], &Outcome::completion);
    const auto n = makeQuery(static_cast<uint16_t>(100 + i), "never.test");
    const uint64_t id = multi.forwardTCPAsync(n.data(), n.size(), &cancelled[i], &Outcome::completion);
    ASSERT_NE(id, 0u);
    multi.cancelForward(id);
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(answered[i].wait());
    ASSERT_TRUE(cancelled[i].wait());
    EXPECT_EQ(answered[i].first().errorCode, 0);
    EXPECT_EQ(cancelled[i].first().errorCode, kForwardCancelled);
  }
  multi.stop();
}

TEST(BridgeLoggerTest, FallsBackToStandardErrorWithWholeLines) {
  dns_relay_clear_log_callback();
  dns_relay_set_log_threshold(0);
  BridgeLogger logger;
  const std::string longText(300, 'x');
  ::testing::internal::CaptureStderr();
  logger.log(zavo::rt::LogLevel::debug, "someFunction", 42, "%s", "short");
  logger.log(zavo::rt::LogLevel::error, "other", 7, "%s", longText.c_str());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[dns-relay:someFunction:42] short\n[dns-relay:other:7] " + longText + "\n");
}

TEST(BridgeLoggerTest, CallbackGetsEveryLineAboveTheThreshold) {
  LogCatcher catcher;
  BridgeLogger logger;
  const std::string longText(1000, 'y');
  logger.log(zavo::rt::LogLevel::warning, "fn", 9, "%s", longText.c_str());
  EXPECT_EQ(catcher.count("3 fn:9 " + longText), 1u);
  dns_relay_set_log_threshold(2);
  EXPECT_FALSE(logger.wants(zavo::rt::LogLevel::debug));
  EXPECT_TRUE(logger.wants(zavo::rt::LogLevel::info));
  dns_relay_set_log_threshold(0);
}

}  // namespace
}  // namespace dns_relay
