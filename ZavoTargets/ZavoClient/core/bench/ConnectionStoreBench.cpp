// One store write delivered to fifteen subscribers (the connection manager's
// subscriptions), on the writer's thread under the store's lock.
#include <benchmark/benchmark.h>

#include <vector>

#include "ZavoClientCore/ConnectionStore.hpp"

namespace {

void BM_StoreWriteToFifteenSubscribers(benchmark::State& state) {
  zavo::ConnectionStore store;
  std::vector<zavo::combine::AnyCancellable> subscriptions;
  std::uint64_t delivered = 0;
  for (int i = 0; i < 15; ++i)
    subscriptions.push_back(store.statePublisher().sink([&](const zavo::ConnectionState&) { ++delivered; }));
  std::uint64_t n = 0;
  for (auto _ : state) {
    store.update([&](zavo::ConnectionState& s) { s.serverAddress = (++n & 1) ? "pop-a" : "pop-b"; });
  }
  benchmark::DoNotOptimize(delivered);
  state.counters["deliveries/write"] =
      static_cast<double>(delivered - 15) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StoreWriteToFifteenSubscribers);

}  // namespace
