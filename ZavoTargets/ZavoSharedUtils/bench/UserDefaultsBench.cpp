// Costs of the settings accessors: a read (one store lookup and conversion),
// a write that changes the value (a durable file replacement), and an
// announced write until a second holder of the key has published it.
#include <ZavoSharedUtils/UserDefaults.hpp>
#include <benchmark/benchmark.h>
#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace zavo;

struct Root {
  Root() {
    UserDefaults::resetForTesting();
    std::filesystem::create_directories(paths::groupContainerDir());
  }
  ~Root() { UserDefaults::resetForTesting(); }
  paths::ScopedTestRoot root;
};

void BM_ReadSetting(benchmark::State& state) {
  Root root;
  auto& setting = UserDefaults::sleepInactivityTimeoutMin();
  setting.setWrappedValue(20);
  for (auto _ : state) benchmark::DoNotOptimize(setting.wrappedValue());
}
BENCHMARK(BM_ReadSetting);

void BM_WriteChangedSetting(benchmark::State& state) {
  Root root;
  auto& setting = UserDefaults::sleepInactivityTimeoutMin();
  std::int64_t n = 0;
  for (auto _ : state) setting.setWrappedValue(++n);
}
BENCHMARK(BM_WriteChangedSetting)->Unit(benchmark::kMicrosecond);

void BM_AnnouncedWriteReachesAnotherHolder(benchmark::State& state) {
  Root root;
  auto& writer = UserDefaults::officeModeWsDoorbell();
  IPCPublishedUserDefault<std::int64_t> other(UserDefaultsKeys::officeModeWsDoorbell, 0);
  std::atomic<std::int64_t> seen{0};
  auto sub = other.projectedValue().sink([&](const std::int64_t& v) { seen.store(v); });
  std::int64_t n = 0;
  for (auto _ : state) {
    writer.setWrappedValue(++n);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.load() != n) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("announcement not delivered within 5 s");
        return;
      }
      std::this_thread::yield();
    }
  }
}
BENCHMARK(BM_AnnouncedWriteReachesAnotherHolder)->Unit(benchmark::kMicrosecond);

}  // namespace

