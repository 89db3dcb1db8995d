// Many forwards from many threads against the scripted upstream, with random
// cancels and stop/start cycles under way: one outcome per forward, none for
// a forward that a stop collected after that stop returned.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "dns_builder.hpp"
#include "dns_relay/dns_forwarder.hpp"
#include "forwarder_fixture.hpp"

namespace dns_relay {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr size_t kForwards = 16000;
#else
constexpr size_t kForwards = 200000;
#endif
constexpr size_t kThreads = 8;
constexpr int kWindow = 48;  // forwards in flight per thread

struct Record {
  std::atomic<int> outcomes{0};
  std::atomic<int> code{1};
  std::atomic<int> stopsAtOutcome{-1};
  int startsAfterSubmit = 0;
  uint64_t id = 0;
};

struct Shared {
  std::vector<Record> records{kForwards};
  std::atomic<int> stopsReturned{0};
  std::atomic<int> startsDone{1};  // starts begun
  std::atomic<size_t> total{0};
  std::atomic<int> inFlight[kThreads]{};
};

struct Context {
  Shared* shared;
  size_t index;
  size_t thread;
};

void completion(void* ctx, const DnsForwardResult* r) {
  auto* c = static_cast<Context*>(ctx);
  Record& rec = c->shared->records[c->index];
  rec.code.store(r->errorCode);
  rec.stopsAtOutcome.store(c->shared->stopsReturned.load());
  rec.outcomes.fetch_add(1);
  c->shared->inFlight[c->thread].fetch_sub(1);
  c->shared->total.fetch_add(1);
}

TEST(ForwarderStressTest, OneOutcomePerForwardThroughCancelsAndRestarts) {
  testing::LogCatcher log;
  dns_relay_set_log_threshold(3);  // warnings and errors only: the duplicate line is a warning
  auto up = testing::makeUpstream("127.0.0.1", 0);
  DnsForwarderHandle handle;
  handle.setUpstreamPortForTesting(up->port());
  handle.configure(testing::loopConfig({{"127.0.0.1", "127.0.0.1"}}, 2000, 1));
  handle.start();

  Shared shared;
  std::vector<Context> contexts(kForwards);
  std::atomic<size_t> submitted{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      for (size_t i = t; i < kForwards; i += kThreads) {
        while (shared.inFlight[t].load() >= kWindow) std::this_thread::yield();
        contexts[i] = {&shared, i, t};
        const auto q = testing::makeQuery(static_cast<uint16_t>(rng()), "s.test");
        shared.inFlight[t].fetch_add(1);
        const bool tcp = rng() % 16 == 0;
        const uint64_t id = tcp ? handle.forwardTCPAsync(q.data(), q.size(), &contexts[i], &completion)
                                : handle.forwardUDPAsync(q.data(), q.size(), &contexts[i], &completion);
        shared.records[i].startsAfterSubmit = shared.startsDone.load();
        shared.records[i].id = id;
        if (id != 0 && rng() % 8 == 0) handle.cancelForward(id);
        submitted.fetch_add(1);
      }
    });
  }
  // Two stop/start cycles while the submitters run.
  for (size_t mark : {kForwards / 3, 2 * kForwards / 3}) {
    ASSERT_TRUE(testing::eventually([&] { return submitted.load() >= mark; }, std::chrono::seconds(120)));
    handle.stop();
    shared.stopsReturned.fetch_add(1);
    shared.startsDone.fetch_add(1);  // counted before it begins: a reader never sees fewer than have run
    handle.start();
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(testing::eventually([&] { return shared.total.load() == kForwards; }, std::chrono::seconds(60)))
      << shared.total.load() << " of " << kForwards;

  size_t answered = 0, cancelled = 0, stopped = 0;
  for (size_t i = 0; i < kForwards; ++i) {
    const Record& r = shared.records[i];
    ASSERT_EQ(r.outcomes.load(), 1) << "forward " << i;
    const int code = r.code.load();
    if (r.id != 0 && code != kForwardCancelled) {
      // Accepted in a running period no later than the starts seen after
      // submitting: the stop that ended that period collected it, unless a
      // cancel took it out of the table first (that one may answer later).
      EXPECT_LE(r.stopsAtOutcome.load(), r.startsAfterSubmit - 1) << "forward " << i << " code " << code << " came after its stop";
    }
    if (code == 0) ++answered;
    if (code == kForwardCancelled) ++cancelled;
    if (code == kForwardNotRunning) ++stopped;
    // A datagram lost on a loaded machine ends in the completion time-out.
    EXPECT_TRUE(code == 0 || code == kForwardCancelled || code == kForwardNotRunning || code == kForwardTimedOut)
        << "code " << code;
  }
  EXPECT_GT(answered, 0u);
  EXPECT_GT(cancelled, 0u);
  handle.stop();
}

}  // namespace
}  // namespace dns_relay
