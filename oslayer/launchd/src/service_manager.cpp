#include "zavo/launchd/service_manager.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zavo::launchd {
namespace fs = std::filesystem;

bool systemdRunning() {
  std::error_code ec;
  return fs::is_directory("/run/systemd/system", ec);
}

namespace {

// One word of a unit file's command line: quoted, with the characters that
// systemd would expand escaped.
std::string unitWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '$': out += "$$"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string unitPath(const fs::path& p) {
  std::string out;
  for (char c : p.string()) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

}  // namespace

std::string systemdUnit(const JobSpec& job, Domain domain) {
  job.validate();
  // StartLimitIntervalSec=0: like a kept-alive launchd job, never give up.
  std::string u = "[Unit]\nDescription=" + job.label + "\nStartLimitIntervalSec=0\n\n[Service]\nType=simple\nExecStart=";
  for (std::size_t i = 0; i < job.programArguments.size(); ++i)
    u += (i ? " " : "") + unitWord(job.programArguments[i]);
  u += "\n";
  for (const auto& [k, v] : job.environment) u += "Environment=" + unitWord(k + "=" + v) + "\n";
  if (!job.workingDirectory.empty()) u += "WorkingDirectory=" + unitPath(job.workingDirectory) + "\n";
  if (!job.standardOutPath.empty()) u += "StandardOutput=append:" + unitPath(job.standardOutPath) + "\n";
  if (!job.standardErrorPath.empty()) u += "StandardError=append:" + unitPath(job.standardErrorPath) + "\n";
  if (job.keepAlive) {
    u += "Restart=always\n";
    u += fmt::format("RestartSec={}ms\n", job.minRestartDelay.count());
  } else {
    u += "Restart=no\n";
  }
  u += fmt::format("TimeoutStopSec={}ms\n", job.stopTimeout.count());
  u += "\n[Install]\nWantedBy=";
  u += domain == Domain::System ? "multi-user.target\n" : "default.target\n";
  return u;
}

std::unique_ptr<ServiceManager> ServiceManager::create(Domain domain, Supervisor& supervisor) {
  if (!systemdRunning()) return std::make_unique<SupervisorServiceManager>(supervisor);
  fs::path dir;
  if (domain == Domain::System) {
    dir = "/etc/systemd/system";
  } else {
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    dir = cfg && *cfg ? fs::path(cfg) : fs::path(home ? home : "/") / ".config";
    dir /= "systemd/user";
  }
  return std::make_unique<SystemdServiceManager>(domain, dir);
}

SystemdServiceManager::SystemdServiceManager(Domain domain, fs::path unitDir) : domain_(domain), unitDir_(std::move(unitDir)) {}

int SystemdServiceManager::systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/systemctl");
  if (domain_ == Domain::User) args.insert(args.begin() + 1, "--user");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 60'000) > 0;  // systemctl waits for the job itself
  if (!ended) ::kill(pid, SIGKILL);
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SystemdServiceManager::bootstrap(const JobSpec& job) {
  const std::string unit = systemdUnit(job, domain_);
  fs::create_directories(unitDir_);
  const fs::path path = unitDir_ / (job.label + ".service");
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << unit;
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
  if (systemctl({"daemon-reload"}) != 0 || systemctl({"enable", "--now", job.label + ".service"}) != 0)
    throw std::runtime_error("systemctl could not start " + job.label);
  spdlog::info("launchd: {} installed as a systemd unit", job.label);
}

void SystemdServiceManager::bootout(std::string_view label) {
  JobSpec probe;
  probe.label = std::string(label);
  probe.programArguments = {"/"};
  probe.validate();  // the label names a file
  systemctl({"disable", "--now", probe.label + ".service"});
  std::error_code ec;
  fs::remove(unitDir_ / (probe.label + ".service"), ec);
  systemctl({"daemon-reload"});
}

bool SystemdServiceManager::isRunning(std::string_view label) {
  return systemctl({"is-active", "--quiet", std::string(label) + ".service"}) == 0;
}

void SupervisorServiceManager::bootstrap(const JobSpec& job) {
  supervisor_.stop(job.label);
  supervisor_.start(job);
}

void SupervisorServiceManager::bootout(std::string_view label) { supervisor_.stop(label); }

bool SupervisorServiceManager::isRunning(std::string_view label) {
  auto s = supervisor_.status(label);
  return s && s->running;
}

}  // namespace zavo::launchd
