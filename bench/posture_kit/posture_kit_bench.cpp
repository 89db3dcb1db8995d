// The posture kit answering each category in process on this machine, as the
// helper's in-process run asks: the list (a fresh reading) and then the state
// and version of each detected product (from that reading).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "kit.hpp"

using namespace zavo::posture::kit;
using nlohmann::json;

namespace {

Kit& kit() {
  static Kit k(loadCatalog(std::string(ZAVO_SOURCE_DIR) + "/posture/kit/catalog.json", false), KitConfig{"", "/"});
  return k;
}

int stateMethod(int category) {
  switch (category) {
    case 5: return 1000;
    case 7: return 1007;
    case 3: return 1009;
    default: return 101;
  }
}

void collect(int category) {
  json list = json::parse(kit().invoke(json{{"input", {{"method", 0}, {"category", category}}}}.dump()));
  for (const auto& p : list["result"]["detected_products"]) {
    int64_t sig = p["signature"];
    benchmark::DoNotOptimize(kit().invoke(json{{"input", {{"method", stateMethod(category)}, {"signature", sig}}}}.dump()));
    benchmark::DoNotOptimize(kit().invoke(json{{"input", {{"method", 100}, {"signature", sig}}}}.dump()));
  }
}

void BM_Category(benchmark::State& state) {
  int category = static_cast<int>(state.range(0));
  for (auto _ : state) collect(category);
}
BENCHMARK(BM_Category)->Arg(5)->Arg(7)->Arg(3)->Arg(12)->Arg(11)->Unit(benchmark::kMillisecond);

void BM_AllFiveCategories(benchmark::State& state) {
  for (auto _ : state)
    for (int c : {5, 7, 3, 12, 11}) collect(c);
}
BENCHMARK(BM_AllFiveCategories)->Unit(benchmark::kMillisecond);

}  // namespace
