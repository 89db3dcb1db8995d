// The IPC manager between two processes: this program and a copy of itself
// started as an echo service. Figures to read next to xpc_bench's (the same
// socket transport without the manager, in one process).
//   BM_RoundTrip1KiB        one 1 KiB message there and back
//   BM_Throughput64KiB      64 KiB messages, up to 16 in flight, echoed back
//   BM_ConnectWithHandshake connect (socket, peer check, handshake) and close
#include "zavo/platform/mac_ipc_mgr.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace zavo::platform;

namespace {

constexpr const char* kServeVar = "PLATFORM_IPC_BENCH_SERVE";
constexpr const char* kService = "ipcbench";

// Both ends are programs of this build directory; the check is the product's.
class BuildDirVerifier : public ISignatureVerifier {
 public:
  zavo::xpc::PeerRequirement clientRequirement(const std::string&) const override { return req(); }
  zavo::xpc::PeerRequirement serviceRequirement(const std::string&) const override { return req(); }
  static zavo::xpc::PeerRequirement req() {
    zavo::xpc::PeerRequirement r;
    r.programDir = fs::canonical("/proc/self/exe").parent_path();
    r.programOwner = ::geteuid();
    return r;
  }
};

int serveEcho() {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto ipc = std::make_shared<apple::MacIpcMgr>(io, kService, nullptr, std::make_shared<BuildDirVerifier>(),
                                                IpcEndpointMode::ClientAndServer);
  auto sub = ipc->data_received_topic().subscribe(
      [&](const IpcEventDataReceived& e) { ipc->data_send(IpcConnection{e.connectionId}, e.data); });
  std::thread loop([&] { io.run(); });
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ipc->stop();
  work.reset();
  io.stop();
  loop.join();
  return 0;
}

// The copy of this program started as the service never reaches main().
const bool kIsServer = [] {
  if (std::getenv(kServeVar)) std::_Exit(serveEcho());
  return false;
}();

class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  void send(std::size_t size) {
    buf_.resize(size, 'b');
    ipc->data_send(id, buf_);
  }
  // Waits until at most `inFlight` messages are unanswered.
  void waitEchoes(std::uint64_t sent, std::uint64_t inFlight) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return received_ + inFlight >= sent; });
  }
  std::uint64_t sent = 0;
  std::shared_ptr<apple::MacIpcMgr> ipc;
  std::int32_t id = 0;

 private:
  Fixture() {
    std::string t = (fs::temp_directory_path() / "zavo-ipc-bench-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    ::setenv("ZAVO_ROOT", root_.c_str(), 1);
    ::setenv(kServeVar, "1", 1);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string self = fs::canonical("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    if (::posix_spawn(&child_, self.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::unsetenv(kServeVar);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char line[16] = {};
    if (::read(out[0], line, sizeof line - 1) <= 0) std::abort();
    ::close(out[0]);

    thread_ = std::thread([this] { io_.run(); });
    ipc = std::make_shared<apple::MacIpcMgr>(io_, "ipcbench-client", nullptr, std::make_shared<BuildDirVerifier>(),
                                             IpcEndpointMode::ClientOnly);
    sub_ = ipc->data_received_topic().subscribe([this](const IpcEventDataReceived&) {
      std::lock_guard lk(mu_);
      ++received_;
      cv_.notify_all();
    });
    id = ipc->connect(kService);
  }
  ~Fixture() {
    ipc->stop();
    ipc.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    ::close(stdin_);
    int status;
    ::waitpid(child_, &status, 0);
    fs::remove_all(root_);
  }

  fs::path root_;
  pid_t child_ = -1;
  int stdin_ = -1;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
  zavo::rt::NotificationsSubscription sub_;
  std::vector<char> buf_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t received_ = 0;
};

void BM_RoundTrip1KiB(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) {
    f.send(1024);
    f.waitEchoes(++f.sent, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024 * 2);
}
BENCHMARK(BM_RoundTrip1KiB)->UseRealTime();

void BM_Throughput64KiB(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) {
    f.send(64 * 1024);
    f.waitEchoes(++f.sent, 16);
  }
  f.waitEchoes(f.sent, 0);
  // Bytes sent one way; each also comes back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_Throughput64KiB)->UseRealTime();

void BM_ConnectWithHandshake(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) f.ipc->close_connection(f.ipc->connect(kService));
}
BENCHMARK(BM_ConnectWithHandshake)->UseRealTime();

}  // namespace
