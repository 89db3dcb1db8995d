#include "zavo/launchd/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace zavo::launchd {

int spawnProgram(const SpawnRequest& r, pid_t* pid) {
  if (r.arguments.empty()) return EINVAL;
  int highest = 2;
  for (const auto& [child, parent] : r.inheritedDescriptors) highest = std::max(highest, child);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (!r.inheritStandardIn) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = r.standardOutPath.empty() ? "/dev/null" : r.standardOutPath.string();
  const std::string err = r.standardErrorPath.empty() ? "/dev/null" : r.standardErrorPath.string();
  if (r.standardOutDescriptor >= 0)
    posix_spawn_file_actions_adddup2(&fa, r.standardOutDescriptor, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
  if (r.standardErrorDescriptor >= 0)
    posix_spawn_file_actions_adddup2(&fa, r.standardErrorDescriptor, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
  // dup2 onto the same number clears close-on-exec, which is what we want.
  for (const auto& [child, parent] : r.inheritedDescriptors) posix_spawn_file_actions_adddup2(&fa, parent, child);
  posix_spawn_file_actions_addclosefrom_np(&fa, highest + 1);
  const std::string cwd = r.workingDirectory.empty() ? "/" : r.workingDirectory.string();
  if (!r.inheritWorkingDirectory) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<std::string> envStrings = r.environment, args = r.arguments;
  std::vector<char*> env, argv;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(pid, argv[0], &fa, &attr, argv.data(), r.inheritEnvironment ? environ : env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace zavo::launchd
