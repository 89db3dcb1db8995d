// Delay of a notification between two processes: this process posts "ping",
// a forked process that observes it posts "pong", and this process waits for
// the "pong". One iteration is one round trip (two posts, two deliveries).
#include "zavo/notify/notify.hpp"
#include "zavo/paths/test_root.hpp"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace {

void echoForever() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  zavo::notify::Center center;
  auto o = center.observe("ping", [&](const std::string&) { center.post("pong"); });
  center.post("echo-ready");
  for (;;) ::pause();
}

void BM_CrossProcessRoundTrip(benchmark::State& state) {
  zavo::paths::ScopedTestRoot root;
  std::mutex m;
  std::condition_variable cv;
  int pongs = 0, ready = 0;
  pid_t child = -1;
  {
    // The observer is registered before the echo process starts.
    zavo::notify::Center center;
    auto readyObs = center.observe("echo-ready", [&](const std::string&) {
      std::lock_guard l(m);
      ++ready;
      cv.notify_all();
    });
    auto pongObs = center.observe("pong", [&](const std::string&) {
      std::lock_guard l(m);
      ++pongs;
      cv.notify_all();
    });
    child = ::fork();
    if (child == 0) echoForever();
    {
      std::unique_lock l(m);
      if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return ready > 0; })) {
        state.SkipWithError("echo process did not start");
      }
    }
    for (auto _ : state) {
      int want;
      {
        std::lock_guard l(m);
        want = pongs + 1;
      }
      center.post("ping");
      std::unique_lock l(m);
      if (!cv.wait_for(l, std::chrono::seconds(1), [&] { return pongs >= want; })) {
        state.SkipWithError("a post was not delivered within 1 s");
        break;
      }
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_CrossProcessRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
