// The tunnel's routes through the transactional applier, in a network
// namespace of the benchmark's own with a TUN device: applying N included
// routes from nothing (full), changing 1% of them (difference), and an
// unchanged request (nothing sent). Destinations are /24s of 100.64.0.0/10.
#include <benchmark/benchmark.h>

#include "zavo/netext/route_applier.hpp"
#include "zavo/netext/tun_device.hpp"
#include "zavo/sysconfig/testing/netns.hpp"

#include <memory>

using namespace zavo::netext;

namespace {

KernelState routesState(int tunIndex, int count, int shift) {
  KernelState k;
  k.linkIndex = tunIndex;
  k.mtu = 1359;
  for (int i = 0; i < count; ++i) {
    const int n = i + shift;
    Prefix p{2, {100, static_cast<std::uint8_t>(64 + (n >> 8)), static_cast<std::uint8_t>(n & 0xff), 0}, 24};
    k.routes.insert(RouteSpec{p, tunIndex, {}, kIncludedRouteMetric});
  }
  return k;
}

struct Namespace {
  Namespace() : ns(std::make_unique<zavo::sysconfig::testsupport::ScopedNetns>()), tun(std::make_unique<TunDevice>()) {}
  ~Namespace() {
    tun.reset();
    ns.reset();
  }
  std::unique_ptr<zavo::sysconfig::testsupport::ScopedNetns> ns;
  std::unique_ptr<TunDevice> tun;
};

void BM_ApplyFull(benchmark::State& state) {
  if (!zavo::sysconfig::testsupport::isRoot()) return state.SkipWithError("needs root");
  Namespace n;
  const int count = static_cast<int>(state.range(0));
  const auto target = routesState(n.tun->index(), count, 0);
  for (auto _ : state) {
    RouteApplier applier;
    if (applier.apply(target) != 0) return state.SkipWithError("apply refused");
    state.PauseTiming();
    applier.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ApplyDifference(benchmark::State& state) {
  if (!zavo::sysconfig::testsupport::isRoot()) return state.SkipWithError("needs root");
  Namespace n;
  const int count = static_cast<int>(state.range(0));
  const int changed = count / 100;  // 1% moved each time
  const auto a = routesState(n.tun->index(), count, 0);
  const auto b = routesState(n.tun->index(), count, changed);
  RouteApplier applier;
  if (applier.apply(a) != 0) return state.SkipWithError("apply refused");
  bool toB = true;
  for (auto _ : state) {
    if (applier.apply(toB ? b : a) != 0) return state.SkipWithError("apply refused");
    toB = !toB;
  }
  state.counters["messages_per_apply"] = 2.0 * changed;
}

void BM_ApplyUnchanged(benchmark::State& state) {
  if (!zavo::sysconfig::testsupport::isRoot()) return state.SkipWithError("needs root");
  Namespace n;
  const auto a = routesState(n.tun->index(), static_cast<int>(state.range(0)), 0);
  RouteApplier applier;
  if (applier.apply(a) != 0) return state.SkipWithError("apply refused");
  const auto sent = applier.messagesSent();
  for (auto _ : state) benchmark::DoNotOptimize(applier.apply(a));
  if (applier.messagesSent() != sent) state.SkipWithError("an unchanged apply sent messages");
}

}  // namespace

BENCHMARK(BM_ApplyFull)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyDifference)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyUnchanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
