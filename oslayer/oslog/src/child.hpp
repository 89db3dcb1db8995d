#pragma once
// A child process whose standard output is read through a pipe, for the
// journal reader. argv only, no shell; standard input and error are /dev/null.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavo::oslog::detail {

class ReaderChild {
 public:
  static std::optional<ReaderChild> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                          std::string& error);
  ReaderChild(ReaderChild&& o) noexcept;
  ReaderChild& operator=(ReaderChild&&) = delete;
  ~ReaderChild();

  int outputFd() const { return out_; }
  // Waits for the exit until the deadline; the status as waitpid gives it, or
  // absent when the child is still running at the deadline.
  std::optional<int> waitUntil(std::chrono::steady_clock::time_point deadline);
  // Kills the child and reaps it (waiting at most two seconds).
  void kill();

 private:
  ReaderChild(pid_t pid, int pidfd, int out) : pid_(pid), pidfd_(pidfd), out_(out) {}
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

}  // namespace zavo::oslog::detail
