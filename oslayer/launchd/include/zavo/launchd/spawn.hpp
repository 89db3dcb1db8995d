#pragma once
// One way the product starts a program: posix_spawn of an absolute path, in a
// session (and so a process group) of its own, default signals and an empty
// signal mask, only the named descriptors inherited. The supervisor, one-shot
// children and the native layer's process spawner all start programs here.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zavo::launchd {

struct SpawnRequest {
  std::vector<std::string> arguments;    // arguments[0]: the program (a path, never looked up)
  std::vector<std::string> environment;  // "KEY=value", the child's whole environment
  std::filesystem::path standardOutPath;    // empty: discarded
  std::filesystem::path standardErrorPath;  // empty: discarded
  std::filesystem::path workingDirectory;   // empty: "/"
  std::map<int, int> inheritedDescriptors;  // child's number -> this process's descriptor (>= 3)
  // For callers that read the program's output: a descriptor of this process
  // (a pipe's write end) used as standard output or error in place of the
  // path above. -1: the path.
  int standardOutDescriptor = -1;
  int standardErrorDescriptor = -1;
  // Run with this process's environment, standard input and working
  // directory instead of `environment`, /dev/null and `workingDirectory`.
  bool inheritEnvironment = false;
  bool inheritStandardIn = false;
  bool inheritWorkingDirectory = false;
};

// 0 with *pid set, or posix_spawn's error number (the program does not run).
// The child leads its own session and process group: kill(-pid, ...) reaches
// it and every descendant that stayed in the group.
int spawnProgram(const SpawnRequest& request, pid_t* pid);

}  // namespace zavo::launchd
