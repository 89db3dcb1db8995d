// Round trips of remote calls over a local service socket, in one process.
#include "zavo/xpc/connection.hpp"
#include "zavo/xpc/listener.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace zavo::xpc;

namespace {

struct Fixture {
  Fixture() {
    std::string t = (fs::temp_directory_path() / "zavo-xpc-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    PeerRequirement req;
    req.programDir = fs::canonical("/proc/self/exe").parent_path();
    req.programOwner = ::geteuid();
    listener = Listener::atPath(dir / "bench.sock", 0600, req);
    listener->setDelegate([this](const std::shared_ptr<Connection>& c) {
      auto i = std::make_shared<Interface>();
      i->method("echo", [](const Value& a, Reply r) { r(a); });
      c->setExportedInterface(i);
      c->resume();
      server = c;
      return true;
    });
    listener->resume();
    client = Connection::toSocket(dir / "bench.sock", req);
    client->resume();
  }
  ~Fixture() {
    client->invalidate();
    if (server) server->invalidate();
    listener->invalidate();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Connection> client, server;
};

void BM_EchoRoundTrip(benchmark::State& state) {
  Fixture f;
  const Value payload(Bytes(static_cast<std::size_t>(state.range(0)), 7));
  for (auto _ : state) {
    Result r = f.client->callSync("echo", payload, std::chrono::seconds(5));
    if (!r) state.SkipWithError(r.error().describe().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_EchoRoundTrip)->Arg(64)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

void BM_FrameEncodeDecode(benchmark::State& state) {
  Dictionary d;
  for (int i = 0; i < 32; ++i) d["key" + std::to_string(i)] = Value(Array{i, "text", 2.5, Bytes(64, 1)});
  const Value v(d);
  for (auto _ : state) {
    EncodedFrame f = encodeFrame(FrameType::Call, v);
    FrameDecoder dec;
    dec.feed(f.bytes);
    benchmark::DoNotOptimize(dec.next());
  }
}
BENCHMARK(BM_FrameEncodeDecode);

}  // namespace
