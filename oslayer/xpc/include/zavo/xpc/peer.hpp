#pragma once
// Who is on the other end of a local service socket, and whether that peer
// may talk to us. The requirement is checked on every accepted and every
// opened connection:
//   1. the kernel's credentials of the peer (SO_PEERCRED) and a pidfd of the
//      very process that made the connection (SO_PEERPIDFD, or pidfd_open plus
//      a start-time check on older kernels), so that a recycled pid cannot pass;
//   2. the allowlist: the directory of the product's installed programs, which
//      must be owned by the expected owner and writable by nobody else;
//   3. the peer's running program (/proc/<pid>/exe), which must be one of the
//      installed programs (the same file, not a copy), owned by that owner and
//      writable by nobody else, and the peer's uid, which must be one the
//      role allows. The process must still be alive after all of this.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zavo::xpc {

struct PeerRequirement {
  // Directory of the product's installed programs; unset means
  // zavo::paths::programBinDir() at the time of the check.
  std::optional<std::filesystem::path> programDir;
  // Owner that the directory and the program must have.
  uid_t programOwner = 0;
  // Uids the peer may run as; empty allows any uid.
  std::vector<uid_t> uids;
  // Program file names allowed; empty allows every installed program.
  std::vector<std::string> programs;

  // Any installed program of the product, any uid.
  static PeerRequirement productProgram() { return {}; }
  PeerRequirement withUids(std::vector<uid_t> u) const {
    auto r = *this;
    r.uids = std::move(u);
    return r;
  }
  PeerRequirement withPrograms(std::vector<std::string> p) const {
    auto r = *this;
    r.programs = std::move(p);
    return r;
  }
};

struct PeerInfo {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::filesystem::path program;  // empty when it could not be read
};

enum class PeerCheckStatus {
  Allowed,
  CredentialsUnavailable,  // no credentials, or the peer process is gone
  AllowlistUnavailable,    // the installed-program directory is missing or unsafe
  NotAllowed,              // the peer's program or uid does not satisfy the requirement
};

struct PeerCheck {
  PeerCheckStatus status = PeerCheckStatus::CredentialsUnavailable;
  int error = 0;        // errno of the failing call, 0 when a rule failed
  std::string reason;   // what failed, for the log line
  PeerInfo peer;
  bool ok() const { return status == PeerCheckStatus::Allowed; }
};

// Checks the peer of the connected Unix socket `fd`. Never throws.
PeerCheck checkPeer(int fd, const PeerRequirement& requirement);

namespace detail {
// The same check; with `socketPidfd` false it takes the path of kernels
// without SO_PEERPIDFD (pidfd_open plus the start-time check).
PeerCheck checkPeer(int fd, const PeerRequirement& requirement, bool socketPidfd);
}  // namespace detail

// The one error line logged for a refused peer, e.g.
// "peer not allowed: pid 42 uid 1000 program /tmp/x: not an installed program".
std::string describeRefusal(const PeerCheck& check);

}  // namespace zavo::xpc
