#pragma once
// Spawning and supervising one child process (posix_spawn, pidfd, poll).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zavo::detail {

struct Redirect {
  enum class Kind { inherit, fd, pipe } kind = Kind::inherit;
  int fd = -1;
  static Redirect inherit() { return {}; }
  static Redirect toFd(int fd) { return fd < 0 ? Redirect{} : Redirect{Kind::fd, fd}; }
  static Redirect toPipe() { return {Kind::pipe, -1}; }
};

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  ~Child();

  // 0 on success, else the errno of the failure (the child does not exist).
  int spawn(const std::filesystem::path& exe, const std::vector<std::string>& args, Redirect out, Redirect err);

  struct Outcome {
    int waitStatus = 0;
    bool reaped = false;
    bool timedOut = false;
    std::string out, err;
    bool outTruncated = false, errTruncated = false;
  };
  // Drains both pipes while the child runs; kills the child's process group
  // at the deadline. Keeps at most `limit` bytes of each pipe.
  Outcome supervise(std::chrono::steady_clock::time_point deadline, std::size_t limit);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int outRead_ = -1;
  int errRead_ = -1;
  bool reaped_ = false;
};

}  // namespace zavo::detail
