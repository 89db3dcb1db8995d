#pragma once
// The user at the machine's console: the active local session on seat0 from
// logind's session files, or, where logind does not run, the user whose
// runtime directory under /run/user was created last.
#include <optional>
#include <string>
#include <sys/types.h>

namespace zavo::sysconfig {

struct ConsoleUser {
  std::string name;  // empty when the uid has no account entry
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const ConsoleUser&) const = default;
};

// Reads <root>/run/systemd/sessions, then <root>/run/user (root: oslayer/paths).
std::optional<ConsoleUser> copyConsoleUser();

}  // namespace zavo::sysconfig
