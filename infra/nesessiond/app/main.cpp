// nesessiond: the network-extension session daemon (root).
#include "nesessiond/daemon.hpp"

#include <zavo/paths/paths.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: nesessiond [-h|--help]\n"
    "The network-extension session daemon: keeps tunnel and DNS-proxy configurations,\n"
    "runs one provider process per session and serves com.zavonetworks.nesessiond.\n"
    "Runs in the foreground until SIGTERM, which stops every session.\n";

void setUpLogging() {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  try {
    zavo::paths::ensureDirectory(zavo::paths::logDir(), std::filesystem::perms(0755));
    const auto file = zavo::paths::logDir() / "nesessiond.log";
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string()));
    ::chmod(file.c_str(), 0640);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nesessiond: cannot open the log file: %s\n", e.what());
  }
  auto logger = std::make_shared<spdlog::logger>("nesessiond", sinks.begin(), sinks.end());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l [%t] %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "nesessiond: unknown argument %s\n%s", argv[i], kUsage);
    return 64;
  }
  // Signals are taken by sigwait below, never by a thread of the daemon.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(022);
  setUpLogging();
  zavo::nesessiond::Daemon daemon;
  try {
    daemon.start();
  } catch (const std::exception& e) {
    spdlog::critical("nesessiond cannot start: {}", e.what());
    return 1;
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) continue;
    spdlog::info("signal {}: stopping every session", sig);
    break;
  }
  daemon.shutdown();
  spdlog::info("nesessiond stopped");
  spdlog::default_logger()->flush();
  // Threads of the connections and timers may still run; ending here keeps
  // them from meeting objects that static destruction has taken away.
  std::fflush(nullptr);
  ::_exit(0);
}
