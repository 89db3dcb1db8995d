// One speed test as the PoP runs it: the simulator calls run_iperf.json over
// the block transport of a loopback session, the library runs a 10 s iperf3
// TCP test against `iperf3 -s` on loopback and answers asynchronously.
// Reports the throughput iperf measured and the time the answer took.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <zavo/paths/paths.hpp>
#include <zavo/paths/test_root.hpp>
#include <zavo/servicesim/inroutes.hpp>
#include <zavo/servicesim/simulator.hpp>
#include <zavo/testbed/process.hpp>

#include <nlohmann/json.hpp>

#include "zavolib/zavo_session.h"
#include "zavolib/zavolib.h"

namespace {

int onConnected(context*) { return 0; }
void onDisconnected(context*, int, uint8_t) {}

void BM_SpeedTestThroughTheRoute(benchmark::State& state) {
  zavo::paths::ScopedTestRoot root;
  zavo::servicesim::SimulatorOptions o;
  o.scenario.pops[0].address = "127.0.0.1";
  o.scenario.pops[0].udpPorts = {0};
  o.scenario.pops[0].tcpPorts = {0};
  zavo::servicesim::Simulator sim(o);
  sim.start();
  const auto dir = zavo::paths::configDir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "zavolib.json") << nlohmann::json{{"pop_root_pins", {sim.rootPin()}}}.dump();
  chmod((dir / "zavolib.json").c_str(), 0600);  // read at its first use, below
  zavo_init(ZAVO_FEATURE_TLS);
  zavo::servicesim::IperfServer iperf("127.0.0.1", 5299);

  callbacks cbs{};
  cbs.on_connected = onConnected;
  cbs.on_disconnected = onDisconnected;
  create_context_args args{};
  args.tunnel_capture_id = -1;
  context* ctx = zavo_create_context(&args, &cbs, nullptr);
  connect_arg arg{};
  std::snprintf(arg.dest_ip, sizeof arg.dest_ip, "127.0.0.1");
  arg.dest_port = sim.control({{"cmd", "pops"}})["pops"][0]["udp_ports"][0];
  std::thread worker([&] { zavo_run(ctx, &arg, 0); });
  if (!zavo::testbed::waitFor([&] { return zavo_get_state(ctx) == STATE_CONNECTED_UNAUTH; },
                              std::chrono::seconds(20))) {
    state.SkipWithError("no session");
  }
  zavo::servicesim::ClientRoutes pop(sim);
  double bitsPerSecond = 0;
  for (auto _ : state) {
    const auto r = pop.runIperf("server_ip=127.0.0.1&server_port=5299&is_tcp=true&duration_sec=10");
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("end")) {
      state.SkipWithError("no iperf result");
      break;
    }
    bitsPerSecond = doc["end"]["sum_received"].value("bits_per_second", 0.0);
  }
  state.counters["Mbit_per_s"] = bitsPerSecond / 1e6;
  zavo_stop(ctx);
  worker.join();
  zavo_delete_context(ctx);
  zavo_cleanup();
}
BENCHMARK(BM_SpeedTestThroughTheRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
