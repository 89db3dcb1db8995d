// Helper program of the two-process IPC tests and the benchmark: one IPC
// manager in its own process. Protocol lines on standard output start with
// "@"; everything else there is log text.
//   serve <name> <count>   listen as <name>; after a peer's first message,
//                          send it <count> numbered messages; report arrivals
//   client <name> <count>  client-only; connect to <name>, send <count>
//                          numbered messages, expect <count> back
//   echo <name>            listen as <name> and send every message back
// Each runs until standard input closes. Lines: "@ready", "@new <id>",
// "@connected <id>", "@failed <what>", "@received <id> <count>",
// "@order <id> <expected> <got>", "@closed <id>", "@xpc <log line>".
#include "zavo/platform/ipc.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace zavo::platform;

namespace {

std::mutex gOut;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  std::lock_guard lk(gOut);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StderrLogger : public zavo::rt::ILogger {
 public:
  void vlog(zavo::rt::LogLevel level, const char* func, int line, const char* fmt, va_list ap) override {
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::fprintf(stderr, "[%d] %s:%d - %s\n", static_cast<int>(level), func, line, text);
  }
  bool wants(zavo::rt::LogLevel level) const override { return level >= zavo::rt::LogLevel::info; }
};

std::vector<char> numbered(std::uint64_t n) {
  std::vector<char> v(16, 'x');
  std::memcpy(v.data(), &n, sizeof n);
  return v;
}

std::uint64_t numberOf(const IpcDataSend& d) {
  std::uint64_t n = ~0ull;
  if (d.size >= sizeof n) std::memcpy(&n, d.data, sizeof n);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s serve|client|echo <name> [count]\n", argv[0]);
    return 64;
  }
  const std::string mode = argv[1];
  const std::string name = argv[2];
  const std::uint64_t count = argc > 3 ? std::stoull(argv[3]) : 0;

  // The transport's own lines (refused peers) go to standard output, marked.
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_pattern("@xpc %v");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("xpc", sink));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::shared_ptr<IIpc> ipc;
  try {
    ipc = CreateIpc(io, mode == "client" ? "test-client-" + std::to_string(::getpid()) : name,
                    std::make_shared<StderrLogger>(),
                    mode == "client" ? IpcEndpointMode::ClientOnly : IpcEndpointMode::ClientAndServer);
  } catch (const std::exception& e) {
    say("@failed %s", e.what());
    return 1;
  }

  std::map<std::int32_t, std::uint64_t> expected;  // io thread only
  auto subNew = ipc->new_connection_topic().subscribe([](const IpcEventNewConnection& e) { say("@new %d", e.connectionId); });
  auto subData = ipc->data_received_topic().subscribe([&](const IpcEventDataReceived& e) {
    if (mode == "echo") {
      ipc->data_send(IpcConnection{e.connectionId}, e.data);
      return;
    }
    auto [it, first] = expected.try_emplace(e.connectionId, 0);
    const std::uint64_t got = numberOf(e.data);
    if (got != it->second) say("@order %d %llu %llu", e.connectionId, static_cast<unsigned long long>(it->second),
                               static_cast<unsigned long long>(got));
    ++it->second;
    if (first && mode == "serve")
      for (std::uint64_t i = 0; i < count; ++i) ipc->data_send(e.connectionId, numbered(i));
    if (it->second == count) say("@received %d %llu", e.connectionId, static_cast<unsigned long long>(count));
  });
  auto subClosed = ipc->connection_closed_topic().subscribe(
      [](const IpcEventConnectionClosed& e) { say("@closed %d", e.connectionId); });

  std::thread loop([&] { io.run(); });
  say("@ready");
  int rc = 0;
  if (mode == "client") {
    try {
      const std::int32_t id = ipc->connect(name);
      say("@connected %d", id);
      for (std::uint64_t i = 0; i < count; ++i) ipc->data_send(id, numbered(i));
    } catch (const std::exception& e) {
      say("@failed %s", e.what());
      rc = 1;
    }
  }
  if (rc == 0) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  ipc->stop();
  work.reset();
  io.stop();
  loop.join();
  subNew.reset();
  subData.reset();
  subClosed.reset();
  ipc.reset();
  return rc;
}
