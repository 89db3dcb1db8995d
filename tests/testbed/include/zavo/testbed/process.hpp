#pragma once
// Child processes for tests: run a program to completion with its output
// captured, or keep one running in the background until the object goes.
// Programs are started from an argument vector (no shell), and every wait is
// bounded.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zavo::testbed {

struct RunResult {
  int exitCode = -1;     // exit status, or 128 + signal, or -1 when it could not start
  bool timedOut = false; // killed because it ran past the time limit
  std::string output;    // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH) and waits for it at most `limit`.
RunResult run(const std::vector<std::string>& argv,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Same, throwing std::runtime_error (with the output) on a non-zero exit.
std::string runChecked(const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

// A program kept running in the background; stopped (SIGTERM, then SIGKILL
// after a grace period) when the object is destroyed or stop() is called.
// Its output goes to a log file that tests can read after a failure.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logFile);
  ~BackgroundProcess();
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Stops the program; returns its exit code as run() reports it.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  const std::string& logFile() const { return log_; }
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_;
};

// Polls `cond` until it holds or `limit` passes; true when it held.
template <class Cond>
bool waitFor(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace zavo::testbed
