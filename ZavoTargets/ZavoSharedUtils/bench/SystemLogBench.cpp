// Throughput of a system-log export: parsing journal records and rendering
// them in both layouts (one renderer, entries a few microseconds apart, so
// most lines reuse the memoised second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <zavo/oslog/parsers.hpp>

#include "ZavoSharedUtils/SystemLogRenderer.hpp"

namespace {

std::vector<std::string> records(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(R"({"__REALTIME_TIMESTAMP":")" + std::to_string(1772384645000000LL + i * 37) +
                  R"(","_PID":"812","TID":"815","_COMM":"PrivilegedHelpe","SYSLOG_IDENTIFIER":"PrivilegedHelper",)"
                  R"("_SYSTEMD_UNIT":"zavo-helper.service","PRIORITY":"6","MESSAGE":"collecting logs for bundle )" +
                  std::to_string(i) + R"("})");
  return out;
}

void BM_ParseJournalRecord(benchmark::State& state) {
  const auto recs = records(1024);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zavo::oslog::parseJournalJsonLine(recs[i++ % recs.size()]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseJournalRecord);

void BM_RenderBothLayouts(benchmark::State& state) {
  std::vector<zavo::SystemLogLine> lines;
  for (const auto& r : records(1024)) lines.push_back(zavo::SystemLogLine::from(*zavo::oslog::parseJournalJsonLine(r)));
  zavo::SystemLogRenderer renderer(zavo::oslog::TimeZone::current());
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& l = lines[i++ % lines.size()];
    benchmark::DoNotOptimize(renderer.defaultStyle(l));
    if (zavo::SystemLogRenderer::shouldIncludeInZavoSystemLog(l)) benchmark::DoNotOptimize(renderer.compactStyle(l));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RenderBothLayouts);

}  // namespace
