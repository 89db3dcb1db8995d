#pragma once
// A program run once as a child process that inherits chosen descriptors
// (launchd's on-demand job for one client): started with posix_spawn (new
// session, default signals, exactly the given environment, stdin from
// /dev/null, output appended to the given files), watched through a pidfd on
// a thread of its own, its end reported once by callback. Signals go through
// the pidfd, so a recycled pid is never hit.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zavo::launchd {

struct OneShotSpec {
  // [0] is the program's absolute path.
  std::vector<std::string> programArguments;
  // The child's whole environment; nothing of the parent's is passed on.
  std::map<std::string, std::string> environment;
  // Descriptors the child gets: child number -> parent descriptor. Every
  // other descriptor above 2 is closed in the child.
  std::map<int, int> inheritedDescriptors;
  std::filesystem::path standardOutPath;    // empty: discarded
  std::filesystem::path standardErrorPath;  // empty: discarded
  std::filesystem::path workingDirectory;   // empty: "/"
};

class OneShotChild {
 public:
  // Called once, on the child's watch thread, with the status waitpid()
  // reported. It must not destroy the OneShotChild it belongs to inline
  // (hand the work to a queue).
  using EndHandler = std::function<void(int waitStatus)>;

  // Starts the program. Throws std::system_error when it cannot be started
  // and std::invalid_argument for an unusable spec.
  static std::shared_ptr<OneShotChild> spawn(const OneShotSpec& spec, EndHandler onEnd);

  // Kills a child still running (SIGKILL) and waits for its end.
  ~OneShotChild();
  OneShotChild(const OneShotChild&) = delete;
  OneShotChild& operator=(const OneShotChild&) = delete;

  pid_t pid() const;
  bool running() const;
  // Sends `sig` through the pidfd; false when the child has already ended.
  bool signal(int sig) const;

 private:
  struct State;
  explicit OneShotChild(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace zavo::launchd
