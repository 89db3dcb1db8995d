// zavo-supervisor <jobs-dir>: runs every job described by a *.json file in
// the directory (see JobSpec::fromJson), restarting them when they end.
// SIGHUP reloads the directory (new jobs start, removed ones stop); SIGTERM
// or SIGINT stops every job and exits. For machines without systemd.
#include "zavo/launchd/supervisor.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <spdlog/spdlog.h>

namespace fs = std::filesystem;
using zavo::launchd::JobSpec;
using zavo::launchd::Supervisor;

namespace {

void load(Supervisor& sup, const fs::path& dir) {
  std::set<std::string> wanted;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json" || !e.is_regular_file()) continue;
    try {
      std::ifstream in(e.path());
      JobSpec job = JobSpec::fromJson(nlohmann::json::parse(in));
      wanted.insert(job.label);
      if (!sup.status(job.label)) sup.start(std::move(job));
    } catch (const std::exception& ex) {
      spdlog::error("supervisor: skipping {}: {}", e.path().string(), ex.what());
    }
  }
  if (ec) spdlog::error("supervisor: cannot read {}: {}", dir.string(), ec.message());
  for (const auto& label : sup.labels())
    if (!wanted.count(label)) sup.stop(label);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zavo-supervisor <jobs-dir>\n");
    return 64;
  }
  // Signals are taken synchronously below; the threads started later inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Supervisor sup;
  load(sup, argv[1]);
  spdlog::info("supervisor: running {} job(s) from {}", sup.labels().size(), argv[1]);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      load(sup, argv[1]);
      continue;
    }
    spdlog::info("supervisor: stopping");
    sup.stopAll();
    return 0;
  }
}
