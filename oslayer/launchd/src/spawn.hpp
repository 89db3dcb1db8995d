#pragma once
// One way the supervisor and one-shot children start a program: stdin from
// /dev/null, output appended to files (or discarded), a working directory,
// a session of its own, default signals and an empty signal mask, only the
// named descriptors inherited.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zavo::launchd::detail {

struct SpawnRequest {
  std::vector<std::string> arguments;    // arguments[0]: the program
  std::vector<std::string> environment;  // "KEY=value", the child's whole environment
  std::filesystem::path standardOutPath;    // empty: discarded
  std::filesystem::path standardErrorPath;  // empty: discarded
  std::filesystem::path workingDirectory;   // empty: "/"
  std::map<int, int> inheritedDescriptors;  // child's number -> this process's descriptor (>= 3)
};

// 0 with *pid set, or posix_spawn's error number.
int spawnProgram(const SpawnRequest& request, pid_t* pid);

}  // namespace zavo::launchd::detail
