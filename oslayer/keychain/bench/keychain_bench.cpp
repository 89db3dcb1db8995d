// Cost of the file keychain's operations: every write re-reads, re-seals and
// durably replaces the whole file; a read decrypts it.
#include <benchmark/benchmark.h>

#include <zavo/keychain/keychain.hpp>
#include <zavo/paths/test_root.hpp>

using namespace zavo::keychain;

namespace {

Item password(int i) {
  Item item;
  item.attributes.service = "service-" + std::to_string(i);
  item.data = Bytes(32, static_cast<std::uint8_t>(i));
  return item;
}

// A keychain already holding `items` passwords.
std::shared_ptr<Keychain> filled(int items, std::vector<Bytes>* refs) {
  auto kc = Keychain::open(Scope::user);
  for (int i = 0; i < items; ++i) {
    Bytes ref;
    kc->add(password(i), &ref);
    if (refs) refs->push_back(ref);
  }
  return kc;
}

void BM_ReadByReference(benchmark::State& state) {
  zavo::paths::ScopedTestRoot root;
  std::vector<Bytes> refs;
  auto kc = filled(static_cast<int>(state.range(0)), &refs);
  Query q;
  std::size_t i = 0;
  for (auto _ : state) {
    q.persistentRef = refs[i++ % refs.size()];
    Item item;
    benchmark::DoNotOptimize(kc->copyMatching(q, &item));
  }
}
BENCHMARK(BM_ReadByReference)->Arg(10)->Arg(1000);

void BM_UpdateInPlace(benchmark::State& state) {
  zavo::paths::ScopedTestRoot root;
  std::vector<Bytes> refs;
  auto kc = filled(static_cast<int>(state.range(0)), &refs);
  Query q;
  q.persistentRef = refs.front();
  Changes c;
  c.data = Bytes(32, 7);
  for (auto _ : state) benchmark::DoNotOptimize(kc->update(q, c));
}
BENCHMARK(BM_UpdateInPlace)->Arg(10)->Arg(1000);

}  // namespace
