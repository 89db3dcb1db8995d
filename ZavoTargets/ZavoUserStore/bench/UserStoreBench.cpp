// The user list's rebuild: from a commit to usersUpdated, for 100 and 1,000
// stored users, when this process commits (the rebuild follows the commit)
// and when another process does (found by the observation's 500 ms ticks).
#include <benchmark/benchmark.h>

#include <ZavoUserStore/DBManager.hpp>
#include <zavo/dispatch/queue.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/testing/child.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace zavo;
using Clock = std::chrono::steady_clock;

void runMainQueueOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] { dispatch::Queue::runMain(); }).detach(); });
}

// A store of `users` users with a monitoring manager, counting usersUpdated.
struct Monitored {
  explicit Monitored(int users) {
    runMainQueueOnce();
    spdlog::set_level(spdlog::level::warn);
    auto container = *DBManager::sharedContainerURL();
    database = container / DBManager::kDatabaseFileName;
    DBManager::configureDefaultDatabase(database, nullptr);
    manager = std::make_shared<DBManager>();
    manager->initDatabase();
    for (int i = 0; i < users; ++i) manager->addUser("u" + std::to_string(i), "acme", {}, {}, {}, {}, {});
    sub = manager->usersUpdatedPublisher().sink([this](bool v) {
      std::lock_guard l(m);
      if (v) ++updates;
      cv.notify_all();
    });
    manager->connect();
    waitBeyond(0);
  }
  ~Monitored() {
    manager->stop();
    sub.cancel();
  }
  int count() {
    std::lock_guard l(m);
    return updates;
  }
  bool waitBeyond(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return updates > n; });
  }

  paths::ScopedTestRoot root;
  std::filesystem::path database;
  std::shared_ptr<DBManager> manager;
  combine::AnyCancellable sub;
  std::mutex m;
  std::condition_variable cv;
  int updates = 0;
};

void BM_RebuildAfterOwnCommit(benchmark::State& state) {
  Monitored store(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const int before = store.count();
    store.manager->update("198.18.0." + std::to_string(++i % 250), "u0.acme");
    const auto committed = Clock::now();
    if (!store.waitBeyond(before)) state.SkipWithError("no usersUpdated");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - committed).count());
  }
}
BENCHMARK(BM_RebuildAfterOwnCommit)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RebuildAfterOtherProcessCommit(benchmark::State& state) {
  Monitored store(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const int before = store.count();
    auto r = testing::run({ZAVO_USERSTORE_TEST_PROGRAM, "write", store.database.string(), "peer" + std::to_string(++i),
                           "acme"});
    const auto committed = Clock::now();
    if (r.status != 0 || !store.waitBeyond(before)) state.SkipWithError("no usersUpdated");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - committed).count());
  }
}
BENCHMARK(BM_RebuildAfterOtherProcessCommit)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
