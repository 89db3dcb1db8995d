// Delay of a defaults change between two processes: this process writes the
// key "ping", a forked process observing it writes "pong", and this process
// waits for its observer of "pong". One iteration is one round trip (two
// durable writes, two deliveries).
#include "zavo/defaults/defaults.hpp"
#include "zavo/paths/test_root.hpp"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {

using zavo::defaults::Change;
using zavo::defaults::Suite;
namespace plist = zavo::plist;

void echoForever() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Suite suite("bench");
  auto o = suite.observe("ping", [&](const Change& c) {
    if (c.newValue) suite.set("pong", *c.newValue);
  });
  suite.set("echo-ready", plist::Value(true));
  for (;;) ::pause();
}

void BM_CrossProcessRoundTrip(benchmark::State& state) {
  zavo::paths::ScopedTestRoot root;
  std::mutex m;
  std::condition_variable cv;
  std::int64_t pong = -1;
  bool ready = false;
  pid_t child = -1;
  {
    Suite suite("bench");
    suite.set("seed", plist::Value(0));
    auto readyObs = suite.observe("echo-ready", [&](const Change&) {
      std::lock_guard l(m);
      ready = true;
      cv.notify_all();
    });
    auto pongObs = suite.observe("pong", [&](const Change& c) {
      std::lock_guard l(m);
      pong = c.newValue ? c.newValue->asInt64().value_or(-1) : -1;
      cv.notify_all();
    });
    child = ::fork();
    if (child == 0) echoForever();
    {
      std::unique_lock l(m);
      if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return ready; }))
        state.SkipWithError("echo process did not start");
    }
    std::int64_t i = 0;
    for (auto _ : state) {
      ++i;
      suite.set("ping", plist::Value(i));
      std::unique_lock l(m);
      if (!cv.wait_for(l, std::chrono::seconds(1), [&] { return pong == i; })) {
        state.SkipWithError("a change was not delivered within 1 s");
        break;
      }
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_CrossProcessRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
