#include "zavo/platform/process_spawner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "zavo/launchd/spawn.hpp"

#define SPAWN_LOG(level, ...)                                                                      \
  do {                                                                                             \
    if (logger_ != nullptr) logger_->log(zavo::rt::LogLevel::level, __func__, __LINE__, __VA_ARGS__); \
  } while (0)

namespace zavo::platform {

namespace {

using Clock = std::chrono::steady_clock;
// How long reading goes on after a kill before the pipes are given up.
constexpr std::chrono::seconds kPipeGrace{2};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads `fd` to its end, keeping at most `cap` bytes in `into`; gives up
// once `stop` is set.
void drain(int fd, std::string& into, std::size_t cap, const std::atomic<bool>& stop) {
  char buf[64 * 1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      if (stop) return;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of file, or an error counted as no more data
    const std::size_t room = cap > into.size() ? cap - into.size() : 0;
    into.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

long long msSince(Clock::time_point t) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

struct ProcessSpawner::Run {
  pid_t pid = -1;
  std::atomic<bool> aborted{false};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;  // set once the program has ended; no signal is sent after
  bool timedOut = false;
  // Set when the program was killed but its pipes stay open past a grace
  // period: a descendant that left the process group holds them.
  std::atomic<bool> stopReading{false};

  // Kills the program's whole group unless it has already ended: a program
  // that left children holding its pipes must not keep the run going. The
  // group leader is reaped only after `done`, so its group id is never reused
  // while a signal can still be sent to it.
  void killUnlessDone() {
    {
      std::lock_guard<std::mutex> lk(m);
      if (!done) ::kill(-pid, SIGKILL);
    }
    cv.notify_all();  // the watcher starts the grace period of an abort
  }
};

ProcessSpawner::ProcessSpawner(std::string executable, zavo::rt::ILogger* logger, std::size_t maxCapturedBytes)
    : executable_(std::move(executable)), logger_(logger), maxCapturedBytes_(maxCapturedBytes) {}

ProcessSpawner::~ProcessSpawner() {
  stopAll();
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return callers_ == 0 && active_.empty(); });
}

void ProcessSpawner::stopAll() {
  std::lock_guard<std::mutex> lk(mu_);
  stopping_ = true;
  if (!active_.empty()) SPAWN_LOG(warning, "stopAll(): terminating %zu active spawn(s)", active_.size());
  for (Run* run : active_) {
    run->aborted = true;
    run->killUnlessDone();
  }
}

std::optional<std::string> ProcessSpawner::resolve() const {
  if (!executable_.empty() && executable_[0] == '/') return executable_;
  if (executable_.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string dirs(path);
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty or relative entry would mean the working directory: never.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir;
      if (candidate.back() != '/') candidate += '/';
      candidate += executable_;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

SpawnResult ProcessSpawner::spawn(const std::vector<std::string>& args, uint64_t timeoutMs) {
  Run run;  // outlives `leave`, which takes it off the list
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++callers_;
  }
  struct Leave {
    ProcessSpawner* self;
    Run* run = nullptr;
    ~Leave() {
      std::lock_guard<std::mutex> lk(self->mu_);
      if (run != nullptr) self->active_.remove(run);
      --self->callers_;
      self->cv_.notify_all();
    }
  } leave{this};

  SpawnResult result;
  const std::optional<std::string> resolved = resolve();
  if (!resolved) {
    SPAWN_LOG(error, "Command not found in PATH: %s", executable_.c_str());
    result.status = SpawnStatus::CommandNotFound;
    return result;
  }
  const std::string& path = *resolved;
  SPAWN_LOG(debug, "Spawning process: %s", path.c_str());
  const Clock::time_point started = Clock::now();

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int rc = 0;
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) rc = errno;
  if (rc == 0) {
    launchd::SpawnRequest request;
    request.arguments.reserve(args.size() + 1);
    request.arguments.push_back(path);
    request.arguments.insert(request.arguments.end(), args.begin(), args.end());
    request.standardOutDescriptor = outPipe[1];
    request.standardErrorDescriptor = errPipe[1];
    request.inheritEnvironment = true;
    request.inheritStandardIn = true;
    request.inheritWorkingDirectory = true;
    rc = launchd::spawnProgram(request, &run.pid);
  }
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    const std::string message = std::system_error(rc, std::generic_category(), "cannot run " + path).what();
    SPAWN_LOG(error, "Failed to launch process '%s': %s", path.c_str(), message.c_str());
    result.stderrText = message;
    return result;
  }
  SPAWN_LOG(debug, "Process launched, pid=%d", static_cast<int>(run.pid));
  auto reap = [&] {
    int status = 0;
    while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) {
      ::kill(-run.pid, SIGKILL);
      closeFd(outPipe[0]);
      closeFd(errPipe[0]);
      reap();
      result.status = SpawnStatus::Aborted;
      return result;
    }
    active_.push_back(&run);
    leave.run = &run;
  }

  // Beyond a century a time-out means "none"; the cap keeps the sum in range.
  constexpr uint64_t kCenturyMs = 100ull * 365 * 24 * 3600 * 1000;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::min(timeoutMs, kCenturyMs)));
  std::thread watcher, reader;
  try {
    watcher = std::thread([&run, deadline] {
      std::unique_lock<std::mutex> lk(run.m);
      run.cv.wait_until(lk, deadline, [&] { return run.done || run.aborted; });
      if (run.done) return;
      if (!run.aborted) {
        run.timedOut = true;
        ::kill(-run.pid, SIGKILL);
      }
      // Killed: the pipes close with the group. Bound the wait for a process
      // that left the group and still holds them.
      if (!run.cv.wait_for(lk, kPipeGrace, [&] { return run.done; })) run.stopReading = true;
    });
    reader = std::thread([&] {
      drain(errPipe[0], result.stderrText, maxCapturedBytes_, run.stopReading);
      if (!result.stderrText.empty() && result.stderrText.back() != '\n') result.stderrText += '\n';
    });
  } catch (...) {
    // No thread, no run: kill the program and leave nothing behind.
    run.killUnlessDone();
    closeFd(outPipe[0]);
    if (reader.joinable()) reader.join();
    closeFd(errPipe[0]);
    {
      std::lock_guard<std::mutex> lk(run.m);
      run.done = true;
    }
    run.cv.notify_all();
    if (watcher.joinable()) watcher.join();
    reap();
    throw;
  }

  drain(outPipe[0], result.stdoutText, maxCapturedBytes_, run.stopReading);
  reader.join();
  closeFd(outPipe[0]);
  closeFd(errPipe[0]);

  // Wait for the end without reaping, so that the group id stays ours until
  // no signal can be sent to it any more.
  siginfo_t info{};
  int waited = -1;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> lk(run.m);
    run.done = true;
    // Ended at or after the deadline: timed out even when the watcher has not
    // woken yet (a time-out of 0 always times out).
    if (Clock::now() >= deadline) run.timedOut = true;
  }
  run.cv.notify_all();
  watcher.join();
  reap();
  const long long elapsed = msSince(started);

  const int pid = static_cast<int>(run.pid);
  // The exit status, or the number of the ending signal. -1 when no status
  // could be had (a host that ignores SIGCHLD): never taken for a success.
  int code = -1;
  if (waited == 0 && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED))
    code = info.si_status;
  if (run.aborted) {
    SPAWN_LOG(warning, "Process pid=%d was aborted by stopAll() after %lld ms", pid, elapsed);
    result.status = SpawnStatus::Aborted;
  } else if (run.timedOut) {
    SPAWN_LOG(error, "Process pid=%d timed out after %lld ms", pid, elapsed);
    result.status = SpawnStatus::TimedOut;
  } else if (code != 0) {
    SPAWN_LOG(error, "Process pid=%d exited with code %d after %lld ms", pid, code, elapsed);
    result.exitCode = code;
    result.status = SpawnStatus::Failed;
  } else {
    SPAWN_LOG(debug, "Process pid=%d exited successfully in %lld ms", pid, elapsed);
    result.status = SpawnStatus::Success;
  }
  return result;
}

}  // namespace zavo::platform
