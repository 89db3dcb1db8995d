// TunnelExtension: the packet-tunnel extension. nesessiond starts one process
// per tunnel session with the host link on descriptor 3; started without one
// (by hand, or by a test), it serves only its local IPC service.
#include <SharedFiles/ZVSharedLogFileManager.hpp>
#include <TunnelExtension/IPCConnection.hpp>
#include <TunnelExtension/PacketTunnelProvider.hpp>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <zavo/dispatch/queue.hpp>
#include <zavo/netext/provider.hpp>
#include <zavo/netext/wire.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: TunnelExtension [-h|--help]\n"
    "The packet-tunnel extension. Started by nesessiond (host link on descriptor 3) it serves\n"
    "the tunnel session and ends with it; started without a host link it serves only its\n"
    "local IPC service, until it is killed.\n";

void setUpLogging() {
  // Standard output is the extension's log file when nesessiond starts it.
  // Behind a distributing sink: the provider adds its log files later, while
  // the IPC threads already log.
  auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  dist->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>("TunnelExtension", dist);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l [%t] %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "TunnelExtension: unknown argument %s\n%s", argv[i], kUsage);
    return 64;
  }
  std::signal(SIGPIPE, SIG_IGN);
  setUpLogging();
  // The tunnel library's lines (it is called from the IPC service too).
  zavo::ZVSharedLogFileManager::registerLibraryLogging();

  const char* hostFd = std::getenv(std::string(zavo::netext::kHostFdVariable).c_str());
  const bool hosted = hostFd && *hostFd;

  // The system's machinery: it makes the provider at the first tunnel start.
  // Here it serves the host link on a thread of its own until the session
  // ends; the process ends with it.
  zavo::netext::ProviderFactory factory;
  factory.packetTunnel = [] { return zavo::PacketTunnelProvider::create(); };
  std::thread system([factory, hosted] {
    const int status = zavo::netext::startSystemExtensionMode(factory);
    if (!hosted) return;  // no host: the listener alone keeps the process
    spdlog::info("the tunnel session ended; exiting with {}", status);
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    ::_exit(status);
  });
  system.detach();

  try {
    zavo::extension::IPCConnection::shared().startListener();
  } catch (const std::exception& e) {
    spdlog::error("the IPC listener could not be started: {}", e.what());
    if (!hosted) return 1;
  }

  zavo::dispatch::Queue::runMain();
  return 0;
}
