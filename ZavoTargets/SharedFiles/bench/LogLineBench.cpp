// Cost of one client log line: formatting with masking, for plain text (the
// common case) and for the shapes masking rewrites.
#include <benchmark/benchmark.h>

#include <string>

#include "SharedFiles/ZVLogFormatter.hpp"
#include "ZavoSharedUtils/ConfidentialText.hpp"

namespace {

void formatLine(benchmark::State& state, const std::string& text) {
  zavo::ZVLogFormatter f(345);
  zavo::ZVLogFormatter::Message m{std::chrono::system_clock::now(), "Sources/Connect.swift", 12,
                                  zavo::LogFlag::info, 6789, text};
  for (auto _ : state) benchmark::DoNotOptimize(f.formatLogMessage(m));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LinePlainText(benchmark::State& state) {
  formatLine(state, "connectionLoop: attempt 3 of 10 to pop-fra1, waiting 2.5 s before the next one");
}
void BM_LineJson(benchmark::State& state) {
  formatLine(state, R"({"status":"ok","token":"abcdefghijklmnopqrstuvwxyz0123","user":{"name":"ann","pin":1234}})");
}
void BM_LineUrl(benchmark::State& state) {
  formatLine(state, "https://login.zavo.test/sso/cb?code=0123456789&state=abcdefghijklmnop&lang=en");
}

BENCHMARK(BM_LinePlainText);
BENCHMARK(BM_LineJson);
BENCHMARK(BM_LineUrl);

}  // namespace
