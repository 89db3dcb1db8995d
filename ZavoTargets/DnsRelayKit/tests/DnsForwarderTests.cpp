// The facade: the one-shot box, cancellation, the error mapping and texts,
// stop and destruction with forwards outstanding, the log bridge, and the
// configuration records; forwards go over loopback to the scripted upstream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "DnsRelayKit/DnsForwarder.hpp"
#include "DnsRelayKit/ForwardContinuationBox.hpp"
#include "dns_upstream/upstream.hpp"

namespace zavo {
namespace {

using namespace std::chrono_literals;

// Keeps every record with its level, and counts flushes.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> l(mutex_);
    return lines_;
  }
  int flushes() {
    std::lock_guard<std::mutex> l(mutex_);
    return flushes_;
  }
  bool has(const std::string& text) {
    for (const auto& l : lines())
      if (l.text == text) return true;
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override { ++flushes_; }

 private:
  std::vector<Line> lines_;
  int flushes_ = 0;
};

std::vector<uint8_t> query(uint16_t id, const std::string& name) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  return m;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Collects outcomes of one forward.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<DnsForwardOutcome> outcomes;

  DnsForwardCompletion completion() {
    return [this](DnsForwardOutcome o) {
      std::lock_guard<std::mutex> lock(mutex);
      outcomes.push_back(std::move(o));
      cv.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, limit, [&] { return !outcomes.empty(); });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return outcomes.size();
  }
  DnsForwardOutcome first() {
    std::lock_guard<std::mutex> lock(mutex);
    return outcomes.front();
  }
  const DnsForwarderError* error() {
    std::lock_guard<std::mutex> lock(mutex);
    return outcomes.empty() ? nullptr : std::get_if<DnsForwarderError>(&outcomes.front());
  }
};

DnsForwarderConfiguration loopConfiguration(uint32_t timeoutMs = 1000, uint32_t retries = 0) {
  return DnsForwarderConfiguration(std::vector<DnsServerBinding>{{"127.0.0.1", "127.0.0.1"}},
                                   std::vector<DnsServerBinding>{}, {}, timeoutMs, retries, false, false, true);
}

class DnsForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    logger = std::make_shared<spdlog::logger>("dnsrelay-test", sink);
    logger->set_level(spdlog::level::info);
    zavo::dnsupstream::Options o;
    o.addresses = {"127.0.0.1"};
    o.port = 0;
    upstream = std::make_unique<zavo::dnsupstream::Upstream>(o);
    forwarder = std::make_unique<DnsForwarder>(logger);
    forwarder->handleForTesting().setUpstreamPortForTesting(upstream->port());
  }
  void TearDown() override { forwarder.reset(); }

  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<zavo::dnsupstream::Upstream> upstream;
  std::unique_ptr<DnsForwarder> forwarder;
};

TEST(ForwardContinuationBoxTest, DeliversExactlyOneOutcomeInEitherOrder) {
  enum Step { install, completeA, completeB };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int delivered;  // which outcome reached the caller: 1 = A, 2 = B
  } cases[] = {
      {"install then complete", {install, completeA}, 1},
      {"complete then install", {completeA, install}, 1},
      {"two completes before install: the first wins", {completeA, completeB, install}, 1},
      {"done drops what comes later", {install, completeA, completeB}, 1},
      {"stored early, later complete dropped after install", {completeB, install, completeA}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForwardContinuationBox box([](uint64_t) {});
    std::vector<DnsForwardOutcome> got;
    for (Step s : c.steps) {
      if (s == install) box.install([&](DnsForwardOutcome o) { got.push_back(std::move(o)); });
      if (s == completeA) box.complete(DnsForwarderError::timeout());
      if (s == completeB) box.complete(DnsForwarderError::noServersConfigured());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(box.isDone());
    const auto kind = std::get<DnsForwarderError>(got[0]).kind();
    EXPECT_EQ(kind, c.delivered == 1 ? DnsForwarderError::Kind::timeout : DnsForwarderError::Kind::noServersConfigured);
  }
}

TEST(ForwardContinuationBoxTest, CancelBeforeTheIdIsKnownAndAfterDelivery) {
  std::vector<uint64_t> cancels;
  ForwardContinuationBox early([&](uint64_t id) { cancels.push_back(id); });
  std::vector<DnsForwardOutcome> got;
  early.install([&](DnsForwardOutcome o) { got.push_back(std::move(o)); });
  early.requestCancel();  // no id yet: the caller is answered at once
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DnsForwardCancelled>(got[0]));
  EXPECT_TRUE(cancels.empty());
  early.setToken(17);  // the engine is asked as soon as the id arrives
  EXPECT_EQ(cancels, std::vector<uint64_t>{17});
  early.complete(DnsForwarderError::timeout());
  EXPECT_EQ(got.size(), 1u);

  cancels.clear();
  got.clear();
  ForwardContinuationBox late([&](uint64_t id) { cancels.push_back(id); });
  late.install([&](DnsForwardOutcome o) { got.push_back(std::move(o)); });
  late.setToken(5);
  late.complete(DnsForwardResponse{{1, 2}, ""});
  late.requestCancel();
  EXPECT_TRUE(cancels.empty());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<DnsForwardResponse>(got[0]));
}

TEST_F(DnsForwarderTest, RelaysOverUdpAndTcp) {
  forwarder->start();
  forwarder->configure(loopConfiguration());
  EXPECT_TRUE(forwarder->isRunning());
  const auto q = query(0x4242, "relay.test");
  Waiter u, t;
  forwarder->forwardUDP(q, u.completion());
  forwarder->forwardTCP(q, t.completion());
  for (Waiter* w : {&u, &t}) {
    ASSERT_TRUE(w->wait());
    const auto* r = std::get_if<DnsForwardResponse>(&w->outcomes[0]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->data, zavo::dnsupstream::Upstream::scriptedAnswer(q, 1, 0, false, false));
    EXPECT_EQ(r->serverUsed, "");
  }
  EXPECT_TRUE(sink->has("[DnsForwarder] Started"));
  EXPECT_TRUE(sink->has(
      "[DnsForwarder] Configured with [(dnsServer: 127.0.0.1, bindInterface: 127.0.0.1)] default, [] match bindings"));
}

TEST_F(DnsForwarderTest, ErrorsMapToTheirKindsAndTexts) {
  const auto q = query(1, "a.test");
  struct Expect {
    DnsForwarderError::Kind kind;
    int32_t code;
    std::string description;
  };
  auto check = [&](Waiter& w, const Expect& e) {
    ASSERT_TRUE(w.wait());
    const auto* err = w.error();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->kind(), e.kind);
    if (e.kind == DnsForwarderError::Kind::networkError) {
      EXPECT_EQ(err->code(), e.code);
    }
    EXPECT_EQ(err->errorDescription(), e.description);
  };
  using K = DnsForwarderError::Kind;
  {
    Waiter w;
    forwarder->forwardUDP(q, w.completion());
    check(w, {K::networkError, -1, "Network error (-1): Forwarder not running"});
  }
  {
    Waiter w;
    forwarder->forwardUDP(std::span<const uint8_t>(), w.completion());
    check(w, {K::networkError, -4, "Network error (-4): Invalid query: empty payload"});
  }
  {
    Waiter w;
    forwarder->forwardTCP(nullptr, 30, w.completion());
    check(w, {K::networkError, -4, "Network error (-4): Invalid query buffer"});
  }
  {
    Waiter w;
    forwarder->forwardUDP(std::span<const uint8_t>(q.data(), 11), w.completion());
    check(w, {K::networkError, -4, "Network error (-4): Invalid query: payload too short"});
  }
  forwarder->start();
  {
    Waiter w;
    forwarder->forwardUDP(q, w.completion());
    check(w, {K::noServersConfigured, 0, "No DNS servers configured"});
  }
  forwarder->configure(loopConfiguration(50, 0));
  {
    Waiter w;
    forwarder->forwardUDP(query(2, "never.test"), w.completion());
    check(w, {K::timeout, 0, "DNS query timed out"});
  }
  forwarder->handleForTesting().setIntakeHookForTesting([] { throw std::runtime_error("bad intake"); });
  {
    Waiter w;
    forwarder->forwardTCP(q, w.completion());
    check(w, {K::networkError, -5, "Network error (-5): bad intake"});
  }
  EXPECT_EQ(DnsForwarderError::notRunning().errorDescription(), "DNS forwarder is not running");
}

TEST_F(DnsForwarderTest, CancellationIsAnsweredAtOnceAndOnlyOnce) {
  forwarder->start();
  forwarder->configure(loopConfiguration(5000, 0));
  // Requested before the forward began: nothing reaches the engine.
  {
    DnsForwardCancellation pre;
    pre.cancel();
    Waiter w;
    forwarder->forwardUDP(query(3, "pre.test"), w.completion(), pre);
    ASSERT_EQ(w.count(), 1u);
    EXPECT_TRUE(std::holds_alternative<DnsForwardCancelled>(w.first()));
  }
  // While the engine waits on a silent upstream.
  {
    Waiter w;
    auto c = forwarder->forwardUDP(query(4, "never.test"), w.completion());
    ASSERT_TRUE(eventually([&] { return !upstream->arrivals().empty(); }));
    c.cancel();
    ASSERT_EQ(w.count(), 1u);  // on this thread, before cancel() returned
    EXPECT_TRUE(std::holds_alternative<DnsForwardCancelled>(w.first()));
    c.cancel();
    // The engine's own -6 for it comes later and is dropped: a forward sent
    // afterwards on the same engine marks the point it has passed.
    Waiter marker;
    forwarder->forwardUDP(query(5, "a.test"), marker.completion());
    ASSERT_TRUE(marker.wait());
    EXPECT_EQ(w.count(), 1u);
  }
  // Racing the engine's answer: exactly one of them.
  for (int i = 0; i < 50; ++i) {
    Waiter w;
    auto c = forwarder->forwardUDP(query(static_cast<uint16_t>(100 + i), "a.test"), w.completion());
    c.cancel();
    ASSERT_TRUE(w.wait());
    Waiter marker;
    forwarder->forwardUDP(query(static_cast<uint16_t>(100 + i), "b.test"), marker.completion());
    ASSERT_TRUE(marker.wait());
    EXPECT_EQ(w.count(), 1u);
  }
}

TEST_F(DnsForwarderTest, StopAndDestructionEndOutstandingForwards) {
  forwarder->start();
  forwarder->configure(loopConfiguration(5000, 0));
  Waiter a, b;
  forwarder->forwardUDP(query(6, "never.test"), a.completion());
  forwarder->forwardTCP(query(7, "never.test"), b.completion());
  forwarder->stop();
  for (Waiter* w : {&a, &b}) {
    ASSERT_EQ(w->count(), 1u);
    EXPECT_EQ(w->error()->errorDescription(), "Network error (-1): Forwarder stopped");
  }
  EXPECT_TRUE(sink->has("[DnsForwarder] Stopped"));

  forwarder->start();
  Waiter c;
  auto cancellation = forwarder->forwardUDP(query(8, "never.test"), c.completion());
  forwarder.reset();  // the engine's last holder: it stops
  ASSERT_EQ(c.count(), 1u);
  EXPECT_EQ(c.error()->errorDescription(), "Network error (-1): Forwarder stopped");
  cancellation.cancel();  // the forwarder is gone: nothing happens
  EXPECT_EQ(c.count(), 1u);
  EXPECT_TRUE(sink->has("[DnsForwarder] Destroyed"));
}

TEST_F(DnsForwarderTest, LogBridgeMapsLevelsAndFlushesErrors) {
  logger->set_level(spdlog::level::trace);
  DnsForwarder::dnsRelayLogCallback(0, "fn", 12, "zero", nullptr);
  DnsForwarder::dnsRelayLogCallback(1, "fn", 13, "one", nullptr);
  DnsForwarder::dnsRelayLogCallback(3, nullptr, 14, nullptr, nullptr);
  const int flushesBefore = sink->flushes();
  DnsForwarder::dnsRelayLogCallback(4, "fn", 15, "four", nullptr);
  EXPECT_EQ(sink->flushes(), flushesBefore + 1);
  const auto lines = sink->lines();
  auto levelOf = [&](const std::string& text) {
    for (const auto& l : lines)
      if (l.text == text) return l.level;
    return spdlog::level::off;
  };
  EXPECT_EQ(levelOf("[dns-relay:fn:12] zero"), spdlog::level::trace);
  EXPECT_EQ(levelOf("[dns-relay:fn:13] one"), spdlog::level::debug);
  EXPECT_EQ(levelOf("[dns-relay:unknown:14] "), spdlog::level::warn);
  EXPECT_EQ(levelOf("[dns-relay:fn:15] four"), spdlog::level::err);

  // The logger's level filters; the engine learns it and skips the rest.
  logger->set_level(spdlog::level::info);
  forwarder->start();
  DnsForwarder::dnsRelayLogCallback(1, "fn", 16, "filtered", nullptr);
  EXPECT_EQ(levelOf("[dns-relay:fn:16] filtered"), spdlog::level::off);
  EXPECT_FALSE(sink->has("[dns-relay:fn:16] filtered"));
}

TEST(DnsForwarderAsyncLogTest, ErrorsAreWrittenPastTheQueue) {
  spdlog::init_thread_pool(64, 1);
  auto sink = std::make_shared<CaptureSink>();
  auto logger = std::make_shared<spdlog::async_logger>("dnsrelay-async", sink, spdlog::thread_pool());
  logger->set_level(spdlog::level::trace);
  {
    DnsForwarder forwarder(logger);
    DnsForwarder::dnsRelayLogCallback(4, "fn", 1, "now", nullptr);
    EXPECT_TRUE(sink->has("[dns-relay:fn:1] now"));  // no wait: written synchronously
  }
  logger->flush();
  spdlog::shutdown();
}

TEST(DnsForwarderRecordsTest, DescriptionsAndServerViews) {
  EXPECT_EQ(DnsServerBinding("10.1.1.1", "").description(), "(dnsServer: 10.1.1.1, bindInterface: <unspecified>)");
  EXPECT_EQ(DnsServerBinding("10.1.1.1", "192.168.1.5").description(),
            "(dnsServer: 10.1.1.1, bindInterface: 192.168.1.5)");
  DnsForwarderConfiguration c(std::vector<std::string>{"a"}, std::vector<std::string>{"m1", "m2"}, {"corp.test"}, 2000,
                              3, true, false, true);
  EXPECT_EQ(c.matchBindings, (std::vector<DnsServerBinding>{{"m1", ""}, {"m2", ""}}));
  c.setDefaultServers({"198.18.0.1", "198.18.0.1", "not an address"});
  EXPECT_EQ(c.defaultBindings.size(), 3u);
  for (const auto& b : c.defaultBindings) EXPECT_TRUE(b.bindInterface.empty());
  EXPECT_EQ(c.defaultServers(), (std::vector<std::string>{"198.18.0.1", "198.18.0.1", "not an address"}));
  EXPECT_EQ(c.matchServers(), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(c.timeoutMs, 2000u);
  EXPECT_EQ(c.retryCount, 3u);
  EXPECT_TRUE(c.useAllServersOnRetry);
}

TEST_F(DnsForwarderTest, EmptyListsReachTheEngineAsEmpty) {
  forwarder->start();
  forwarder->configure(
      DnsForwarderConfiguration(std::vector<DnsServerBinding>{}, std::vector<DnsServerBinding>{}, {}, 0, 0, false, false,
                                false));
  Waiter w;
  forwarder->forwardUDP(query(9, "a.test"), w.completion());
  ASSERT_TRUE(w.wait());
  EXPECT_EQ(w.error()->kind(), DnsForwarderError::Kind::noServersConfigured);
  EXPECT_TRUE(sink->has("[DnsForwarder] Configured with [] default, [] match bindings"));
  EXPECT_EQ(forwarder->handleForTesting().completionTimeoutMs(), 10500u);
}

#ifndef NDEBUG
TEST(DnsForwarderDeathTest, ACompletionCallingBackInIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto logger = std::make_shared<spdlog::logger>("death", std::make_shared<CaptureSink>());
        zavo::dnsupstream::Options o;
        o.addresses = {"127.0.0.1"};
        o.port = 0;
        zavo::dnsupstream::Upstream up(o);
        DnsForwarder f(logger);
        f.handleForTesting().setUpstreamPortForTesting(up.port());
        f.start();
        f.configure(loopConfiguration(5000, 0));
        f.forwardUDP(query(1, "never.test"), [&](DnsForwardOutcome) { f.stop(); });
        f.stop();
      },
      "called back into the DNS forwarder");
}
#endif

}  // namespace
}  // namespace zavo
