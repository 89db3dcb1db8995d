// Runs one command-line program at a time per call, captures what it prints,
// enforces a time-out and can abort every run in progress at once.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zavo_rt/logger.hpp"

namespace zavo::platform {

enum class SpawnStatus : int32_t {
  Success = 0,          // exited with status 0
  Failed = 1,           // launch failed, non-zero exit or ended by a signal
  TimedOut = 2,         // the time-out elapsed and the program was killed
  Aborted = 3,          // stopAll killed it, or the spawner was already stopping
  CommandNotFound = 4,  // a bare name not found in the PATH directories
};

struct SpawnResult {
  SpawnStatus status = SpawnStatus::Failed;
  // Only with Failed after the program ended: its exit status, or the number
  // of the signal that ended it.
  std::optional<int32_t> exitCode;
  std::string stdoutText;
  // Line by line, each line ending in "\n"; after a failed launch, the
  // launcher's error message.
  std::string stderrText;
};

class ProcessSpawner {
 public:
  // At most this much of each stream is kept; the rest is read and dropped.
  static constexpr std::size_t kDefaultMaxCapturedBytes = 16u * 1024u * 1024u;

  // `executable`: an absolute path, used as it is, or a name (also "./tool")
  // looked up in this process's PATH directories, never in the working
  // directory. `logger` may be null and must outlive the spawner.
  ProcessSpawner(std::string executable, zavo::rt::ILogger* logger,
                 std::size_t maxCapturedBytes = kDefaultMaxCapturedBytes);
  // stopAll, then waits until every run in progress has reported.
  ~ProcessSpawner();
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Runs the program with `args` (not including the program itself), no
  // shell, standard input and environment inherited, in a process group of its
  // own; blocks until it has ended. A time-out of 0 allows no time at all.
  // Safe to call from any number of threads at once.
  SpawnResult spawn(const std::vector<std::string>& args, uint64_t timeoutMs);

  // Marks the spawner as stopping and kills every run in progress (the whole
  // process group of each); returns at once. Later spawns are aborted.
  void stopAll();

 private:
  struct Run;
  std::optional<std::string> resolve() const;

  const std::string executable_;
  zavo::rt::ILogger* const logger_;
  const std::size_t maxCapturedBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Run*> active_;
  int callers_ = 0;  // spawn calls inside the object, registered or not yet
};

}  // namespace zavo::platform
