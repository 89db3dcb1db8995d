#include "zavo/launchd/supervisor.hpp"

#include "zavo/launchd/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zavo::launchd {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

}  // namespace

struct Supervisor::Job {
  JobSpec spec;
  Status status;
  int pidfd = -1;
  Clock::time_point startedAt;
  std::optional<Clock::time_point> restartAt;
  milliseconds backoff{0};
  bool stopRequested = false;
};

Supervisor::Supervisor() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
  thread_ = std::thread([this] { monitor(); });
}

Supervisor::~Supervisor() {
  stopAll();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  ::close(wakeFd_);
}

void Supervisor::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
}

void Supervisor::start(JobSpec spec) {
  spec.validate();
  std::lock_guard lk(mu_);
  if (jobs_.count(spec.label)) throw std::invalid_argument("job " + spec.label + " is already running");
  auto job = std::make_shared<Job>();
  job->spec = std::move(spec);
  launch(*job);
  jobs_.emplace(job->spec.label, job);
  cv_.notify_all();
  wake();
}

void Supervisor::launch(Job& job) {
  // Called with mu_ held.
  const JobSpec& s = job.spec;
  SpawnRequest request;
  request.arguments = s.programArguments;
  request.environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  request.standardOutPath = s.standardOutPath;
  request.standardErrorPath = s.standardErrorPath;
  request.workingDirectory = s.workingDirectory;
  for (const auto& [k, v] : s.environment) {
    if (k == "PATH") request.environment[0] = "PATH=" + v;
    else request.environment.push_back(k + "=" + v);
  }
  pid_t pid = 0;
  const int rc = spawnProgram(request, &pid);
  job.startedAt = Clock::now();
  if (rc != 0) {
    job.status.lastError = std::strerror(rc);
    spdlog::error("supervisor: cannot start {}: {}", s.label, job.status.lastError);
    if (s.keepAlive && !job.stopRequested) {
      job.backoff = job.backoff.count() == 0 ? s.minRestartDelay : std::min(job.backoff * 2, s.maxRestartDelay);
      job.restartAt = Clock::now() + job.backoff;
    }
    return;
  }
  job.pidfd = pidfdOpen(pid);
  job.status.running = true;
  job.status.pid = pid;
  job.status.lastError.clear();
  spdlog::info("supervisor: started {} (pid {})", s.label, pid);
}

void Supervisor::monitor() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_ && jobs_.empty()) return;
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    std::vector<std::shared_ptr<Job>> watched;
    int timeout = -1;
    const auto now = Clock::now();
    for (auto& [label, job] : jobs_) {
      if (job->pidfd >= 0) {
        fds.push_back({job->pidfd, POLLIN, 0});
        watched.push_back(job);
      }
      if (job->restartAt) {
        const auto left = std::chrono::ceil<milliseconds>(*job->restartAt - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    lk.unlock();
    const int n = ::poll(fds.data(), fds.size(), timeout);
    lk.lock();
    if (n < 0 && errno != EINTR) {
      spdlog::error("supervisor: poll failed: {}", std::strerror(errno));
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Job& job = *watched[i - 1];
      if (job.pidfd != fds[i].fd) continue;
      int status = 0;
      if (::waitpid(job.status.pid, &status, WNOHANG) != job.status.pid) continue;
      ::close(job.pidfd);
      job.pidfd = -1;
      job.status.running = false;
      job.status.lastExitStatus = status;
      spdlog::info("supervisor: {} (pid {}) ended with status {}", job.spec.label, job.status.pid, status);
      job.status.pid = 0;
      if (!job.stopRequested && job.spec.keepAlive) {
        const auto ran = Clock::now() - job.startedAt;
        if (ran >= job.spec.stableAfter || job.backoff.count() == 0) job.backoff = job.spec.minRestartDelay;
        else job.backoff = std::min(job.backoff * 2, job.spec.maxRestartDelay);
        job.restartAt = Clock::now() + job.backoff;
      }
    }
    const auto later = Clock::now();
    for (auto& [label, job] : jobs_) {
      if (job->restartAt && *job->restartAt <= later && !job->stopRequested) {
        job->restartAt.reset();
        job->status.restartDelay = job->backoff;
        ++job->status.restarts;
        launch(*job);
      }
    }
    cv_.notify_all();
  }
}

bool Supervisor::stop(std::string_view label) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return false;
  auto job = it->second;
  job->stopRequested = true;
  job->restartAt.reset();
  if (job->status.running) {
    spdlog::info("supervisor: stopping {} (pid {})", job->spec.label, job->status.pid);
    pidfdSignal(job->pidfd, SIGTERM);
    wake();
    if (!cv_.wait_for(lk, job->spec.stopTimeout, [&] { return !job->status.running; })) {
      spdlog::warn("supervisor: {} did not stop in time; killing it", job->spec.label);
      pidfdSignal(job->pidfd, SIGKILL);
      wake();
      cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !job->status.running; });
    }
  }
  if (job->pidfd >= 0) {
    ::close(job->pidfd);  // the monitor gives it up with the job
    job->pidfd = -1;
  }
  jobs_.erase(std::string(label));
  lk.unlock();
  wake();
  return true;
}

void Supervisor::stopAll() {
  for (const auto& label : labels()) stop(label);
}

std::optional<Supervisor::Status> Supervisor::status(std::string_view label) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->status;
}

std::vector<std::string> Supervisor::labels() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [label, job] : jobs_) out.push_back(label);
  return out;
}

bool Supervisor::waitFor(std::string_view label, const std::function<bool(const Status&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    auto it = jobs_.find(label);
    return it != jobs_.end() && pred(it->second->status);
  });
}

}  // namespace zavo::launchd
