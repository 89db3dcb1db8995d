#pragma once
// Runs jobs as child processes: starts them, starts them again when they end
// (with a bounded back-off), and stops them on request (SIGTERM, then SIGKILL
// after the job's stop time-out). One monitor thread watches every child
// through a pidfd. Used where systemd does not run (containers, tests).
#include <zavo/launchd/job.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace zavo::launchd {

class Supervisor {
 public:
  struct Status {
    bool running = false;
    pid_t pid = 0;                              // of the current run, 0 when not running
    int restarts = 0;                           // times started again after ending
    std::optional<int> lastExitStatus;          // as waitpid() reports it
    std::chrono::milliseconds restartDelay{0};  // wait before the latest restart
    std::string lastError;                      // why the last start failed
  };

  Supervisor();
  ~Supervisor();  // stops every job
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Adds the job and starts it. Throws std::invalid_argument for an invalid
  // job or a label already in use.
  void start(JobSpec spec);
  // Stops the job and forgets it; waits for the process to end (bounded by its
  // stop time-out plus a grace period). False for an unknown label.
  bool stop(std::string_view label);
  void stopAll();

  std::optional<Status> status(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Waits until the job's status satisfies `pred`, at most `timeout`.
  bool waitFor(std::string_view label, const std::function<bool(const Status&)>& pred,
               std::chrono::milliseconds timeout) const;

 private:
  struct Job;
  void monitor();
  void launch(Job& job);
  void wake();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  bool stopping_ = false;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace zavo::launchd
